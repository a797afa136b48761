#pragma once
// Runs generated IOP code: writes a module set's sources with a small harness, compiles them with the host
// compiler against the tests' runtime (warnings as errors, undefined-behaviour checks on), and runs calls of
// the module entry functions from given states. The same calls run on the reference interpreter, and the
// states after each call are compared as text.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/testing.hpp"
#include "generators/iop/iop_gen.hpp"
#include "generators/iop/iop_module.hpp"
#include "iop_reference.hpp"

namespace iop_exec {

namespace fs = std::filesystem;

struct ExecModule {
  std::string ident;
  std::uint32_t base = 0;
  std::vector<std::uint32_t> words;
  gen::IrxOverrides overrides;
  std::string name() const { return fmt::format("{}_{:x}", ident, base); }
};

// One test: a starting state and up to three calls in a row, each with its budget.
struct ExecCase {
  std::size_t module = 0;
  std::vector<std::uint32_t> budgets;
  std::uint32_t pc = 0;
  std::uint32_t gpr[32] = {};
  std::uint32_t hi = 0, lo = 0, status = 0;
  bool pending = false;
  unsigned pending_reg = 0;
  std::uint32_t pending_value = 0;
  std::uint32_t seed = 1;  // fills the data area at 0x10000
};

constexpr std::uint32_t kDataStart = 0x10000, kDataEnd = 0x12000;

// The data area's bytes from a seed; the harness text below computes the same.
inline void fill_data(std::vector<std::uint8_t>& ram, std::uint32_t seed) {
  std::uint32_t x = seed;
  for (std::uint32_t a = kDataStart; a < kDataEnd; ++a) {
    x = x * 1103515245u + 12345u;
    ram[a] = static_cast<std::uint8_t>(x >> 16);
  }
}

inline std::uint64_t ram_hash(const std::vector<std::uint8_t>& ram) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t at = 0; at < ram.size(); at += 8) {
    std::uint64_t w;
    std::memcpy(&w, ram.data() + at, 8);
    h = (h ^ w) * 1099511628211ull;
  }
  return h;
}

// Byte-wise FNV-1a of the data area, as the mipsel harness computes it over its buffer.
inline std::uint64_t data_hash(const std::uint8_t* data) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint32_t k = 0; k < kDataEnd - kDataStart; ++k) h = (h ^ data[k]) * 1099511628211ull;
  return h;
}

inline std::string state_line(std::uint32_t n, const iop_reference::State& s) {
  std::string line = fmt::format(
      "n={:x} pc={:x} pend={:d}/{:x}/{:x} hi={:x} lo={:x} st={:x} exc=0 yld=0 raised={:x}/{:x}/{:x}/{:d}/{:x} ram={:x} "
      "data={:x}",
      n, s.pc, s.pending, s.pending_reg, s.pending_value, s.hi, s.lo, s.cop0[12], s.raised, s.raised_code, s.raised_pc,
      s.raised_bd, s.raised_bad, ram_hash(s.ram), data_hash(s.ram.data() + kDataStart));
  for (int r = 1; r < 32; ++r) line += fmt::format(" {:x}", s.gpr[r]);
  return line;
}

// The harness: reads cases from standard input, prints one state line per call in the form of state_line.
inline constexpr const char* kHarness = R"(#include "native/iop_native.h"
#include <cstdio>
#include <cstring>
using namespace vrx::iop::detail;
static unsigned long long ram_hash(const std::vector<uint8_t> &ram) {
  unsigned long long h = 1469598103934665603ull;
  for (size_t at = 0; at < ram.size(); at += 8) { unsigned long long w; std::memcpy(&w, ram.data() + at, 8); h = (h ^ w) * 1099511628211ull; }
  return h;
}
struct Image { const char *name; uint32_t base; size_t size; const uint8_t *bytes; };
extern const Image kImages[];
extern const size_t kImageCount;
int main() {
  size_t count = 0;
  const IopNativeModule *modules = iopNativeModules(count);
  char name[128];
  unsigned calls;
  while (std::scanf("%127s %x", name, &calls) == 2) {
    unsigned budgets[3] = {0, 0, 0};
    for (unsigned k = 0; k < calls; ++k) if (std::scanf("%x", &budgets[k]) != 1) return 3;
    IopCpuState cpu;
    unsigned pend, preg, seed;
    if (std::scanf("%x %x %x %x %x %x %x %x", &cpu.pc, &pend, &preg, &cpu.pendingLoadValue, &cpu.hi, &cpu.lo, &cpu.cop0[12], &seed) != 8) return 3;
    cpu.pendingLoad = pend != 0;
    cpu.pendingLoadReg = preg;
    for (int r = 1; r < 32; ++r) if (std::scanf("%x", &cpu.gpr[r]) != 1) return 3;
    IopMemory memory;
    unsigned x = seed;
    for (unsigned a = 0x10000; a < 0x12000; ++a) { x = x * 1103515245u + 12345u; memory.ram[a] = static_cast<uint8_t>(x >> 16); }
    const IopNativeModule *m = nullptr;
    for (size_t k = 0; k < count; ++k) if (std::strcmp(modules[k].name, name) == 0) m = &modules[k];
    if (!m) return 4;
    for (size_t k = 0; k < kImageCount; ++k)
      if (std::strcmp(kImages[k].name, name) == 0) std::memcpy(&memory.ram[kImages[k].base], kImages[k].bytes, kImages[k].size);
    for (unsigned k = 0; k < calls; ++k) {
      const uint32_t n = m->entry(cpu, memory, budgets[k]);
      unsigned long long data = 1469598103934665603ull;
      for (unsigned a = 0x10000; a < 0x12000; ++a) data = (data ^ memory.ram[a]) * 1099511628211ull;
      std::printf("n=%x pc=%x pend=%d/%x/%x hi=%x lo=%x st=%x exc=%d yld=%d raised=%x/%x/%x/%d/%x ram=%llx data=%llx", n, cpu.pc,
                  cpu.pendingLoad ? 1 : 0, cpu.pendingLoadReg, cpu.pendingLoadValue, cpu.hi, cpu.lo, cpu.cop0[12],
                  cpu.exception ? 1 : 0, cpu.yielded ? 1 : 0, cpu.raised, cpu.raisedCode, cpu.raisedPc,
                  cpu.raisedInDelaySlot ? 1 : 0, cpu.raisedBadAddr, ram_hash(memory.ram), data);
      for (int r = 1; r < 32; ++r) std::printf(" %x", cpu.gpr[r]);
      std::printf("\n");
    }
  }
  return 0;
}
)";

inline fs::path runtime_dir() { return fs::path(QOR_SOURCE_DIR) / "generators/iop/tests/iop_runtime"; }

// Writes the modules' sources, the registry and the harness into dir and compiles them; the program's path.
inline fs::path build_harness(const std::vector<ExecModule>& modules, const fs::path& dir) {
  std::vector<std::string> sources;
  std::vector<gen::IopRegistryEntry> registry;
  for (const auto& m : modules) {
    auto generated = gen::generate_iop_module(m.name(), m.base, m.words, m.overrides);
    const fs::path main = dir / fmt::format("iopn_{}.cpp", m.name());
    testing_support::write_text(main, generated.main_file);
    sources.push_back(main.string());
    for (std::size_t p = 0; p < generated.part_files.size(); ++p) {
      const fs::path part = dir / fmt::format("iopn_{}_p{}.cpp", m.name(), p);
      testing_support::write_text(part, generated.part_files[p]);
      sources.push_back(part.string());
    }
    registry.push_back({m.ident, 4 * m.words.size(), 0, m.base, generated.entry_function});
  }
  testing_support::write_text(dir / "iopn_registry.cpp", gen::iop_registry_text(registry));
  testing_support::write_text(dir / "harness.cpp", kHarness);
  // Each module's words lie in RAM at its base when its cases start, as a loaded module's would.
  std::string images =
      "#include \"native/iop_native.h\"\nusing namespace vrx::iop::detail;\n"
      "struct Image { const char *name; uint32_t base; size_t size; const uint8_t *bytes; };\n";
  for (std::size_t k = 0; k < modules.size(); ++k) {
    images += fmt::format("static const uint8_t kBytes{}[] = {{", k);
    for (auto w : modules[k].words)
      images += fmt::format("{},{},{},{},", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24);
    images += "};\n";
  }
  images += "extern const Image kImages[] = {\n";
  for (std::size_t k = 0; k < modules.size(); ++k)
    images += fmt::format("  {{\"{}\", 0x{:x}u, {}u, kBytes{}}},\n", modules[k].ident, modules[k].base,
                          4 * modules[k].words.size(), k);
  images += fmt::format("}};\nextern const size_t kImageCount = {};\n", modules.size());
  testing_support::write_text(dir / "images.cpp", images);
  sources.push_back((dir / "images.cpp").string());
  sources.push_back((dir / "iopn_registry.cpp").string());
  sources.push_back((dir / "harness.cpp").string());
  // Each source compiles in its own process, a few at a time; the objects are linked at the end.
  const std::string flags =
      "-std=c++17 -O0 -Wall -Wextra -Werror -fsanitize=undefined -fno-sanitize-recover=undefined -I '" +
      runtime_dir().string() + "'";
  std::string script = "cd '" + dir.string() + "' && status=0 && printf '%s\\n'";
  for (const auto& source : sources) script += " '" + fs::path(source).filename().string() + "'";
  script += " | xargs -P 4 -I{} g++ " + flags +
            " -c {} -o {}.o || status=1; [ $status = 0 ] && g++ -fsanitize=undefined -o harness *.o";
  const auto built = testing_support::run({"sh", "-c", script});
  EXPECT_EQ(built.exit_code, 0) << built.err.substr(0, 4000);
  return dir / "harness";
}

inline std::string case_input(const std::vector<ExecModule>& modules, const ExecCase& c) {
  std::string line = fmt::format("{} {:x}", modules[c.module].ident, c.budgets.size());
  for (auto b : c.budgets) line += fmt::format(" {:x}", b);
  line += fmt::format(" {:x} {:x} {:x} {:x} {:x} {:x} {:x} {:x}", c.pc, c.pending ? 1 : 0, c.pending_reg,
                      c.pending_value, c.hi, c.lo, c.status, c.seed);
  for (int r = 1; r < 32; ++r) line += fmt::format(" {:x}", c.gpr[r]);
  return line + "\n";
}

// The state lines that the reference gives for a case.
inline std::vector<std::string> reference_lines(const ExecModule& m, const ExecCase& c) {
  iop_reference::State s;
  s.pc = c.pc;
  std::copy(std::begin(c.gpr), std::end(c.gpr), s.gpr);
  s.gpr[0] = 0;
  s.hi = c.hi;
  s.lo = c.lo;
  s.cop0[12] = c.status;
  s.pending = c.pending;
  s.pending_reg = c.pending_reg;
  s.pending_value = c.pending_value;
  fill_data(s.ram, c.seed);
  for (std::size_t i = 0; i < m.words.size(); ++i)
    for (int b = 0; b < 4; ++b)
      s.ram[(m.base + 4 * i + b) & (iop_reference::kRamBytes - 1)] = (m.words[i] >> (8 * b)) & 0xFF;
  iop_reference::Module module{m.base, m.words, {}};
  if (auto found = m.overrides.find(m.ident); found != m.overrides.end())
    for (auto off : found->second) module.override_offsets.insert(static_cast<std::uint32_t>(off));
  iop_reference::Machine machine(module, s);
  std::vector<std::string> lines;
  for (auto budget : c.budgets) lines.push_back(state_line(machine.run(budget), s));
  return lines;
}

// Runs every case through the harness and the reference; returns the generated lines (one per call).
inline std::vector<std::string> run_cases(const fs::path& harness, const std::vector<ExecModule>& modules,
                                          const std::vector<ExecCase>& cases) {
  std::string input;
  for (const auto& c : cases) input += case_input(modules, c);
  testing_support::RunOptions options;
  options.input = input;
  const auto ran = testing_support::run({harness.string()}, options);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = ran.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(ran.out.substr(start, end - start));
  std::size_t at = 0;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto expected = reference_lines(modules[cases[k].module], cases[k]);
    for (const auto& line : expected) {
      if (at >= lines.size()) {
        ADD_FAILURE() << "harness output ends early at case " << k;
        return lines;
      }
      EXPECT_EQ(lines[at], line) << "case " << k << " (" << case_input(modules, cases[k]) << ")";
      ++at;
    }
  }
  return lines;
}

}  // namespace iop_exec

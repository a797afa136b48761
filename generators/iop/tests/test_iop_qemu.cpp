// Compiler-generated code: C functions compiled for the R3000 by the cross compiler, linked into an IOP module,
// loaded, translated and run natively from random arguments, against the same object linked into a static
// mipsel Linux program run by qemu-mipsel.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "generators/hashes.hpp"
#include "generators/iop/irx_loader.hpp"
#include "generators/tests/gen_test_support.hpp"
#include "iop_exec_support.hpp"
#include "mips_toolchain.hpp"

namespace {

using namespace iop_exec;

// The masks inside these functions bound how far they reach into the data buffer, whatever the
// random count is. unaligned runs at most 63 rounds, so its last 7-byte Packed starts at 3 * 62 +
// 1 = 187 and ends within 194 bytes; halves reads at most 254 bytes and reverse touches at most
// 1023. The source includes no headers and calls no library, so its object links into the module
// on its own.
constexpr const char* kFunctions = R"(
struct __attribute__((packed)) Packed { unsigned char tag; unsigned value; short half; };
static const unsigned kTable[8] = {0x9e3779b9u, 7, 0x80000000u, 3, 0xdeadbeefu, 1, 0x7fffffffu, 0x12345678u};
unsigned counter;

unsigned mixer(unsigned a, unsigned b) {
  unsigned h = a;
  for (int i = 0; i < (int)(b & 15); ++i) h = (h * 31u + (b >> i)) ^ kTable[i & 7];
  return h + (counter += 3);
}
int divide(int a, int b) { return b ? a / b + a % b : -1; }
unsigned udivide(unsigned a, unsigned b) { return b ? a / b * 7u + a % b : 0u; }
unsigned long long wide(unsigned a, unsigned b) { return (unsigned long long)a * b + ((long long)(int)a * (int)b >> 3); }
int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
int classify(int x) {
  switch (x & 15) {
    case 0: return 11; case 1: return x >> 3; case 2: return -x; case 3: return x * 5;
    case 4: return x ^ 0x55; case 5: return (short)x; case 6: return (signed char)x; case 7: return x < 0;
    case 8: return 1000; case 9: return x / 3; default: return x;
  }
}
unsigned unaligned(unsigned char *buf, int n) {
  unsigned sum = 0;
  for (int i = 0; i < (n & 63); ++i) {
    struct Packed *p = (struct Packed *)(buf + 3 * i + 1);
    sum += p->value + (unsigned)p->half + p->tag;
    p->value = sum ^ (unsigned)i;
    p->half = (short)(sum >> 7);
  }
  return sum;
}
int halves(short *p, int n) {
  int s = 0;
  for (int i = 0; i < (n & 127); ++i) { s += p[i] * (i & 1 ? -1 : 1); if (s > 100000) s >>= 2; }
  return s;
}
void reverse(unsigned char *p, int n) {
  n &= 1023;
  for (int i = 0, j = n - 1; i < j; ++i, --j) { unsigned char t = p[i]; p[i] = p[j]; p[j] = t; }
}
int shifts(int a, unsigned b) { return (a >> (b & 31)) + (int)((unsigned)a >> ((b >> 5) & 31)) + (a << (b & 7)); }
unsigned (*const kCalls[2])(unsigned, unsigned) = {mixer, udivide};
unsigned indirect(unsigned which, unsigned a, unsigned b) { return kCalls[which & 1](a, b) + 1; }
)";

// The same LCG as the tests' harness fills its data area with.
constexpr const char* kLinuxHarness = R"(
#include <stdio.h>
#include <string.h>
unsigned mixer(unsigned, unsigned); int divide(int, int); unsigned udivide(unsigned, unsigned);
unsigned long long wide(unsigned, unsigned); int fib(int); int classify(int); unsigned unaligned(unsigned char *, int);
int halves(short *, int); void reverse(unsigned char *, int); int shifts(int, unsigned);
unsigned indirect(unsigned, unsigned, unsigned);
extern unsigned counter;
static unsigned char buf[0x2000] __attribute__((aligned(8)));
int main(void) {
  char name[32]; unsigned seed, a, b, c;
  while (scanf("%31s %x %x %x %x", name, &seed, &a, &b, &c) == 5) {
    unsigned x = seed;
    for (unsigned k = 0; k < sizeof buf; ++k) { x = x * 1103515245u + 12345u; buf[k] = (unsigned char)(x >> 16); }
    counter = 0;  /* as in a freshly loaded module */
    unsigned v0 = 0, v1 = 0;
    if (!strcmp(name, "mixer")) v0 = mixer(a, b);
    else if (!strcmp(name, "divide")) v0 = (unsigned)divide((int)a, (int)b);
    else if (!strcmp(name, "udivide")) v0 = udivide(a, b);
    else if (!strcmp(name, "wide")) { unsigned long long r = wide(a, b); v0 = (unsigned)r; v1 = (unsigned)(r >> 32); }
    else if (!strcmp(name, "fib")) v0 = (unsigned)fib((int)(a & 15));
    else if (!strcmp(name, "classify")) v0 = (unsigned)classify((int)a);
    else if (!strcmp(name, "unaligned")) v0 = unaligned(buf, (int)b);
    else if (!strcmp(name, "halves")) v0 = (unsigned)halves((short *)buf, (int)b);
    else if (!strcmp(name, "reverse")) reverse(buf, (int)b);
    else if (!strcmp(name, "shifts")) v0 = (unsigned)shifts((int)a, b);
    else if (!strcmp(name, "indirect")) v0 = indirect(a, b, c);
    unsigned long long h = 1469598103934665603ull;
    for (unsigned k = 0; k < sizeof buf; ++k) h = (h ^ buf[k]) * 1099511628211ull;
    printf("%x %x %llx %x\n", v0, v1, h, counter);
  }
  return 0;
}
)";

// The linker script, the loader calls and the ExecModule must all use this one base, because the
// case addresses come from the symbols of the linked file.
constexpr std::uint32_t kBase = 0x40000;

// Both sides get the same name, seed and arguments for each case, and their outputs are paired by
// line number. A mismatch therefore points at one function and one set of inputs, as long as both
// programs answer in input order.
TEST(IopQemu, CompiledFunctionsMatchQemu) {
  GEN_REQUIRE_PROGRAM("mipsel-linux-gnu-gcc");
  GEN_REQUIRE_PROGRAM("qemu-mipsel");
  GEN_REQUIRE_PROGRAM("g++");
  testing_support::TempDir dir;
  testing_support::write_text(dir / "funcs.c", kFunctions);
  testing_support::write_text(dir / "main.c", kLinuxHarness);
  testing_support::write_text(dir / "module.ld", mips_toolchain::module_linker_script(kBase));
  // The option leaves out the compiler's trap on a zero divisor; divide and udivide test b
  // themselves before they divide.
  const std::string cc = std::string(mips_toolchain::kCompile) + " -O2 -mno-check-zero-division";
  // One funcs.o goes into both links, so a difference in results cannot come from two
  // compilations. The -e 0 gives the linker an entry value, since the module has no start symbol.
  testing_support::sh("cd '" + dir.path().string() + "' && " + cc + " -c funcs.c -o funcs.o" +
                      " && mipsel-linux-gnu-ld -T module.ld -e 0 funcs.o -o module.elf" +
                      " && mipsel-linux-gnu-gcc -O1 -static main.c funcs.o -o linux-harness");
  const auto symbols = testing_support::sh("mipsel-linux-gnu-nm '" + (dir / "module.elf").string() + "'").out;
  std::map<std::string, std::uint32_t> address;
  std::istringstream lines(symbols);
  // nm output is read in threes, which works because a fully linked module has an address for
  // every symbol; an undefined one would print only its kind and name and shift the fields.
  for (std::string value, kind, name; lines >> value >> kind >> name;) address[name] = std::stoul(value, nullptr, 16);

  // The module through the loader: it stays where it was linked; its text is its whole span.
  const auto file = testing_support::read_bytes(dir / "module.elf");
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  // The loader wants the text size and hash up front, so the test learns them from its refusals:
  // with size 0 the error names the size, with that size and hash 0 the error names the hash, and
  // the third call succeeds. The sscanf patterns depend on the wording of those errors.
  const auto probe = gen::load_irx_module(bytes, {"M", kBase, 0, 0});
  ASSERT_FALSE(probe);
  std::uint64_t size = 0;
  ASSERT_EQ(std::sscanf(probe.error().c_str(), "text size 0x%lx", &size), 1) << probe.error();
  auto text = gen::load_irx_module(bytes, {"M", kBase, size, 0});
  std::uint64_t hash = 0;
  ASSERT_EQ(std::sscanf(text.error().c_str(), "text hash 0x%lx", &hash), 1) << text.error();
  text = gen::load_irx_module(bytes, {"M", kBase, size, hash});
  ASSERT_TRUE(text) << text.error();
  ExecModule module{"funcs", kBase, {}, {}};
  // Words are assembled little-endian: bytes 01 00 02 24 become 0x24020001. The top byte is
  // widened to unsigned first, as shifting a promoted int by 24 could reach the sign bit.
  for (std::size_t at = 0; at + 4 <= text->size(); at += 4)
    module.words.push_back((*text)[at] | (*text)[at + 1] << 8 | (*text)[at + 2] << 16 |
                           std::uint32_t((*text)[at + 3]) << 24);
  fs::create_directories(dir / "native");
  const fs::path harness = build_harness({module}, dir / "native");
  ASSERT_TRUE(fs::exists(harness));

  const std::vector<std::string> names = {"mixer",     "divide", "udivide", "wide",   "fib",     "classify",
                                          "unaligned", "halves", "reverse", "shifts", "indirect"};
  // A fixed seed keeps the cases the same from run to run, so a reported case number can be
  // reproduced.
  std::mt19937 rng(7);
  std::string linux_input;
  std::vector<ExecCase> cases;
  std::vector<std::string> called;
  for (int k = 0; k < 300; ++k) {
    const std::string& name = names[k % names.size()];
    ASSERT_TRUE(address.count(name)) << name;
    // About one case in three takes b from 0 to 3, which brings in zero divisors, empty counts and
    // tiny shifts that a full 32-bit draw would hardly ever produce.
    std::uint32_t a = rng(), b = rng() % 3 ? rng() : rng() % 4, c = rng();
    // This has to come before b is written to either side's input, so that both see the replaced
    // value.
    if (name == "divide" && b == 0xFFFFFFFFu && a == 0x80000000u) b = 3;  // the one quotient C leaves undefined
    const std::uint32_t seed = rng();
    linux_input += fmt::format("{} {:x} {:x} {:x} {:x}\n", name, seed, a, b, c);
    ExecCase run;
    run.budgets = {100000000};
    // The symbol's address is moved into the 0x80000000 segment, matching the return address
    // below.
    run.pc = 0x80000000u | address[name];
    run.seed = seed;
    const bool buffer = name == "unaligned" || name == "halves" || name == "reverse";
    const bool fib_call = name == "fib";
    // The first argument has to mirror what the Linux main passes: its buffer for the three buffer
    // functions, and a & 15 for fib, which keeps the recursion at fib(15) = 610 or less.
    run.gpr[4] = buffer ? kDataStart : fib_call ? (a & 15) : a;
    run.gpr[5] = b;
    run.gpr[6] = c;
    if (name == "indirect") {
      run.gpr[4] = a;
      run.gpr[5] = b;
      run.gpr[6] = c;
    }
    // The compiled code needs a stack, for instance for fib's saved registers; this one starts far
    // above the module's base.
    run.gpr[29] = 0x1F0000;
    // The return address lies below the module, so reaching it shows that the function returned;
    // the pc check on the results relies on it.
    run.gpr[31] = 0x80001000u;
    cases.push_back(run);
    // Kept in step with cases, so index k names the function when results are read.
    called.push_back(name);
  }
  testing_support::RunOptions options;
  options.input = linux_input;
  const auto expected = testing_support::run({"qemu-mipsel", (dir / "linux-harness").string()}, options);
  ASSERT_EQ(expected.exit_code, 0) << expected.err;

  // Each native case starts from the module as loaded, its counter at 0.
  const auto native = [&] {
    std::string input;
    for (const auto& c : cases) input += case_input({module}, c);
    testing_support::RunOptions o;
    o.input = input;
    return testing_support::run({harness.string()}, o);
  }();
  ASSERT_EQ(native.exit_code, 0) << native.err;
  std::istringstream want(expected.out), got(native.out);
  std::string want_line, got_line;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    ASSERT_TRUE(std::getline(want, want_line) && std::getline(got, got_line)) << k;
    // The native line: n, pc, pending load, ..., data hash, then r1..r31.
    std::istringstream fields(got_line);
    std::map<std::string, std::string> named;
    std::vector<std::uint32_t> gpr(32, 0);
    std::string field;
    // Pre-incrementing r puts the first plain field in gpr[1] and leaves gpr[0] at 0.
    for (int r = 0; fields >> field;) {
      if (auto eq = field.find('='); eq != std::string::npos)
        named[field.substr(0, eq)] = field.substr(eq + 1);
      else
        gpr[++r] = static_cast<std::uint32_t>(std::stoul(field, nullptr, 16));
    }
    ASSERT_EQ(named["pc"], "80001000") << called[k] << ": " << got_line;
    ASSERT_EQ(named["raised"], "0/0/0/0/0") << called[k] << ": " << got_line;
    // A load still in flight at the return lands in its register.
    unsigned pend = 0, preg = 0, pval = 0;
    // A load in the delay slot of the final JR can still be waiting here. If it targets r2, the
    // function's result is in pval and not yet in gpr[2].
    std::sscanf(named["pend"].c_str(), "%x/%x/%x", &pend, &preg, &pval);
    if (pend) gpr[preg] = pval;
    const bool wide_result = called[k] == "wide";
    // Only wide returns 64 bits, with the high half in r3; elsewhere r3 holds leftovers and is
    // printed as 0, as main does with v1. reverse returns nothing, so its r2 is ignored too.
    const std::string native_result =
        fmt::format("{:x} {:x} {}", called[k] == "reverse" ? 0 : gpr[2], wide_result ? gpr[3] : 0, named["data"]);
    // The Linux line ends with the counter, which the native text lacks, so the last field is cut:
    // "5 0 ab12 3" becomes "5 0 ab12". The counter still shows in mixer's result, which adds it
    // in.
    EXPECT_EQ(native_result, want_line.substr(0, want_line.rfind(' '))) << called[k] << " case " << k;
  }
}

}  // namespace

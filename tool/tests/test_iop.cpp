// End-to-end tests of `discwright iop-manifest apply|verify` and `discwright iop-gen`.
#include <algorithm>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"
#include "generators/iop/tests/elf_builder.hpp"
#include "generators/iop/tests/mips_toolchain.hpp"
#include "generators/tests/gen_test_support.hpp"

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::read_text;
using testing_support::run_discwright;
using testing_support::TempDir;
using testing_support::write_bytes;
using testing_support::write_text;

namespace {

// An IRX of the given words at address 0; its text at any base is the words (no relocations) padded to the
// 256-byte span.
std::vector<std::uint8_t> irx_of(std::initializer_list<std::uint32_t> ws, std::vector<std::uint8_t>* text) {
  elf_builder::Elf elf;
  elf.sections.push_back({1, 6, 0, elf_builder::words(ws)});
  std::vector<std::uint32_t> at;
  elf.segments.resize(1);
  elf.build(&at);
  const auto size = static_cast<std::uint32_t>(4 * ws.size());
  elf.segments[0] = {1, at[1], 0, size, size};
  *text = elf_builder::words(ws);
  text->resize(256, 0);
  return elf.build();
}

std::vector<unsigned char> as_chars(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

struct Game {
  TempDir dir;
  std::vector<std::uint8_t> a_text, b_text;
  Game() {
    fs::create_directories(dir / "game" / "IOP_MOD");
    write_bytes(dir / "game" / "IOP_MOD" / "a.irx", as_chars(irx_of({1, 2, 3}, &a_text)));
    write_bytes(dir / "game" / "B.IRX", as_chars(irx_of({4, 5}, &b_text)));
    write_text(dir / "iop.manifest",
               fmt::format("V 1\nM A.IRX 10000 100 {:x}\nM MISSING.IRX 20000 100 0\nM B.IRX 30000 100 {:x}\n"
                           "M BAD.IRX 6FF80 100 0\n",
                           gen::content_hash64(a_text), gen::content_hash64(b_text)));
    std::vector<std::uint8_t> unused;
    write_bytes(dir / "game" / "BAD.IRX", as_chars(irx_of({9}, &unused)));
  }
};

TEST(IopManifestCommands, ApplyWritesDumpsAndTheList) {
  Game g;
  auto r = run_discwright({"iop-manifest", "apply", "game", "iop.manifest", "out/dumps"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a_irx: base 0x10000, text 0x100\nb_irx: base 0x30000, text 0x100\nmodules written: 2 of 4\n");
  EXPECT_EQ(r.err,
            "[iop-manifest] MISSING.IRX: not found in game\n"
            "[iop-manifest] BAD.IRX: module at 0x6ff80 does not fit the module arena; skipped\n");
  EXPECT_EQ(read_text(g.dir / "out/dumps/modules.txt"),
            fmt::format("a_irx 10000 100 {:x}\nb_irx 30000 100 {:x}\n", gen::content_hash64(g.a_text),
                        gen::content_hash64(g.b_text)));
  EXPECT_EQ(read_bytes(g.dir / "out/dumps/a_irx.bin"), as_chars(g.a_text));
  for (const auto& entry : fs::directory_iterator(g.dir / "out/dumps"))
    EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();

  r = run_discwright({"iop-manifest", "verify", "game", "iop.manifest", "out/dumps"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "MISSING.IRX: not found\n");
  write_text(g.dir / "two.manifest",
             fmt::format("M A.IRX 10000 100 {:x}\nM B.IRX 30000 100 {:x}\nM BAD.IRX 6F000 100 0\n",
                         gen::content_hash64(g.a_text), gen::content_hash64(g.b_text)));
  write_bytes(g.dir / "out/dumps/bad_irx.bin", {});
  auto shorter = as_chars(g.b_text);
  shorter.pop_back();
  write_bytes(g.dir / "out/dumps/b_irx.bin", shorter);
  r = run_discwright({"iop-manifest", "verify", "game", "two.manifest", "out/dumps"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "a_irx: identical\nb_irx: DIFFERENT\nbad_irx: DIFFERENT\n");
  fs::remove(g.dir / "out/dumps/b_irx.bin");
  r = run_discwright({"iop-manifest", "verify", "game", "two.manifest", "out/dumps"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "b_irx: No such file or directory (os error 2)\n");
}

TEST(IopManifestCommands, NothingWrittenAndBadManifests) {
  Game g;
  write_text(g.dir / "none.manifest", "M MISSING.IRX 20000 100 0\n");
  auto r = run_discwright({"iop-manifest", "apply", "game", "none.manifest", "out"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "modules written: 0 of 1\n");
  EXPECT_EQ(read_text(g.dir / "out/modules.txt"), "");
  write_text(g.dir / "bad.manifest", "V 1\nM A.IRX 0x10 1 1\n");
  r = run_discwright({"iop-manifest", "apply", "game", "bad.manifest", "out"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "iop.manifest:2: bad number 0x10\n");
  r = run_discwright({"iop-manifest", "verify", "game", "absent.manifest", "out"}, {.cwd = g.dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "absent.manifest: No such file or directory (os error 2)\n");
}

std::vector<unsigned char> dump_of(std::size_t bytes) {
  std::vector<unsigned char> d(bytes, 0);  // NOPs
  return d;
}

TEST(IopGenCommand, ModulesRegistryAndMessages) {
  TempDir dir;
  fs::create_directories(dir / "dumps");
  write_bytes(dir / "dumps/a.bin", dump_of(10));
  write_bytes(dir / "dumps/b.bin", dump_of(8));
  write_bytes(dir / "dumps/c.bin", dump_of(8));
  write_bytes(dir / "dumps/d.bin", dump_of(2));
  write_text(dir / "dumps/modules.txt",
             "b 100 8 1\r\na 200 a 2\na +100 a 3\na 100 a 4\nc 1 c 5\n\nd 1 2 6\n../x 1 8 7\na\"b 1 8 7\nA 1 8 7\n"
             "big 1 200001 7\nfive tokens 1 2 3\n");
  auto r = run_discwright({"iop-gen", "dumps", "gen"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "skip A: not a module ident (a-z, 0-9 and _ only)\n"
            "a: base 0x100, 2 instructions\n"
            "a: base 0x200, 2 instructions\n"
            "skip a\"b: not a module ident (a-z, 0-9 and _ only)\n"
            "b: base 0x100, 2 instructions\n"
            "skip big: list says 2097153 bytes, more than the IOP RAM holds\n"
            "skip c: dump has 8 bytes, list says 12\n"
            "skip d: dump has 2 bytes, less than one instruction\n");
  const std::string registry = read_text(dir / "gen/iopn_registry.cpp");
  EXPECT_EQ(registry,
            "// generated by discwright iop-gen - do not edit\n#include \"native/iop_native.h\"\n\n"
            "namespace vrx::iop::detail\n{\nuint32_t iopn_a_100(IopCpuState &, IopMemory &, uint32_t);\n"
            "uint32_t iopn_a_200(IopCpuState &, IopMemory &, uint32_t);\nuint32_t iopn_b_100(IopCpuState &, IopMemory "
            "&, uint32_t);\n"
            "\nnamespace\n{\nconst IopNativeModule kModules[] = {\n"
            "    {\"a\", 0x100u, 0xau, 0x4ull, &iopn_a_100},\n    {\"a\", 0x200u, 0xau, 0x2ull, &iopn_a_200},\n"
            "    {\"b\", 0x100u, 0x8u, 0x1ull, &iopn_b_100},\n};\n}\n\n"
            "const IopNativeModule *iopNativeModules(size_t &count)\n{\n    count = 3;\n    return kModules;\n}\n}\n");
  EXPECT_TRUE(fs::exists(dir / "gen/iopn_a_100.cpp"));
  EXPECT_FALSE(fs::exists(dir / "x.bin.cpp"));

  // A second run writes nothing: an unchanged file keeps its time, also when it was stored with CR LF.
  std::string crlf;
  for (char c : read_text(dir / "gen/iopn_b_100.cpp")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_text(dir / "gen/iopn_b_100.cpp", crlf);
  const auto old_time = fs::last_write_time(dir / "gen/iopn_a_100.cpp") - std::chrono::hours(1);
  for (const char* name : {"gen/iopn_a_100.cpp", "gen/iopn_b_100.cpp", "gen/iopn_registry.cpp"})
    fs::last_write_time(dir / name, old_time);
  r = run_discwright({"iop-gen", "dumps", "gen"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name : {"gen/iopn_a_100.cpp", "gen/iopn_b_100.cpp", "gen/iopn_registry.cpp"})
    EXPECT_EQ(fs::last_write_time(dir / name), old_time) << name;
}

TEST(IopGenCommand, PartFilesAndStaleParts) {
  TempDir dir;
  fs::create_directories(dir / "dumps");
  fs::create_directories(dir / "gen");
  write_bytes(dir / "dumps/a.bin", dump_of(4 * 4097 * 2));  // 17 chunks: parts 0 to 2
  write_text(dir / "dumps/modules.txt", "a 100 8008 0\n");
  for (const char* name : {"iopn_a_100_p3.cpp", "iopn_a_100_p+5.cpp", "iopn_a_100_p007.cpp", "iopn_a_100_p.cpp",
                           "iopn_a_100_px.cpp", "iopn_a_100_p-1.cpp", "iopn_a_1000_p5.cpp", "iopn_a_100_p1.cpp"})
    write_text(dir / "gen" / name, "old");
  auto r = run_discwright({"iop-gen", "dumps", "gen", "--overrides", "none.txt"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "none.txt: No such file or directory\n");
  write_text(dir / "overrides.txt", "a 0 entry\n");
  r = run_discwright({"iop-gen", "dumps", "gen", "--overrides", "overrides.txt"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* gone : {"iopn_a_100_p3.cpp", "iopn_a_100_p+5.cpp", "iopn_a_100_p007.cpp"})
    EXPECT_FALSE(fs::exists(dir / "gen" / gone)) << gone;
  for (const char* kept : {"iopn_a_100_p.cpp", "iopn_a_100_px.cpp", "iopn_a_100_p-1.cpp", "iopn_a_1000_p5.cpp"})
    EXPECT_EQ(read_text(dir / "gen" / kept), "old") << kept;
  EXPECT_NE(read_text(dir / "gen/iopn_a_100_p1.cpp"), "old");
  EXPECT_NE(read_text(dir / "gen/iopn_a_100_p0.cpp").find("L0:\n    cpu.pc = seg | 0x100u; stop = true; return n;"),
            std::string::npos);

  // Now small: every part goes.
  write_bytes(dir / "dumps/a.bin", dump_of(8));
  write_text(dir / "dumps/modules.txt", "a 100 8 0\n");
  r = run_discwright({"iop-gen", "dumps", "gen"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "gen/iopn_a_100_p0.cpp"));

  write_text(dir / "dumps/modules.txt", "a 0x100 8 0\n");
  r = run_discwright({"iop-gen", "dumps", "gen"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "bad number in modules.txt: 0x100\n");
  write_text(dir / "dumps/modules.txt", "");
  r = run_discwright({"iop-gen", "dumps", "gen"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_text(dir / "gen/iopn_registry.cpp").find("    {nullptr, 0u, 0u, 0ull, nullptr},\n};\n"),
            std::string::npos);
  EXPECT_NE(read_text(dir / "gen/iopn_registry.cpp").find("    count = 0;\n"), std::string::npos);
}

// An overrides file that one of the run's outputs would land on is refused before the first file is written,
// whichever output it is: the registry (written last), a later module's main file or one of its part files.
TEST(IopGenCommand, AnOutputOverTheOverridesIsRefusedBeforeAnyWrite) {
  for (const char* name : {"iopn_registry.cpp", "iopn_b_100.cpp", "iopn_b_100_p7.cpp"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::create_directories(dir / "dumps");
    fs::create_directories(dir / "gen");
    write_bytes(dir / "dumps/a.bin", dump_of(8));
    write_bytes(dir / "dumps/b.bin", dump_of(8));
    write_text(dir / "dumps/modules.txt", "a 100 8 0\nb 100 8 0\n");
    const std::string overrides = std::string("gen/") + name;
    write_text(dir / overrides, "a 0 entry\n");
    auto r = run_discwright({"iop-gen", "dumps", "gen", "--overrides", overrides}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 2);
    std::string err = r.err;
    std::replace(err.begin(), err.end(), '\\', '/');  // a path the tool joined shows the system's separator
    EXPECT_EQ(err, fmt::format("{}: is also the input {}\n", overrides, overrides));
    EXPECT_EQ(read_text(dir / overrides), "a 0 entry\n");
    EXPECT_FALSE(fs::exists(dir / "gen/iopn_a_100.cpp")) << "nothing is written before the refusal";
  }
}

// The whole road: a module compiled by the MIPS cross compiler, loaded and dumped by iop-manifest apply,
// translated by iop-gen, and the generated sources compiled with warnings as errors.
TEST(IopCommands, CompiledModuleThroughApplyAndGenCompiles) {
  GEN_REQUIRE_PROGRAM("mipsel-linux-gnu-gcc");
  GEN_REQUIRE_PROGRAM("g++");
  TempDir dir;
  fs::create_directories(dir / "game");
  write_text(dir / "m.c",
             "int table[3] = {4, 5, 6};\nint pick(int i) { return table[i % 3] * i; }\n"
             "int walk(int n) { int s = 0; while (n--) s += pick(n); return s; }\n");
  write_text(dir / "module.ld", mips_toolchain::module_linker_script(0x50000));
  testing_support::sh("cd '" + dir.path().string() + "' && " + mips_toolchain::kCompile +
                      " -O2 -c m.c -o m.o && mipsel-linux-gnu-ld -T module.ld -e 0 m.o -o game/MODULE.IRX");
  // The manifest's size and hash come from the loader's own refusals, then it loads.
  write_text(dir / "iop.manifest", "M MODULE.IRX 50000 0 0\n");
  auto r = run_discwright({"iop-manifest", "apply", "game", "iop.manifest", "dumps"}, {.cwd = dir.path()});
  unsigned long size = 0, hash = 0;
  ASSERT_EQ(std::sscanf(r.err.c_str(), "[iop-manifest] MODULE.IRX: text size 0x%lx", &size), 1) << r.err;
  write_text(dir / "iop.manifest", fmt::format("M MODULE.IRX 50000 {:x} 0\n", size));
  r = run_discwright({"iop-manifest", "apply", "game", "iop.manifest", "dumps"}, {.cwd = dir.path()});
  ASSERT_EQ(std::sscanf(r.err.c_str(), "[iop-manifest] MODULE.IRX: text hash 0x%lx", &hash), 1) << r.err;
  write_text(dir / "iop.manifest", fmt::format("M MODULE.IRX 50000 {:x} {:x}\n", size, hash));
  r = run_discwright({"iop-manifest", "apply", "game", "iop.manifest", "dumps"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = run_discwright({"iop-gen", "dumps", "gen"}, {.cwd = dir.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("module_irx: base 0x50000, {} instructions\n", size / 4));
  const std::string runtime = std::string(QOR_SOURCE_DIR) + "/generators/iop/tests/iop_runtime";
  r = testing_support::run({"g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-fsanitize=undefined", "-I", runtime,
                            "-c", (dir / "gen/iopn_module_irx_50000.cpp").string(), "-o", (dir / "m.o").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = testing_support::run({"g++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-I", runtime, "-c",
                            (dir / "gen/iopn_registry.cpp").string(), "-o", (dir / "r.o").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace

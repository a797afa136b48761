// End-to-end tests of `discwright verify-elf` on MIPS executables built by the cross toolchain.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/elf/tests/mips_fixtures.hpp"
#include "disc/elfcheck/elfcheck.hpp"

namespace {

using namespace elf_fixtures;
using testing_support::read_bytes;
using testing_support::run_discwright;
using testing_support::sh;
using testing_support::TempDir;
using testing_support::write_text;

// Builds small MIPS executables, runs verify-elf on them and compares exit code, stdout and stderr
// with the expected results. The fixture prepares a known, a translated and a modified executable
// with their function maps, anew for each test, and run() starts the command in their directory so
// that messages show bare file names. The expected report is computed apart from the command, with
// sha256sum, nm and the file's own bytes.
const std::string kModified = "[qor-elf] Modified ELF: the map fits, but its compatibility is NOT verified.";
const std::string kSameCode =
    "[qor-elf] Translated or re-released disc: the code is the USA one (same .text), so it is supported.\n";

// The function map of an executable: its sized functions, from nm.
std::string function_map(const fs::path& elf) {
  auto r = sh("mipsel-linux-gnu-nm -S --defined-only '" + elf.string() + "'");
  std::string csv = "Name,Start,End\n";
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream w(line);
    std::string address, size, kind, name;
    if (!(w >> address >> size >> kind >> name) || kind != "T") continue;
    const unsigned long start = std::stoul(address, nullptr, 16), length = std::stoul(size, nullptr, 16);
    csv += fmt::format("{},0x{:08x},{:X}\n", name, start, start + length);
  }
  return csv;
}

// What verify-elf prints for a file that passed the layout check.
std::string expected_json(const TempDir& dir, const std::string& name, std::size_t functions,
                          const std::string& text_sha1_json, bool known, bool same) {
  auto sum = sh("sha256sum '" + name + "'", {.cwd = dir.path()});
  // Doubled braces are fmt's escape for literal ones. text_sha1_json goes in as it is, so the
  // caller passes a digest already in quotes or a bare null.
  return fmt::format(
      "{{\n  \"sha256\": \"{}\",\n  \"pcsx2_crc\": \"{:08X}\",\n  \"expected_crc\": \"{:08X}\",\n"
      "  \"known_edition\": {},\n  \"entry\": \"00100008\",\n  \"mapped_functions\": {},\n  \"text_sha1\": {},\n"
      "  \"same_code\": {},\n  \"layout_valid\": true,\n  \"compatibility_verified\": false\n}}\n",
      sum.out.substr(0, 64), xor_words(read_bytes(dir / name)), disc::EXPECTED_ELF_WORD, known, functions,
      text_sha1_json, same);
}

class VerifyElf : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MIPS_TOOLS();
    build_game(dir.path(), "known.elf", game_source());
    // Only known.elf gets this appended word, and only its reports are expected to say
    // known_edition true.
    append_xor_word(dir / "known.elf", disc::EXPECTED_ELF_WORD);
    build_game(dir.path(), "translated.elf", game_source("TRADUCCION"));
    build_game(dir.path(), "modified.elf", game_source("REFERENCE", true));
    write_text(dir / "funcmap.csv", function_map(dir / "known.elf"));
    // The modified executable gets a map of its own, so that its run passes the layout check and
    // reaches the comparison of the code.
    write_text(dir / "modmap.csv", function_map(dir / "modified.elf"));
    text_sha1 = "\"" + objcopy_text_sha1(dir / "known.elf") + "\"";
  }
  TempDir dir;
  std::string text_sha1;
  testing_support::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "verify-elf");
    return run_discwright(args, {.cwd = dir.path()});
  }
};

TEST_F(VerifyElf, KnownEdition) {
  const std::string json = expected_json(dir, "known.elf", 3, text_sha1, true, true);
  // Argument order, a needless --allow-modified and a second positional argument must leave the
  // report unchanged.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"known.elf", "--map", "funcmap.csv"},
                                             {"--map", "funcmap.csv", "known.elf", "--allow-modified"},
                                             {"known.elf", "extra", "--map", "funcmap.csv"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, json);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(VerifyElf, SameCodeOnAnotherDisc) {
  auto r = run({"translated.elf", "--map", "funcmap.csv"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The digest expected here was taken from known.elf: the file hash differs, but the same .text
  // is enough for exit code 0. The notice follows the JSON on stdout.
  EXPECT_EQ(r.out, expected_json(dir, "translated.elf", 3, text_sha1, false, true) + kSameCode);
  EXPECT_EQ(r.err, "");
}

TEST_F(VerifyElf, ModifiedExecutable) {
  const std::string json =
      expected_json(dir, "modified.elf", 3, "\"" + objcopy_text_sha1(dir / "modified.elf") + "\"", false, false);
  auto r = run({"modified.elf", "--map", "modmap.csv"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, json);
  // A refusal still prints the full report on stdout; only the warning goes to stderr. With
  // --allow-modified the warning moves to stdout without its hint and the exit code becomes 0.
  EXPECT_EQ(r.err, kModified + " Use --allow-modified only for experimental tests.\n");
  r = run({"modified.elf", "--allow-modified", "--map", "modmap.csv"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, json + kModified + "\n");
  EXPECT_EQ(r.err, "");

  // Without section headers there is no .text to compare.
  Bytes bare = read_bytes(dir / "modified.elf");
  // Offset 32 of an ELF32 header is e_shoff and offset 48 is e_shnum. Clearing both hides the
  // sections but keeps the program headers, so the three functions can still be placed while
  // text_sha1 becomes null.
  put32(bare, 32, 0);
  put16(bare, 48, 0);
  testing_support::write_bytes(dir / "bare.elf", bare);
  r = run({"bare.elf", "--map", "modmap.csv"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, expected_json(dir, "bare.elf", 3, "null", false, false));
  r = run({"bare.elf", "--map", "modmap.csv", "--allow-modified"});
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(VerifyElf, DefaultMapPath) {
  fs::create_directories(dir / "Vellmoor/games/scus-91204");
  fs::copy_file(dir / "funcmap.csv", dir / "Vellmoor/games/scus-91204/funcmap.csv");
  for (const auto& args : std::vector<std::vector<std::string>>{{"known.elf"}, {"known.elf", "--map"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected_json(dir, "known.elf", 3, text_sha1, true, true));
  }
  // With the file gone the same command fails and names this path, which shows that the runs above
  // really read it.
  fs::remove(dir / "Vellmoor/games/scus-91204/funcmap.csv");
  auto r = run({"known.elf", "--map"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("[qor-elf] Vellmoor/games/scus-91204/funcmap.csv: ")) << r.err;
}

TEST_F(VerifyElf, FailuresPrintOneTaggedLine) {
  write_text(dir / "outside.csv", function_map(dir / "known.elf") + "far_away,0x00200000,0x00200010\n");
  write_text(dir / "bad.csv", "Name,Start,End\nmain,0x100008,0x1000zz\n");
  write_text(dir / "bom.csv", "\xEF\xBB\xBF");
  // 0xE9 opens a three-byte UTF-8 sequence, but a newline follows, so the text is not valid UTF-8.
  testing_support::write_bytes(dir / "latin1.csv", {'N', 'a', 'm', 'e', 0xE9, '\n'});
  testing_support::write_text(dir / "other.c", "int main(void) { return 0; }\n");
  sh("mipsel-linux-gnu-gcc -O1 -static -nostdlib -Wl,-e,main -o other.elf other.c", {.cwd = dir.path()});
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when it ends with ": "
  };
  for (const Case& c : std::vector<Case>{
           {{"missing.elf", "--map", "funcmap.csv"}, "[qor-elf] missing.elf: "},
           {{"known.elf", "--map", "nomap.csv"}, "[qor-elf] nomap.csv: "},
           {{"known.elf", "--map", "latin1.csv"}, "[qor-elf] latin1.csv: "},
           {{"known.elf", "--map", "bom.csv"}, "[qor-elf] empty function map\n"},
           {{"known.elf", "--map", "bad.csv"}, "[qor-elf] invalid hexadecimal number: 0x1000zz\n"},
           {{"known.elf", "--map", "outside.csv"}, "[qor-elf] 1 functions outside the ELF: ['far_away']\n"},
           {{"other.elf", "--map", "funcmap.csv"},
            "[qor-elf] Type, architecture or entry point does not match the USA map\n"},
           {{"funcmap.csv", "--map", "funcmap.csv"}, "[qor-elf] A little-endian ELF32 is required\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[2];
    EXPECT_EQ(r.out, "");
    // For these cases only the prefix is fixed; the size test demands at least one character of
    // detail between it and the newline.
    if (c.err.ends_with(": "))
      EXPECT_TRUE(r.err.starts_with(c.err) && r.err.ends_with("\n") && r.err.size() > c.err.size() + 1) << r.err;
    else
      EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(VerifyElf, NoPositionalArgumentIsAUsageError) {
  const auto usage = run_discwright({"--help"}).out;
  ASSERT_TRUE(usage.starts_with("usage:\n"));
  // In the second case --map takes known.elf as its value, so no executable is left. The error
  // must repeat the --help text, but on stderr.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--map", "known.elf"}, {"--allow-modified"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage);
  }
}

}  // namespace

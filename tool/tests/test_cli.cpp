/*
 * Checks how the discwright program reads its command line and what it answers to help requests,
 * wrong use and bad option values. Some tests start the program through run_discwright and compare
 * its exit code and both output streams, while others call the parsing and exit status functions
 * of tool directly in the test process. The help text is fetched from the program by usage() and
 * pinned word for word in one test, so the others can compare against it without repeating it.
 * Tests that need files work in a TempDir of their own, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/testing/testing.hpp"
#include "common/text.hpp"
#include "tool/commands.hpp"

using testing_support::run_discwright;
using testing_support::TempDir;

namespace {

std::string usage() {
  auto r = run_discwright({"--help"});
  return r.out;
}

}  // namespace

TEST(CommandLine, HelpAnywhereGoesToStandardOutput) {
  TempDir dir;
  const std::string text = usage();
  ASSERT_TRUE(text.starts_with("usage:\n  discwright verify-elf ELF"));
  EXPECT_TRUE(text.ends_with("  discwright mc-check CARD.ps2\n"));
  // One heading line plus 16 command lines, so a new command form changes this count as well as
  // the full text in the next test.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  // Help wins over every other reading of the arguments: chd-info gets its operand first, and in
  // the last case -h stands where --only expects its value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"chd-info", "x", "--help"}, {"mc-format", "-h"}, {"iso-extract", "--only", "-h"}}) {
    auto r = run_discwright(args, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
  }
  // mc-format -h printed the help and made no card.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLine, UsageIsTheTablesLinesInTableOrder) {
  const std::string text = usage();
  EXPECT_EQ(text,
            "usage:\n"
            "  discwright verify-elf ELF [--map funcmap.csv] [--allow-modified]\n"
            "  discwright iso-extract ISO [OUTDIR] [--list] [--only NAME,NAME] [--layout]\n"
            "  discwright vu1-manifest apply ELF MANIFEST OUTDIR\n"
            "  discwright vu1-manifest verify ELF MANIFEST CAPTURES\n"
            "  discwright vu1-manifest extend ELF MANIFEST CAPTURES OUT\n"
            "  discwright vu1-programs apply ELF MANIFEST OUTDIR\n"
            "  discwright vu1-programs report ELF MANIFEST\n"
            "  discwright iop-manifest apply GAMEDIR MANIFEST OUTDIR\n"
            "  discwright iop-manifest verify GAMEDIR MANIFEST DUMPDIR\n"
            "  discwright iop-gen DUMPDIR OUTDIR [--overrides FILE]\n"
            "  discwright vu1n-gen OUTDIR INPUT... [--heads heads.txt] [--parts N] [--cache FILE | --no-cache]\n"
            "  discwright xdelta-apply PATCH BASE_ISO OUTPUT_ISO\n"
            "  discwright chd-info CHD\n"
            "  discwright chd-extract CHD OUTPUT_ISO\n"
            "  discwright mc-format CARD.ps2\n"
            "  discwright mc-check CARD.ps2\n");
  // Every sub-command of the table has its line, in the table's order, and no line stands for none.
  const auto lines = common::split_lines(text);
  const auto table = tool::sub_commands();
  // The extra line is the heading. This must be an ASSERT because the loop indexes lines by table
  // position.
  ASSERT_EQ(lines.size(), table.size() + 1);
  EXPECT_EQ(lines[0], "usage:");
  for (std::size_t i = 0; i < table.size(); ++i) {
    // The closing space makes the whole word count, so a line for a longer command name that
    // merely begins with this one does not match.
    std::string words = "  discwright " + std::string(table[i].name) + " ";
    if (!table[i].action.empty()) words += std::string(table[i].action) + " ";
    EXPECT_TRUE(lines[i + 1].starts_with(words)) << lines[i + 1];
    EXPECT_EQ(lines[i + 1], "  discwright " + tool::usage_line(table[i]));
  }
}

TEST(CommandLine, WrongUseGivesTheUsageOnStandardError) {
  const std::string text = usage();
  // Covers too few and too many operands, names in the wrong case, unknown commands and actions,
  // and options without a value. The last --parts number is 2 to the power 64, one more than a
  // 64-bit count can hold.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"CHD-INFO", "x"},
      {"chd-info"},
      {"chd-info", "a", "b"},
      {"chd-extract", "a"},
      {"xdelta-apply", "a", "b"},
      {"mc-check"},
      {"frobnicate"},
      {"vu1-manifest", "extend", "e", "m", "c"},
      {"vu1-manifest", "apply", "e", "m"},
      {"vu1-manifest", "Apply", "e", "m", "o"},
      {"vu1-programs", "report", "e", "m", "x"},
      {"vu1-programs", "apply", "e", "m"},
      {"iop-manifest", "check", "g", "m", "o"},
      {"iop-gen", "d"},
      {"vu1n-gen"},
      {"vu1n-gen", "out", "--parts"},
      {"vu1n-gen", "out", "--parts", "-1"},
      {"vu1n-gen", "out", "--parts", ""},
      {"vu1n-gen", "out", "--parts", "18446744073709551616"},
      {"vu1n-gen", "out", "in", "--heads"},
      {"vu1n-gen", "out", "in", "--cache"},
  };
  // An argument that is not UTF-8 exists only where arguments are bytes: a Windows build (QOR_DISCWRIGHT) gets
  // them as UTF-16, already decoded by whoever started it.
  if (!std::getenv("QOR_DISCWRIGHT"))
    cases.push_back({"chd-info",
                     "bad\xff"
                     "name"});
  for (const auto& args : cases) {
    auto r = run_discwright(args);
    // The first case has no arguments at all, so args[0] may be read only after the empty check.
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, text);
  }
}

TEST(CommandLine, IopGenReportsAnUnreadableOverridesFileAsTyped) {
  TempDir dir;
  // Neither the dump folder nor the overrides file exists here, and the message names the
  // overrides file. The surplus operand does not turn this into a usage error.
  auto r = run_discwright({"iop-gen", "dump", "out", "extra", "--overrides", "missing.txt"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "missing.txt: No such file or directory\n");
  // The byte E9 followed by CR is not valid UTF-8. Only the start of the message is compared,
  // which must name the file as typed.
  testing_support::write_text(dir / "latin1.txt", "mc2_d_irx 0010 caf\xe9\r\n");
  r = run_discwright({"iop-gen", "dump", "out", "--overrides", "latin1.txt"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("latin1.txt: ")) << r.err;
}

TEST(CommandLine, ExitCodesOutsideAByteBecomeOne) {
  // Systems that keep just the low byte of an exit code would turn 256 into 0, which reads as
  // success, so codes outside 0 to 255 must become 1.
  struct Case {
    int code;
    int status;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 1}, {-1, 1}};
  for (auto c : cases) EXPECT_EQ(tool::exit_status(common::exit_code(c.code)), c.status) << c.code;
  // Capture has to start before the call below, since the error text is printed while the status
  // is worked out.
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool::exit_status(common::error_text("the CHD is damaged: x")), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the CHD is damaged: x\n");
}

TEST(CommandLine, PositionalArgumentsSkipOptionsAndTheirValues) {
  // Shows that --map and --only swallow the next argument, and that a trailing --only is harmless.
  // Anything else starting with two dashes is dropped alone, while "-", "-x" and the empty string
  // count as positional.
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string_view> out;
  } cases[] = {
      {{"--map", "m.csv", "a.elf", "--allow-modified", "-x"}, {"a.elf", "-x"}},
      {{"a", "--only"}, {"a"}},
      {{"x.iso", "out", "--list", "--only", "A,B", "--layout"}, {"x.iso", "out"}},
      {{"-", "", "--", "--x"}, {"-", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::positional_arguments(c.in), c.out);
}

TEST(CommandLine, Vu1nGenOptions) {
  namespace fs = std::filesystem;
  // The defaults are 6 parts and a cache inside the output folder. Of --cache and --no-cache the
  // later one wins, as does the last --heads; "+8" reads as 8, and an empty or unknown argument is
  // kept as an input.
  struct Case {
    std::vector<std::string> args;
    std::vector<fs::path> inputs;
    std::optional<fs::path> heads, cache;
    std::size_t parts;
  } cases[] = {
      {{"vu1n-gen", "out"}, {}, {}, fs::path("out") / ".vu1n-cache", 6},
      {{"vu1n-gen", "out", "a", "--parts", "+8", "", "--frobnicate"},
       {"a", "", "--frobnicate"},
       {},
       fs::path("out") / ".vu1n-cache",
       8},
      {{"vu1n-gen", "out", "--no-cache", "--cache", "c", "--parts", "0"}, {}, {}, fs::path("c"), 0},
      {{"vu1n-gen", "out", "--cache", "c", "--no-cache", "--heads", "h1", "--heads", "h2"}, {}, fs::path("h2"), {}, 6},
  };
  for (const auto& c : cases) {
    auto o = tool::vu1n_gen_options(c.args);
    // Stops the test on a refused command line, because the checks below dereference the result.
    ASSERT_TRUE(o) << c.args.size();
    EXPECT_EQ(o->output_folder, fs::path("out"));
    EXPECT_EQ(o->inputs, c.inputs);
    EXPECT_EQ(o->heads_file, c.heads);
    EXPECT_EQ(o->cache_file, c.cache);
    EXPECT_EQ(o->parts, c.parts);
  }
}

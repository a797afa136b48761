#include <gtest/gtest.h>

#include "common/testing/testing.hpp"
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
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

TEST(CommandLine, WrongUseGivesTheUsageOnStandardError) {
  const std::string text = usage();
  const std::vector<std::vector<std::string>> cases = {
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
      {"chd-info", "bad\xff" "name"},
  };
  for (const auto& args : cases) {
    auto r = run_discwright(args);
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, text);
  }
}

TEST(CommandLine, IopGenReportsAnUnreadableOverridesFileAsTyped) {
  TempDir dir;
  auto r = run_discwright({"iop-gen", "dump", "out", "extra", "--overrides", "missing.txt"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "missing.txt: No such file or directory\n");
}

TEST(CommandLine, ExitCodesOutsideAByteBecomeOne) {
  struct Case { int code; int status; } cases[] = {{0, 0}, {1, 1}, {2, 2}, {255, 255}, {256, 1}, {-1, 1}};
  for (auto c : cases) EXPECT_EQ(tool::exit_status(common::exit_code(c.code)), c.status) << c.code;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool::exit_status(common::error_text("the CHD is damaged: x")), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "the CHD is damaged: x\n");
}

TEST(CommandLine, PositionalArgumentsSkipOptionsAndTheirValues) {
  struct Case { std::vector<std::string> in; std::vector<std::string_view> out; } cases[] = {
      {{"--map", "m.csv", "a.elf", "--allow-modified", "-x"}, {"a.elf", "-x"}},
      {{"a", "--only"}, {"a"}},
      {{"x.iso", "out", "--list", "--only", "A,B", "--layout"}, {"x.iso", "out"}},
      {{"-", "", "--", "--x"}, {"-", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool::positional_arguments(c.in), c.out);
}

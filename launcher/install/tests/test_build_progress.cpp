/*
 * Checks how the text printed by an installation becomes progress and failure information. Lines
 * fed to update_activity accumulate in a BuildActivity, so those checks depend on the lines before
 * them. The stage, counter and error functions are given one text at a time and return no value
 * when nothing matches. Several tables place near misses beside accepted texts to fix the exact
 * limits of each rule.
 */
#include <gtest/gtest.h>

#include "disc/iso/iso.hpp"
#include "launcher/install/build_progress.hpp"

namespace {

using launcher::BuildActivity;
using launcher::FailureKind;

TEST(Activity, StepsCountersAndLines) {
  BuildActivity a = launcher::fresh_activity(1000);
  EXPECT_EQ(a.cpuPercent, -1.0);
  // A line of white space alone counts as no output: neither the time nor the recent lines change.
  launcher::update_activity(a, " \t ", 5);
  EXPECT_EQ(a.lastOutputMs, 0u);
  EXPECT_TRUE(a.recentLines.empty());
  launcher::update_activity(a, "==> Building the game ", 10);
  EXPECT_EQ(a.step, "Building the game");
  EXPECT_EQ(a.lastOutputMs, 10u);
  // The arrow needs a space after it to start a step, so the earlier step stays.
  launcher::update_activity(a, "==>Translating", 11);
  EXPECT_EQ(a.step, "Building the game");
  launcher::update_activity(a, "[ 3 / 10 ] src/tables.o", 12);
  EXPECT_EQ(std::tie(a.filesDone, a.filesTotal, a.lastFinished), std::make_tuple(3u, 10u, std::string("src/tables.o")));
  // The rows share one activity and their order matters. The first sets 3, 0 and "a"; the next
  // three are refused and must leave those values alone. 4294967296 is one more than 32 bits can
  // hold. The last row shows that a plus sign is accepted and that a missing name clears the old
  // one.
  struct Case {
    const char* line;
    std::uint32_t done, total;
    const char* last;
  } cases[] = {
      {"[3/0] a", 3, 0, "a"},          {"[-1/10] b", 3, 0, "a"}, {"[3/10", 3, 0, "a"},
      {"[4294967296/5] c", 3, 0, "a"}, {"[+7/9]", 7, 9, ""},
  };
  for (const Case& c : cases) {
    launcher::update_activity(a, c.line, 13);
    EXPECT_EQ(std::tie(a.filesDone, a.filesTotal, a.lastFinished),
              std::make_tuple(c.done, c.total, std::string(c.last)))
        << c.line;
  }
  BuildActivity b;
  for (int i = 1; i <= 9; ++i) launcher::update_activity(b, "line " + std::to_string(i), 1);
  ASSERT_EQ(b.recentLines.size(), 8u);
  EXPECT_EQ(b.recentLines.front(), "line 2");
  EXPECT_EQ(b.recentLines.back(), "line 9");
}

TEST(Activity, LongLinesAreCutByCharacters) {
  BuildActivity a;
  // Each of these letters takes two bytes in UTF-8. The 480 bytes must stay whole, which shows
  // that the limit of 240 counts characters; one more character brings the cut and the ellipsis.
  std::string e240;
  for (int i = 0; i < 240; ++i) e240 += "\u00e9";
  launcher::update_activity(a, e240, 1);
  launcher::update_activity(a, e240 + "x", 1);
  launcher::update_activity(a, std::string(300, 'y'), 1);
  EXPECT_EQ(a.recentLines[0], e240);
  EXPECT_EQ(a.recentLines[1], e240 + "\u2026");
  EXPECT_EQ(a.recentLines[2], std::string(240, 'y') + "\u2026");
}

TEST(Stages, TableOrderAndCase) {
  // The second row contains the words of two stages and gets 0, although "Game data" alone gives
  // 1, so the download rule has to be tried first.
  struct Case {
    const char* line;
    std::optional<std::int32_t> stage;
  } cases[] = {
      {"==> Installing tools", 0},
      {"==> Game data and Downloading", 0},
      {"==> Game data", 1},
      {"==> VU1 microcode from the ELF", 2},
      {"==> Configuring the build", 2},
      {"==> Building the recompiler", 3},
      {"==> Translating", 4},
      {"==> Building the game", 5},
      {"==> Optimization", 6},
      {"==> Done", 7},
      {"==> done", std::nullopt},
      {"==> Something else", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::install_stage_of(c.line), c.stage) << c.line;
}

TEST(Stages, StepCounterFraction) {
  EXPECT_EQ(launcher::parse_step_counter("[3/10] src/tables.o"), 0.3);
  // The fraction is not capped at 1 when the counter runs past its total.
  EXPECT_EQ(launcher::parse_step_counter("[12/10] x"), 1.2);
  // This parser is stricter than the activity's: spaces inside the brackets and a zero total, both
  // accepted there, give no value here.
  for (const char* none : {"[3/0] a", "[ 3 / 10 ] t", "[-1/10] a", "[3/10", "x[3/10]", "[4294967296/5]", "[/5]"})
    EXPECT_EQ(launcher::parse_step_counter(none), std::nullopt) << none;
}

TEST(Failures, ClassifiedByTheirWordsInOrder) {
  // Letter case is ignored, and the order of the rules decides, not the order of the words: the
  // fifth text mentions the download first but is classed as compiler setup. "does not exist"
  // needs the source directory named with it.
  struct Case {
    const char* text;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"CMake 3.21 or newer with cmcldeps.exe next to it is required", FailureKind::cmake_unusable},
      {"The source directory C:/x does not exist", FailureKind::cmake_unusable},
      {"it does not exist", std::nullopt},
      {"COULD NOT DOWNLOAD the toolchain", FailureKind::download},
      {"could not download; could not set up the compiler", FailureKind::compiler_setup},
      {"the disc image is damaged or is not a PS2 game disc (bad sector); make the ISO again",
       FailureKind::damaged_disc},
      {"The build folder uses another compiler", FailureKind::build_folder_compiler},
      {"something else", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::classify_install_error(c.text), c.kind) << c.text;
  // The rule follows the disc library's text, however it is worded.
  EXPECT_EQ(launcher::classify_install_error("[iso-extract] " + disc::disc_damaged_error("bad sector").text),
            FailureKind::damaged_disc);
  EXPECT_EQ(launcher::failure_kind_name(FailureKind::build_folder_compiler), "failureBuildFolderCompiler");
}

}  // namespace

/*
 * Pins the exact JSON text of the shared records and the behaviour of the argument readers. The
 * writer tests build a record, serialise it and compare the whole string or chosen fragments, so a
 * renamed key, a changed order or a different number format fails here. The reader tests go the
 * other way, from JSON to a record or an error text. Each test builds its own data, so they can
 * run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "launcher/core/records.hpp"

namespace {

using namespace launcher;

std::string text(const json::Value& v) { return json::write(v); }

// Covers both halves of an outcome: a start that failed has only launchError, a finished run only
// finished, and the absent half is still written as null.
TEST(Records, GameRunRecordsAreWrittenByteExact) {
  RunOutcome start_failed{std::nullopt, LaunchError{"errorElf", "C:\\game\\SCUS_912.04"}};
  EXPECT_EQ(text(run_outcome_json(start_failed)),
            R"({"finished":null,"launchError":{"key":"errorElf","detail":"C:\\game\\SCUS_912.04"}})");
  // A run without an exit code writes null, which stays distinct from the code -1 in the next
  // record.
  RunFinished no_code{std::nullopt, true, 12, "crashed", "failureOpenGl"};
  EXPECT_EQ(text(run_finished_json(no_code)),
            R"({"code":null,"failed":true,"seconds":12,"summary":"crashed","failureKind":"failureOpenGl"})");
  RunFinished minus_one{-1, true, 0, "", std::nullopt};
  EXPECT_EQ(text(run_finished_json(minus_one)),
            R"({"code":-1,"failed":true,"seconds":0,"summary":"","failureKind":null})");
  EXPECT_EQ(text(run_outcome_json(RunOutcome{RunFinished{0, false, 3, "", std::nullopt}, std::nullopt})),
            R"({"finished":{"code":0,"failed":false,"seconds":3,"summary":"","failureKind":null},"launchError":null})");
}

TEST(Records, LaunchErrorKeysByVariant) {
  const char* keys[] = {"errorExecutable", "errorElf", "errorElfMismatch", "errorArranque"};
  for (unsigned v = 0; v < 4; ++v) {
    LaunchError e = launch_error_from(v, "why");
    EXPECT_EQ(e.key, keys[v]);
    EXPECT_EQ(e.detail, "why");
  }
}

// Checks the JSON name and the log text side by side, since both come from the same table row.
TEST(Records, IsoCheckAndProblemForms) {
  IsoCheck accepted{true, IsoProblem::none, "0123abcd", false, ""};
  EXPECT_EQ(text(iso_check_json(accepted)),
            R"({"ok":true,"reason":null,"hash":"0123abcd","translation":false,"edition":""})");
  IsoCheck other{false, IsoProblem::other_edition, "ff", true, "PAL"};
  EXPECT_EQ(text(iso_check_json(other)),
            R"({"ok":false,"reason":"other-edition","hash":"ff","translation":true,"edition":"PAL"})");
  // The last two rows lie past the table: none is 255, and 9 is the first number without a row.
  // Both must give null and "None".
  struct Case {
    IsoProblem p;
    const char* json;
    const char* text;
  } cases[] = {{IsoProblem::empty, "\"empty\"", "Some(Empty)"},
               {IsoProblem::not_found, "\"not-found\"", "Some(NotFound)"},
               {IsoProblem::no_executable, "\"no-executable\"", "Some(NoExecutable)"},
               {IsoProblem::modified, "\"modified\"", "Some(Modified)"},
               {IsoProblem::chd, "\"chd\"", "Some(Chd)"},
               {IsoProblem::none, "null", "None"},
               {static_cast<IsoProblem>(9), "null", "None"}};
  for (const Case& c : cases) {
    EXPECT_EQ(text(iso_problem_json(c.p)), c.json);
    EXPECT_EQ(iso_problem_text(c.p), c.text);
  }
  // Without a check the member is still appended, as null, after what the object already holds.
  json::Object done;
  done.add("ok", false);
  write_validation_field(done, std::nullopt);
  EXPECT_EQ(text(done), R"({"ok":false,"validation":null})");
}

// The defaults are compared as one whole string, which fixes the key order and the nested
// activity. After that only the changed members are searched for, so each later check stays short.
TEST(Records, OptimizerSnapshotWithIdleActivity) {
  OptimizerSnapshot s;
  EXPECT_EQ(text(optimizer_snapshot_json(s)),
            R"({"configured":false,"compiling":false,"captured":0,"compiled":0,"completionRatio":1.0,)"
            R"("buildProgress":-1.0,"status":"disabled","profiling":false,"profileReady":false,)"
            R"("profileSupported":false,"profileStage":"none","instrumented":false,"activity":{"step":"",)"
            R"("filesDone":0,"filesTotal":0,"lastFinished":"","recentLines":[],"startedAtMs":0,"lastOutputMs":0,)"
            R"("cpuPercent":0.0,"lastBusyMs":0}})");
  s.status = OptimizerStatus::compiling;
  s.profileStage = ProfileStage::training;
  s.completionRatio = 0.25;
  // A negative whole number keeps its ".0" as well, so -1 must appear as -1.0.
  s.activity.cpuPercent = -1;
  s.activity.recentLines = {"a", "b\"c"};
  std::string t = text(optimizer_snapshot_json(s));
  EXPECT_NE(t.find(R"("completionRatio":0.25)"), std::string::npos);
  EXPECT_NE(t.find(R"("status":"compiling")"), std::string::npos);
  EXPECT_NE(t.find(R"("profileStage":"training")"), std::string::npos);
  EXPECT_NE(t.find(R"("recentLines":["a","b\"c"],)"), std::string::npos);
  EXPECT_NE(t.find(R"("cpuPercent":-1.0,)"), std::string::npos);
  // NaN has no JSON form, so the member must stay present with null as its value.
  s.activity.cpuPercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(text(optimizer_snapshot_json(s)).find(R"("cpuPercent":null,)"), std::string::npos);
}

TEST(Records, PatchErrorsGpuChoicesAndArguments) {
  const char* names[] = {"patch-unreadable", "not-xdelta", "compressed", "wrong-iso", "damaged", "space",
                         "changes-code",     "cancelled",  "write"};
  // Walks the numbers 0 to 8 rather than the enumerators, so the expected names must stand in
  // numeric order; this catches a swapped row in the name table.
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(text(patch_error_kind_json(static_cast<PatchErrorKind>(i))), std::string("\"") + names[i] + "\"");
  EXPECT_EQ(text(patch_error_kind_json(std::nullopt)), "null");
  EXPECT_EQ(
      text(gpu_choices_json({GpuChoice{"ahorro", "integrated", "", "", "", false},
                             GpuChoice{"rendimiento", "dedicated", "", "", "", false}})),
      R"([{"id":"ahorro","kind":"integrated","displayName":"","manufacturer":"","driver":"","isDefault":false},)"
      R"({"id":"rendimiento","kind":"dedicated","displayName":"","manufacturer":"","driver":"","isDefault":false}])");
  EXPECT_EQ(text(startup_arguments_json({true, false})), R"({"play":true,"wizard":false})");
}

// Covers the array form, four refused inputs, ignored extra keys and a repeated key.
TEST(Records, InstallArgumentReaders) {
  // Dereferences the parse result directly, so the texts passed in must be valid JSON. Repeated
  // keys in a text are resolved by the parser, with the last one winning, and so would not reach
  // the reader as duplicates.
  auto parse = [](std::string_view t) { return *json::parse(t, {json::DuplicateKeys::last_wins}); };
  auto ok = read_install_arguments(parse(R"(["a.iso","C:/Q",true,8])"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (InstallArguments{"a.iso", "C:/Q", true, 8}));
  // The error column is a fragment to be found in the message, not the whole of it. In order: a
  // missing key, a limit one above the 8-bit maximum, an array one value short, and a value that
  // is neither object nor array.
  struct Case {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"iso":"a","destination":"b","installTools":true})", "missing field `vu1MemoryLimitGb`"},
      {R"({"iso":"a","destination":"b","installTools":true,"vu1MemoryLimitGb":256})", "256"},
      {R"(["a","b",true])", "struct InstallArguments with 4 elements"},
      {R"("text")", "struct InstallArguments"},
  };
  for (const Case& c : bad) {
    auto r = read_install_arguments(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // The unknown key "more" is ignored in the object form; an array with a fourth value would be
  // refused for its length.
  auto extra = read_complete_arguments(parse(R"({"destination":"d","elf":"e","executable":"x","more":1})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (CompleteArguments{"d", "e", "x"}));
  // Built by hand with append, which keeps both "destination" members, because the parser above
  // would leave only one. All three required keys are there, so the repetition is what makes the
  // read fail.
  json::Object twice;
  twice.append("destination", "d");
  twice.append("destination", "d2");
  twice.append("elf", "e");
  twice.append("executable", "x");
  EXPECT_FALSE(read_complete_arguments(json::Value(twice)).has_value());
}

}  // namespace

/*
 * Follows a script from its command line to its delivered output: quoting and assembling the
 * command, starting it, splitting its bytes into lines and returning its exit status. Values must
 * go through powershell_quote before script_command, which joins the arguments as they are.
 * ScriptRun then feeds both output streams to a shared sink, and wait() has to return before a
 * test reads the collected lines. run_with_timeout is the simpler path, for short commands whose
 * standard output is wanted as one text.
 */
#include <signal.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "launcher/install/process_tree.hpp"
#include "launcher/install/script_runner.hpp"
#include "launcher/install/tests/fixtures.hpp"

namespace {

using namespace install_test;
using launcher::LineSink;
using launcher::LineSplitter;

// Has no lock of its own, so read lines only after finish() or after the run's wait().
class Collect final : public LineSink {
 public:
  std::vector<std::string> lines;

 protected:
  void accept_line(std::string_view line) override { lines.emplace_back(line); }
};

// finish() delivers a last line that has no terminator; without it the "c" in "a\r\nb\rc" would be
// lost.
std::vector<std::string> split(std::string_view bytes) {
  Collect c;
  LineSplitter s(c);
  s.feed(bytes);
  s.finish();
  return c.lines;
}

TEST(Lines, TerminatorsBlanksAndBadBytes) {
  // "\r\n" counts as one terminator and a lone "\r" is one as well. Lines holding only blanks are
  // dropped.
  EXPECT_EQ(split("a\r\nb\rc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split(" \t\r\n\n  \r").empty());
  // Each invalid byte becomes its own U+FFFD (EF BF BD), so two bad bytes give two replacement
  // characters.
  EXPECT_EQ(split("ok \xff\xfe end\n"), (std::vector<std::string>{"ok \xEF\xBF\xBD\xEF\xBF\xBD end"}));
  // Trimming covers Unicode spaces too, here U+00A0 in front and U+3000 behind.
  EXPECT_EQ(split("\xC2\xA0 padded \xE3\x80\x80\n"), (std::vector<std::string>{"padded"}));
  std::string long_line(100000, 'x');
  EXPECT_EQ(split(long_line), (std::vector<std::string>{long_line}));
  // A line cut across reads is delivered once, whole.
  Collect c;
  LineSplitter s(c);
  s.feed("[3/1");
  // The first newline completes "[3/10] a.o" from two reads; "next" stays buffered until finish().
  s.feed("0] a.o\nnext");
  s.finish();
  EXPECT_EQ(c.lines, (std::vector<std::string>{"[3/10] a.o", "next"}));
}

TEST(ScriptCommand, CommandTextQuotesThePathAndJoinsTheArguments) {
  // For PowerShell everything after -Command is one string. Only the path is quoted here, so
  // callers must have quoted their values already.
  auto c = launcher::script_command("/k/it's/install.ps1", {"-NoPause", "-Vu1MemoryLimitGB", "6"}, true);
  EXPECT_EQ(c.program, "pwsh");
  ASSERT_EQ(c.arguments.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(c.arguments.begin(), c.arguments.begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
  // LASTEXITCODE is preset to 0 so that a script ending without an explicit exit reports success.
  // A failed call gives 1 through $?, and otherwise the script's own code is passed on.
  EXPECT_EQ(c.arguments[4],
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $global:LASTEXITCODE=0; & "
            "'/k/it''s/install.ps1' -NoPause -Vu1MemoryLimitGB 6; if (-not $?) { exit 1 }; exit $LASTEXITCODE");
  auto plain = launcher::script_command("/k/install.ps1", {"a", "b c"}, false);
  // bash receives the arguments as separate items, so "b c" stays one argument without quotes.
  EXPECT_EQ(plain, (launcher::ScriptCommand{"bash", {"/k/install.ps1", "a", "b c"}}));
}

TEST(ScriptCommand, EveryQuoteCharacterIsDoubled) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"\u2018a\u2019", "'\u2018\u2018a\u2019\u2019'"},
      {"\u201A\u201B", "'\u201A\u201A\u201B\u201B'"},
      {"\"$x`;", "'\"$x`;'"},
  };
  // PowerShell also accepts U+2018 to U+201B as single quotes, so each must be doubled with itself
  // or it would end the string early. Double quotes, $, backticks and semicolons have no special
  // meaning inside single quotes and stay as they are.
  for (const Case& c : cases) EXPECT_EQ(launcher::powershell_quote(c.in), c.out) << c.in;
}

// Hostile values reach the script byte for byte: the script writes its arguments NUL-separated.
TEST(ScriptRun, HostileArgumentsReachTheScriptUnchanged) {
  testing_support::TempDir tmp;
  fs::path folder = tmp / "it's \u2019 $dir";
  fs::path script = folder / "install.ps1";
  write_script(script, "printf '%s\\0' \"$@\" > \"$PWD/args.bin\"\necho \"cwd $PWD\"\n");
  std::vector<std::string> values = {"it's",      "\u2018left\u2019 \u201Alow\u201B",
                                     "$HOME",     "`backtick`",
                                     "a; b",      "line\nbreak",
                                     "caf\u00e9", "two  spaces",
                                     "\"dq\"",    "",
                                     "-Flag"};
  std::vector<std::string> args;
  // The test values are quoted, but -NoPause below is a switch and goes in bare. Quoting makes
  // "-Flag" arrive as a plain value.
  for (const std::string& v : values) args.push_back(launcher::powershell_quote(v));
  args.push_back("-NoPause");
  auto sink = std::make_shared<Collect>();
  auto run = launcher::ScriptRun::start(launcher::script_command(script, args, true), folder, sink);
  ASSERT_TRUE(run.has_value()) << run.error();
  auto status = (*run)->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << testing::PrintToString(sink->lines);
  // The empty value adds just a NUL, so an argument dropped on the way would show up as a
  // difference.
  std::string expected;
  for (const std::string& v : values) expected += v + '\0';
  expected += std::string("-NoPause") + '\0';
  EXPECT_EQ(testing_support::read_text(folder / "args.bin"), expected);
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"cwd " + folder.string()}));
}

TEST(ScriptRun, BothStreamsReachTheSinkAndTheExitCodePassesThrough) {
  testing_support::TempDir tmp;
  fs::path script = tmp / "install.ps1";
  write_script(script, "echo out1\necho err1 >&2\nprintf 'out2\\r\\n  \\n'\nprintf 'tail-without-end'\nexit 7\n");
  auto sink = std::make_shared<Collect>();
  auto run = launcher::ScriptRun::start(launcher::script_command(script, {}, true), tmp.path(), sink);
  ASSERT_TRUE(run.has_value()) << run.error();
  auto status = (*run)->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (platform::ExitStatus{7, false}));
  // The two streams are separate pipes with no fixed order between them, so the lines are sorted
  // before comparing. The blank line is gone and the unterminated tail is present.
  std::vector<std::string> sorted = sink->lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"err1", "out1", "out2", "tail-without-end"}));
}

TEST(ScriptRun, TheStandInRefusesAnUnquotedValue) {
  testing_support::TempDir tmp;
  fs::path script = tmp / "install.ps1";
  write_script(script, "exit 0\n");
  for (std::string bad : {"$HOME", "a;b", "`x"}) {
    auto sink = std::make_shared<Collect>();
    auto run = launcher::ScriptRun::start(launcher::script_command(script, {"-Iso", bad}, true), tmp.path(), sink);
    ASSERT_TRUE(run.has_value());
    // The script itself would exit with 0, so code 90 shows that the command was refused because
    // of the bare character.
    EXPECT_EQ((*run)->wait()->code, 90) << bad;
  }
}

// A process the script leaves behind holds both pipes open; the run still ends once the script has.
TEST(ScriptRun, ALeftoverGrandchildDoesNotHoldTheRun) {
  testing_support::TempDir tmp;
  fs::path script = tmp / "install.ps1";
  write_script(script, "echo before\n( sleep 60; echo late ) &\necho $! > \"$PWD/left.pid\"\nexit 0\n");
  auto sink = std::make_shared<Collect>();
  auto run = launcher::ScriptRun::start(launcher::script_command(script, {}, true), tmp.path(), sink);
  ASSERT_TRUE(run.has_value());
  auto status = (*run)->wait(std::chrono::milliseconds(100));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // "late" would come only after 60 seconds, so its absence shows that the wait did not last until
  // the pipes closed.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"before"}));
  pid_t left = std::stoi(testing_support::read_text(tmp / "left.pid"));
  // The script has already ended, yet killing by its process id must still reach the sleeper it
  // left behind.
  launcher::kill_process_tree(static_cast<std::uint32_t>((*run)->pid()));
  EXPECT_TRUE(testing_support::wait_until([&] { return process_gone(left); }, "the left-over process's end"));
}

TEST(RunWithTimeout, ExitCodesLimitAndMissingProgram) {
  testing_support::TempDir tmp;
  auto command = [](std::string text) {
    platform::ProcessOptions o;
    o.program = "bash";
    o.arguments = {"-c", std::move(text)};
    return o;
  };
  using launcher::TimedOutput;
  // Exit code 3 makes the first field false, but the standard output is still returned. The text
  // from the error stream is not part of it.
  EXPECT_EQ(launcher::run_with_timeout(command("echo hi; echo no >&2; exit 3"), std::chrono::seconds(8)),
            (TimedOutput{false, "hi\n"}));
  EXPECT_EQ(launcher::run_with_timeout(command("printf 'v \\xff'"), std::chrono::seconds(8)),
            (TimedOutput{true, "v \xEF\xBF\xBD"}));
  fs::path mark = tmp / "still-running";
  // The limit of 50 ms passes well before the 0.5 second sleep ends, so there is no result at all,
  // as opposed to a result marked as failed.
  EXPECT_EQ(
      launcher::run_with_timeout(command("sleep 0.5; touch '" + mark.string() + "'"), std::chrono::milliseconds(50)),
      std::nullopt);
  // The command keeps running past the limit.
  EXPECT_TRUE(testing_support::wait_until([&] { return fs::exists(mark); }, "the command's mark"));
  platform::ProcessOptions missing;
  missing.program = (tmp / "no-such-program").string();
  // A program that cannot be started gives no result either, and at once: the limit of an hour
  // would otherwise stall the test.
  EXPECT_EQ(launcher::run_with_timeout(missing, std::chrono::hours(1)), std::nullopt);
}

}  // namespace

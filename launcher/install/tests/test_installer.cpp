/*
 * Runs launch_installer end to end against a temporary kit whose install.ps1 is a short shell
 * script, then checks the events, the log, the received arguments and the files left behind. A Rig
 * builds the folders and the host; launch_installer either refuses with an error or starts a run
 * whose events collect in the host. Tests block in done() until "install-done" arrives and only
 * then inspect the results, because the run goes on after launch_installer returns. The remaining
 * tests call the helper functions for arguments, progress, script search and destinations
 * directly, without starting a script.
 */
#include <sys/mount.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/install/build_progress.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/destination.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/install/tests/fixtures.hpp"
#include "platform/fake/fakes.hpp"

namespace {

using namespace install_test;

// The event list is shared between whoever emits and the waiting test, so mutex_ guards it. The
// install slot carries its own lock and is not covered by mutex_.
class RecordingHost final : public launcher::InstallHost {
 public:
  RecordingHost(launcher::DataDirs dirs, fs::path launcher) : dirs_(std::move(dirs)), launcher_(std::move(launcher)) {}
  const launcher::DataDirs& dirs() const override { return dirs_; }
  fs::path launcher_folder() const override { return launcher_; }
  bool installation_recorded() override { return slot_.lock()->has_value(); }
  void record_installation(launcher::InstallJob job) override { *slot_.lock() = std::move(job); }
  void clear_installation() override { slot_.lock()->reset(); }
  launcher::InstallSlot& install_job() { return slot_; }  // the slot behind the actions, for the tests
  // The payload is stored as written JSON text, which lets tests compare whole outcomes as
  // strings.
  void emit(std::string_view event, json::Value payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), json::write(payload));
    changed_.notify_all();
  }
  // The payload of "install-done", waiting for it.
  std::string done() {
    // The predicate looks at events already stored before it sleeps, so an "install-done" emitted
    // before this call is not missed. After 60 seconds the placeholder text is returned, which
    // makes the caller's comparison fail instead of hanging the test.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return find("install-done").has_value(); });
    return find("install-done").value_or("(no install-done)");
  }
  // Returns a copy, so a test can walk the list while further events are being added.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Takes no lock itself: the caller must already hold mutex_. The oldest event of that name wins.
  std::optional<std::string> find(std::string_view name) {
    for (auto& [e, p] : events_)
      if (e == name) return p;
    return std::nullopt;
  }
  launcher::DataDirs dirs_;
  fs::path launcher_;
  // Holds a job while an installation is recorded and is empty otherwise; the three host actions
  // above are its only writers in this class.
  launcher::InstallSlot slot_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// tmp must stay the first member: the paths below are built from it, and it is destroyed last. The
// apostrophe and the space in dest make each run started with args() also a test of path quoting.
struct Rig {
  testing_support::TempDir tmp;
  launcher::DataDirs dirs{tmp / "data", tmp / "data" / "cache"};
  fs::path kit = tmp / "data" / "kit";
  fs::path dest = tmp / "Qor's Games";
  platform::fake::FakeDiskSpace space;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(dirs, tmp / "app" / "bin");

  // 100 GiB free, well above the 20 GB an installation asks for, so the space check passes unless
  // a test lowers the figure.
  Rig() { space.bytes = std::uint64_t(100) << 30; }
  // A kit whose install.ps1 runs the given protocol body after recording its arguments.
  void kit_script(const std::string& body) {
    // The loop also writes "x" over install.ps1, which is itself a required file, so the real
    // script has to be written after it. With every required file present, a failing script is not
    // mistaken for a damaged kit.
    for (const std::string& f : launcher::required_kit_files()) {
      fs::create_directories((kit / f).parent_path());
      testing_support::write_text(kit / f, "x");
    }
    // The script runs with the kit as its working folder, so ../args.bin lands in the data folder
    // where received_args() looks. Ending each argument with a NUL keeps spaces, quotes and
    // newlines inside it unambiguous.
    write_script(kit / "install.ps1", "printf '%s\\0' \"$@\" > \"$PWD/../args.bin\"\n" + body);
    // A recognisable digest: a successful run has to copy it into the build's .built-from-kit
    // marker.
    testing_support::write_text(kit / ".kit-runtime-digest", std::string(64, 'd'));
  }
  launcher::InstallArguments args(std::uint8_t gb = 6) {
    // The blanks around both paths are deliberate; the script must receive them trimmed.
    return {"/discs/q.iso ", " " + dest.string() + " ", false, gb};
  }
  std::vector<std::string> received_args() {
    std::string bytes = testing_support::read_text(tmp / "data" / "args.bin");
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each NUL closes one argument, so two in a row yield an empty argument. Bytes after the last
    // NUL are ignored.
    for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(bytes.substr(start, nul - start));
    return out;
  }
};

// $4 is the destination, since the arguments begin -Iso, path, -Destination, path. The two files
// created there are the ones the launcher looks for afterwards; without them even exit code 0
// counts as a failure.
const char* success_body = R"(
echo "==> Installing tools"
echo "==> Building the game"
echo "[3/10] src/a.o"
echo "warning: on the error stream" >&2
echo "==> Game data"
mkdir -p "$4/game" "$4/build/vrxRuntime"
echo elf > "$4/game/SCUS_912.04"
echo exe > "$4/build/vrxRuntime/qor-2005.exe"
echo "==> Done"
)";

TEST(Installer, ASuccessfulRunReportsProgressLogsAndRecordsTheKit) {
  Rig s;
  s.kit_script(success_body);
  ASSERT_TRUE(launcher::launch_installer(s.host, s.args(6), s.space).has_value());
  std::string dest = s.dest.string();
  std::string done = s.host->done();
  EXPECT_EQ(done, json::write(launcher::install_outcome_json(
                      {true, false, "", dest + "/game/SCUS_912.04", dest + "/build/vrxRuntime/qor-2005.exe", {}})));
  EXPECT_EQ(s.received_args(), (std::vector<std::string>{"-Iso", "/discs/q.iso", "-Destination", dest, "-NoPause",
                                                         "-Vu1MemoryLimitGB", "6"}));
  std::string log = testing_support::read_text(s.tmp / "data" / "logs" / "install.log");
  EXPECT_TRUE(log.starts_with("[install] running " + (s.kit / "install.ps1").string() + "\n")) << log;
  EXPECT_NE(log.find("==> Building the game\n"), std::string::npos);
  EXPECT_NE(log.find("[3/10] src/a.o\n"), std::string::npos);
  EXPECT_NE(log.find("warning: on the error stream\n"), std::string::npos);
  // The last progress before the end shows the highest stage and every line once.
  auto events = s.host->events();
  // The last event is "install-done", so the final progress report sits at size() - 2; the size
  // check keeps that index valid.
  ASSERT_GE(events.size(), 2u);
  auto last_progress = events[events.size() - 2];
  EXPECT_EQ(last_progress.first, "install-progress");
  auto v = json::parse(last_progress.second).value();
  // "==> Done" raised the stage to 7. The 3/10 seen while building does not carry over: each new
  // stage sets the progress back to -1.0.
  EXPECT_EQ(json::write(*v.find("stage")), "7");
  EXPECT_EQ(json::write(*v.find("stageProgress")), "-1.0");
  EXPECT_EQ(testing_support::read_text(s.dest / "build" / ".built-from-kit"), std::string(64, 'd'));
  // There is no waiting here, so the slot must already be empty when "install-done" is emitted.
  EXPECT_FALSE(s.host->install_job().lock()->has_value());
}

// The message comes from the best source available: the trimmed text after "[error]", else the
// recent output lines joined by newlines, else the exit code. The failure kind follows from the
// wording, so a plain exit 3 has none.
TEST(Installer, FailuresAreClassifiedAndExplained) {
  struct Case {
    const char* body;
    std::string error;
    const char* kind;
  } cases[] = {
      {"echo '[error]   Could not download the compiler  '\nexit 1\n", "Could not download the compiler",
       "failureDownload"},
      {"exit 3\n", "The installer finished with exit code 3.", "null"},
      {"echo one\necho 'the disc image is damaged or is not a PS2 game disc (x)'\nexit 2\n",
       "one\nthe disc image is damaged or is not a PS2 game disc (x)", "failureDamagedDisc"},
      {"exit 0\n", "", "null"},
  };
  // A fresh Rig per case gives each its own host, since done() would otherwise find the event of
  // an earlier case.
  for (const Case& c : cases) {
    Rig s;
    s.kit_script(c.body);
    ASSERT_TRUE(launcher::launch_installer(s.host, s.args(), s.space).has_value());
    auto v = json::parse(s.host->done()).value();
    std::string error = c.error;
    // An empty expectation marks the case that exits with 0 but leaves no files. Its message
    // contains temporary paths, so it can only be put together here.
    if (error.empty()) {
      auto [elf, exe] = launcher::expected_install_files(s.dest.string());
      error = "The installation finished, but the expected files were not found:\n" + elf + "\n" + exe;
    }
    EXPECT_EQ(*v.find("error")->if_string(), error) << c.body;
    EXPECT_EQ(json::write(*v.find("failureKind")),
              c.kind == std::string("null") ? "null" : "\"" + std::string(c.kind) + "\"")
        << c.body;
  }
}

TEST(Installer, AMissingKitFileMakesTheFailureAKitFailure) {
  Rig s;
  // The script deletes a required file from the kit and then reports a download error. The missing
  // file must outrank the wording, which alone would give "failureDownload".
  s.kit_script("rm -f \"$PWD/bin/vrxgen\"\necho '[error] could not download x'\nexit 1\n");
  ASSERT_TRUE(launcher::launch_installer(s.host, s.args(), s.space).has_value());
  EXPECT_EQ(json::write(*json::parse(s.host->done()).value().find("failureKind")), "\"failureKitFile\"");
}

TEST(Installer, SecondStartRefusedCancelKillsTheTree) {
  Rig s;
  // One sleeper is a direct child of the script and the other a grandchild, and the script waits
  // for both. The run can therefore only end early if the cancel takes effect.
  s.kit_script("echo started\n( sleep 300 ) &\n( ( sleep 300 ) & wait ) &\nwait\n");
  ASSERT_TRUE(launcher::launch_installer(s.host, s.args(), s.space).has_value());
  EXPECT_EQ(launcher::launch_installer(s.host, s.args(), s.space).error(), "an installation is already running");
  // Cancelling waits until the script's first line has come through as an event, so the cancel
  // meets a script that is really running.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        for (auto& [e, p] : s.host->events())
          if (p.find("started") != std::string::npos) return true;
        return false;
      },
      "the script's start"));
  {
    // The slot's lock is held only within this block. The run needs the same lock to clear the
    // slot when it ends, so holding it across done() would block both sides.
    auto slot = s.host->install_job().lock();
    ASSERT_TRUE(slot->has_value());
    launcher::installer_cancel(**slot);
  }
  // A cancelled run reports neither an error text nor a failure kind, although its script was
  // killed.
  EXPECT_EQ(s.host->done(), R"({"ok":false,"cancelled":true,"error":"","elf":"","executable":"","failureKind":null})");
  EXPECT_FALSE(s.host->install_job().lock()->has_value());
  // A new run may start now.
  s.kit_script("exit 0\n");
  EXPECT_TRUE(launcher::launch_installer(s.host, s.args(), s.space).has_value());
  (void)s.host->done();
}

TEST(Installer, ScriptSearchPrefersTheKit) {
  Rig s;
  // Nothing has written a kit yet, so the start is refused, and refused before a log file is
  // created.
  EXPECT_EQ(launcher::launch_installer(s.host, s.args(), s.space).error(),
            "install.ps1 was not found next to the launcher.");
  EXPECT_FALSE(fs::exists(s.tmp / "data" / "logs" / "install.log"));
  write_script(s.tmp / "install.ps1", "exit 0\n");  // two folders above the launcher folder
  EXPECT_EQ(launcher::find_install_script(s.kit, s.tmp / "app" / "bin"), s.tmp / "install.ps1");
  s.kit_script("exit 0\n");
  EXPECT_EQ(launcher::find_install_script(s.kit, s.tmp / "app" / "bin"), s.kit / "install.ps1");
  // The script two folders up was found, but this path lies seven folders below the same
  // install.ps1 and finds nothing, so the upward search is limited in depth.
  EXPECT_EQ(launcher::find_install_script(s.tmp / "none", s.tmp / "a/b/c/d/e/f/g"), std::nullopt);
}

TEST(Installer, ArgumentsAndStages) {
  // The memory limit is clamped to the range 4 to 8: the 0 here becomes "4", and the 200 set
  // further down becomes "8". With the last argument true the values come back quoted for
  // PowerShell, each inner apostrophe doubled.
  launcher::InstallRequest r{"/k/install.ps1", " D:/it's.iso ", "", "", true, 0};
  EXPECT_EQ(launcher::install_script_args(r, "/Qor's Games", true),
            (std::vector<std::string>{"-Iso", "'D:/it''s.iso'", "-Destination", "'/Qor''s Games'", "-NoPause",
                                      "-Vu1MemoryLimitGB", "4", "-InstallTools"}));
  r.vu1MemoryLimitGb = 200;
  r.installTools = false;
  EXPECT_EQ(launcher::install_script_args(r, "/d", true).back(), "8");
  EXPECT_EQ(launcher::script_destination("  /games/Qor  "), "/games/Qor");
  launcher::InstallProgress p;
  launcher::installer_feed_line(p, "==> Building the game");
  // 5 of 10 steps gives 0.5; the next "==>" line starts a new stage and discards it.
  launcher::installer_feed_line(p, "[5/10] x");
  EXPECT_EQ(p.stageProgress, 0.5);
  launcher::installer_feed_line(p, "==> Game data");
  EXPECT_EQ(p.stage, 5);
  EXPECT_EQ(p.stageProgress, -1.0);
  // Feeds l0 to l6. Only the six newest lines are kept, so l0 has dropped out and l1 is at the
  // front.
  for (int i = 0; i < 7; ++i) launcher::installer_feed_line(p, "l" + std::to_string(i));
  EXPECT_EQ(p.recentLines.front(), "l1");
  // The code is shown as a signed 32-bit number: 0xC0000135 is 3221225781, and less 2^32 that is
  // -1073741515. When the flag says no code is known, a question mark takes its place.
  EXPECT_EQ(launcher::install_failure_text(launcher::InstallProgress{}, true, static_cast<std::int32_t>(0xC0000135)),
            "The installer finished with exit code -1073741515.");
  EXPECT_EQ(launcher::install_failure_text(launcher::InstallProgress{}, false, 0),
            "The installer finished with exit code ?.");
}

}  // namespace

namespace {

// A small volume of its own, or none where this user may not mount one.
struct SmallVolume {
  fs::path at;
  bool mounted = false;
  // Mounting needs privileges, so a failure is only noted in mounted and the test decides what to
  // do. Declare a volume after the Rig, so that it is unmounted before the temporary folder is
  // removed.
  SmallVolume(const fs::path& where, bool read_only) : at(where) {
    fs::create_directories(at);
    std::string options = std::string("size=1m") + (read_only ? ",ro" : "");
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted) ::umount(at.c_str());
  }
};

TEST(Installer, UnusableDestinationsAreRefusedAndNothingIsTouched) {
  Rig s;
  s.kit_script("exit 0\n");
  fs::create_directories(s.tmp / "data" / "logs");
  testing_support::write_text(s.tmp / "data" / "logs" / "install.log", "earlier run");
  testing_support::write_text(s.tmp / "a-file", "x");
  // Returns the refusal text, or "(started)" if the launch went through, which then fails the
  // comparison. Each call also checks that a refusal leaves no job in the slot.
  auto refused = [&](const std::string& destination) {
    auto r = launcher::launch_installer(s.host, {"/d.iso", destination, false, 6}, s.space);
    EXPECT_FALSE(s.host->install_job().lock()->has_value());
    return r ? std::string("(started)") : r.error();
  };
  EXPECT_EQ(refused("  "), "Choose a folder for the installation.");
  EXPECT_EQ(refused((s.tmp / "a-file").string()), "The installation folder is a file: " + (s.tmp / "a-file").string());
  s.space.bytes = std::uint64_t(195) << 26;  // 19.5 GiB
  EXPECT_EQ(refused((s.tmp / "new").string()), "20 GB needed in " + (s.tmp / "new").string());
  // The earlier log survives all three refusals, so the log may be opened only after the
  // destination has passed its checks.
  EXPECT_EQ(testing_support::read_text(s.tmp / "data" / "logs" / "install.log"), "earlier run");
  EXPECT_TRUE(s.host->events().empty());
}

TEST(Installer, ReadOnlyAndFullVolumes) {
  Rig s;
  s.kit_script("exit 0\n");
  SmallVolume full(s.tmp / "full", false);
  if (!full.mounted) QOR_MISSING_TOOL("mounting a volume is not permitted here");
  // This call is not given the fake disk space, so it measures the real volume: 1 MiB is about
  // 0.001 GiB, inside the bounds below.
  auto check = launcher::check_destination((full.at / "Qor").string());
  EXPECT_EQ(check.reason, "space");
  EXPECT_GT(check.freeGb, 0.0);
  EXPECT_LT(check.freeGb, 0.01);
  SmallVolume read_only(s.tmp / "ro", true);
  ASSERT_TRUE(read_only.mounted);
  // The fake still reports 100 GiB free, so the refusal can only come from the volume being
  // read-only.
  auto r = launcher::launch_installer(s.host, {"/d.iso", (read_only.at / "Qor").string(), false, 6}, s.space);
  ASSERT_FALSE(r.has_value());
  // The message names the existing mount folder, not the "Qor" folder that was to be made inside
  // it.
  EXPECT_EQ(r.error(), (read_only.at).string() + ": Read-only file system");
}

}  // namespace

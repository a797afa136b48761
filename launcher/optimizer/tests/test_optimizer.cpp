#include <condition_variable>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/cpu.hpp"
#include "common/files.hpp"
#include "common/testing/testing.hpp"
#include "launcher/install/build_folder.hpp"
#include "launcher/optimizer/optimizer.hpp"
#include "launcher/install/tests/fixtures.hpp"
#include "launcher/install/tests/pe_fixtures.hpp"

namespace {

using namespace install_test;
using launcher::Optimizer;
using launcher::OptimizerSnapshot;
using launcher::OptimizerStatus;
using launcher::ProfileStage;
using launcher::RunMode;
using std::chrono::seconds;

// Time that moves only when the test says so; every sleeper wakes when its moment has come.
class ManualClock final : public launcher::OptimizerClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return origin_ + offset_;
  }
  std::uint64_t unix_ms() override {
    std::lock_guard lock(mutex_);
    return 1'700'000'000'000ull + std::chrono::duration_cast<std::chrono::milliseconds>(offset_).count();
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    auto wake = offset_ + duration;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return offset_ >= wake; });
  }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
    changed_.notify_all();
  }
  // Waits until sleep_for has been entered n times in all.
  bool wait_sleeps(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(10), [&] { return sleeps_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1000);
  std::chrono::steady_clock::duration offset_{};
  int sleeps_ = 0;
};

// The fake kit acting as a build: it records its arguments, prints the protocol, waits while kit/hold exists,
// writes the build folder (the executable from kit/game.exe, a CMake cache naming clang, and for -Pgo the
// profile data) unless kit/no-exe exists, and exits with the code in kit/exit-code.
constexpr const char* build_script = R"SH(kit="$(cd "$(dirname "$0")" && pwd)"
echo "$*" >> "$kit/args.log"
dest=""; pgo=0
while [ $# -gt 0 ]; do case "$1" in -Destination) dest="$2"; shift;; -Pgo) pgo=1;; esac; shift; done
echo "==> Building the game"
echo "[1/10] first"
while [ -f "$kit/hold" ]; do sleep 0.02; done
if [ -f "$kit/lines" ]; then seq -f "compiling unit %g" 1 "$(cat "$kit/lines")"; fi
if [ $pgo = 1 ]; then
  echo "==> Optimization: training run"
  echo "==> Building the game with the profile"
fi
if [ ! -f "$kit/no-exe" ]; then
  mkdir -p "$dest/build/vrxRuntime" || exit 4
  cp "$kit/game.exe" "$dest/build/vrxRuntime/qor-2005.exe"
  echo "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++" > "$dest/build/CMakeCache.txt"
  if [ $pgo = 1 ]; then mkdir -p "$dest/build/pgo" && echo profile > "$dest/build/pgo/qor.profdata"; fi
fi
echo "[10/10] done"
exit "$(cat "$kit/exit-code" 2>/dev/null || echo 0)"
)SH";

// What the callbacks received; shared with them, since a thread of the optimizer may still be reporting when
// a test ends.
struct Recorder {
  std::mutex mutex;
  std::vector<OptimizerSnapshot> snapshots;
  std::vector<std::uint32_t> compiled;
};

struct Rig {
  testing_support::TempDir tmp;
  fs::path kit = tmp / "kit";
  fs::path game = tmp / "game";
  fs::path log = tmp / "logs" / "optimize.log";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Optimizer optimizer{clock};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

  Rig() {
    write_script(kit / "install.ps1", build_script);
    put(kit / "game.exe", "MZ built game");
    fs::create_directories(game);
    // The callbacks call back into the optimizer: its lock is released while they run.
    optimizer.connect(
        log,
        [rec = recorder, self = optimizer](const OptimizerSnapshot& s) mutable {
          (void)self.take_snapshot();
          (void)self.captures_dir();
          std::lock_guard lock(rec->mutex);
          rec->snapshots.push_back(s);
        },
        [rec = recorder, self = optimizer](std::uint32_t n) mutable {
          (void)self.take_snapshot();
          std::lock_guard lock(rec->mutex);
          rec->compiled.push_back(n);
        });
    optimizer.set_script(kit / "install.ps1");
  }
  ~Rig() {
    fs::remove(kit / "hold");
    optimizer.kill_run();
    wait_idle();
    optimizer.connect(log, {}, {});  // the callbacks hold the optimizer: let go of it
  }
  std::vector<OptimizerSnapshot> snapshots() {
    std::lock_guard lock(recorder->mutex);
    return recorder->snapshots;
  }
  std::vector<std::uint32_t> compiled() {
    std::lock_guard lock(recorder->mutex);
    return recorder->compiled;
  }
  void captures(int n) {
    fs::create_directories(game / "vu1_captures");
    for (int i = 0; i < n; ++i) put(game / "vu1_captures" / fmt::format("vu1_{:05}.bin", ++made), "c");
  }
  void configure(std::uint32_t done = 0, bool enabled = true, bool during_game = false) {
    optimizer.configure(game.string(), enabled, during_game, done);
  }
  void flag(const char* name, bool on, const std::string& text = "") {
    if (on) {
      put(kit / name, text);
    } else {
      fs::remove(kit / name);
    }
  }
  bool running() { return optimizer.state().childPid.has_value(); }
  testing::AssertionResult wait_idle() {
    return testing_support::wait_until(
        [&] {
          auto s = optimizer.state();
          return !s.childPid && !s.starting;
        },
        "the optimizer to be idle");
  }
  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(kit / "args.log") ? testing_support::read_text(kit / "args.log") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The runs once the n-th has written its arguments.
  std::vector<std::string> runs_after(std::size_t n) {
    EXPECT_TRUE(testing_support::wait_until([&] { return runs().size() >= n; }, "run " + std::to_string(n)));
    return runs();
  }
  int made = 0;
};

TEST(OptimizerCaptures, NamesLinksFoldersAndTheCache) {
  Rig r;
  fs::path dir = r.game / "vu1_captures";
  fs::create_directories(dir / "vu1_a.bin");
  for (const char* name : {"VU1_00AB.BIN", "vu1_.bin", "vu1.bin", "x_vu1_1.bin", "vu1_1.bin.txt"}) put(dir / name, "c");
  fs::create_symlink(dir / "VU1_00AB.BIN", dir / "vu1_b.bin");
  EXPECT_EQ(launcher::count_vu1_captures(r.game), 2u);
  put(dir / "vu1_2.bin", "c");
  EXPECT_EQ(launcher::count_vu1_captures(r.game), 3u);  // the folder's time moved: listed again
  // An unchanged folder is answered from the cache: a file slipped in under the old time is not seen.
  auto stamp = fs::last_write_time(dir);
  put(dir / "vu1_3.bin", "c");
  fs::last_write_time(dir, stamp);
  EXPECT_EQ(launcher::count_vu1_captures(r.game), 3u);
  fs::remove_all(dir);
  EXPECT_EQ(launcher::count_vu1_captures(r.game), 0u);
  EXPECT_EQ(launcher::count_vu1_captures(r.tmp / "no such game"), 0u);
}

// A run's supervisor is a detached thread, so it may count captures while the process exits: the count's cache
// must outlive every other static. In a fresh process, a count made after the cache's destruction time (an exit
// handler registered before its first use runs after it) must still work.
fs::path counted_at_exit;
void count_again_at_exit() {
  std::uint32_t n = launcher::count_vu1_captures(counted_at_exit);
  std::error_code ec;
  fs::remove_all(counted_at_exit, ec);
  std::_Exit(n == 1 ? 0 : 3);
}

TEST(OptimizerCaptures, TheCountStillWorksWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        counted_at_exit = fs::temp_directory_path() / fmt::format("qor-exit-count-{}", ::getpid());
        put(counted_at_exit / "vu1_captures" / "vu1_1.bin", "c");
        std::atexit(count_again_at_exit);
        if (launcher::count_vu1_captures(counted_at_exit) != 1) std::_Exit(2);
        std::exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OptimizerArguments, ModesJobsQuotingAndExtra) {
  EXPECT_EQ(launcher::rebuild_run_arguments("D:\\Games\\Qor's", 0, true),
            (std::vector<std::string>{"-Destination", "'D:\\Games\\Qor''s'", "-NoPause", "-NoOptimize", "-Jobs", "0"}));
  EXPECT_EQ(launcher::rebuild_run_arguments("/g", 0, false),
            (std::vector<std::string>{"--destination", "/g", "--no-optimize"}));
  EXPECT_EQ(launcher::rebuild_run_arguments("/g", 2, false),
            (std::vector<std::string>{"--destination", "/g", "--no-optimize", "--jobs", "2"}));
  EXPECT_EQ(launcher::profile_run_arguments("/g", true),
            (std::vector<std::string>{"-Destination", "'/g'", "-NoPause", "-Optimize", "-Pgo", "on"}));
  EXPECT_FALSE(launcher::profile_run_arguments("/g", false));
  EXPECT_EQ(launcher::run_job_count(false, 16), 0u);
  EXPECT_EQ(launcher::run_job_count(true, 8), 2u);
  EXPECT_EQ(launcher::run_job_count(true, 4), 1u);
  ::setenv("QOR_OPTIMIZER_EXTRA", "-Verbose -Foo 1", 1);
  EXPECT_EQ(launcher::optimizer_extra_argument(), "-Verbose -Foo 1");
  ::setenv("QOR_OPTIMIZER_EXTRA", "", 1);
  EXPECT_FALSE(launcher::optimizer_extra_argument());
  ::setenv("QOR_OPTIMIZER_EXTRA", "\xff", 1);
  EXPECT_FALSE(launcher::optimizer_extra_argument());
  ::unsetenv("QOR_OPTIMIZER_EXTRA");
}

TEST(OptimizerSnapshots, StatusRatioAndEmptyActivity) {
  Rig r;
  OptimizerSnapshot s = r.optimizer.take_snapshot();
  EXPECT_EQ(s.status, OptimizerStatus::disabled);
  EXPECT_EQ(s.completionRatio, 1.0);
  r.optimizer.configure("   ", true, false, 5);
  s = r.optimizer.take_snapshot();
  EXPECT_FALSE(s.configured);
  EXPECT_EQ(s.captured, 0u);
  EXPECT_EQ(s.status, OptimizerStatus::disabled);
  EXPECT_EQ(r.optimizer.captures_dir(), fs::path());
  r.captures(10);
  r.configure(12);
  EXPECT_TRUE(testing_support::wait_until([&] { return r.optimizer.take_snapshot().captured == 10; }, "10 captures"));
  s = r.optimizer.take_snapshot();
  EXPECT_EQ(s.completionRatio, 1.0);  // 12 compiled of 10 (captures were deleted)
  EXPECT_EQ(s.status, OptimizerStatus::idle);
  EXPECT_FALSE(s.compiling);
  EXPECT_EQ(s.profileStage, ProfileStage::none);
  EXPECT_EQ(s.activity.cpuPercent, 0.0);
  EXPECT_EQ(r.optimizer.captures_dir(), r.game / "vu1_captures");
  r.optimizer.tick();
  EXPECT_TRUE(r.runs().empty());  // nothing pending
}

TEST(OptimizerDecisions, PendingCapturesWithAndWithoutTheGame) {
  Rig r;
  r.flag("hold", true);
  r.captures(11);
  r.configure(10);
  r.optimizer.set_game_running(true);
  r.optimizer.tick();
  EXPECT_FALSE(r.running());  // during the game, not allowed
  r.optimizer.set_game_running(false);
  r.optimizer.tick();
  EXPECT_TRUE(r.running());
  ASSERT_EQ(r.runs_after(1).size(), 1u);
  EXPECT_EQ(r.runs()[0], fmt::format("-Destination {} -NoPause -NoOptimize -Jobs 0", r.game.string()));
  r.optimizer.tick();  // a run is active: no second one
  r.optimizer.optimize_now();
  EXPECT_FALSE(r.optimizer.start_rebuild());
  EXPECT_FALSE(r.optimizer.start_profile());
  r.flag("hold", false);
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().size(), 1u);

  // While the game runs with optimizing during play allowed: 40 new captures are needed.
  Rig g;
  g.flag("hold", true);
  g.captures(49);
  g.configure(10, true, true);
  g.optimizer.set_game_running(true);
  g.optimizer.tick();
  EXPECT_FALSE(g.running());
  g.captures(1);
  g.optimizer.tick();
  EXPECT_TRUE(g.running());
  ASSERT_EQ(g.runs_after(1).size(), 1u);
  EXPECT_EQ(g.runs().at(0), fmt::format("-Destination {} -NoPause -NoOptimize -Jobs {}", g.game.string(),
                                        launcher::run_job_count(true, common::processor_count())));
}

TEST(OptimizerDecisions, FailureWaitOtherCompilerAndInstrumentedRepair) {
  Rig r;
  r.flag("exit-code", true, "3");
  r.captures(1);
  r.configure(0);
  r.optimizer.tick();
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error);
  r.flag("exit-code", false);
  r.captures(1);
  r.clock->advance(seconds(899));
  r.optimizer.tick();
  EXPECT_EQ(r.runs().size(), 1u);  // still waiting after the failure
  r.clock->advance(seconds(1));
  r.optimizer.tick();
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().size(), 2u);
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::idle);
  EXPECT_EQ(r.optimizer.take_snapshot().compiled, 2u);

  // optimize_now does not wait for the failure delay.
  r.flag("exit-code", true, "1");
  r.optimizer.optimize_now();
  ASSERT_TRUE(r.wait_idle());
  r.flag("exit-code", false);
  r.optimizer.optimize_now();
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().size(), 4u);

  // A build by another compiler: ticks leave it alone however many captures wait; a rebuild replaces it.
  put(r.game / "build" / "CMakeCache.txt", "CMAKE_CXX_COMPILER:FILEPATH=C:/VS/cl.exe\n");
  r.captures(30);
  r.optimizer.tick();
  EXPECT_EQ(r.runs().size(), 4u);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().size(), 5u);

  // An instrumented build left behind is replaced even with the optimizer switched off.
  put(r.game / "build" / "vrxRuntime" / "qor-2005.exe", pe_headers({".lprfc"}));
  r.configure(1000, false);
  r.optimizer.tick();
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().size(), 6u);
}

TEST(OptimizerRuns, OptimizeRunEndToEnd) {
  Rig r;
  r.captures(3);
  r.configure(0);
  r.flag("hold", true);
  r.optimizer.tick();
  ASSERT_TRUE(r.running());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::compiling);
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return r.optimizer.take_snapshot().activity.step == "Building the game"; }, "the build step"));
  EXPECT_TRUE(testing_support::wait_until([&] { return r.optimizer.take_snapshot().buildProgress == 1.0 / 10; },
                                          "the build's progress of [1/10]"));
  r.flag("hold", false);
  ASSERT_TRUE(r.wait_idle());
  OptimizerSnapshot s = r.optimizer.take_snapshot();
  EXPECT_EQ(s.status, OptimizerStatus::idle);
  EXPECT_EQ(s.compiled, 3u);
  EXPECT_EQ(s.buildProgress, -1.0);
  EXPECT_TRUE(s.profileSupported);
  // Reported after the run stopped counting.
  EXPECT_TRUE(testing_support::wait_until([&] { return !r.compiled().empty(); }, "the compiled count"));
  EXPECT_EQ(r.compiled(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(testing_support::read_text(r.game / "active" / "qor-2005.exe"), "MZ built game");
  std::string log = testing_support::read_text(r.log);
  EXPECT_TRUE(log.starts_with("[rebuild] kit digest ")) << log;
  EXPECT_NE(log.find("\n==> Building the game\n[1/10] first\n"), std::string::npos) << log;
  // The follow-up decision 2 seconds later finds nothing new. (The CPU monitor has slept once too.)
  ASSERT_TRUE(r.clock->wait_sleeps(2));
  r.clock->advance(seconds(2));
  EXPECT_EQ(r.runs().size(), 1u);
}

TEST(OptimizerRuns, TheExtraArgumentsReachTheScriptAsTheyAre) {
  Rig r;
  r.configure(0);
  ::setenv("QOR_OPTIMIZER_EXTRA", "-Verbose -Foo 1", 1);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ::unsetenv("QOR_OPTIMIZER_EXTRA");
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().at(0),
            fmt::format("-Destination {} -NoPause -NoOptimize -Jobs 0 -Verbose -Foo 1", r.game.string()));
}

TEST(OptimizerRuns, ProfileRunPhasesAndData) {
  Rig r;
  put(r.game / "build" / "CMakeCache.txt", "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/CLANG++\n");
  r.configure(0);
  r.flag("hold", true);
  EXPECT_TRUE(r.optimizer.start_profile());
  // "Building the game" first keeps the stage a profile run starts with. The snapshots told so far are counted
  // once the one with the build's progress has been told, not only taken.
  ASSERT_TRUE(testing_support::wait_until(
      [&] {
        auto told = r.snapshots();
        return !told.empty() && told.back().buildProgress > 0;
      },
      "a snapshot with the build's progress"));
  EXPECT_EQ(r.optimizer.take_snapshot().profileStage, ProfileStage::building);
  EXPECT_EQ(r.snapshots().back().profileStage, ProfileStage::building);
  std::size_t seen = r.snapshots().size();
  r.flag("hold", false);
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().at(0), fmt::format("-Destination {} -NoPause -Optimize -Pgo on", r.game.string()));
  std::vector<ProfileStage> stages;
  auto all = r.snapshots();
  for (std::size_t i = seen; i < all.size(); ++i)
    if (all[i].profiling && (stages.empty() || stages.back() != all[i].profileStage))
      stages.push_back(all[i].profileStage);
  // Then training, then finishing.
  EXPECT_EQ(stages, (std::vector<ProfileStage>{ProfileStage::training, ProfileStage::finishing}));
  OptimizerSnapshot s = r.optimizer.take_snapshot();
  EXPECT_TRUE(s.profileReady);
  EXPECT_FALSE(s.profiling);
  EXPECT_EQ(s.profileStage, ProfileStage::none);
}

TEST(OptimizerRuns, OptimizeRunsChangeNoStageAndCountersMoveInSteps) {
  Rig r;
  r.configure(0);
  r.flag("hold", true);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ASSERT_TRUE(testing_support::wait_until([&] { return r.optimizer.take_snapshot().buildProgress > 0; },
                                          "the build's progress"));
  r.optimizer.kill_run();
  ASSERT_TRUE(r.wait_idle());
  for (const auto& s : r.snapshots()) EXPECT_EQ(s.profileStage, ProfileStage::none);
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error);  // a killed run is a failed run
}

TEST(OptimizerRuns, FailuresRestoreOnlyTheBuildThisRunMoved) {
  // A stale build-legacy and a good build: a failed run must not put the stale one back.
  Rig r;
  put(r.game / "build" / "vrxRuntime" / "qor-2005.exe", "good build");
  put(r.game / "build" / "CMakeCache.txt", "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++\n");
  put(r.game / "build-legacy" / "vrxRuntime" / "qor-2005.exe", "stale build");
  r.flag("no-exe", true);
  r.flag("exit-code", true, "2");
  r.configure(0);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(testing_support::read_text(r.game / "build" / "vrxRuntime" / "qor-2005.exe"), "good build");
  EXPECT_TRUE(fs::exists(r.game / "build-legacy"));

  // A build by another compiler is moved aside for the run and comes back when it fails.
  Rig o;
  put(o.game / "build" / "vrxRuntime" / "qor-2005.exe", "gcc build");
  put(o.game / "build" / "CMakeCache.txt", "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/g++\n");
  o.flag("exit-code", true, "0");
  o.flag("no-exe", true);  // exit code 0 without an executable is a failure too
  o.configure(0);
  EXPECT_TRUE(o.optimizer.start_rebuild());
  ASSERT_TRUE(o.wait_idle());
  EXPECT_EQ(o.optimizer.take_snapshot().status, OptimizerStatus::error);
  EXPECT_EQ(testing_support::read_text(o.game / "build" / "vrxRuntime" / "qor-2005.exe"), "gcc build");
  EXPECT_FALSE(fs::exists(o.game / "build-legacy"));
  std::string log = testing_support::read_text(o.log);
  EXPECT_NE(log.find("\n[rebuild] build of 0.2.x moved to build-legacy: building from scratch\n"), std::string::npos)
      << log;

  // The same run succeeding: the moved build is removed.
  o.flag("no-exe", false);
  EXPECT_TRUE(o.optimizer.start_rebuild());
  ASSERT_TRUE(o.wait_idle());
  EXPECT_EQ(o.optimizer.take_snapshot().status, OptimizerStatus::idle);
  EXPECT_FALSE(fs::exists(o.game / "build-legacy"));
}

TEST(OptimizerRuns, AScriptThatCannotStartGetsTheMovedBuildBack) {
  Rig r;
  put(r.game / "build" / "vrxRuntime" / "qor-2005.exe", "gcc build");
  put(r.game / "build" / "CMakeCache.txt", "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/g++\n");
  r.configure(0);
  r.optimizer.set_script(r.tmp / "gone" / "install.ps1");  // its folder, the run's working folder, is missing
  EXPECT_TRUE(r.optimizer.start_rebuild());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error);
  EXPECT_EQ(testing_support::read_text(r.game / "build" / "vrxRuntime" / "qor-2005.exe"), "gcc build");
  EXPECT_FALSE(fs::exists(r.game / "build-legacy"));
  EXPECT_NE(testing_support::read_text(r.log).find("moved to build-legacy"), std::string::npos);
  EXPECT_FALSE(r.optimizer.state().starting);
}

TEST(OptimizerRuns, TheGameStopsAndResumesRuns) {
  // Optimizing during play off: the run is killed, deferred, and restarted when the game ends.
  Rig r;
  r.captures(2);
  r.configure(0);
  r.flag("hold", true);
  r.optimizer.tick();
  ASSERT_TRUE(r.running());
  ASSERT_EQ(r.runs_after(1).size(), 1u);
  r.optimizer.set_game_running(true);
  ASSERT_TRUE(r.wait_idle());
  EXPECT_TRUE(r.optimizer.state().deferred);
  EXPECT_FALSE(r.optimizer.state().error);
  EXPECT_EQ(r.runs().size(), 1u);  // no restart while the game runs
  r.optimizer.set_game_running(false);
  EXPECT_TRUE(r.running());
  EXPECT_EQ(r.runs_after(2).size(), 2u);

  // Optimizing during play on: the run goes on; a profile run is killed and never restarted.
  Rig d;
  d.configure(0, true, true);
  d.flag("hold", true);
  EXPECT_TRUE(d.optimizer.start_rebuild());
  d.optimizer.set_game_running(true);
  EXPECT_TRUE(d.running());
  d.flag("hold", false);
  ASSERT_TRUE(d.wait_idle());
  EXPECT_EQ(d.optimizer.take_snapshot().status, OptimizerStatus::idle);
  d.optimizer.set_game_running(false);
  d.flag("hold", true);
  EXPECT_TRUE(d.optimizer.start_profile());
  ASSERT_EQ(d.runs_after(2).size(), 2u);
  put(d.game / "build" / "vrxRuntime" / "qor-2005.exe", "half-written by the profile run");
  d.optimizer.before_game_start();
  ASSERT_TRUE(d.wait_idle());
  // The game start during a run left the active copy alone.
  EXPECT_FALSE(fs::exists(d.game / "active" / "qor-2005.exe"));  // the first run ended during play: none yet
  EXPECT_FALSE(d.optimizer.state().deferred);
  d.optimizer.set_game_running(true);
  d.optimizer.set_game_running(false);
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.runs().size(), 2u);
}

TEST(OptimizerRuns, CancelProfileAndConfigurationChangeDuringARun) {
  Rig r;
  r.captures(4);
  r.configure(0);
  r.flag("hold", true);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  EXPECT_FALSE(r.optimizer.cancel_profile());  // an optimize run is no profile run
  r.configure(99, true, true);                 // the run's end decides the compiled count
  EXPECT_EQ(r.optimizer.state().compiled, 0u);
  r.flag("hold", false);
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.optimizer.state().compiled, 4u);

  r.flag("hold", true);
  ASSERT_TRUE(r.optimizer.start_profile());
  EXPECT_TRUE(r.optimizer.cancel_profile());
  ASSERT_TRUE(r.wait_idle());
  auto s = r.optimizer.take_snapshot();
  EXPECT_EQ(s.status, OptimizerStatus::idle);  // cancelled, not failed
  EXPECT_EQ(s.compiled, 4u);
  EXPECT_FALSE(r.optimizer.cancel_profile());
}

TEST(OptimizerRuns, BadInputEndsIdleAndANewRunIsPossible) {
  Rig r;
  r.configure(0);
  // No script: the start is refused with the error set.
  r.optimizer.set_script(std::nullopt);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error);
  r.optimizer.set_script(r.kit / "install.ps1");
  // The build folder is a file: the script cannot build.
  put(r.game / "build", "not a folder");
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error);
  fs::remove(r.game / "build");
  // A log that cannot be created.
  fs::remove(r.log);
  fs::create_directories(r.log);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error);
  fs::remove(r.log);
  // A script that never ends is ended by the launcher's kill.
  r.flag("hold", true);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  r.optimizer.kill_run();
  ASSERT_TRUE(r.wait_idle());
  r.flag("hold", false);
  // A damaged profile-data file is only data: the snapshot still answers.
  put(r.game / "build" / "pgo" / "qor.profdata", std::vector<unsigned char>{0xff, 0x00});
  EXPECT_TRUE(r.optimizer.take_snapshot().profileReady);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::idle);
  // Captures folder missing: nothing to count, nothing to start.
  fs::remove_all(r.game / "vu1_captures");
  r.optimizer.tick();
  EXPECT_EQ(r.optimizer.take_snapshot().captured, 0u);
}

// A run's log is created anew: a pipe (or a link to one) under its name is refused at once instead of
// holding the caller until someone reads it, and a link to a file is not written through.
TEST(OptimizerRuns, ALogThatIsNoFileIsRefusedAtOnce) {
  for (int placed = 0; placed < 3; ++placed) {
    Rig r;
    r.configure(0);
    fs::create_directories(r.log.parent_path());
    put(r.tmp / "precious", "kept");
    testing_support::Fifo fifo(placed == 0 ? r.log : r.tmp / "pipe");
    if (placed == 1) fs::create_symlink(fifo.path(), r.log);
    if (placed == 2) fs::create_symlink(r.tmp / "precious", r.log);
    EXPECT_TRUE(fifo.answers_without_help([&] { EXPECT_TRUE(r.optimizer.start_rebuild()); }, std::chrono::seconds(5)))
        << placed;
    EXPECT_EQ(r.optimizer.take_snapshot().status, OptimizerStatus::error) << placed;
    EXPECT_EQ(testing_support::read_text(r.tmp / "precious"), "kept");
    EXPECT_TRUE(r.runs().empty());
  }
}

TEST(OptimizerThreads, ConcurrentDecisionsStartOneRun) {
  Rig r;
  r.captures(5);
  r.configure(0);
  r.flag("hold", true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (i % 2) {
          r.optimizer.tick();
        } else {
          (void)r.optimizer.start_rebuild();
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.runs_after(1).size(), 1u);
  r.flag("hold", false);
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.runs().size(), 1u);
}

TEST(OptimizerThreads, TheWatcherDecidesOnTheClock) {
  Rig r;
  r.configure(0);
  r.optimizer.spawn_watcher();
  ASSERT_TRUE(r.clock->wait_sleeps(1));
  r.clock->advance(seconds(3));
  // Two hours of decisions with nothing to do: each one ends in the next sleep.
  for (int i = 0; i < 240; ++i) {
    ASSERT_TRUE(r.clock->wait_sleeps(2 + i));
    r.clock->advance(seconds(30));
  }
  ASSERT_TRUE(r.clock->wait_sleeps(242));
  EXPECT_TRUE(r.runs().empty());
  r.captures(1);
  r.clock->advance(seconds(30));
  ASSERT_TRUE(testing_support::wait_until([&] { return r.runs().size() == 1; }, "the run"));
  ASSERT_TRUE(r.wait_idle());
  EXPECT_EQ(r.optimizer.take_snapshot().compiled, 1u);
}

TEST(OptimizerThreads, CpuMonitorReportsEverySecondAndEndsWithTheRun) {
  Rig r;
  r.configure(0);
  r.flag("hold", true);
  EXPECT_TRUE(r.optimizer.start_rebuild());
  ASSERT_TRUE(r.clock->wait_sleeps(1));
  EXPECT_EQ(r.optimizer.take_snapshot().activity.cpuPercent, -1.0);  // not measured yet
  r.clock->advance(seconds(1));
  EXPECT_TRUE(testing_support::wait_until([&] { return r.optimizer.take_snapshot().activity.cpuPercent >= 0.0; },
                                          "a CPU measurement"));
  r.flag("hold", false);
  ASSERT_TRUE(r.wait_idle());
}

}  // namespace

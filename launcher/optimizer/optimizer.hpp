#pragma once
// The background optimizer. While the player plays, the game writes captures of the VU1 programs it runs into
// <game>/vu1_captures; the optimizer decides when enough new ones have come to rebuild the game with them (an
// optimize run, mode 0, also the plain rebuild) and runs profile-guided builds on request (a profile run,
// mode 1). Either run is the kit's install.ps1 started through PowerShell at lower priority.
//
// `Optimizer` is the handle: cheap to copy, every copy shares one state behind one mutex, and every thread of
// the optimizer holds a copy of its own. Threads: the watcher (a decision 3 s after setup, then every 30 s),
// the recount after a configuration change, and per run the two output pumps feeding `OptimizerLogSink`, the
// supervisor (the only place where a run ends; it settles the build folders before the run stops counting as
// active), the CPU monitor (a snapshot a second) and, after the run, the follow-up decision 2 s later. All
// waiting goes through an `OptimizerClock`, so tests drive hours of decisions without sleeping.
//
// Locks: the state mutex, the script mutex (never together with the state mutex) and the capture-count
// cache's mutex (may be taken while the state mutex is held, never the other way). The snapshot and compiled
// callbacks and the start of a run are always reached with no optimizer lock held. A start decided under the
// state mutex marks itself as under way until its run has recorded its process or given up, and that mark
// counts as an active run in every check, so two deciders can never start two runs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/records.hpp"
#include "launcher/core/install_interfaces.hpp"

namespace launcher {

namespace fs = std::filesystem;

// Where the optimizer's threads read the time and wait.
class OptimizerClock {
 public:
  virtual ~OptimizerClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Unix time in milliseconds, for the activity record.
  virtual std::uint64_t unix_ms() = 0;
  // Blocks the calling thread for the duration.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<OptimizerClock> system_optimizer_clock();

enum class RunMode : std::uint8_t { optimize = 0, profile = 1 };

inline constexpr auto watcher_first_delay = std::chrono::seconds(3);
inline constexpr auto watcher_interval = std::chrono::seconds(30);
inline constexpr auto follow_up_delay = std::chrono::seconds(2);
inline constexpr auto cpu_interval = std::chrono::seconds(1);
// Automatic starts wait this long after a failed run.
inline constexpr auto failure_wait = std::chrono::seconds(900);
// New captures that start a run while the game runs, and otherwise.
inline constexpr std::uint32_t pending_during_game = 40, pending_idle = 1;

struct OptimizerState {
  std::optional<fs::path> gameFolder;
  bool configured = false;
  bool optimizeDuringGame = true;
  bool gameRunning = false;
  std::optional<std::uint32_t> childPid;
  // A start was decided and its run has neither recorded its process nor given up yet.
  bool starting = false;
  bool profiling = false;
  ProfileStage profileStage = ProfileStage::none;
  bool stopRequested = false;
  bool deferred = false;
  bool error = false;
  std::optional<std::chrono::steady_clock::time_point> lastFailure;
  std::uint32_t captured = 0;
  std::uint32_t compiled = 0;
  std::uint32_t capturedAtStart = 0;
  double buildProgress = -1.0;
  BuildActivity activity;
};

// The regular files with a capture's name directly in <game>/vu1_captures (links and folders left out); 0 when
// the folder cannot be listed. Cached per folder while the folder's last-write time stays the same.
std::uint32_t count_vu1_captures(const fs::path& game);

// The script arguments of the two modes. windows: PowerShell's form with the folder quoted; otherwise the
// bash form, in which a profile run cannot be formed.
std::vector<std::string> rebuild_run_arguments(std::string_view game, unsigned jobs, bool windows);
std::optional<std::vector<std::string>> profile_run_arguments(std::string_view game, bool windows);
// The -Jobs value: 0 (the script's own choice) while the game is not running, else 1 below 8 processors, 2.
unsigned run_job_count(bool game_running, unsigned processors);
// QOR_OPTIMIZER_EXTRA when it is set, valid UTF-8 and not empty: passed to the script as it is.
std::optional<std::string> optimizer_extra_argument();

struct RunHandover;

class Optimizer final : public OptimizerServices {
 public:
  explicit Optimizer(std::shared_ptr<OptimizerClock> clock = system_optimizer_clock());

  void connect(fs::path log, std::function<void(const OptimizerSnapshot&)> snapshot,
               std::function<void(std::uint32_t)> compiled) override;
  void set_script(const std::optional<fs::path>& script) override;
  void configure(const std::string& destination, bool enabled, bool during_game, std::uint32_t compiled) override;
  void set_game_folder(const std::string& folder) override;
  void spawn_watcher() override;
  OptimizerSnapshot take_snapshot() override;
  void optimize_now() override;
  bool start_rebuild() override;
  bool start_profile() override;
  bool cancel_profile() override;
  void before_game_start() override;
  void set_game_running(bool running) override;
  fs::path captures_dir() override;
  bool is_instrumented_executable(std::string_view executable) override;
  void kill_run() override;

  // The periodic decision whether to start an optimize run.
  void tick();
  // One run; does nothing while a run is active or a start is under way.
  void run(RunMode mode);
  void notify();
  void mark_error();
  void stop_for_game();
  void resume_deferred();
  // A copy of the state, for tests and reports.
  OptimizerState state();

  struct Core;

 private:
  explicit Optimizer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The rebuild and profile starts: under the lock, with a game folder, no run and allowed, the captures are
  // recounted and the run starts.
  bool start_counted(RunMode mode, bool (*allowed)(const OptimizerState&));
  // run for a start whose mark the caller set.
  void run_marked(RunMode mode);
  void supervise(std::shared_ptr<RunHandover> handover);
  void monitor_cpu(std::uint32_t pid);
  void recount(fs::path folder);
  template <typename F>
  void spawn(F&& body);

  std::shared_ptr<Core> core_;
};

}  // namespace launcher

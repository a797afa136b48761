#include "launcher/optimizer/optimizer.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/cpu.hpp"
#include "common/files.hpp"
#include "common/poisonable.hpp"
#include "common/text.hpp"
#include "launcher/install/build_folder.hpp"
#include "launcher/install/build_progress.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/process_tree.hpp"
#include "launcher/install/script_runner.hpp"

namespace launcher {

namespace {

// Processors below which a run during play gets one job instead of two.
constexpr unsigned processors_for_two_jobs = 8;
// buildProgress moves forward only by this much, so a long counter does not send a snapshot per item.
constexpr double progress_step = 0.01;
constexpr double busy_percent = 5.0;

class SystemClock final : public OptimizerClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::uint64_t unix_ms() override { return unix_ms_now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

bool ascii_iends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && common::ascii_iequals(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

std::shared_ptr<OptimizerClock> system_optimizer_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct Optimizer::Core {
  explicit Core(std::shared_ptr<OptimizerClock> c) : clock(std::move(c)) {}
  std::shared_ptr<OptimizerClock> clock;
  // Set by connect at setup; copied out before each call so that no lock is held while a callback runs.
  std::mutex callbacks_mutex;
  fs::path log;
  std::function<void(const OptimizerSnapshot&)> on_snapshot;
  std::function<void(std::uint32_t)> on_compiled;
  common::Poisonable<OptimizerState> state;
  std::mutex script_mutex;
  std::optional<fs::path> script;
};

// What optimizer_run hands to the run's supervisor.
struct RunHandover {
  std::unique_ptr<ScriptRun> run;
  fs::path game;
  std::optional<fs::path> kit;
  // The build was moved to build-legacy by this run: only then does a failure put it back.
  bool moved_build = false;
};

namespace {

// The line sink of one run: every line goes to optimize.log and into the run's activity; profile runs also
// follow their phase, and step counters move buildProgress.
class OptimizerLogSink final : public LineSink {
 public:
  OptimizerLogSink(Optimizer handle, std::shared_ptr<OptimizerClock> clock, std::shared_ptr<RunLog> log,
                   Optimizer::Core& core, bool profile_run)
      : handle_(std::move(handle)),
        clock_(std::move(clock)),
        log_(std::move(log)),
        core_(core),
        profile_(profile_run) {}

 protected:
  void accept_line(std::string_view line) override {
    log_->line(line);
    bool changed = false;
    {
      auto s = core_.state.lock();
      update_activity(s->activity, line, clock_->unix_ms());
      if (profile_ && line.starts_with("==> ")) {
        std::string_view title = line.substr(4);
        ProfileStage stage = s->profileStage;
        if (title.starts_with("Optimization:")) {
          stage = ProfileStage::training;
        } else if (title.starts_with("Building the game")) {
          stage = s->profileStage == ProfileStage::training ? ProfileStage::finishing : ProfileStage::building;
        }
        if (stage != s->profileStage) {
          s->profileStage = stage;
          s->buildProgress = -1.0;
          changed = true;
        }
      }
    }
    if (changed) handle_.notify();
    if (auto fraction = parse_step_counter(line)) {
      bool moved = false;
      {
        auto s = core_.state.lock();
        if (s->buildProgress > *fraction || *fraction - s->buildProgress >= progress_step) {
          s->buildProgress = *fraction;
          moved = true;
        }
      }
      if (moved) handle_.notify();
    }
  }

 private:
  // The handle keeps the core alive as long as the sink lives.
  Optimizer handle_;
  std::shared_ptr<OptimizerClock> clock_;
  std::shared_ptr<RunLog> log_;
  Optimizer::Core& core_;
  bool profile_;
};

// Whether a file name is a capture's: at least 8 bytes, "vu1_" ... ".bin", ASCII letters in any case.
bool is_capture_name(std::string_view name) {
  return name.size() >= 8 && common::ascii_iequals(name.substr(0, 4), "vu1_") && ascii_iends_with(name, ".bin");
}

// The capture files directly in the folder; 0 when it cannot be listed. A folder of 100,000 captures is
// listed in one pass over its entries' own types, without a path object or a status call per entry where the
// file system reports the type.
std::uint32_t list_captures(const fs::path& folder) {
  std::uint32_t count = 0;
#ifdef _WIN32
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_error;
    // The entry's own type: a link or junction named like a capture is not one.
    auto status = it->symlink_status(entry_error);
    if (entry_error || status.type() != fs::file_type::regular) continue;
    if (is_capture_name(it->path().filename().string()) && count < UINT32_MAX) ++count;
  }
#else
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!is_capture_name(name)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular && count < UINT32_MAX) ++count;
  }
  ::closedir(dir);
#endif
  return count;
}

}  // namespace

std::uint32_t count_vu1_captures(const fs::path& game) {
  struct Entry {
    fs::file_time_type stamp;
    std::uint32_t count;
  };
  // Never destroyed: a run's supervisor is a detached thread and may still count while the process exits.
  static std::mutex& cache_mutex = *new std::mutex;
  static std::map<fs::path, Entry>& cache = *new std::map<fs::path, Entry>;

  fs::path folder = captures_path(game);
  std::error_code ec;
  auto stamp = fs::last_write_time(folder, ec);
  bool stamped = !ec;
  if (stamped) {
    std::lock_guard lock(cache_mutex);
    if (auto hit = cache.find(folder); hit != cache.end() && hit->second.stamp == stamp) return hit->second.count;
  }
  std::uint32_t count = list_captures(folder);
  std::lock_guard lock(cache_mutex);
  if (stamped) {
    cache[folder] = Entry{stamp, count};
  } else {
    cache.erase(folder);
  }
  return count;
}

std::vector<std::string> rebuild_run_arguments(std::string_view game, unsigned jobs, bool windows) {
  std::string folder = common::utf8_lossy(game);
  if (windows)
    return {"-Destination", powershell_quote(folder), "-NoPause", "-NoOptimize", "-Jobs", std::to_string(jobs)};
  std::vector<std::string> args = {"--destination", folder, "--no-optimize"};
  if (jobs > 0) {
    args.emplace_back("--jobs");
    args.push_back(std::to_string(jobs));
  }
  return args;
}

std::optional<std::vector<std::string>> profile_run_arguments(std::string_view game, bool windows) {
  if (!windows) return std::nullopt;
  return std::vector<std::string>{
      "-Destination", powershell_quote(common::utf8_lossy(game)), "-NoPause", "-Optimize", "-Pgo", "on"};
}

unsigned run_job_count(bool game_running, unsigned processors) {
  if (!game_running) return 0;
  return processors < processors_for_two_jobs ? 1 : 2;
}

std::optional<std::string> optimizer_extra_argument() {
  const char* value = std::getenv("QOR_OPTIMIZER_EXTRA");
  if (!value || !*value) return std::nullopt;
  std::string_view text(value);
  if (common::utf8_lossy(text) != text) return std::nullopt;
  return std::string(text);
}

// ---- The handle ----

Optimizer::Optimizer(std::shared_ptr<OptimizerClock> clock) : core_(std::make_shared<Core>(std::move(clock))) {}

template <typename F>
void Optimizer::spawn(F&& body) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here, late rather than never.
    body();
  }
}

void Optimizer::connect(fs::path log, std::function<void(const OptimizerSnapshot&)> snapshot,
                        std::function<void(std::uint32_t)> compiled) {
  std::lock_guard lock(core_->callbacks_mutex);
  core_->log = std::move(log);
  core_->on_snapshot = std::move(snapshot);
  core_->on_compiled = std::move(compiled);
}

void Optimizer::set_script(const std::optional<fs::path>& script) {
  std::lock_guard lock(core_->script_mutex);
  core_->script = script;
}

OptimizerState Optimizer::state() { return *core_->state.lock(); }

void Optimizer::notify() {
  OptimizerSnapshot snapshot = take_snapshot();
  std::function<void(const OptimizerSnapshot&)> callback;
  {
    std::lock_guard lock(core_->callbacks_mutex);
    callback = core_->on_snapshot;
  }
  if (callback) callback(snapshot);
}

void Optimizer::mark_error() {
  core_->state.lock()->error = true;
  notify();
}

OptimizerSnapshot Optimizer::take_snapshot() {
  OptimizerSnapshot out;
  std::optional<fs::path> folder;
  bool error = false;
  {
    auto s = core_->state.lock();
    bool active = s->childPid.has_value();
    out.configured = s->configured && s->gameFolder;
    out.compiling = active;
    out.captured = s->captured;
    out.compiled = s->compiled;
    out.buildProgress = s->buildProgress;
    out.profiling = active && s->profiling;
    out.profileStage = out.profiling ? s->profileStage : ProfileStage::none;
    if (active) out.activity = s->activity;  // otherwise empty, every number 0
    folder = s->gameFolder;
    error = s->error;
  }
  // The file tests run without the lock, so that a command never waits on another's disk reads.
  out.completionRatio = out.captured == 0 ? 1.0 : std::min(1.0, static_cast<double>(out.compiled) / out.captured);
  if (folder) {
    out.instrumented = !out.profiling && build_is_instrumented(*folder);
    out.profileReady =
        !out.instrumented && common::is_regular_file(profile_data_path(*folder), common::Links::not_followed);
    out.profileSupported = build_compiler_is_clang(*folder);
  }
  if (out.compiling) {
    out.status = out.configured ? OptimizerStatus::compiling : OptimizerStatus::disabled;
  } else if (!out.configured) {
    out.status = OptimizerStatus::disabled;
  } else {
    out.status = error ? OptimizerStatus::error : OptimizerStatus::idle;
  }
  return out;
}

void Optimizer::configure(const std::string& destination, bool enabled, bool during_game, std::uint32_t compiled) {
  std::optional<fs::path> folder;
  {
    auto s = core_->state.lock();
    std::string_view trimmed = common::trim_white_space(destination);
    s->gameFolder = trimmed.empty() ? std::nullopt : std::optional(common::path_from_utf8(trimmed));
    s->configured = enabled && s->gameFolder;
    s->optimizeDuringGame = during_game;
    if (!s->childPid && !s->starting) s->compiled = compiled;  // a run's end sets it otherwise
    if (s->gameFolder && s->configured) {
      std::error_code ignored;
      fs::create_directories(captures_path(*s->gameFolder), ignored);
    }
    if (!s->gameFolder) s->captured = 0;
    folder = s->gameFolder;
  }
  notify();
  if (folder) spawn([self = *this, f = *folder]() mutable { self.recount(std::move(f)); });
}

void Optimizer::recount(fs::path folder) {
  std::uint32_t count = count_vu1_captures(folder);
  {
    auto s = core_->state.lock();
    if (!s->gameFolder || *s->gameFolder != folder) return;  // the configuration changed meanwhile
    s->captured = count;
  }
  notify();
}

void Optimizer::set_game_folder(const std::string& folder) {
  std::uint32_t compiled = 0;
  {
    auto s = core_->state.lock();
    std::string_view trimmed = common::trim_white_space(folder);
    s->gameFolder = trimmed.empty() ? std::nullopt : std::optional(common::path_from_utf8(trimmed));
    s->configured = true;
    s->captured = s->compiled = s->gameFolder ? count_vu1_captures(*s->gameFolder) : 0;
    s->error = false;
    compiled = s->compiled;
  }
  std::function<void(std::uint32_t)> callback;
  {
    std::lock_guard lock(core_->callbacks_mutex);
    callback = core_->on_compiled;
  }
  if (callback) callback(compiled);
  notify();
}

void Optimizer::spawn_watcher() {
  spawn([self = *this]() mutable {
    self.core_->clock->sleep_for(watcher_first_delay);
    for (;;) {
      self.tick();
      self.core_->clock->sleep_for(watcher_interval);
    }
  });
}

namespace {

bool failure_wait_over(const OptimizerState& s, std::chrono::steady_clock::time_point now) {
  return !s.lastFailure || (now >= *s.lastFailure && now - *s.lastFailure >= failure_wait);
}

bool run_active(const OptimizerState& s) { return s.childPid.has_value() || s.starting; }

}  // namespace

void Optimizer::tick() {
  std::optional<fs::path> folder = core_->state.lock()->gameFolder;
  std::uint32_t counted = folder ? count_vu1_captures(*folder) : 0;
  bool start = false;
  {
    auto s = core_->state.lock();
    std::uint32_t n = 0;
    if (s->gameFolder) n = *s->gameFolder == folder ? counted : count_vu1_captures(*s->gameFolder);
    bool active = run_active(*s);
    bool wait_over = failure_wait_over(*s, core_->clock->now());
    if (!active && wait_over && !s->gameRunning && s->gameFolder &&
        launcher::is_instrumented_executable(built_executable_path(*s->gameFolder))) {
      // A profile build left behind is replaced by a normal one, switched on or not.
      s->lastFailure.reset();
      s->captured = n;
      start = true;
    } else {
      if (!s->configured || !s->gameFolder) return;
      s->captured = n;
      if (!active) {
        if (!s->gameRunning) refresh_active_executable(*s->gameFolder, false);
        std::uint32_t pending = n > s->compiled ? n - s->compiled : 0;
        if (!built_with_other_compiler(*s->gameFolder))
          start = (!s->gameRunning || s->optimizeDuringGame) && wait_over &&
                  pending >= (s->gameRunning ? pending_during_game : pending_idle);
      }
    }
    if (start) s->starting = true;
  }
  notify();
  if (start) run_marked(RunMode::optimize);
}

void Optimizer::optimize_now() {
  {
    auto s = core_->state.lock();
    if (!s->configured || !s->gameFolder || run_active(*s) || (s->gameRunning && !s->optimizeDuringGame)) return;
    s->lastFailure.reset();
    s->starting = true;
  }
  run_marked(RunMode::optimize);
}

bool Optimizer::start_counted(RunMode mode, bool (*allowed)(const OptimizerState&)) {
  {
    auto s = core_->state.lock();
    if (!s->gameFolder || run_active(*s) || !allowed(*s)) return false;
    s->lastFailure.reset();
    s->captured = count_vu1_captures(*s->gameFolder);
    s->starting = true;
  }
  run_marked(mode);
  return true;
}

bool Optimizer::start_rebuild() {
  return start_counted(RunMode::optimize,
                       [](const OptimizerState& s) { return !s.gameRunning || s.optimizeDuringGame; });
}

// A profile run needs the machine to itself and a build whose compiler can use the profile.
bool Optimizer::start_profile() {
  return start_counted(RunMode::profile, [](const OptimizerState& s) {
    return !s.gameRunning && build_compiler_is_clang(*s.gameFolder);
  });
}

bool Optimizer::cancel_profile() {
  auto s = core_->state.lock();
  if (!s->profiling || !s->childPid) return false;
  s->stopRequested = true;
  s->deferred = false;
  kill_process_tree(*s->childPid);
  return true;
}

void Optimizer::stop_for_game() {
  auto s = core_->state.lock();
  if (!s->childPid) return;
  if (s->profiling) {
    s->stopRequested = true;
    s->deferred = false;
  } else if (!s->optimizeDuringGame) {
    s->stopRequested = true;
    s->deferred = true;
  } else {
    return;  // the run goes on beside the game
  }
  kill_process_tree(*s->childPid);
}

void Optimizer::resume_deferred() {
  {
    auto s = core_->state.lock();
    if (!s->deferred || s->gameRunning || run_active(*s)) return;
    s->deferred = false;
    s->starting = true;
  }
  run_marked(RunMode::optimize);
}

void Optimizer::set_game_running(bool running) {
  core_->state.lock()->gameRunning = running;
  if (running) {
    stop_for_game();
  } else {
    resume_deferred();
  }
  notify();
}

void Optimizer::before_game_start() {
  std::optional<fs::path> folder;
  {
    auto s = core_->state.lock();
    // While a run builds, the built executable may be half-written: the active copy stays as it is.
    if (!run_active(*s)) folder = s->gameFolder;
  }
  if (folder) refresh_active_executable(*folder, false);
  stop_for_game();
}

fs::path Optimizer::captures_dir() {
  auto s = core_->state.lock();
  if (!s->configured || !s->gameFolder) return {};
  return captures_path(*s->gameFolder);
}

bool Optimizer::is_instrumented_executable(std::string_view executable) {
  return launcher::is_instrumented_executable(common::path_from_utf8(executable));
}

void Optimizer::kill_run() {
  auto s = core_->state.lock();
  if (s->childPid) kill_process_tree(*s->childPid);
}

// ---- Runs ----

void Optimizer::run(RunMode mode) {
  {
    auto s = core_->state.lock();
    if (run_active(*s)) return;
    s->starting = true;
  }
  run_marked(mode);
}

void Optimizer::run_marked(RunMode mode) {
  auto give_up = [&](bool error) {
    {
      auto s = core_->state.lock();
      s->starting = false;
      if (error) s->error = true;
    }
    if (error) notify();
  };
  if (core_->state.lock()->childPid) return give_up(false);

  std::optional<fs::path> script;
  {
    std::lock_guard lock(core_->script_mutex);
    script = core_->script;
  }
  if (!script) return give_up(true);

  fs::path game;
  bool game_running = false;
  {
    auto s = core_->state.lock();
    if (!s->gameFolder) {
      s->starting = false;
      return;
    }
    game = *s->gameFolder;
    s->capturedAtStart = s->captured;
    s->buildProgress = -1.0;
    s->error = false;
    s->profileStage = mode == RunMode::profile ? ProfileStage::building : ProfileStage::none;
    s->activity = fresh_activity(core_->clock->unix_ms());
    game_running = s->gameRunning;
  }

  fs::path log_path;
  {
    std::lock_guard lock(core_->callbacks_mutex);
    log_path = core_->log;
  }
  std::error_code ec;
  fs::create_directories(log_path.parent_path(), ec);
  if (log_path.empty()) return give_up(true);
  auto created = RunLog::create(log_path);
  if (!created) return give_up(true);
  std::shared_ptr<RunLog> log = std::move(*created);

  std::optional<fs::path> kit;
  if (script->has_parent_path()) kit = script->parent_path();
  if (kit) log->line(rebuild_digest_line(*kit, game));

  bool moved = false;
  if (mode == RunMode::optimize) {
    auto move = move_build_to_legacy(game);
    if (!move) {
      log->line(fmt::format("[rebuild] could not move the old build aside: {}", common::os_error_text(move.error())));
      return give_up(true);
    }
    moved = *move;
    if (moved) log->line(fmt::format("[rebuild] build of 0.2.x moved to {}: building from scratch", "build-legacy"));
  }

  std::string folder_text = common::path_to_utf8(game);
  std::vector<std::string> args;
  if (mode == RunMode::profile) {
    auto formed = profile_run_arguments(folder_text, true);
    if (!formed) return give_up(true);
    args = std::move(*formed);
  } else {
    args = rebuild_run_arguments(folder_text, run_job_count(game_running, common::processor_count()), true);
  }
  if (auto extra = optimizer_extra_argument()) args.push_back(std::move(*extra));

  auto sink = std::make_shared<OptimizerLogSink>(*this, core_->clock, log, *core_, mode == RunMode::profile);
  auto started = ScriptRun::start(script_command(*script, args, true), script->parent_path(), sink, true);
  if (!started) {
    // The build set aside for this run goes back: nothing will replace it.
    if (moved) (void)restore_legacy_build(game);
    return give_up(true);
  }
  std::uint32_t pid = (*started)->pid();
  bool game_started_meanwhile = false;
  {
    auto s = core_->state.lock();
    s->childPid = pid;
    s->profiling = mode == RunMode::profile;
    s->stopRequested = false;  // a stop that came after the last run had ended is not this run's
    s->starting = false;
    game_started_meanwhile = s->gameRunning && !game_running;
  }
  // A game that started while this run was being set up stops it as it would have stopped a running one.
  if (game_started_meanwhile) stop_for_game();
  auto handover = std::make_shared<RunHandover>(RunHandover{std::move(*started), game, kit, moved});
  spawn([self = *this, handover]() mutable { self.supervise(std::move(handover)); });
  notify();
  spawn([self = *this, pid]() mutable { self.monitor_cpu(pid); });
}

void Optimizer::supervise(std::shared_ptr<RunHandover> handover) {
  auto status = handover->run->wait();  // the pumps are joined: every line has reached the state
  bool stopped = false;
  {
    auto s = core_->state.lock();
    stopped = s->stopRequested;
    s->stopRequested = false;
    s->profiling = false;
    s->profileStage = ProfileStage::none;
  }

  const fs::path& game = handover->game;
  bool ok = !stopped && status && status->code == 0 && !status->signalled &&
            common::is_regular_file(built_executable_path(game), common::Links::not_followed);
  // The build folders are settled while the run still counts as active, so that no new run can move them
  // meanwhile. Only a build that this run moved aside is put back: a build-legacy left from before is not
  // this run's to restore over a good build.
  if (ok) {
    (void)remove_legacy_build(game);
    if (handover->kit) record_built_from_kit(*handover->kit, game);
  } else if (handover->moved_build) {
    (void)restore_legacy_build(game);
  }
  std::uint32_t compiled = 0;
  {
    auto s = core_->state.lock();
    s->childPid.reset();
    s->buildProgress = -1.0;
    if (ok) {
      s->compiled = s->capturedAtStart;
      s->error = false;
      s->lastFailure.reset();
      refresh_active_executable(game, s->gameRunning);
    } else if (!stopped) {
      s->error = true;
      s->lastFailure = core_->clock->now();
    }
    compiled = s->compiled;
  }
  if (ok) {
    std::function<void(std::uint32_t)> callback;
    {
      std::lock_guard lock(core_->callbacks_mutex);
      callback = core_->on_compiled;
    }
    if (callback) callback(compiled);
  }
  notify();
  if (stopped) resume_deferred();
  spawn([self = *this]() mutable {
    self.core_->clock->sleep_for(follow_up_delay);
    self.tick();
  });
  // childPid is cleared: nobody can signal the id any more, so the process may be collected.
  handover->run->process().release();
}

void Optimizer::monitor_cpu(std::uint32_t pid) {
  auto previous = process_tree_cpu_time(pid);
  auto mark = core_->clock->now();
  for (;;) {
    core_->clock->sleep_for(cpu_interval);
    auto current = process_tree_cpu_time(pid);
    auto now = core_->clock->now();
    double load = cpu_load_percent(previous, current, now > mark ? now - mark : std::chrono::nanoseconds(0));
    mark = now;
    {
      auto s = core_->state.lock();
      if (!s->childPid || *s->childPid != pid) return;
      s->activity.cpuPercent = load;
      if (load >= busy_percent) s->activity.lastBusyMs = core_->clock->unix_ms();
    }
    notify();
    previous = current;
  }
}

}  // namespace launcher

#include "launcher/game/launch.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>

#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/game/environment.hpp"
#include "launcher/game/gpu.hpp"
#include "launcher/game/session_record.hpp"
#include "launcher/settings/install_layout.hpp"
#include "platform/process.hpp"
#include "platform/registry.hpp"

namespace launcher {

namespace fs = std::filesystem;

// One game run: the process, shared by the watcher and the stop timers; released when the last lets go.
struct GameLauncher::Run {
  platform::Process process;
  std::shared_ptr<GameHost> host;
  fs::path log;
  std::uint64_t started_at = 0;
  std::chrono::steady_clock::time_point started;
  std::atomic<bool> forced{false};  // the stop timer ended it
  std::atomic<bool> ended{false};

  Run(platform::Process p, std::shared_ptr<GameHost> h) : process(std::move(p)), host(std::move(h)) {}

  // The watcher has done everything for this run: its record, the settings and the events are out.
  void mark_reported() {
    {
      std::lock_guard lock(report_mutex);
      reported = true;
    }
    report_changed.notify_all();
  }
  bool wait_reported(std::chrono::milliseconds limit) {
    std::unique_lock lock(report_mutex);
    return report_changed.wait_for(lock, limit, [this] { return reported; });
  }

 private:
  std::mutex report_mutex;
  std::condition_variable report_changed;
  bool reported = false;
};

namespace {

using Run = GameLauncher::Run;

// Most of a game log is the game's own chatter; a failed run's log of more than this is read from its end.
constexpr std::uint64_t max_log_read = 64u << 20;

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

[[noreturn]] void thread_failure(const char* what) {
  std::fprintf(stderr, "unable to start the %s thread\n", what);
  std::abort();
}

template <typename F>
void detach(const char* what, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    thread_failure(what);
  }
}

std::string read_log_text(const fs::path& log) {
  auto file = common::open_regular_file(log);
  if (!file) return {};
  auto file_size = file->size();
  if (!file_size) return {};
  const std::uint64_t size = *file_size;
  std::uint64_t from = size > max_log_read ? size - max_log_read : 0;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  auto read = file->read_at(from, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  if (!read) return {};
  bytes.resize(*read);
  return common::utf8_lossy(bytes);
}

RunFinished outcome_of(Run& run, const std::expected<platform::ExitStatus, std::string>& status,
                       std::chrono::steady_clock::time_point end) {
  RunFinished r;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - run.started).count();
  r.seconds = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  if (status) {
    // The launcher's own forced stop reads as exit code 1, the code a forced end has always reported to the
    // interface; any other signal as 128 + its number.
    bool forced = status->signalled && status->code == 128 + SIGKILL && run.forced.load();
    r.code = forced ? 1 : status->code;
  }
  if (r.code && *r.code == 0) return r;
  r.failed = true;
  std::string text = read_log_text(run.log);
  r.failureKind = classify_game_failure(text, r.code.has_value(), r.code.value_or(0));
  r.summary = summarize_game_log(text);
  return r;
}

void watch_game(std::shared_ptr<Run> run) {
  auto status = run->process.wait();
  auto end = std::chrono::steady_clock::now();
  run->ended.store(true);
  RunFinished finished = outcome_of(*run, status, end);
  GameHost& host = *run->host;
  host.clear_running();
  (void)finish_last_session(host.dirs().data, run->started_at, finished, unix_now());
  Settings copy = host.update_settings([&](Settings& settings) {
    settings.secondsPlayed += finished.seconds;
    settings.lastSession = finished.seconds;
    (void)sync_ingame_state(settings, ingame_state_file(host.dirs()));
    (void)save_settings(settings, settings_file(host.dirs()));
  });
  host.optimizer().set_game_running(false);
  if (!host.finish_run(finished)) {
    host.settings_changed(copy);
    host.emit("game-running", false);
    host.emit("game-finished", run_finished_json(finished));
  }
  run->mark_reported();
}

fs::path absolute_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return ec ? p : a;
}

std::vector<std::string> game_process_environment(const GameEnvironment& env, const DataDirs& dirs,
                                                  std::string_view gpu_choice) {
  std::vector<std::string> set;
  for (const auto& [name, value] : env.set_variables()) set.push_back(name + "=" + value);
  set.push_back("QOR_INGAME_STATE=" + common::path_text(absolute_or_same(ingame_state_file(dirs))));
  for (const auto& [name, value] : gpu_driver_variables(gpu_choice)) set.push_back(name + "=" + value);
  std::vector<std::string> removed(env.removed().begin(), env.removed().end());
  return platform::environment_with(set, removed);
}

struct Started {
  platform::Process process;
  fs::path log;
  std::chrono::steady_clock::time_point at;
};

// Kinds 0, 1, 2: the executable is not a program file, the ELF cannot be examined or is not a regular file of
// its own (a folder, a link, a pipe), the ELF does not pass the game-file check.
std::expected<void, StartFailure> check_game_files(const Settings& s) {
  if (!is_program_file(s.executable).program) return std::unexpected(StartFailure{0, s.executable});
  if (s.elf.empty() || !common::is_regular_file(common::path_from_utf8(s.elf), common::Links::not_followed))
    return std::unexpected(StartFailure{1, s.elf});
  if (!check_game_elf(s.elf, s.executable).valid) return std::unexpected(StartFailure{2, s.elf});
  return {};
}

std::expected<Started, StartFailure> start_game_process(const Settings& s, std::string_view capture, GameHost& host,
                                                        const fs::path& temp_dir) {
  const DataDirs& dirs = host.dirs();
  if (auto checked = check_game_files(s); !checked) return std::unexpected(checked.error());
  std::string gpu = effective_gpu_choice(s.gpu);
  EnvironmentSources sources;
  sources.inherited = launcher_has_valid_value;
  sources.refresh_hz = host.refresh_rate_hz();
  sources.ra_password = [&host](std::string_view user) { return host.ra_password(user); };
  sources.reference_word = reference_elf_word;
  GameEnvironment env = build_game_environment(s, dirs, capture, sources);
  std::error_code ec;
  fs::create_directories(shaders_dir(dirs), ec);
  platform::FileRegistry registry(registry_dir(dirs));
  (void)set_gpu_preference(registry, gpu, s.executable);
  auto log = prepare_game_log(dirs, unix_now(), temp_dir);
  if (!log) return std::unexpected(log.error());
  fs::create_directories(dirs.data, ec);

  platform::ProcessOptions o;
  // Paths are made absolute here: the child changes to the data folder before it starts the program.
  o.program = common::path_to_utf8(absolute_or_same(common::path_from_utf8(s.executable)));
  o.arguments = {s.elf};
  o.working_folder = absolute_or_same(dirs.data);
  o.environment = game_process_environment(env, dirs, gpu);
  o.input = platform::StreamTarget::nothing();
  o.output = platform::StreamTarget::append(absolute_or_same(*log));
  o.error = platform::StreamTarget::append(absolute_or_same(*log));
  auto process = platform::spawn_process(o);
  if (!process) return std::unexpected(StartFailure{3, common::os_error_text(process.error())});
  return Started{std::move(*process), *log, std::chrono::steady_clock::now()};
}

}  // namespace

GameLauncher::GameLauncher(GameLauncherOptions options) : options_(std::move(options)) {
  if (options_.temp_dir.empty()) {
    std::error_code ec;
    options_.temp_dir = fs::temp_directory_path(ec);
    if (ec) options_.temp_dir = "/tmp";
  }
}

GameLauncher::~GameLauncher() = default;

std::vector<GpuChoice> GameLauncher::gpu_choices() { return launcher::gpu_choices(); }

std::expected<void, LaunchError> GameLauncher::launch_game(const std::shared_ptr<GameHost>& host) {
  std::unique_lock starting(starting_, std::try_to_lock);
  if (!starting.owns_lock()) return {};  // another start is under way: as if the game already ran
  if (host->running_pid()) return {};
  std::shared_ptr<Run> last;
  {
    std::lock_guard lock(current_mutex_);
    last = current_.lock();
  }
  // The last run's watcher may still be writing its record and telling the interface (for a few milliseconds
  // after the game ended): a start now would have its running record and its "game-running" overtaken by the
  // old run's end, so it waits for that end. A watcher that does not finish in time is an error, never a
  // start that quietly starts nothing.
  if (last && !last->wait_reported(options_.last_run_wait))
    return std::unexpected(launch_error_from(3, "the last game run is still being recorded"));
  OptimizerServices& optimizer = host->optimizer();
  if (optimizer.take_snapshot().profiling) return std::unexpected(LaunchError{"errorProfiling", ""});
  optimizer.before_game_start();
  Settings copy = host->update_settings([&](Settings& settings) {
    if (sync_ingame_state(settings, ingame_state_file(host->dirs())))
      (void)save_settings(settings, settings_file(host->dirs()));
  });
  if (optimizer.is_instrumented_executable(copy.executable))
    return std::unexpected(LaunchError{"errorInstrumented", copy.executable});
  std::string capture = common::path_text(optimizer.captures_dir());
  std::uint64_t started_at = unix_now();
  const fs::path& data = host->dirs().data;
  std::optional<LastSession> previous = read_last_session(data);
  (void)write_last_session(data, running_session(started_at));
  auto started = start_game_process(copy, capture, *host, options_.temp_dir);
  if (!started) {
    restore_last_session(data, previous);
    return std::unexpected(launch_error_from(started.error().kind, started.error().detail));
  }
  auto run = std::make_shared<Run>(std::move(started->process), host);
  run->log = started->log;
  run->started_at = started_at;
  run->started = started->at;
  host->record_running(run->process.pid());
  {
    std::lock_guard lock(current_mutex_);
    current_ = run;
  }
  optimizer.set_game_running(true);
  host->emit("game-running", true);
  detach("game watcher", [run] { watch_game(run); });
  if (copy.minimizeOnPlay)
    detach("minimize", [host, delay = options_.minimize_delay] {
      std::this_thread::sleep_for(delay);
      if (host->running_pid()) host->minimize_window();
    });
  return {};
}

void GameLauncher::stop_game_process(std::uint32_t pid) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(current_mutex_);
    run = current_.lock();
  }
  if (!run || run->process.pid() != pid || run->ended.load()) return;
  run->process.terminate();
  detach("game stop", [run, grace = options_.stop_grace] {
    std::this_thread::sleep_for(grace);
    if (run->ended.load() || run->process.try_wait()) return;
    run->forced.store(true);
    run->process.kill();
  });
}

}  // namespace launcher

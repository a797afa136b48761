/*
 * Implements the locked access to AppState that the other modules share. Readers copy a value out
 * under its lock, writers replace it, and the functions taking a callback run it while the lock is
 * held, so a callback must not reach for another state lock. The last two functions work as a
 * pair: activity_flags reports what blocks an update, and launch_game_guarded makes a game start
 * visible there before any process id exists.
 */
#include "launcher/shell/state.hpp"

namespace launcher {

// Members are initialised in the order the header declares them; update_log reads the member dirs,
// so dirs must stay declared before it.
AppState::AppState(DataDirs dirs_in, Settings settings_in, Subsystems subsystems_in)
    : dirs(std::move(dirs_in)),
      subsystems(std::move(subsystems_in)),
      update_log(logs_dir(dirs) / "update.log"),
      settings(std::move(settings_in)) {}

Settings settings_snapshot(AppState& state) {
  auto guard = state.settings.lock();
  return *guard;
}

Settings update_settings(AppState& state, const std::function<void(Settings&)>& change) {
  auto guard = state.settings.lock();
  change(*guard);
  // Copied before the guard is released, so the caller sees the record exactly as its own change
  // left it.
  return *guard;
}

std::optional<std::uint32_t> running_game_pid(AppState& state) {
  auto guard = state.running_game.lock();
  return *guard;
}

bool game_recorded(AppState& state) { return running_game_pid(state).has_value(); }

void record_running_game(AppState& state, std::uint32_t pid) {
  auto guard = state.running_game.lock();
  *guard = pid;
}

void clear_running_game(AppState& state) {
  auto guard = state.running_game.lock();
  *guard = std::nullopt;
}

// The lock is held during the call, so the recorded id cannot be cleared or replaced while the
// game is being asked to stop.
void stop_running_game(AppState& state) {
  auto running = state.running_game.lock();
  if (running->has_value()) state.subsystems.game->stop_game_process(**running);
}

bool installation_recorded(AppState& state) {
  auto job = state.install_job.lock();
  return job->has_value();
}

void record_installation(AppState& state, InstallJob job) {
  auto slot = state.install_job.lock();
  *slot = std::move(job);
}

void clear_installation(AppState& state) {
  auto slot = state.install_job.lock();
  slot->reset();
}

void cancel_installation(AppState& state) {
  auto job = state.install_job.lock();
  // The job is passed by reference into the slot; holding the lock keeps it from being reset
  // meanwhile.
  if (job->has_value()) state.subsystems.kit->installer_cancel(**job);
}

std::optional<RunOutcome> take_pending_notice(AppState& state) {
  auto pending = state.pending_notice.lock();
  std::optional<RunOutcome> notice = std::move(*pending);
  // A moved-from optional still holds a value, so without this reset a second call would return a
  // hollow notice.
  pending->reset();
  return notice;
}

void keep_pending_notice(AppState& state, RunOutcome notice) {
  auto pending = state.pending_notice.lock();
  *pending = std::move(notice);
}

UpdateStatus update_status_copy(AppState& state) {
  auto status = state.update_status.lock();
  return *status;
}

UpdateStatus change_update_status(AppState& state, const std::function<void(UpdateStatus&)>& change) {
  auto status = state.update_status.lock();
  change(*status);
  return *status;
}

// Passes the optional itself, so the callback can read, fill or empty it in one locked step.
void with_pending_update(AppState& state, const std::function<void(std::optional<PendingUpdate>&)>& use) {
  auto pending = state.pending_update.lock();
  use(*pending);
}

std::optional<std::chrono::steady_clock::time_point> next_update_check(AppState& state) {
  auto next = state.next_update_check.lock();
  return *next;
}

void set_next_update_check(AppState& state, std::chrono::steady_clock::time_point at) {
  auto next = state.next_update_check.lock();
  *next = at;
}

// Both guards live until the return, so the game and installation flags describe the same moment.
ActivityFlags activity_flags(AppState& state) {
  ActivityFlags f;
  auto running = state.running_game.lock();
  // A start under way counts too: with no id recorded and game_starts at 1, the flag is true.
  f.game = running->has_value() || state.game_starts.load() > 0;
  auto job = state.install_job.lock();
  f.installation = job->has_value();
  f.optimizer = state.optimizer().take_snapshot().compiling;
  f.texturePack = state.texture_download_running.load();
  return f;
}

std::expected<void, LaunchError> launch_game_guarded(AppState& state, const std::shared_ptr<GameHost>& host) {
  // Raised before update_installing is read. In the other order, an update could mark itself and
  // see no game start between the two steps, and both would go ahead.
  state.game_starts.fetch_add(1);
  struct Finished {
    AppState& state;
    // Runs on each way out, including the refusal and an exception, so the count cannot stay
    // raised.
    ~Finished() { state.game_starts.fetch_sub(1); }
  } finished{state};
  if (state.update_installing.load()) return std::unexpected(launch_error_from(3, std::string(update_installing_text)));
  return state.subsystems.game->launch_game(host);
}

}  // namespace launcher

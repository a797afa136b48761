#include "launcher/shell/state.hpp"

namespace launcher {

AppState::AppState(DataDirs dirs_in, Settings settings_in, Services services_in)
    : dirs(std::move(dirs_in)),
      services(std::move(services_in)),
      update_log(logs_dir(dirs) / "update.log"),
      settings(std::move(settings_in)) {}

Settings settings_snapshot(AppState& state) {
  auto guard = state.settings.lock();
  return *guard;
}

bool game_recorded(AppState& state) {
  auto guard = state.running_game.lock();
  return guard->has_value();
}

ActivityFlags activity_flags(AppState& state) {
  ActivityFlags f;
  auto running = state.running_game.lock();
  f.game = running->has_value() || state.game_starts.load() > 0;
  auto job = state.install_job.lock();
  f.installation = job->has_value();
  f.optimizer = state.optimizer().take_snapshot().compiling;
  f.texturePack = state.texture_download_running.load();
  return f;
}

std::expected<void, LaunchError> launch_game_guarded(AppState& state, const std::shared_ptr<GameHost>& host) {
  state.game_starts.fetch_add(1);
  struct Finished {
    AppState& state;
    ~Finished() { state.game_starts.fetch_sub(1); }
  } finished{state};
  if (state.update_installing.load())
    return std::unexpected(launch_error_from(3, std::string(update_installing_text)));
  return state.services.game->launch_game(host);
}

}  // namespace launcher

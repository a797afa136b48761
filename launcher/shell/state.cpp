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
  f.game = running->has_value();
  auto job = state.install_job.lock();
  f.installation = job->has_value();
  f.optimizer = state.optimizer().take_snapshot().compiling;
  f.texturePack = state.texture_download_running.load();
  return f;
}

}  // namespace launcher

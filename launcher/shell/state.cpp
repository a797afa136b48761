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
  ActivityFlags flags;
  auto game = state.running_game.lock();
  flags.game = game->has_value();
  auto job = state.install_job.lock();
  flags.installation = job->has_value();
  flags.optimizer = state.optimizer().take_snapshot().compiling;
  flags.texturePack = state.texture_download_running.load();
  return flags;
}

std::optional<std::string> busy_text(const ActivityFlags& flags) {
  if (flags.game) return "busy:game";
  if (flags.installation) return "busy:installation";
  if (flags.optimizer) return "busy:optimizer";
  if (flags.texturePack) return "busy:texturePack";
  return std::nullopt;
}

}  // namespace launcher

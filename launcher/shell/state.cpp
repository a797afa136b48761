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

}  // namespace launcher

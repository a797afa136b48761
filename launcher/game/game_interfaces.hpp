#pragma once
// What the launcher asks of the game subsystem (start, stop, graphics choices), and what the game subsystem
// needs of the launcher that runs it (`GameHost`). The shell implements the host over its shared state, so the
// game code never sees the shell; a host lives as long as the launcher, and the game's watcher keeps a share of
// it while the game runs. Each of the host's actions takes and releases the launcher's locks itself, so the game
// code holds none of them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/records.hpp"
#include "launcher/core/install_interfaces.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

class GameHost {
 public:
  virtual ~GameHost() = default;
  virtual const DataDirs& dirs() const = 0;
  // Runs the change on the settings under their lock and answers a copy of the record after it; a change
  // that alters the record saves settings.json inside it.
  virtual Settings update_settings(const std::function<void(Settings&)>& change) = 0;
  // The running game's process id; none when no game runs.
  virtual std::optional<std::uint32_t> running_pid() = 0;
  virtual void record_running(std::uint32_t pid) = 0;
  virtual void clear_running() = 0;
  virtual OptimizerServices& optimizer() = 0;
  // The stored RetroAchievements password of the user; none when there is none or no store.
  virtual std::optional<std::string> ra_password(std::string_view user) = 0;
  // The refresh rate of the current display mode; none when unknown.
  virtual std::optional<std::uint32_t> refresh_rate_hz() = 0;
  // Hands an event to every web view; the outcome is not reported.
  virtual void emit(std::string_view event, json::Value payload) = 0;
  // Tells every web view that the settings changed (event "settings-changed" with the whole record).
  virtual void settings_changed(const Settings& settings) = 0;
  // Minimizes the launcher's window when it has one.
  virtual void minimize_window() = 0;
  // After a run has ended: clears the direct-start mark; when the launcher runs without a window, keeps a failed
  // run as the start notice and shows the window, or ends the launcher after a clean run, and answers true (no
  // event is then sent). Otherwise brings the window forward and answers false.
  virtual bool finish_run(const RunFinished& finished) = 0;
};

// Starting, stopping and describing the game.
class GameServices {
 public:
  virtual ~GameServices() = default;
  // The shared game start (start command, direct start, second start).
  virtual std::expected<void, LaunchError> launch_game(const std::shared_ptr<GameHost>& host) = 0;
  // Asks the game to close and has the process ended 3 s later; returns at once.
  virtual void stop_game_process(std::uint32_t pid) = 0;
  virtual std::vector<GpuChoice> gpu_choices() = 0;
};

}  // namespace launcher

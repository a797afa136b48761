#pragma once
// The game start, its watcher and the stop: the real `GameServices`.
//
// One start runs at a time: a second start that arrives while one is being made (the start command and a
// second launcher's hand-over in the same instant) answers as if the game were already running, which it is
// about to be. A start made while the last run's watcher is still reporting that run's end waits for the
// report, then starts the game; should the report not come within `last_run_wait`, the start fails. The
// running game is recorded in the host before its watcher thread exists, so even a game that ends at once is
// recorded first and cleared by its watcher after.
//
// The game process stays reserved (its id cannot pass to another process) until both its watcher and any
// stop timer are done with it, so a stop never signals a process that merely inherited the game's id.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "launcher/game/game_log.hpp"
#include "launcher/game/game_interfaces.hpp"

namespace launcher {

struct GameLauncherOptions {
  // The temporary folder of the last log fallback; empty: the system's.
  std::filesystem::path temp_dir;
  // The polite stop's grace before the process is ended by force.
  std::chrono::milliseconds stop_grace{3000};
  // The wait after a start before the launcher window is minimized.
  std::chrono::milliseconds minimize_delay{600};
  // How long a start waits for the last run's watcher to finish reporting that run (milliseconds as a rule).
  std::chrono::milliseconds last_run_wait{5000};
};

class GameLauncher final : public GameServices {
 public:
  explicit GameLauncher(GameLauncherOptions options = {});
  ~GameLauncher() override;

  std::expected<void, LaunchError> launch_game(const std::shared_ptr<GameHost>& host) override;
  // SIGTERM to the game now, SIGKILL after the grace when it still runs; the watcher reports the end.
  void stop_game_process(std::uint32_t pid) override;
  std::vector<GpuChoice> gpu_choices() override;

  struct Run;

 private:
  GameLauncherOptions options_;
  std::mutex starting_;  // held for the whole of one start
  std::mutex current_mutex_;
  std::weak_ptr<Run> current_;  // the watcher holds the run
};

}  // namespace launcher

#pragma once
// The launcher's one shared state, built once by setup and kept in the framework's state store. Every mutex
// is a `Poisonable`: a thread that fails while holding one marks it, and the next user stops the program.
//
// Lock order: the running-game lock before the installation-job lock (both held together only by the busy
// checks); the running-game lock is released before the settings lock is taken; every other lock alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>

#include "common/poisonable.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/core/records.hpp"
#include "launcher/game/launch.hpp"
#include "launcher/game/services.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/install/optimizer.hpp"
#include "launcher/core/install_interfaces.hpp"
#include "launcher/services/texture_pack.hpp"
#include "launcher/services/update.hpp"

namespace platform {
class CredentialStore;
class Gamepads;
class Opener;
}  // namespace platform

namespace launcher {

// The subsystems one launcher process uses; tests hand in fakes.
struct Services {
  std::shared_ptr<KitServices> kit = std::make_shared<InstallKit>();
  std::shared_ptr<OptimizerServices> optimizer = std::make_shared<Optimizer>();
  std::shared_ptr<GameServices> game = std::make_shared<GameLauncher>();
  std::shared_ptr<UpdateServices> updates = std::make_shared<SelfUpdates>();
  std::shared_ptr<platform::CredentialStore> credentials;  // the Secret Service unless a test gives another
  platform::Opener* opener = nullptr;                      // the desktop's default handler unless given
  std::function<bool()> shift_held;                        // whether Shift is down now
  // The texture server's origin, and test-only client settings (CA file, connect-to rules); the user agent
  // is always the launcher's.
  std::string texture_server = std::string(texture_server_origin);
  HttpSettings http;
  // The gamepads, set up on first use; none when the system has no game-controller support.
  std::function<std::shared_ptr<platform::Gamepads>()> gamepads;
};

struct AppState {
  AppState(DataDirs dirs, Settings settings, Services services);

  const DataDirs dirs;
  Services services;
  const std::filesystem::path update_log;

  common::Poisonable<UpdateStatus> update_status;
  common::Poisonable<std::optional<PendingUpdate>> pending_update;
  common::Poisonable<std::optional<std::chrono::steady_clock::time_point>> next_update_check;
  std::atomic<bool> update_busy{false};
  // Set while an update replaces the launcher: a game start or a texture installation refuses then.
  std::atomic<bool> update_installing{false};
  // Game starts under way (see launch_game_guarded).
  std::atomic<int> game_starts{0};

  common::Poisonable<Settings> settings;
  InstallSlot install_job;
  common::Poisonable<std::optional<CancelFlag>> gamepad_stop;
  common::Poisonable<std::optional<CancelFlag>> iso_patch_cancel;
  common::Poisonable<std::optional<CancelFlag>> chd_cancel;
  common::Poisonable<std::optional<RunOutcome>> pending_notice;
  common::Poisonable<std::optional<std::uint32_t>> running_game;

  std::atomic<bool> iso_search_running{false};
  std::atomic<bool> texture_download_running{false};
  std::atomic<bool> windowless{false};
  std::atomic<bool> started_directly{false};
  std::atomic<bool> direct_start_taken{false};

  OptimizerServices& optimizer() { return *services.optimizer; }
};

// A consistent copy of the settings, taken under the settings lock.
Settings settings_snapshot(AppState& state);

// Whether a game process is recorded (running-game lock taken and released).
bool game_recorded(AppState& state);

// What keeps an update from replacing the launcher now (running-game lock, then the installation-job lock,
// then the optimizer's).
ActivityFlags activity_flags(AppState& state);

// The refusal of a game start or a texture installation while an update replaces the launcher.
inline constexpr std::string_view update_installing_text = "the launcher is installing an update";

// Every game start goes through here: it counts as a running game from before its look at the update until the
// start has recorded its process (or failed), and the update marks itself before it looks at the activities,
// so one of the two always sees the other. Refused while an update replaces the launcher.
std::expected<void, LaunchError> launch_game_guarded(AppState& state, const std::shared_ptr<GameHost>& host);

}  // namespace launcher

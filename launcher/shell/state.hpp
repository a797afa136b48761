#pragma once
// The launcher's one shared state, built once by setup and kept in the framework's state store. Every mutex
// is a `Poisonable`: a thread that fails while holding one marks it, and the next user stops the program.
//
// The locks that more than one module reaches (settings, running game, installation job, start notice, update
// status, pending update, next check) are taken only by the actions declared below, each releasing what it
// took before it returns; the hosts hand the same actions to the game, installation and update subsystems.
// Lock order: the running-game lock, then the installation-job lock, then the optimizer's (all three held
// together only by `activity_flags`); the running-game lock before the game subsystem's own (`stop_running_game`)
// and the installation-job lock before the installation's own (`cancel_installation`); every other lock, the
// settings lock among them, is taken alone.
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
#include "launcher/game/game_interfaces.hpp"
#include "launcher/core/install_interfaces.hpp"
#include "launcher/online/http_client.hpp"
#include "launcher/online/update_interfaces.hpp"

namespace platform {
class CredentialStore;
class Gamepads;
class Opener;
}  // namespace platform

namespace launcher {

// The subsystems one launcher process uses: the real ones from `make_real_subsystems` (the only place that builds
// them), fakes in tests.
struct Subsystems {
  std::shared_ptr<KitServices> kit;
  std::shared_ptr<OptimizerServices> optimizer;
  std::shared_ptr<GameServices> game;
  std::shared_ptr<UpdateServices> updates;
  std::shared_ptr<platform::CredentialStore> credentials;  // the Secret Service unless a test gives another
  platform::Opener* opener = nullptr;                      // the desktop's default handler unless given
  std::function<bool()> shift_held;                        // whether Shift is down now
  // The texture server's origin, and test-only client settings (CA file, connect-to rules); the user agent
  // is always the launcher's.
  std::string texture_server;
  HttpSettings http;
  // The gamepads, set up on first use; none when the system has no game-controller support.
  std::function<std::shared_ptr<platform::Gamepads>()> gamepads;
};

struct AppState {
  AppState(DataDirs dirs, Settings settings, Subsystems subsystems);

  const DataDirs dirs;
  Subsystems subsystems;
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
  // The job slots of the gamepad capture and the disc-image jobs, each taken alone by its command file.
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

  OptimizerServices& optimizer() { return *subsystems.optimizer; }
};

// ---- Actions on the shared state; each takes and releases its own locks ----

// A consistent copy of the settings, taken under the settings lock.
Settings settings_snapshot(AppState& state);
// Runs the change under the settings lock and answers a copy of the record after it; a change that alters the
// record saves settings.json inside it.
Settings update_settings(AppState& state, const std::function<void(Settings&)>& change);

// The running game's process id (none when no game runs), recorded by a start and cleared by its watcher.
std::optional<std::uint32_t> running_game_pid(AppState& state);
bool game_recorded(AppState& state);
void record_running_game(AppState& state, std::uint32_t pid);
void clear_running_game(AppState& state);
// Asks the recorded game to close (nothing when none runs).
void stop_running_game(AppState& state);

// The installation-job slot.
bool installation_recorded(AppState& state);
void record_installation(AppState& state, InstallJob job);
void clear_installation(AppState& state);
// Has the kit cancel the recorded installation (nothing when none runs).
void cancel_installation(AppState& state);

// The start notice kept for the page's next bootstrap: taken once, or kept in place of an earlier one.
std::optional<RunOutcome> take_pending_notice(AppState& state);
void keep_pending_notice(AppState& state, RunOutcome notice);

// The update status, the update an installation will use, and when the next check is due.
UpdateStatus update_status_copy(AppState& state);
UpdateStatus change_update_status(AppState& state, const std::function<void(UpdateStatus&)>& change);
void with_pending_update(AppState& state, const std::function<void(std::optional<PendingUpdate>&)>& use);
std::optional<std::chrono::steady_clock::time_point> next_update_check(AppState& state);
void set_next_update_check(AppState& state, std::chrono::steady_clock::time_point at);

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

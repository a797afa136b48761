#pragma once
// What the launcher asks of its self-update subsystem, and what that subsystem needs of the launcher
// (`UpdateHost`, implemented by the shell over its shared state and alive as long as the launcher).
//
// Each of the host's actions takes and releases the launcher's locks itself: the update code holds none of them,
// so none is held while it sends an event.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/online/update_status.hpp"
#include "launcher/online/http_client.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"
#include "platform/self_update/self_update.hpp"

namespace launcher {

// The update that an installation will use: what the check prepared, and the package once downloaded.
struct PendingUpdate {
  platform::self_update::Update update;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// What keeps an update from replacing the launcher, in priority order.
struct ActivityFlags {
  bool game = false;
  bool installation = false;
  bool optimizer = false;
  bool texturePack = false;
};
// "game", "installation", "optimizer" or "texturePack" for the first flag set; none when all are clear.
std::optional<std::string_view> first_activity(const ActivityFlags& flags);
// The refusal of a start that another activity blocks: "busy:" and the activity (one of the above, or "update"
// while an update installs). The interface reads the activity back from this text.
std::string busy_text(std::string_view activity);

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual const DataDirs& dirs() const = 0;
  virtual Settings settings_copy() = 0;
  virtual UpdateStatus update_status_copy() = 0;
  // Runs the change on the status and answers a copy of it after the change.
  virtual UpdateStatus change_update_status(const std::function<void(UpdateStatus&)>& change) = 0;
  // Runs the function on the update an installation will use (none when there is none), to read or change it.
  virtual void with_pending_update(const std::function<void(std::optional<PendingUpdate>&)>& change) = 0;
  // When the next check is due; none before the first.
  virtual std::optional<std::chrono::steady_clock::time_point> next_update_check() = 0;
  virtual void set_next_update_check(std::chrono::steady_clock::time_point at) = 0;
  // The busy mark, set while an installation thread exists: claimed (false when it was set already) before
  // the thread starts, released when it ends.
  virtual bool update_busy() = 0;
  virtual bool claim_update_busy() = 0;
  virtual void release_update_busy() = 0;
  // Set from the installation's last activity check until the restart (cleared when it fails): a game start
  // or a texture installation refuses while it is set.
  virtual void set_update_installing(bool installing) = 0;
  virtual ActivityFlags activity_flags() = 0;
  // The updater plugin's configuration ({"endpoints", "pubkey", ...}); none when the launcher has none.
  virtual std::optional<json::Value> updater_config() = 0;
  // The launcher's HTTPS client settings, with its user agent.
  virtual HttpSettings http() = 0;
  // The launcher's own program file; empty when unknown.
  virtual std::filesystem::path executable() = 0;
  // Starts the launcher again in place of this process; returns only when that failed, with its text.
  virtual std::string restart() = 0;
  // Hands an event to every web view; the outcome is not reported.
  virtual void emit(std::string_view event, json::Value payload) = 0;
};

// The self-update loop.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  virtual void run_update_loop(const std::shared_ptr<UpdateHost>& host) = 0;
  virtual void auto_install_step(const std::shared_ptr<UpdateHost>& host) = 0;
  // null on success, else "notAvailable", "busy:<activity>" or "busy:update".
  virtual std::expected<void, std::string> start_update_install(const std::shared_ptr<UpdateHost>& host) = 0;
};

}  // namespace launcher

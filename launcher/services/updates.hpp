#pragma once
// What the launcher asks of its self-update subsystem, and what that subsystem needs of the launcher
// (`UpdateHost`, implemented by the shell over its shared state and alive as long as the launcher).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poisonable.hpp"
#include "launcher/core/records.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

struct PendingUpdate {
  std::string version;
};

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual const DataDirs& dirs() const = 0;
  virtual Settings settings_copy() = 0;
  virtual common::Poisonable<UpdateStatus>& update_status() = 0;
  virtual common::Poisonable<std::optional<PendingUpdate>>& pending_update() = 0;
  // Hands an event to every web view; the outcome is not reported.
  virtual void emit(std::string_view event, json::Value payload) = 0;
};

// The self-update loop.
class UpdateServices {
 public:
  virtual ~UpdateServices() = default;
  virtual void run_update_loop(const std::shared_ptr<UpdateHost>& host) = 0;
  virtual void auto_install_step(const std::shared_ptr<UpdateHost>& host) = 0;
};

class UnbuiltUpdates final : public UpdateServices {
 public:
  void run_update_loop(const std::shared_ptr<UpdateHost>&) override {}
  void auto_install_step(const std::shared_ptr<UpdateHost>&) override {}
};

}  // namespace launcher

// The one place that builds the launcher's real subsystems: the rest of the shell holds them through their
// interfaces only.
#include "launcher/game/launch.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/install/optimizer.hpp"
#include "launcher/online/texture_pack.hpp"
#include "launcher/online/update.hpp"
#include "launcher/shell/shell.hpp"

namespace launcher {

Services make_real_services() {
  Services services;
  services.kit = std::make_shared<InstallKit>();
  services.optimizer = std::make_shared<Optimizer>();
  services.game = std::make_shared<GameLauncher>();
  services.updates = std::make_shared<SelfUpdates>();
  services.texture_server = std::string(texture_server_origin);
  return services;
}

}  // namespace launcher

// The one place that builds the launcher's real subsystems: the rest of the shell holds them through their
// interfaces only.
#include "launcher/game/launch.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/optimizer/optimizer.hpp"
#include "launcher/online/texture_pack.hpp"
#include "launcher/online/update.hpp"
#include "launcher/shell/shell.hpp"

namespace launcher {

Subsystems make_real_subsystems() {
  Subsystems subsystems;
  subsystems.kit = std::make_shared<InstallKit>();
  subsystems.optimizer = std::make_shared<Optimizer>();
  subsystems.game = std::make_shared<GameLauncher>();
  subsystems.updates = std::make_shared<SelfUpdates>();
  subsystems.texture_server = std::string(texture_server_origin);
  return subsystems;
}

}  // namespace launcher

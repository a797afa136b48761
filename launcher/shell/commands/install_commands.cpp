// The installation's commands: the wizard's facts, the destination check, the installer job's start and
// cancel, and the completion that points the settings and the optimizer at the installed game.
#include "common/files.hpp"
#include "launcher/install/build_folder.hpp"
#include "launcher/install/destination.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"
#include "launcher/wizard/wizard_probe.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

// Named apart from the installation's own wizard_info, which it answers.
Result get_wizard_info(const Caller&, AppState& state) { return launcher::wizard_info(state.dirs, launcher_dir()); }

Result validate_destination(const Caller&, AppState&, Text<"path"> path) {
  return destination_check_json(check_destination(*path));
}

Result install_start(const Caller& call, AppState& state, InstallArgs<"arguments"> given) {
  const InstallArguments& arguments = *given;
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  auto started = state.subsystems.kit->launch_installer(make_install_host(call.app(), *shared), arguments);
  if (!started) return fail(started.error());
  return json::Value(nullptr);
}

Result install_cancel(const Caller&, AppState& state) {
  cancel_installation(state);
  return json::Value(nullptr);
}

Result install_complete(const Caller&, AppState& state, CompleteArgs<"arguments"> given) {
  CompleteArguments arguments = *given;
  // The folder as the installer used it; a blank or relative one names no installation, and the active copy
  // would land under the launcher's working folder. A file, a pipe or a device where the folder should be is
  // refused as the installer's start refuses it: it holds no installation to record.
  auto destination = installation_folder(arguments.destination);
  if (!destination) return fail(destination.error());
  if (auto folder = nearest_existing_folder(common::path_from_utf8(*destination)); !folder) return fail(folder.error());
  arguments.destination = *destination;
  std::filesystem::path executable = prepare_active_executable(common::path_from_utf8(arguments.executable),
                                                               common::path_from_utf8(arguments.destination));
  state.optimizer().set_game_folder(arguments.destination);
  std::uint32_t compiled = state.optimizer().take_snapshot().compiled;
  Settings copy = update_settings(state, [&](Settings& settings) {
    settings.optimizationDestination = arguments.destination;
    settings.optimizationCompiled = compiled;
    settings.elf = arguments.elf;
    settings.executable = common::path_to_utf8(executable);
    settings.iso.clear();
    (void)save_settings(settings, settings_file(state.dirs));
  });
  // Outside the settings lock: the optimizer's callbacks take it.
  state.optimizer().configure(copy.optimizationDestination, copy.optimizationEnabled, copy.optimizeDuringGame,
                              copy.optimizationCompiled);
  return json::Value(settings_object(copy));
}

}  // namespace

void add_install_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("wizard_info", K::async, "WizardInfo", get_wizard_info));
  t.push_back(entry("validate_destination", K::async, "DestinationCheck", validate_destination));
  t.push_back(entry("install_start", K::main_thread, "null", install_start));
  t.push_back(entry("install_cancel", K::main_thread, "null", install_cancel));
  t.push_back(entry("install_complete", K::main_thread, "Settings", install_complete));
}

}  // namespace launcher

#pragma once
// What the shell's command files share: the table each adds its rows to, one row with its argument rules and
// body, the failure answer, and the calling window's display. Each domain's file holds its commands' bodies
// beside the subsystem calls they make and adds its rows; the dispatcher puts the table together.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/shell/shell.hpp"

namespace launcher {

using CommandTable = std::vector<CommandEntry>;

// A command's body: it gets, in this order, the calling window (where it needs one), AppState, then each
// argument by its key, and runs only once the window, AppState and every argument have passed their checks.
using CommandBody = std::function<wv::CommandResult(const wv::Call&, AppState&)>;

inline wv::CommandResult fail(std::string text) { return std::unexpected(json::Value(std::move(text))); }

// One row: the first failed check is answered with the framework's text, and the body does not run.
CommandEntry entry(std::string_view name, DispatchKind kind, std::vector<ArgumentRule> args, CommandBody body,
                   bool needs_window = false);

// The size of the calling window's monitor; 1920 x 1080 when it is unknown.
struct Display {
  std::uint32_t width = 1920, height = 1080;
};
Display calling_display(const wv::Call& call);

// Each domain's rows.
void add_shell_commands(CommandTable& table);
void add_game_commands(CommandTable& table);
void add_save_commands(CommandTable& table);
void add_report_commands(CommandTable& table);
void add_texture_commands(CommandTable& table);
void add_pad_commands(CommandTable& table);
void add_disc_commands(CommandTable& table);
void add_install_commands(CommandTable& table);
void add_optimizer_commands(CommandTable& table);
void add_update_commands(CommandTable& table);

}  // namespace launcher

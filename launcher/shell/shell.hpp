#pragma once
// The launcher's shell: start-up and setup, the direct and second start, window and run events, the
// emitters, and the command table (its rows come from one file per domain in commands/).
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/product.hpp"
#include "launcher/core/records.hpp"
#include "launcher/online/http_client.hpp"
#include "launcher/shell/state.hpp"
#include "platform/webview/webview.hpp"

namespace launcher {

namespace wv = platform::webview;

// ---- Start-up ----

// The process arguments (program path first), kept by `run` for the commands that read them again.
void set_process_arguments(std::vector<std::string> args);
std::vector<std::string> process_arguments();

// The real subsystems and the texture server's origin; the platform services are filled in by setup.
Subsystems make_real_subsystems();

// The whole program: builds the framework, runs setup and the event loop; returns the exit code.
// `subsystems`: the real ones, or fakes in tests.
int run(std::vector<std::string> args, Subsystems subsystems);

// Registers single instance (when asked), the setup hook, the window and run handlers and the commands.
void configure_builder(wv::Builder& builder, std::vector<std::string> args, Subsystems subsystems,
                       bool single_instance = true);

// ---- Direct start and second instance ----

bool wants_direct_start(const std::vector<std::string>& args, bool skip_launcher, bool shift_held);
// The start-up decision (the Shift key sampled once), and a direct start once setup has done the rest (its
// last step); a start that is not direct shows the main window instead.
bool startup_wants_direct_start(AppState& state, const std::vector<std::string>& args);
void startup_direct_start(const wv::AppHandle& app, AppState& state);
void on_second_instance(const wv::AppHandle& app, std::vector<std::string> args, std::string cwd);
void second_instance_thread(const wv::AppHandle& app, const std::vector<std::string>& args);
void show_main_window(const wv::AppHandle& app);
std::optional<wv::Window> main_webview_window(const wv::AppHandle& app);
// The folder of the running executable; empty when unknown.
std::filesystem::path launcher_dir();
std::filesystem::path launcher_executable();

// ---- Window and run events ----

void on_window_event(const wv::Window& window, wv::WindowEvent& event);
void on_run_event(const wv::AppHandle& app, wv::RunEvent& event);

// ---- Events ----

void emit_start_notice(const wv::AppHandle& app, const RunOutcome& notice);
void emit_settings_changed(const wv::AppHandle& app, const Settings& settings);
std::function<void(const OptimizerSnapshot&)> emit_optimizer_snapshot(const wv::AppHandle& app);

// ---- Commands ----

// Where a command's body runs: on the main thread (the inline and synchronous commands), on the async worker
// pool, or on the blocking pool, handed over by an async worker that waits for it.
enum class DispatchKind { main_thread, async, blocking };

// The type a command's argument must have; checked before the body runs.
enum class Arg { text, boolean, number, u64, u16_list, patch, install_arguments, complete_arguments };

struct ArgumentRule {
  std::string_view key;
  Arg type;
};

struct CommandEntry {
  std::string_view name;
  DispatchKind kind;
  wv::CommandHandler handler;
  std::vector<ArgumentRule> args;  // in the order they are checked
  std::string_view answer;         // its type as the interface names it: "Settings", "LiveState|null", "null"...
};

// The 59 commands of the interface, in table order (grouped by domain).
const std::vector<CommandEntry>& command_table();
// The table as data, for the interface's contract test:
// [{"name", "kind": "main_thread" | "async" | "blocking", "arguments": [{"key", "type": "text" | "boolean" | ...}],
//   "answer"}] with the kinds and types named as their enumerators.
json::Value command_table_json();
// Registers one command with the framework, to run where its kind says.
void register_command(wv::Builder& builder, const CommandEntry& entry);
// Registers every command of the table.
void register_commands(wv::Builder& builder);

// RetroAchievements credential (one generic credential under this target name).
inline constexpr std::string_view ra_credential_target = "PC/QorValen/RetroAchievements";
bool write_ra_credential(platform::CredentialStore& store, std::string_view user, std::string_view password);
std::optional<std::string> read_ra_credential(platform::CredentialStore& store, std::string_view user);
bool clear_ra_credential(platform::CredentialStore& store);

// Desktop actions: open a folder, make a shortcut (desktop_actions.cpp).
std::expected<void, std::string> open_with_explorer(AppState& state, std::string_view path);
std::filesystem::path open_target_folder(const std::filesystem::path& path);
std::expected<void, std::string> make_shortcut(const std::filesystem::path& executable, bool desktop);
// The launcher's HTTP settings with its user agent.
HttpSettings launcher_user_agent(HttpSettings config);

// The monitor's refresh rate in Hz (60 when unknown).
std::uint32_t current_refresh_rate(const wv::AppHandle& app);

}  // namespace launcher

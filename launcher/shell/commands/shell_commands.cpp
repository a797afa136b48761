// The shell's own commands: the page's start-up (bootstrap, its ready report), the settings, the desktop
// (logs and folders opened, the shortcut), the RetroAchievements credential, and the window's forced close.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"
#include "launcher/shell/startup_log.hpp"
#include "platform/desktop/credentials.hpp"
#include "platform/desktop/shell_open.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

// Rounds halves away from zero before formatting, so 12.5 gives "13"; the format alone would round
// the tie to even and give "12". An input of -0.4 rounds to -0 and prints as "0".
std::string whole_number(double v) {
  double r = std::round(v) + 0.0;  // + 0.0 turns -0 into 0
  return fmt::format("{:.0f}", r);
}

// The page's first facts in one answer. The settings are upgraded and saved before the reply is
// built, so the page receives the upgraded copy and not what was on disk.
Result bootstrap(const Caller& call, AppState& state, Text<"locale"> locale) {
  Display display = calling_display(call);
  std::uint32_t hz = current_refresh_rate(call.app());
  Settings copy = update_settings(state, [&](Settings& settings) {
    // The language test ignores case and region: "pt-BR" and "PT" both count as Portuguese,
    // "en-US" does not.
    std::string lower = common::to_lower_full(*locale);
    bool portuguese = lower.size() >= 2 && lower.starts_with("pt");
    upgrade_settings(settings, portuguese, display.width, display.height);
    (void)save_settings(settings, settings_file(state.dirs));
  });
  std::vector<std::string> args = process_arguments();
  bool play = false, wizard = false;
  // Starts at 1 because the first argument is the program itself. The switches may come in any
  // order and any case, and unknown ones are passed over.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (common::ascii_iequals(args[i], "--play")) play = true;
    if (common::ascii_iequals(args[i], "--wizard")) wizard = true;
  }
  // The command line stays the same for the life of the process, so a later bootstrap would find
  // --play again; once direct_start_taken is set, the page is told false.
  play = play && !state.direct_start_taken.load();
  std::optional<RunOutcome> notice = take_pending_notice(state);
  return json::Object()
      .add("settings", settings_object(copy))
      .add("version", std::string(common::product::version))
      .add("platform", "windows")
      .add("display", json::Object().add("widthPx", display.width).add("heightPx", display.height).add("hz", hz))
      .add("graphicsCards", gpu_choices_json(state.subsystems.game->gpu_choices()))
      .add("dataDirectory", common::path_to_utf8(state.dirs.data))
      .add("arguments", startup_arguments_json(StartupArguments{play, wizard}))
      .add("launcherPath", common::path_to_utf8(launcher_executable()))
      .add("notice", notice ? run_outcome_json(*notice) : json::Value(nullptr));
}

Result startup_ready(const Caller&, AppState& state, Number<"scriptMs"> script_ms, Number<"bootMs"> boot_ms) {
  // Read before the other values, so the time spent gathering and writing them is not counted in
  // it.
  std::uint64_t since_start = ms_since_process_start();
  std::int64_t now = unix_seconds_now();
  std::uint64_t setup = setup_duration_ms();
  append_startup_log(state.dirs,
                     fmt::format("[startup] {} interface ready {} ms after start (setup {} ms, page "
                                 "script at {} ms, first calls {} ms)",
                                 now, since_start, setup, whole_number(*script_ms), whole_number(*boot_ms)));
  return json::Value(nullptr);
}

// Merges and saves the patch under the settings lock, then acts on the copy that comes back: first
// the optimizer, then the automatic update. A refused merge returns before either, and success
// answers with the whole settings, not only the patched keys.
Result patch_settings(const Caller& call, AppState& state, Patch<"patch"> patch) {
  const json::Object* object = patch->if_object();
  if (!object) return fail("the patch must be an object");
  bool optimizer_key = patch_touches_optimizer(*object);
  const json::Value* auto_update = object->find("autoUpdate");
  // True only when this patch itself carries the boolean true; a missing key, false or the number
  // 1 does not count.
  bool auto_update_on = auto_update && auto_update->if_bool() && *auto_update->if_bool();
  // Declared outside the lambda so that its result survives the update; the refusal is reported
  // only after the lock is released.
  std::expected<void, std::string> merged;
  Settings copy = update_settings(state, [&](Settings& settings) {
    merged = apply_settings_patch(settings, *object);
    (void)save_settings(settings, settings_file(state.dirs));  // also after a refused merge
  });
  if (!merged) return fail(merged.error());
  // Done after the update has returned, because the optimizer's callbacks take the settings lock.
  // Patches without an optimizer key leave its configuration alone.
  if (optimizer_key)
    state.optimizer().configure(copy.optimizationDestination, copy.optimizationEnabled, copy.optimizeDuringGame,
                                copy.optimizationCompiled);
  // Both are needed: the patch asked for it and the merged settings hold it. The earlier value is
  // not compared, so sending true again while it is already on starts another step.
  if (auto_update_on && copy.autoUpdate) {
    wv::AppHandle app = call.app();
    try {
      auto updates = state.subsystems.updates;
      auto shared = app.state<AppState>();
      if (!shared) return fail(shared.error());
      // The detached thread outlives this call, so what it uses is captured by value; a reference
      // to a local would dangle once the handler returns.
      std::thread([updates, host = make_update_host(app, *shared)] { updates->auto_install_step(host); }).detach();
    } catch (const std::system_error&) {
      std::fputs("unable to start the automatic update thread\n", stderr);
      std::abort();
    }
  }
  return json::Value(settings_object(copy));
}

// The defaults depend on the screen, so the size is read first and the lock is held only for
// applying and saving them.
Result reset_game_options(const Caller& call, AppState& state) {
  Display display = calling_display(call);
  return json::Value(settings_object(update_settings(state, [&](Settings& settings) {
    apply_game_option_defaults(settings, display.width, display.height);
    (void)save_settings(settings, settings_file(state.dirs));
  })));
}

Result open_log(const Caller&, AppState& state) {
  std::error_code ec;
  // When the log's status cannot be read, the logs folder is opened in its place.
  std::filesystem::path log = game_log_file(state.dirs);
  (void)std::filesystem::status(log, ec);
  (void)open_with_explorer(state, common::path_to_utf8(ec ? logs_dir(state.dirs) : log));
  return json::Value(nullptr);
}

Result open_install_log(const Caller&, AppState& state) {
  (void)open_with_explorer(state, common::path_to_utf8(logs_dir(state.dirs) / "install.log"));
  return json::Value(nullptr);
}

Result open_optimizer_log(const Caller&, AppState& state) {
  (void)open_with_explorer(state, common::path_to_utf8(logs_dir(state.dirs) / "optimize.log"));
  return json::Value(nullptr);
}

Result open_directory(const Caller&, AppState& state, Text<"path"> path) {
  const std::string& text = *path;
  // Only absolute local paths: a page text is never created relative to the working folder nor handed to
  // the desktop as an address.
  if (!platform::file_uri_for(text)) return json::Value(nullptr);
  std::filesystem::path folder = open_target_folder(common::path_from_utf8(text));
  std::error_code ec;
  // A folder that already exists is not an error here. A failure is not reported either: the
  // opening is still tried, and the page gets null in every case.
  std::filesystem::create_directories(folder, ec);
  (void)open_with_explorer(state, common::path_to_utf8(folder));
  return json::Value(nullptr);
}

// False covers both an unknown launcher path and a shortcut that could not be made.
Result create_shortcut(const Caller&, AppState&, Flag<"desktop"> desktop) {
  std::filesystem::path exe = launcher_executable();
  if (exe.empty()) return json::Value(false);
  return json::Value(make_shortcut(exe, *desktop).has_value());
}

// The page learns only whether a credential can be read for this user; its content is not part of
// the answer.
Result ra_has_credential(const Caller&, AppState& state, Text<"user"> user) {
  return json::Value(read_ra_credential(*state.subsystems.credentials, *user).has_value());
}

Result ra_save_credential(const Caller&, AppState& state, Text<"user"> user, Text<"password"> password) {
  return json::Value(write_ra_credential(*state.subsystems.credentials, *user, *password));
}

Result ra_clear_credential(const Caller&, AppState& state) {
  return json::Value(clear_ra_credential(*state.subsystems.credentials));
}

Result force_close(const Caller& call, AppState&) {
  // A call without a window does nothing and still answers null.
  if (auto window = call.window()) (void)window->destroy();
  return json::Value(nullptr);
}

}  // namespace

// Takes the size of the monitor that holds the calling window. Width and height are replaced
// together or not at all: a size of 1920 by 0 keeps both of Display's defaults, so the two never
// come from different sources. The same defaults serve a call without a window.
Display calling_display(const Caller& call) {
  Display d;
  if (auto window = call.window())
    if (auto size = window->monitor_size(); size && size->width > 0 && size->height > 0) {
      d.width = size->width;
      d.height = size->height;
    }
  return d;
}

std::uint32_t current_refresh_rate(const wv::AppHandle& app) {
  auto hz = app.refresh_rate_hz();
  // A missing rate, 0 and 1 all become 60; Windows uses 0 and 1 for a display's default rate, not
  // for a real frequency. A reading of 144 passes unchanged.
  return hz && *hz > 1 ? *hz : 60;
}

void add_shell_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("bootstrap", K::main_thread, "BootstrapInfo", bootstrap, true));
  t.push_back(entry("startup_ready", K::async, "null", startup_ready));
  t.push_back(entry("patch_settings", K::main_thread, "Settings", patch_settings));
  t.push_back(entry("reset_game_options", K::main_thread, "Settings", reset_game_options, true));
  t.push_back(entry("open_log", K::async, "null", open_log));
  t.push_back(entry("open_install_log", K::async, "null", open_install_log));
  t.push_back(entry("open_optimizer_log", K::async, "null", open_optimizer_log));
  t.push_back(entry("open_directory", K::async, "null", open_directory));
  t.push_back(entry("create_shortcut", K::async, "boolean", create_shortcut));
  t.push_back(entry("ra_has_credential", K::async, "boolean", ra_has_credential));
  t.push_back(entry("ra_save_credential", K::async, "boolean", ra_save_credential));
  t.push_back(entry("ra_clear_credential", K::async, "boolean", ra_clear_credential));
  t.push_back(entry("force_close", K::main_thread, "null", force_close));
}

}  // namespace launcher

/*
 * Decides whether a start goes straight into the game or to the launcher window, and carries that
 * out for the first process and for later starts passed on to it. Both paths weigh the arguments,
 * the stored setting and the Shift key, check that the installation is ready, then call the
 * guarded launch. The marks shared with the rest of the shell live in AppState: while windowless
 * is set, a run that ends well closes the launcher too. A start that is not ready or fails ends in
 * show_main_window, which clears windowless.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/app/app_config.hpp"
#include "launcher/settings/install_layout.hpp"
#include "launcher/shell/hosts.hpp"
#include "launcher/shell/shell.hpp"
#include "launcher/shell/startup_log.hpp"

namespace launcher {

namespace {

// Index 0 is the program path and is skipped. ASCII case is ignored, so --PLAY counts as --play.
bool has_argument(const std::vector<std::string>& args, std::string_view word) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (common::ascii_iequals(args[i], word)) return true;
  return false;
}

bool shift_held_now(AppState& state) { return state.subsystems.shift_held ? state.subsystems.shift_held() : false; }

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

// The order of the tests is the precedence: --launcher and --wizard win over everything, then
// Shift, then --play, and the stored setting decides last. With --play given and Shift held the
// answer is false, even if skip_launcher is true.
bool wants_direct_start(const std::vector<std::string>& args, bool skip_launcher, bool shift_held) {
  if (has_argument(args, "--launcher")) return false;
  if (has_argument(args, "--wizard")) return false;
  if (shift_held) return false;
  if (has_argument(args, "--play")) return true;
  return skip_launcher;
}

namespace {

// "game", "data", "executable", or none when the installation is ready.
std::optional<std::string> readiness_gap(const Settings& settings) {
  // The first gap found is the one named, so an installation lacking both game and data reports
  // "game".
  if (!check_game_elf(settings.elf, settings.executable).valid) return "game";
  if (!locate_game_data(settings.elf, settings.iso).ok) return "data";
  if (!is_program_file(settings.executable).program) return "executable";
  return std::nullopt;
}

}  // namespace

std::filesystem::path launcher_executable() {
  std::error_code ec;
  // The link is read without throwing; a failure gives an empty path, which launcher_dir passes on
  // as empty.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path launcher_dir() {
  std::filesystem::path exe = launcher_executable();
  return exe.empty() ? exe : exe.parent_path();
}

std::optional<wv::Window> main_webview_window(const wv::AppHandle& app) { return app.window(app::main_window_label); }

void show_main_window(const wv::AppHandle& app) {
  auto state = app.state<AppState>();
  // Cleared before the window is shown, so a game that ends from now on no longer takes the
  // launcher down with it.
  if (state) (*state)->windowless.store(false);
  // Find-or-create runs as one step on the main thread: two second starts at once would otherwise both miss
  // the window, and the later one would fail to create it and log a failure while the window is there.
  std::optional<std::string> failure;
  (void)app.run_on_main_wait([&] {
    if (auto window = main_webview_window(app)) {
      (void)window->show();
      (void)window->unminimize();
      (void)window->set_focus();
      return;
    }
    const wv::WindowConfig* entry = app.config().window(app::main_window_label);
    if (!entry) return;
    if (auto created = app.create_window(*entry); !created) failure = created.error();
  });
  // The lambda fills failure by reference, so it may be read only because the call above waits for
  // it.
  if (failure && state)
    append_startup_log((*state)->dirs,
                       fmt::format("[startup] {} the window could not be created: {}", unix_seconds_now(), *failure));
}

bool startup_wants_direct_start(AppState& state, const std::vector<std::string>& args) {
  bool shift = shift_held_now(state);  // sampled once, whatever the arguments say
  return wants_direct_start(args, settings_snapshot(state).skipLauncher, shift);
}

void startup_direct_start(const wv::AppHandle& app, AppState& state) {
  // Set before the readiness check, so it stays true even when the launcher opens instead.
  state.direct_start_taken.store(true);
  if (auto gap = readiness_gap(settings_snapshot(state))) {
    append_startup_log(state.dirs, fmt::format("[startup] {} direct start: not ready ({}), opening the launcher",
                                               unix_seconds_now(), *gap));
    show_main_window(app);
    return;
  }
  // Must precede the launch: a game that ends at once would otherwise find it false, and the
  // launcher would stay behind without a window.
  state.windowless.store(true);
  // Marked before the start: a game that ends at once has its watcher clear the mark, which must come after.
  state.started_directly.store(true);
  const auto began = std::chrono::system_clock::now();
  auto shared = app.state<AppState>();
  // Missing state is turned into a LaunchError, so it takes the same failure path as a refused
  // launch.
  auto started = shared ? launch_game_guarded(state, make_game_host(app, *shared))
                        : std::expected<void, LaunchError>(std::unexpected(launch_error_from(3, shared.error())));
  if (started) {
    // The start's own instant, to the nanosecond, so its cost can be set against the game's first moment.
    auto began_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count();
    append_startup_log(
        state.dirs, fmt::format("[startup] {} direct start: game start began at {} ns", unix_seconds_now(), began_ns));
    append_startup_log(state.dirs, fmt::format("[startup] {} direct start: game opened {} ms after start",
                                               unix_seconds_now(), ms_since_process_start()));
    return;
  }
  state.started_directly.store(false);
  state.windowless.store(false);
  // Stored before the window opens, because an event sent now would find no page listening.
  keep_pending_notice(state, RunOutcome{std::nullopt, started.error()});
  show_main_window(app);
}

void on_second_instance(const wv::AppHandle& app, std::vector<std::string> args, std::string /*cwd*/) {
  try {
    // The thread is detached and outlives this call, so it owns its copies of the handle and the
    // arguments.
    std::thread([app, args = std::move(args)] { second_instance_thread(app, args); }).detach();
  } catch (const std::system_error&) {
    fatal("unable to start the thread for a second start");
  }
}

void second_instance_thread(const wv::AppHandle& app, const std::vector<std::string>& args) {
  auto found = app.state<AppState>();
  if (!found) return;
  AppState& state = **found;
  if (!wants_direct_start(args, settings_snapshot(state).skipLauncher, shift_held_now(state))) {
    show_main_window(app);
    return;
  }
  // A game is already recorded, so this start ends without a second game or a window.
  if (game_recorded(state)) return;
  if (readiness_gap(settings_snapshot(state))) {
    show_main_window(app);
    return;
  }
  auto started = launch_game_guarded(state, make_game_host(app, *found));
  if (started) return;
  RunOutcome notice{std::nullopt, started.error()};
  // An open window gets the notice as an event; with none, it is kept until the new window's page
  // can ask for it.
  if (main_webview_window(app)) {
    emit_start_notice(app, notice);
  } else {
    keep_pending_notice(state, notice);
  }
  show_main_window(app);
}

}  // namespace launcher

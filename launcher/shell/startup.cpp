/*
 * Starts the launcher: run stores the process arguments, wires the web-view builder, builds the
 * application context on a thread with a larger stack, then builds the app and returns its loop's
 * exit code. The setup hook given to the builder does the rest: it resolves the data folders,
 * loads settings and puts AppState into the framework's store. Only then does it show a window,
 * refresh icon and kit, connect the optimizer and start the update loop. Callbacks that outlive
 * setup hold weak pointers to the state and the app core, except the update thread, which shares
 * ownership of its services.
 */
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "launcher/app/app_config.hpp"
#include "launcher/app/icon.hpp"
#include "launcher/settings/legacy.hpp"
#include "launcher/shell/hosts.hpp"
#include "launcher/shell/shell.hpp"
#include "launcher/shell/startup_log.hpp"
#include "platform/desktop/credentials.hpp"
#include "platform/desktop/gamepad.hpp"
#include "platform/desktop/shell_open.hpp"

namespace launcher {

namespace {

// Guards arguments; readers get a copy, so no reference to the vector leaves the lock.
std::mutex arguments_mutex;
std::vector<std::string> arguments;

// Flushes before aborting because abort need not flush open streams.
[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void write_icon_when_missing(const DataDirs& dirs) {
  std::filesystem::path icon = icon_file(dirs);
  if (common::path_exists(icon, common::Links::followed)) return;
  std::vector<std::uint8_t> png = app::launcher_icon_png();
  // With no image nothing is written, so the next start finds the file still missing and tries
  // again.
  if (png.empty()) return;
  (void)common::write_stored_file(icon, std::span<const std::uint8_t>(png), icon.parent_path() / "icon.png.tmp");
}

// Brings the installed kit in line with the one shipped in the resource folder, and logs only
// repairs of a kit that was already there. Without a shipped kit the installed one is left alone.
void refresh_kit(const wv::AppHandle& app, const DataDirs& dirs, KitServices& kit) {
  auto resource = app.resource_dir();
  if (!resource) return;
  std::filesystem::path shipped = *resource / "kit";
  if (!common::is_directory(shipped, common::Links::followed)) return;
  std::filesystem::path installed = kit_dir(dirs);
  // Read before ensure_kit runs, so it tells how the previous start left the folder; a first
  // installation is then not logged as a repair.
  bool kit_existed = common::is_regular_file(installed / ".kit-version", common::Links::followed);
  std::vector<std::string> before = kit.missing_kit_files(installed);
  (void)kit.ensure_kit(shipped, installed, common::product::version);
  std::vector<std::string> after = kit.missing_kit_files(installed);
  // The counts are unsigned, hence the comparison first: 3 missing before and 1 after gives 2,
  // while 1 before and 2 after gives 0 instead of wrapping to a huge number.
  std::size_t restored = before.size() > after.size() ? before.size() - after.size() : 0;
  if (!kit_existed || restored == 0) return;
  (void)common::append_to_file(logs_dir(dirs) / "kit.log",
                               fmt::format("[kit] restored {} missing files: {}\n", restored, fmt::join(before, ", ")));
}

Settings startup_settings(const DataDirs& dirs) {
  std::filesystem::path file = settings_file(dirs);
  // A settings.json that exists is only read: a damaged one gives the defaults and stays until the next save.
  if (common::path_exists(file, common::Links::followed)) return load_settings(file);
  // Saved at once, so the next start takes the branch above and does not import again. If the save
  // fails, this start still uses the values and the next one repeats the import.
  Settings s = import_legacy_settings(dirs).value_or(default_settings());
  (void)save_settings(s, file);
  return s;
}

// Fills only the members the caller left empty, so fakes passed in by tests stay in place.
void fill_platform_defaults(const wv::AppHandle& app, Subsystems& subsystems) {
  if (!subsystems.credentials) subsystems.credentials = platform::make_secret_service_store();
  if (!subsystems.opener) subsystems.opener = &platform::system_opener();
  if (!subsystems.gamepads) subsystems.gamepads = platform::system_gamepads;
  if (!subsystems.shift_held) {
    // The callback ends up inside AppState, which the app's own store keeps; a strong pointer to
    // the core here could keep both alive for good.
    std::weak_ptr<wv::AppCore> weak = app.core();
    subsystems.shift_held = [weak] {
      auto core = weak.lock();
      // Once the core is gone, Shift counts as not held.
      if (!core) return false;
      return wv::AppHandle(core).shift_held();
    };
  }
}

// The application configuration needs a deep stack: it is built on a thread of its own with 8 MiB.
struct ContextJob {
  // Starts as an error, so a job that never ran reads as a failure.
  std::expected<app::AppContext, std::string> result = std::unexpected(std::string("not built"));
};

// Thread entry point; arg is the caller's ContextJob, which must outlive the thread. Exceptions
// become an error result, since one leaving a thread's start routine would end the process.
void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = app::build_app_context();
  } catch (...) {
    job->result = std::unexpected(std::string("the application configuration could not be built"));
  }
  return nullptr;
}

}  // namespace

void set_process_arguments(std::vector<std::string> args) {
  std::lock_guard lock(arguments_mutex);
  arguments = std::move(args);
}

std::vector<std::string> process_arguments() {
  std::lock_guard lock(arguments_mutex);
  return arguments;
}

namespace {

// The framework's setup hook; always succeeds. Builds AppState from the data folders it resolves.
std::expected<void, std::string> setup_app(const wv::AppHandle& app, const std::vector<std::string>& args,
                                           Subsystems subsystems) {
  auto started = std::chrono::steady_clock::now();
  DataDirs dirs = resolve_data_dirs();
  std::error_code ec;
  std::filesystem::create_directories(logs_dir(dirs), ec);
  // Must come before subsystems is moved into the state below.
  fill_platform_defaults(app, subsystems);
  Settings settings = startup_settings(dirs);

  // Settings are copied, not moved, because the optimizer is configured from the local copy
  // further down.
  auto state = std::make_shared<AppState>(dirs, settings, std::move(subsystems));
  app.manage(state);
  // A usual start makes its window first: the page's web process then starts, which takes the longest part of
  // the start, while the rest of the set-up runs. The page's calls wait for the loop, so they still find all of
  // it done.
  bool direct = startup_wants_direct_start(*state, args);
  if (!direct) show_main_window(app);
  write_icon_when_missing(dirs);
  refresh_kit(app, dirs, *state->subsystems.kit);
  // The state owns the optimizer and the optimizer keeps this callback, so a strong pointer to the
  // state would form a cycle.
  std::weak_ptr<AppState> weak_state = state;
  std::weak_ptr<wv::AppCore> weak_core = app.core();
  state->optimizer().connect(
      logs_dir(dirs) / "optimize.log", emit_optimizer_snapshot(app), [weak_core, weak_state](std::uint32_t count) {
        auto s = weak_state.lock();
        auto core = weak_core.lock();
        // A count that arrives after shutdown is dropped.
        if (!s || !core) return;
        wv::AppHandle app(core);
        SettingsStore store{[s](const std::function<void(Settings&)>& change) { (void)update_settings(*s, change); },
                            settings_file(s->dirs)};
        store_optimization_compiled(
            store, [app](const Settings& copy) { emit_settings_changed(app, copy); }, count);
      });
  state->optimizer().set_script(state->subsystems.kit->locate_install_script(dirs, launcher_dir()));
  state->optimizer().configure(settings.optimizationDestination, settings.optimizationEnabled,
                               settings.optimizeDuringGame, settings.optimizationCompiled);
  // Started last, so the watcher finds its callbacks, script and settings already in place.
  state->optimizer().spawn_watcher();

  const char* no_update = std::getenv("QOR_LAUNCHER_NO_UPDATE_CHECK");
  // Unset or empty leaves the update loop on; any other value turns it off, even "0".
  if (!no_update || !*no_update) {
    try {
      auto updates = state->subsystems.updates;
      // The detached thread holds its own shared pointer to the services, so they live as long as
      // the loop runs.
      std::thread([updates, host = make_update_host(app, state)] { updates->run_update_loop(host); }).detach();
    } catch (const std::system_error&) {
      fatal("unable to start the update thread");
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  store_setup_duration_ms(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));

  // Comes after the duration is stored, so the time a direct start takes is not counted as setup.
  if (direct) startup_direct_start(app, *state);
  return {};
}

}  // namespace

void configure_builder(wv::Builder& builder, std::vector<std::string> args, Subsystems subsystems,
                       bool single_instance) {
  if (single_instance) builder.single_instance(on_second_instance);
  // The lambda is not mutable, so each call hands setup_app a copy of subsystems; the copies share
  // the same objects through their pointers.
  builder.setup([args = std::move(args), subsystems = std::move(subsystems)](const wv::AppHandle& app) {
    return setup_app(app, args, subsystems);
  });
  builder.on_window_event(on_window_event);
  register_commands(builder);
  builder.on_run_event(on_run_event);
}

int run(std::vector<std::string> args, Subsystems subsystems) {
  // Comes first so that later startup timings count from here.
  record_process_start();
  set_process_arguments(args);
  wv::Builder builder;
  configure_builder(builder, args, std::move(subsystems));

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8,388,608 bytes, that is 8 MiB.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_context_thread, &job) != 0) fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  // The job lives in this stack frame, so the thread must end before its result is read.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "the application configuration could not be built: %s\n", job.result.error().c_str());
    return 101;
  }

  auto app = builder.build(std::move(*job.result), args);
  if (!app) {
    std::fprintf(stderr, "error while running the launcher: %s\n", app.error().c_str());
    return 101;
  }
  return app->run();
}

}  // namespace launcher

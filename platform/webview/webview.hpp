#pragma once
// The web-view application framework: one process-wide application that owns windows holding one web view
// each, serves the embedded web assets over its own URI scheme, dispatches the page's commands by name with
// JSON arguments and results, pushes events to the pages, keeps a typed state store and runs a main loop.
//
// Two implementations share this interface: the GTK 3 + WebKitGTK one (`Builder::build`) and a headless one
// for tests (`Builder::build_headless`, see headless.hpp) with a synchronous main queue and simulated windows.
//
// Threads: `AppHandle` and `Window` are cheap to copy and safe to use from any thread; what they ask of the
// windows runs on the main thread. Handlers (setup, run and window events, sync commands) run on the main
// thread; async commands on a worker pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json.hpp"

namespace platform::webview {

namespace json = common::json;

// The URI scheme that serves the embedded assets; pages live under "qor://localhost/".
inline constexpr std::string_view scheme = "qor";
inline constexpr std::string_view origin = "qor://localhost";

// ---- Configuration ----

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label;
  std::string url = "index.html";  // asset path relative to the origin
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  std::optional<int> max_width, max_height;
  bool center = false;
  bool decorations = true;
  Rgba background{255, 255, 255, 255};
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool file_drop = true;  // dragged files reach the page as drag-and-drop events with their paths
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool create_at_start = false;  // false: the application creates it with `AppHandle::create_window`
};

// One embedded file: the path it is served under (begins with "/") and its Brotli-compressed bytes.
struct Asset {
  std::string path;
  std::string_view brotli;
};

// What the pages of one window may call: the application's own commands (all of them or none) and the
// listed host operations (see host operation names in host_script.hpp).
struct WindowPermissions {
  bool commands = false;
  std::set<std::string> operations;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the single-instance socket and lock
  std::vector<WindowConfig> windows;
  std::string csp;                         // content security policy of every served page
  std::vector<std::string> script_hashes;  // "sha256-..." sources added to the policy's script-src
  std::vector<Asset> assets;
  std::map<std::string, WindowPermissions> permissions;  // by window label; a label not listed gets nothing
  json::Object plugins;                                  // plugin configuration by plugin name (e.g. "updater")

  const WindowConfig* window(std::string_view label) const;
};

// ---- Commands ----

class AppHandle;
class Window;
struct AppCore;  // internal

// A command's outcome: its JSON result, or its error value (a text, or any JSON value such as an object).
using CommandResult = std::expected<json::Value, json::Value>;

enum class CommandKind {
  sync,   // on the main thread, answered when the handler returns
  async,  // on the worker pool
};

struct Call;
using CommandHandler = std::function<CommandResult(const Call&)>;

struct Call {
  std::shared_ptr<AppCore> core;  // internal
  std::string command;
  std::string window_label;  // the calling page's window
  json::Value args;          // always an object

  AppHandle app() const;
  // The calling window; none once it is gone.
  std::optional<Window> window() const;

  // Arguments by exact key; a missing key or a value of the wrong type gives the framework's argument
  // error naming the key and the command.
  std::expected<const json::Value*, std::string> arg(std::string_view key) const;
  std::expected<std::string, std::string> arg_string(std::string_view key) const;
  std::expected<bool, std::string> arg_bool(std::string_view key) const;
  std::expected<double, std::string> arg_number(std::string_view key) const;
  std::expected<std::uint64_t, std::string> arg_u64(std::string_view key) const;
  std::expected<std::vector<std::uint16_t>, std::string> arg_u16_list(std::string_view key) const;
};

// The framework's error texts, fixed here so tests and callers can match them.
std::string unknown_command_text(std::string_view command);
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view type_name);

// ---- Events from the framework to the application ----

struct MonitorSize {
  std::uint32_t width = 0, height = 0;
};

enum class ResizeEdge { north, south, east, west, north_east, north_west, south_east, south_west };

struct RunEvent {
  enum class Kind { exit_requested, exit } kind;
  std::optional<int> code;  // exit requested: the code asked for; none when the last window closed
  bool prevented = false;
  void prevent_exit() { prevented = true; }
};

struct WindowEvent {
  enum class Kind { close_requested, destroyed } kind;
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;
// Second start of the application: its arguments (program path first) and working folder.
using SecondInstanceHandler = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// ---- Handles ----

// A window by label. Every request runs on the main thread (waiting when called from another thread) and
// fails with "the window is gone" once the window was destroyed.
class Window {
 public:
  const std::string& label() const { return label_; }
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> toggle_maximize() const;
  std::expected<void, std::string> close() const;    // a close request: the window-event handler may hold it
  std::expected<void, std::string> destroy() const;  // no close request
  std::expected<void, std::string> start_dragging() const;
  std::expected<void, std::string> start_resize_dragging(ResizeEdge edge) const;
  // Size in pixels of the monitor the window is on.
  std::expected<MonitorSize, std::string> monitor_size() const;
  // Sends an event to this window's page only.
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) const;
  AppHandle app() const;

  Window(std::shared_ptr<AppCore> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const AppConfig& config() const;

  // Events to every page of every window; from any thread.
  std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) const;
  // The same with the payload given as JSON text (checked to be one JSON value).
  std::expected<void, std::string> emit_json(std::string_view event, std::string_view payload_json) const;

  // Queues fn on the main thread.
  void run_on_main(std::function<void()> fn) const;
  // Runs fn on the main thread and waits for it; runs it directly when already there. False when the
  // application has stopped and fn did not run.
  bool run_on_main_wait(const std::function<void()>& fn) const;
  bool on_main_thread() const;

  // Runs fn on the blocking pool and waits for it. An exception ending fn gives "task failed: ...".
  std::expected<json::Value, std::string> run_blocking(std::function<json::Value()> fn) const;
  // Whether the calling thread is one of the blocking pool's.
  bool on_blocking_pool() const;
  // Queues fn on the async worker pool. False when the application has stopped.
  bool spawn(std::function<void()> fn) const;

  // Whether a Shift key is held down now (the keyboard's modifier state); false without a display.
  bool shift_held() const;
  // Refresh rate in Hz of the primary monitor; none when unknown.
  std::optional<std::uint32_t> refresh_rate_hz() const;

  // Asks the application to exit with this code (an exit request that the run-event handler sees).
  void exit(int code) const;

  // The folder that ships with the program: QOR_RESOURCE_DIR when set, else the executable's folder.
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // The window of that label; none when it was never created or is gone.
  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Creates a window from a configuration entry (on the main thread).
  std::expected<Window, std::string> create_window(const WindowConfig& config) const;

  // Typed state store: one value per type, handed in once.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> state() const {
    std::shared_ptr<void> v = state_erased(std::type_index(typeid(T)));
    if (!v) return std::unexpected(missing_state_text(type_name(typeid(T))));
    return std::static_pointer_cast<T>(v);
  }

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  static std::string type_name(const std::type_info& type);
  std::shared_ptr<AppCore> core_;
};

// ---- Building and running ----

class HeadlessControl;

class App {
 public:
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  ~App();
  AppHandle handle() const;
  // Runs the main loop until the application exits; returns the exit code.
  int run();

  explicit App(std::shared_ptr<AppCore> core);  // internal: made by Builder

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Makes a second start of the program hand its arguments and working folder to the running one and exit.
  // Checked in `build` before any display connection is made.
  Builder& single_instance(SecondInstanceHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& command(std::string name, CommandKind kind, CommandHandler handler);

  // GTK: opens the display, registers the scheme, runs setup on the main thread and creates the windows
  // marked create_at_start. A second instance hands over and ends the process with code 0 here.
  std::expected<App, std::string> build(AppConfig config, std::vector<std::string> args);
  // Headless: the same without a display; `control` receives the test handle.
  std::expected<App, std::string> build_headless(AppConfig config, std::shared_ptr<HeadlessControl>& control);

  struct Parts;  // internal

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace platform::webview

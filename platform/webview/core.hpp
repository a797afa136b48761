#pragma once
// Internal: the shared application core and the interface its window back ends (GTK, headless) implement.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "platform/webview/pool.hpp"
#include "platform/webview/webview.hpp"

namespace platform::webview {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" matches every file
};

struct DialogOptions {
  std::string title;
  bool directory = false;
  std::vector<DialogFilter> filters;
  std::string default_path;
};

enum class DropKind { enter, over, drop, leave };

// Answers one page message with the JSON text of its envelope; called on the main thread exactly once.
using ReplyFn = std::function<void(std::string envelope)>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares the display; called on the main thread before setup.
  virtual std::expected<void, std::string> init(AppCore& core) = 0;
  virtual void post_main(std::function<void()> fn) = 0;
  virtual int run_loop() = 0;  // until quit_loop
  virtual void quit_loop() = 0;

  // Window work, main thread only.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual std::vector<std::string> labels() const = 0;
  virtual void destroy_window(const std::string& label) = 0;
  enum class Op { show, unminimize, focus, minimize, toggle_maximize, start_dragging };
  virtual std::expected<void, std::string> window_op(const std::string& label, Op op) = 0;
  virtual std::expected<void, std::string> start_resize(const std::string& label, ResizeEdge edge) = 0;
  virtual std::expected<MonitorSize, std::string> monitor_size(const std::string& label) = 0;
  virtual bool shift_held() = 0;
  virtual std::optional<std::uint32_t> refresh_rate_hz() = 0;
  // Hands one event to the page of one window.
  virtual void deliver(const std::string& label, std::string_view event, const std::string& payload_json) = 0;
  virtual void open_dialog(const std::string& label, const DialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppConfig config;
  std::unique_ptr<Backend> backend;
  std::thread::id main_thread;

  SetupHandler setup;
  RunEventHandler run_handler;
  WindowEventHandler window_handler;
  struct Command {
    CommandKind kind;
    CommandHandler handler;
  };
  std::unordered_map<std::string, Command> commands;

  std::shared_ptr<void> instance_guard;  // the single-instance listener, released when the loop ends
  std::unique_ptr<TaskPool> workers;
  std::unique_ptr<TaskPool> blocking;

  mutable std::shared_mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::atomic<bool> stopped{false};       // the loop has ended; nothing more reaches the main thread
  bool exiting = false;                   // main thread only
  std::atomic<bool> exit_started{false};  // the same, readable from any thread (second starts are refused)
  int exit_code = 0;                      // main thread only

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Main thread: one message from the page of a window (the JSON text the bridge posted).
  void handle_message(const std::string& label, std::string_view text, ReplyFn reply);
  // Main thread: a close request from the window system or the page; true when the window was destroyed.
  bool close_requested(const std::string& label);
  // Main thread: after a window is gone.
  void window_destroyed(const std::string& label);
  // Main thread: a file drag over a window.
  void file_drop(const std::string& label, DropKind kind, const std::vector<std::string>& paths);
  // Main thread: an exit request (none: the last window closed).
  void request_exit(std::optional<int> code);

  void emit_to(const std::string& label, std::string_view event, const std::string& payload_json);
  void emit_all(std::string_view event, const std::string& payload_json);

  void run_host_op(const std::string& label, const std::string& op, const json::Value& args, ReplyFn reply);
  void stop_pools();
};

// The JavaScript that hands one event to the page's bridge.
std::string delivery_script(std::string_view event, const std::string& payload_json);
std::string error_envelope(const json::Value& error);

}  // namespace platform::webview

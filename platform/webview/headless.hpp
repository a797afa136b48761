#pragma once
// The test side of the headless implementation: the thread that built the application is its main thread;
// queued main-thread work runs when the test pumps (or inside App::run). Windows are records; pages are
// simulated by sending bridge messages; every event delivered to a page is recorded.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/webview.hpp"

namespace platform::webview {

struct AppCore;

struct HeadlessWindow {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  std::vector<std::string> requests;  // "show", "unminimize", "focus", "minimize", "toggle_maximize", ...
};

struct RecordedEmit {
  std::string window;
  std::string event;
  json::Value payload;
};

class HeadlessControl {
 public:
  // Runs the queued main-thread work (and what it queues in turn); returns how many functions ran.
  std::size_t pump();
  // Pumps until pred holds or the timeout passes; returns pred().
  bool pump_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  // A page of the window sends a command; returns its envelope {ok, value|error} once answered.
  std::optional<json::Value> invoke(const std::string& window, const std::string& command,
                                    json::Value args = json::Object());
  // The same for a host operation ("window:minimize", "dialog:open", ...).
  std::optional<json::Value> host_op(const std::string& window, const std::string& op,
                                     json::Value args = json::Object());
  // A raw bridge message (JSON text); the envelope text once answered.
  std::optional<std::string> post_message(const std::string& window, const std::string& text);

  // The window system asks to close the window; true when it was destroyed.
  bool request_close(const std::string& window);
  // Files dragged over a window.
  void drag(const std::string& window, int kind /* 0 enter, 1 over, 2 drop, 3 leave */,
            const std::vector<std::string>& paths = {});

  std::optional<HeadlessWindow> window(const std::string& label) const;
  std::vector<RecordedEmit> emits() const;
  void clear_emits();

  // What the next open dialogs answer (none: cancelled), and the options they were opened with.
  void set_dialog_answer(std::optional<std::string> path);
  std::optional<json::Value> last_dialog() const;
  void set_monitor_size(std::optional<MonitorSize> size);
  void set_shift_held(bool held);
  void set_refresh_rate(std::optional<std::uint32_t> hz);

  // Back end side.
  std::weak_ptr<AppCore> core;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  bool quit = false;
  std::map<std::string, HeadlessWindow> windows;
  std::vector<RecordedEmit> recorded;
  std::optional<std::string> dialog_answer;
  std::optional<json::Value> dialog_options;
  std::optional<MonitorSize> monitor{{1920, 1080}};
  bool shift = false;
  std::optional<std::uint32_t> refresh_hz{60};
};

}  // namespace platform::webview

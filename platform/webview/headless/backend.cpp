// The headless back end: a main queue driven by the test (or App::run), windows kept as records.
#include <fmt/format.h>

#include "platform/webview/core.hpp"
#include "platform/webview/headless.hpp"

namespace platform::webview {

namespace {

// Stands in for a real window system by keeping all state in one HeadlessControl, which the back
// end and the test share. Work queued by post_main runs either in run_loop or in the test's pump,
// both of which pop the same queue. Messages from the test enter the core through post_message,
// and what the core sends back ends up in the window records and the emit list. One non-recursive
// mutex guards that state, so queued functions and calls into the core run with it released. init
// has to come first, because it gives the control its link to the core.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<HeadlessControl> control) : c_(std::move(control)) {}

  std::expected<void, std::string> init(AppCore& core) override {
    // Held weakly, so a test that keeps the control does not keep the application alive; each use
    // has to lock it and handle null.
    c_->core = core.weak_from_this();
    return {};
  }

  void post_main(std::function<void()> fn) override {
    std::lock_guard lock(c_->mutex);
    // After quit the function is discarded without running, so a callback it carries is never
    // called.
    if (c_->quit) return;
    c_->queue.push_back(std::move(fn));
    c_->wake.notify_all();
  }

  int run_loop() override {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(c_->mutex);
        c_->wake.wait(lock, [&] { return c_->quit || !c_->queue.empty(); });
        // Quit is tested before the queue, so a loop entered after quit_loop returns 0 at once.
        if (c_->quit) break;
        fn = std::move(c_->queue.front());
        c_->queue.pop_front();
      }
      // Runs unlocked because the function may itself post work or touch windows, which takes the
      // same mutex.
      fn();
    }
    return 0;
  }

  void quit_loop() override {
    // Declared outside the locked scope so that the discarded functions are destroyed after the
    // mutex is released; a destructor of something they captured could otherwise call back in and
    // deadlock.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(c_->mutex);
      c_->quit = true;
      dropped.swap(c_->queue);
      c_->wake.notify_all();
    }
  }

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    HeadlessWindow w;
    w.config = config;
    w.visible = config.visible;
    // A window created hidden is not focused, even when its config asks for focus.
    w.focused = config.visible && config.focus;
    w.maximized = config.maximized;
    std::lock_guard lock(c_->mutex);
    // A label already in use gets a fresh record, which loses the earlier requests.
    c_->windows[config.label] = std::move(w);
    return {};
  }

  bool has_window(const std::string& label) const override {
    std::lock_guard lock(c_->mutex);
    return c_->windows.contains(label);
  }

  std::vector<std::string> labels() const override {
    std::lock_guard lock(c_->mutex);
    std::vector<std::string> out;
    for (const auto& [label, w] : c_->windows) out.push_back(label);
    return out;
  }

  void destroy_window(const std::string& label) override {
    {
      std::lock_guard lock(c_->mutex);
      // An unknown label returns here, so the core hears of each destroyed record once.
      if (!c_->windows.erase(label)) return;
    }
    // Called after the lock is released, since the core may query the windows again from here.
    if (auto core = c_->core.lock()) core->window_destroyed(label);
  }

  // Updates the simulated state and appends to requests, so a test can check both the result and
  // the order of calls. Flags are independent: minimize, for example, leaves focused as it was.
  std::expected<void, std::string> window_op(const std::string& label, Op op) override {
    std::lock_guard lock(c_->mutex);
    auto it = c_->windows.find(label);
    if (it == c_->windows.end()) return std::unexpected(std::string("the window is gone"));
    HeadlessWindow& w = it->second;
    switch (op) {
      case Op::show:
        w.visible = true;
        w.requests.push_back("show");
        break;
      case Op::unminimize:
        w.minimized = false;
        w.requests.push_back("unminimize");
        break;
      case Op::focus:
        w.focused = true;
        w.requests.push_back("focus");
        break;
      case Op::minimize:
        w.minimized = true;
        w.requests.push_back("minimize");
        break;
      case Op::toggle_maximize:
        w.maximized = !w.maximized;
        w.requests.push_back("toggle_maximize");
        break;
      case Op::start_dragging: w.requests.push_back("start_dragging"); break;
    }
    return {};
  }

  std::expected<void, std::string> start_resize(const std::string& label, ResizeEdge edge) override {
    std::lock_guard lock(c_->mutex);
    auto it = c_->windows.find(label);
    if (it == c_->windows.end()) return std::unexpected(std::string("the window is gone"));
    // The edge is logged by its enum number, so the value 3 gives "start_resize_dragging 3".
    it->second.requests.push_back(fmt::format("start_resize_dragging {}", static_cast<int>(edge)));
    return {};
  }

  std::expected<MonitorSize, std::string> monitor_size(const std::string&) override {
    std::lock_guard lock(c_->mutex);
    if (!c_->monitor) return std::unexpected(std::string("no monitor"));
    return *c_->monitor;
  }

  bool shift_held() override {
    std::lock_guard lock(c_->mutex);
    return c_->shift;
  }

  std::optional<std::uint32_t> refresh_rate_hz() override {
    std::lock_guard lock(c_->mutex);
    return c_->refresh_hz;
  }

  void deliver(const std::string& label, std::string_view event, const std::string& payload_json) override {
    auto payload = json::parse(payload_json);
    std::lock_guard lock(c_->mutex);
    // A payload that does not parse is still recorded, with a default Value, so the event is not
    // lost from the list.
    c_->recorded.push_back({label, std::string(event), payload ? *payload : json::Value()});
  }

  void open_dialog(const std::string&, const DialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    json::Array filters;
    for (const DialogFilter& f : options.filters) {
      json::Array ext;
      for (const std::string& e : f.extensions) ext.emplace_back(e);
      filters.emplace_back(json::Object().add("name", f.name).add("extensions", std::move(ext)));
    }
    std::optional<std::string> answer;
    {
      std::lock_guard lock(c_->mutex);
      c_->dialog_options = json::Object()
                               .add("title", options.title)
                               .add("directory", options.directory)
                               .add("filters", std::move(filters))
                               .add("defaultPath", options.default_path);
      // Copied when the dialog opens, so a later set_dialog_answer affects only later dialogs. The
      // answer is not used up and serves every dialog until changed. The locked scope ends here
      // because post_main takes the same mutex.
      answer = c_->dialog_answer;
    }
    // The real dialog answers later, from the loop.
    post_main([done = std::move(done), answer] { done(answer); });
  }

 private:
  std::shared_ptr<HeadlessControl> c_;
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend(std::shared_ptr<HeadlessControl>& control) {
  // Replaces whatever the caller's pointer held; the caller and the back end then share ownership.
  control = std::make_shared<HeadlessControl>();
  return std::make_unique<HeadlessBackend>(control);
}

// ---- HeadlessControl ----

std::size_t HeadlessControl::pump() {
  // Counts work queued during the pump too: with two functions waiting, the first of which queues
  // a third, the result is 3. Work that always requeues itself would keep this from returning.
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return ran;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    fn();
    ++ran;
  }
}

// The timeout limits only the waiting, not the time the queued functions take. pred is checked
// after each pump, so a change made by another thread without queuing work is noticed only at the
// deadline.
bool HeadlessControl::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (pred()) return true;
    std::unique_lock lock(mutex);
    if (!wake.wait_until(lock, deadline, [&] { return !queue.empty(); })) {
      // pump locks the mutex itself, so it must be free first. This last round catches work or a
      // change that arrived just as the wait ended.
      lock.unlock();
      pump();
      return pred();
    }
  }
}

std::optional<std::string> HeadlessControl::post_message(const std::string& window, const std::string& text) {
  auto c = core.lock();
  if (!c) return std::nullopt;
  // Shared with the callback, which may outlive this call if the answer comes after the timeout.
  auto answer = std::make_shared<std::optional<std::string>>();
  c->handle_message(window, text, [answer](std::string envelope) { *answer = std::move(envelope); });
  // Drops the strong reference before pumping, so this call does not prolong the core's life while
  // queued work runs.
  c.reset();
  // With no answer within the default 5000 ms, the result stays empty.
  pump_until([&] { return answer->has_value(); });
  return *answer;
}

namespace {
// Gives nullopt both for a missing answer and for text that is not valid JSON; an error envelope
// is still returned as a value.
std::optional<json::Value> envelope_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return *v;
}
}  // namespace

std::optional<json::Value> HeadlessControl::invoke(const std::string& window, const std::string& command,
                                                   json::Value args) {
  return envelope_of(post_message(
      window, json::write(json::Object().add("kind", "command").add("name", command).add("args", std::move(args)))));
}

std::optional<json::Value> HeadlessControl::host_op(const std::string& window, const std::string& op,
                                                    json::Value args) {
  return envelope_of(
      post_message(window, json::write(json::Object().add("kind", "op").add("name", op).add("args", std::move(args)))));
}

bool HeadlessControl::request_close(const std::string& window) {
  auto c = core.lock();
  // False when the core is already gone, as well as when the window stays open.
  return c && c->close_requested(window);
}

void HeadlessControl::drag(const std::string& window, int kind, const std::vector<std::string>& paths) {
  // kind is cast directly, so the numbers tests pass must match the order of DropKind.
  if (auto c = core.lock()) c->file_drop(window, static_cast<DropKind>(kind), paths);
}

std::optional<HeadlessWindow> HeadlessControl::window(const std::string& label) const {
  std::lock_guard lock(mutex);
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  // Returns a copy, so a test must call again to see later changes.
  return it->second;
}

std::vector<RecordedEmit> HeadlessControl::emits() const {
  std::lock_guard lock(mutex);
  return recorded;
}

void HeadlessControl::clear_emits() {
  std::lock_guard lock(mutex);
  recorded.clear();
}

void HeadlessControl::set_dialog_answer(std::optional<std::string> path) {
  std::lock_guard lock(mutex);
  dialog_answer = std::move(path);
}

std::optional<json::Value> HeadlessControl::last_dialog() const {
  // Empty until a dialog opens, then kept until the next one; clear_emits does not reset it.
  std::lock_guard lock(mutex);
  return dialog_options;
}

void HeadlessControl::set_monitor_size(std::optional<MonitorSize> size) {
  std::lock_guard lock(mutex);
  // nullopt makes monitor_size fail with "no monitor", which lets a test reach that error path.
  monitor = size;
}

void HeadlessControl::set_shift_held(bool held) {
  std::lock_guard lock(mutex);
  shift = held;
}

void HeadlessControl::set_refresh_rate(std::optional<std::uint32_t> hz) {
  std::lock_guard lock(mutex);
  refresh_hz = hz;
}

}  // namespace platform::webview

// The part of the framework that does not depend on the window system: handles, state store, command and
// host-operation dispatch, permissions, events, exit handling and the task pools.
#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <limits>

#include "common/cpu.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/headless.hpp"
#include "platform/webview/host_script.hpp"
#include "platform/webview/single_instance.hpp"

namespace platform::webview {

// ---- Texts ----

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }
std::string missing_argument_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} is missing the argument {}", command, key);
}
// The reason is a fragment that ends the sentence, such as "expected a string".
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("command {}: invalid argument {}: {}", command, key, reason);
}
std::string missing_state_text(std::string_view type_name) {
  return fmt::format("missing state: {} was not handed to the state store", type_name);
}

namespace {
std::string task_failed_text(std::string_view reason) { return fmt::format("task failed: {}", reason); }
constexpr std::string_view window_gone = "the window is gone";
constexpr std::string_view app_stopped = "the application has stopped";
// 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB; handle_message refuses longer texts
// before parsing them.
constexpr std::size_t max_message_bytes = 64u << 20;

// Rethrowing is the way to reach the object behind an exception_ptr. Something thrown that is not
// a std::exception carries no text, so it gets a fixed one.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs fn on the main thread and waits; false when the application stopped first.
bool on_main_wait(AppCore& core, const std::function<void()>& fn) {
  // On the main thread fn has to run in place: queuing it and waiting would block the very loop
  // that should run it.
  if (core.on_main()) {
    fn();
    return true;
  }
  if (core.stopped.load()) return false;
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  // The promise answers false when the queued function is dropped unrun (loop ended).
  struct Runner {
    // One Runner is shared by all copies of the queued function, so its destructor runs when the
    // last copy is gone. fn points at the caller's function, which stays alive because the caller
    // waits for the answer.
    std::shared_ptr<std::promise<bool>> done;
    const std::function<void()>* fn;
    bool ran = false;
    ~Runner() {
      if (!ran && done) done->set_value(false);
    }
  };
  auto runner = std::make_shared<Runner>();
  runner->done = done;
  runner->fn = &fn;
  core.backend->post_main([runner] {
    (*runner->fn)();
    // Keeps the destructor from answering the promise a second time, which would throw.
    runner->ran = true;
    runner->done->set_value(true);
  });
  // This thread must give up its own reference before it waits. Otherwise a queued function
  // dropped unrun would leave the Runner alive here, its destructor would not answer, and get
  // would wait forever.
  runner.reset();
  return result.get();
}

// Runs fn on the main thread right after checking there that the window still exists, so no other
// main-thread work can remove it in between. The caller gets the result of fn, "the window is
// gone" or "the application has stopped".
template <typename T>
std::expected<T, std::string> window_request(const std::shared_ptr<AppCore>& core, const std::string& label,
                                             std::function<std::expected<T, std::string>()> fn) {
  std::expected<T, std::string> out = std::unexpected(std::string(app_stopped));
  bool ran = on_main_wait(*core, [&] {
    if (!core->backend->has_window(label))
      out = std::unexpected(std::string(window_gone));
    else
      out = fn();
  });
  if (!ran) return std::unexpected(std::string(app_stopped));
  return out;
}

// An empty result means the value is a number; otherwise the text is the reason for
// invalid_argument_text.
std::optional<std::string> number_reason(const json::Value& v) {
  if (!v.is_number()) return "expected a number";
  return std::nullopt;
}

// Every successful answer to a page has this form: the number 3 becomes {"ok":true,"value":3}. The
// failing form has "error" in place of "value", and ok tells them apart.
std::string ok_envelope(const json::Value& value) {
  return json::write(json::Object().add("ok", true).add("value", value));
}
}  // namespace

std::string error_envelope(const json::Value& error) {
  return json::write(json::Object().add("ok", false).add("error", error));
}

// For the event tick and the payload {"n":1} the script calls __deliver("tick",{"n":1}). The check
// in front makes it do nothing in a page without the host object. The event name is escaped as a
// JSON string, but the payload goes in as it is, so callers must pass finished JSON.
std::string delivery_script(std::string_view event, const std::string& payload_json) {
  std::string script = "window.__QOR_HOST__&&window.__QOR_HOST__.__deliver(";
  json::write_string(script, event);
  script += ",";
  script += payload_json;
  script += ");";
  return script;
}

// The pointer leads into the windows list and holds only while that list is unchanged. If two
// entries share a label, the first one is found.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const WindowConfig& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

// ---- Call ----

AppHandle Call::app() const { return AppHandle(core); }

// Empty if the window has closed in the meantime or the application has stopped.
std::optional<Window> Call::window() const { return app().window(window_label); }

// The pointer leads into args, so it must not outlive this Call. An argument that is present but
// null is found here, and the typed readers below then refuse it for its type.
std::expected<const json::Value*, std::string> Call::arg(std::string_view key) const {
  const json::Value* v = args.find(key);
  if (!v) return std::unexpected(missing_argument_text(command, key));
  return v;
}

std::expected<std::string, std::string> Call::arg_string(std::string_view key) const {
  auto v = arg(key);
  if (!v) return std::unexpected(v.error());
  if (const std::string* s = (*v)->if_string()) return *s;
  return std::unexpected(invalid_argument_text(command, key, "expected a string"));
}

std::expected<bool, std::string> Call::arg_bool(std::string_view key) const {
  auto v = arg(key);
  if (!v) return std::unexpected(v.error());
  if (auto b = (*v)->as_bool()) return *b;
  return std::unexpected(invalid_argument_text(command, key, "expected a boolean"));
}

// The type is checked before the range, so the page learns whether it sent something other than a
// number or a number that does not fit a double.
std::expected<double, std::string> Call::arg_number(std::string_view key) const {
  auto v = arg(key);
  if (!v) return std::unexpected(v.error());
  if (auto reason = number_reason(**v)) return std::unexpected(invalid_argument_text(command, key, *reason));
  auto d = (*v)->as_double();
  if (!d) return std::unexpected(invalid_argument_text(command, key, "the number is out of range"));
  return *d;
}

// A value such as -1 passes the number check but has no unsigned form, so it ends in the last
// message.
std::expected<std::uint64_t, std::string> Call::arg_u64(std::string_view key) const {
  auto v = arg(key);
  if (!v) return std::unexpected(v.error());
  if (auto reason = number_reason(**v)) return std::unexpected(invalid_argument_text(command, key, *reason));
  if (auto n = (*v)->as_integer<std::uint64_t>()) return *n;
  return std::unexpected(invalid_argument_text(command, key, "expected a non-negative integer of 64 bits"));
}

// The list is taken whole or not at all. For [1, 70000] the first element fits, the second is
// above 65535, and the error names element 1, since elements are counted from zero.
std::expected<std::vector<std::uint16_t>, std::string> Call::arg_u16_list(std::string_view key) const {
  auto v = arg(key);
  if (!v) return std::unexpected(v.error());
  const json::Array* a = (*v)->if_array();
  if (!a) return std::unexpected(invalid_argument_text(command, key, "expected an array"));
  std::vector<std::uint16_t> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto n = (*a)[i].as_integer<std::uint16_t>();
    if (!n)
      return std::unexpected(
          invalid_argument_text(command, key, fmt::format("element {} is not a non-negative integer of 16 bits", i)));
    out.push_back(*n);
  }
  return out;
}

// ---- Window ----

AppHandle Window::app() const { return AppHandle(core_); }

// Each method made here runs one backend operation on the main thread and waits for its result.
// The function owns copies of the core and the label, so it does not depend on this Window object.
#define QOR_WINDOW_OP(name, op)                                                                                \
  std::expected<void, std::string> Window::name() const {                                                      \
    auto core = core_;                                                                                         \
    auto label = label_;                                                                                       \
    return window_request<void>(core_, label_, [core, label] { return core->backend->window_op(label, op); }); \
  }
QOR_WINDOW_OP(show, Backend::Op::show)
QOR_WINDOW_OP(unminimize, Backend::Op::unminimize)
QOR_WINDOW_OP(set_focus, Backend::Op::focus)
QOR_WINDOW_OP(minimize, Backend::Op::minimize)
QOR_WINDOW_OP(toggle_maximize, Backend::Op::toggle_maximize)
QOR_WINDOW_OP(start_dragging, Backend::Op::start_dragging)
#undef QOR_WINDOW_OP

std::expected<void, std::string> Window::close() const {
  auto core = core_;
  auto label = label_;
  // Closing goes through close_requested, so the window handler may prevent it. The call succeeds
  // in that case too: success means that the request was made, not that the window is gone.
  return window_request<void>(core_, label_, [core, label]() -> std::expected<void, std::string> {
    core->close_requested(label);
    return {};
  });
}

std::expected<void, std::string> Window::destroy() const {
  auto core = core_;
  auto label = label_;
  return window_request<void>(core_, label_, [core, label]() -> std::expected<void, std::string> {
    // Unlike close, this does not ask the window handler first.
    core->backend->destroy_window(label);
    return {};
  });
}

std::expected<void, std::string> Window::start_resize_dragging(ResizeEdge edge) const {
  auto core = core_;
  auto label = label_;
  return window_request<void>(core_, label_, [core, label, edge] { return core->backend->start_resize(label, edge); });
}

std::expected<MonitorSize, std::string> Window::monitor_size() const {
  auto core = core_;
  auto label = label_;
  return window_request<MonitorSize>(core_, label_, [core, label] { return core->backend->monitor_size(label); });
}

// Success means the event is queued. If the window has closed by the time the queued function
// runs, emit_to drops the event without an error.
std::expected<void, std::string> Window::emit(std::string_view event, const json::Value& payload) const {
  if (core_->stopped.load()) return std::unexpected(std::string(app_stopped));
  auto core = core_;
  // The queued function runs after this call has returned, so it needs its own copies of the label
  // and the event name. The payload is written out here, so later changes to it have no effect on
  // the event.
  std::string label = label_;
  std::string name(event);
  std::string text = json::write(payload);
  core_->backend->post_main([core, label, name, text] { core->emit_to(label, name, text); });
  return {};
}

// ---- AppHandle ----

const AppConfig& AppHandle::config() const { return core_->config; }

std::expected<void, std::string> AppHandle::emit(std::string_view event, const json::Value& payload) const {
  if (core_->stopped.load()) return std::unexpected(std::string(app_stopped));
  auto core = core_;
  std::string name(event);
  std::string text = json::write(payload);
  // The windows are listed when this runs on the main thread, so one opened after the call but
  // before that moment gets the event too.
  core_->backend->post_main([core, name, text] { core->emit_all(name, text); });
  return {};
}

std::expected<void, std::string> AppHandle::emit_json(std::string_view event, std::string_view payload_json) const {
  // The text is spliced into page script, so it must be exactly one JSON value.
  auto value = json::parse(payload_json);
  if (!value) return std::unexpected("the event payload is not JSON: " + value.error());
  return emit(event, *value);
}

// Queues fn even when called on the main thread, so it runs after the current work. Once the
// application has stopped, fn is dropped without notice.
void AppHandle::run_on_main(std::function<void()> fn) const {
  if (core_->stopped.load()) return;
  core_->backend->post_main(std::move(fn));
}

// On the main thread fn runs at once; elsewhere the caller waits. False means that fn did not run.
bool AppHandle::run_on_main_wait(const std::function<void()>& fn) const { return on_main_wait(*core_, fn); }

bool AppHandle::on_main_thread() const { return core_->on_main(); }

// Blocks the calling thread until fn has finished on the blocking pool. On the main thread this
// holds up the loop, so there fn must not in turn wait for the main thread. An exception from fn
// comes back as a "task failed" text.
std::expected<json::Value, std::string> AppHandle::run_blocking(std::function<json::Value()> fn) const {
  auto done = std::make_shared<std::promise<std::expected<json::Value, std::string>>>();
  auto result = done->get_future();
  bool queued = core_->blocking->submit([fn = std::move(fn), done] {
    try {
      done->set_value(fn());
    } catch (...) {
      done->set_value(std::unexpected(task_failed_text(exception_text(std::current_exception()))));
    }
  });
  // A refused task does not answer the promise, which is still held here, so waiting for it would
  // not end.
  if (!queued) return std::unexpected(task_failed_text(app_stopped));
  return result.get();
}

bool AppHandle::on_blocking_pool() const { return core_->blocking->on_pool_thread(); }

// False means the pool did not take fn.
bool AppHandle::spawn(std::function<void()> fn) const { return core_->workers->submit(std::move(fn)); }

// False is also the answer when the application stopped before the main thread could be asked.
bool AppHandle::shift_held() const {
  bool held = false;
  on_main_wait(*core_, [&] { held = core_->backend->shift_held(); });
  return held;
}

std::optional<std::uint32_t> AppHandle::refresh_rate_hz() const {
  std::optional<std::uint32_t> hz;
  on_main_wait(*core_, [&] { hz = core_->backend->refresh_rate_hz(); });
  return hz;
}

// Queued so that request_exit runs on the main thread, like the other uses of the exiting flag.
// The run handler can still prevent the exit, so a return from here does not promise one.
void AppHandle::exit(int code) const {
  if (core_->stopped.load()) return;
  auto core = core_;
  core_->backend->post_main([core, code] { core->request_exit(code); });
}

std::expected<std::filesystem::path, std::string> AppHandle::resource_dir() const {
  // A variable that is set but empty counts as unset; the folder then comes from the path of the
  // running program, whatever the working folder is.
  if (const char* dir = std::getenv("QOR_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir);
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::unexpected(std::string("the program's folder is unknown"));
  return exe.parent_path();
}

// The answer holds only for the moment of the check. A window may close right after it, which is
// why the operations of Window check again.
std::optional<Window> AppHandle::window(std::string_view label) const {
  std::string l(label);
  bool found = false;
  if (!on_main_wait(*core_, [&] { found = core_->backend->has_window(l); })) return std::nullopt;
  if (!found) return std::nullopt;
  return Window(core_, l);
}

std::vector<std::string> AppHandle::window_labels() const {
  std::vector<std::string> out;
  on_main_wait(*core_, [&] { out = core_->backend->labels(); });
  return out;
}

std::expected<Window, std::string> AppHandle::create_window(const WindowConfig& config) const {
  // Stays as it is if the function below does not run, so a stopped application is reported as the
  // failure.
  std::expected<void, std::string> made = std::unexpected(std::string(app_stopped));
  // The check for the label and the creation are one step on the main thread, so two threads
  // asking for the same label cannot both get past the check.
  on_main_wait(*core_, [&] {
    if (config.label.empty())
      made = std::unexpected(std::string("a window needs a label"));
    else if (core_->backend->has_window(config.label))
      made = std::unexpected(fmt::format("a window labelled {} already exists", config.label));
    else
      made = core_->backend->create_window(config);
  });
  if (!made) return std::unexpected(made.error());
  return Window(core_, config.label);
}

// The first value of a type stays: a second one is not stored and the result is false. Writing
// takes the lock alone, while readers in state_erased share it.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::unique_lock lock(core_->state_mutex);
  return core_->states.emplace(type, std::move(value)).second;
}

// The caller gets a shared pointer of its own, so the value can be used after the lock is
// released. Null means that no value of this type was handed over.
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  std::shared_lock lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

std::string AppHandle::type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  // The demangler allocates the name with malloc, so it has to be freed here, after it was copied.
  // If demangling failed the pointer is null, which free accepts, and the raw type name is used.
  std::free(name);
  return out;
}

// ---- Core ----

void AppCore::emit_to(const std::string& label, std::string_view event, const std::string& payload_json) {
  // Events are queued, so the window may have gone since the event was sent.
  if (backend->has_window(label)) backend->deliver(label, event, payload_json);
}

void AppCore::emit_all(std::string_view event, const std::string& payload_json) {
  for (const std::string& label : backend->labels()) backend->deliver(label, event, payload_json);
}

// Takes one message from a page through its checks in order: size, JSON form, kind and name,
// arguments, then the window's permissions. Only then is it handed to run_host_op or to a
// registered command. A refusal at any step is answered with an error envelope, so the page is not
// left waiting.
void AppCore::handle_message(const std::string& label, std::string_view text, ReplyFn reply) {
  if (text.size() > max_message_bytes) return reply(error_envelope("the message is too large"));
  auto message = json::parse(text);
  if (!message || !message->is_object()) return reply(error_envelope("the message is not a JSON object"));
  const std::string* kind = message->find("kind") ? message->find("kind")->if_string() : nullptr;
  const std::string* name = message->find("name") ? message->find("name")->if_string() : nullptr;
  const json::Value* args = message->find("args");
  if (!kind || !name) return reply(error_envelope("the message has no kind or name"));
  // Missing or null arguments become an empty object, so handlers can look up keys without a
  // check. Any other value that is not an object is refused next.
  json::Value arguments = args && args->is_object() ? *args : json::Value(json::Object());
  if (args && !args->is_object() && !args->is_null())
    return reply(error_envelope(fmt::format("command {}: the arguments must be an object", *name)));

  // A window without an entry here may do nothing: both kinds of message are refused. The
  // operations are allowed one by one by name, the commands all together.
  auto perm = config.permissions.find(label);
  if (*kind == "op") {
    if (perm == config.permissions.end() || !perm->second.operations.contains(*name))
      return reply(error_envelope(fmt::format("host operation {} is not allowed for window {}", *name, label)));
    return run_host_op(label, *name, arguments, std::move(reply));
  }
  if (*kind != "command") return reply(error_envelope("unknown message kind"));
  // Asked before the command is looked up, so a window without permission gets the same answer
  // whether or not the command exists.
  if (perm == config.permissions.end() || !perm->second.commands)
    return reply(error_envelope(fmt::format("commands are not allowed for window {}", label)));

  auto it = commands.find(*name);
  if (it == commands.end()) return reply(error_envelope(unknown_command_text(*name)));
  Call call{shared_from_this(), *name, label, std::move(arguments)};
  const Command& command = it->second;
  // A sync command runs right here and is answered before this method returns, so a slow one holds
  // up the thread that delivers messages.
  if (command.kind == CommandKind::sync) {
    CommandResult result;
    try {
      result = command.handler(call);
    } catch (...) {
      // An exception reaches the page in the same envelope as an error the handler returned, and
      // does not leave this method.
      result = std::unexpected(json::Value(task_failed_text(exception_text(std::current_exception()))));
    }
    return reply(result ? ok_envelope(*result) : error_envelope(result.error()));
  }
  // Async: the answer comes back to the main thread, where the page's reply lives.
  auto self = shared_from_this();
  // The reply is needed in two places, by the worker's answer and by the refusal at the end, so
  // both share it.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  // The worker gets its own copy of the handler and does not touch the command table.
  CommandHandler handler = command.handler;
  bool queued = workers->submit([self, handler, call = std::move(call), shared_reply]() mutable {
    std::string envelope;
    try {
      CommandResult result = handler(call);
      envelope = result ? ok_envelope(*result) : error_envelope(result.error());
    } catch (...) {
      envelope = error_envelope(task_failed_text(exception_text(std::current_exception())));
    }
    // Lets go of the arguments and the call's reference to the core before the answer is queued;
    // self still keeps the core alive for post_main.
    call = Call{};
    self->backend->post_main([shared_reply, envelope = std::move(envelope)] { (*shared_reply)(envelope); });
  });
  // The pool did not take the task, so nothing else will answer the page.
  if (!queued) (*shared_reply)(error_envelope(task_failed_text(app_stopped)));
}

// Expects that handle_message has already checked the permission; it does not look at permissions
// itself. Arguments are checked by each operation that uses them.
void AppCore::run_host_op(const std::string& label, const std::string& op, const json::Value& args, ReplyFn reply) {
  auto done = [&](std::expected<void, std::string> r) { reply(r ? ok_envelope(nullptr) : error_envelope(r.error())); };
  // Only the event name is checked and nothing is recorded here: emit_all delivers to every
  // window, whether or not its page has asked to listen.
  if (op == op_listen || op == op_unlisten) {
    const json::Value* event = args.find("event");
    if (!event || !event->is_string()) return reply(error_envelope("listen needs an event name"));
    return reply(ok_envelope(nullptr));
  }
  if (op == op_minimize) return done(backend->window_op(label, Backend::Op::minimize));
  if (op == op_toggle_maximize || op == op_internal_toggle_maximize)
    return done(backend->window_op(label, Backend::Op::toggle_maximize));
  if (op == op_start_dragging) return done(backend->window_op(label, Backend::Op::start_dragging));
  if (op == op_close) {
    // Answered first: the close may end the page that asked.
    reply(ok_envelope(nullptr));
    auto self = shared_from_this();
    // Goes through close_requested, so the window handler can still prevent the close, although
    // the page has already been told ok.
    backend->post_main([self, label] { self->close_requested(label); });
    return;
  }
  if (op == op_start_resize_dragging) {
    // The names are compared exactly: "NorthEast" is found, while "northeast" ends in the error
    // below, as does a missing edge or one that is not text.
    static constexpr std::pair<std::string_view, ResizeEdge> edges[] = {{"North", ResizeEdge::north},
                                                                        {"South", ResizeEdge::south},
                                                                        {"East", ResizeEdge::east},
                                                                        {"West", ResizeEdge::west},
                                                                        {"NorthEast", ResizeEdge::north_east},
                                                                        {"NorthWest", ResizeEdge::north_west},
                                                                        {"SouthEast", ResizeEdge::south_east},
                                                                        {"SouthWest", ResizeEdge::south_west}};
    const json::Value* edge = args.find("edge");
    const std::string* name = edge ? edge->if_string() : nullptr;
    for (const auto& [text, value] : edges)
      if (name && *name == text) return done(backend->start_resize(label, value));
    return reply(error_envelope("unknown resize edge"));
  }
  if (op == op_dialog_open) {
    // A missing field or one of the wrong type is passed over and leaves the default in place, so
    // bad options do not stop the dialog.
    DialogOptions options;
    if (const json::Value* v = args.find("title"); v && v->is_string()) options.title = *v->if_string();
    if (const json::Value* v = args.find("directory"); v && v->is_bool()) options.directory = *v->if_bool();
    if (const json::Value* v = args.find("defaultPath"); v && v->is_string()) options.default_path = *v->if_string();
    if (const json::Value* v = args.find("filters"); v && v->is_array()) {
      // Extensions that are empty or not text are left out, so ["png","",3] keeps only png. A
      // filter with no extension left is dropped as a whole.
      for (const json::Value& f : *v->if_array()) {
        DialogFilter filter;
        if (const json::Value* n = f.find("name"); n && n->is_string()) filter.name = *n->if_string();
        if (const json::Value* e = f.find("extensions"); e && e->is_array())
          for (const json::Value& x : *e->if_array())
            if (x.is_string() && !x.if_string()->empty()) filter.extensions.push_back(*x.if_string());
        if (!filter.extensions.empty()) options.filters.push_back(std::move(filter));
      }
    }
    // The answer comes when the backend calls back, after this method may have returned, so the
    // reply must live on by itself. No chosen path is a success with the value null, not an error.
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    backend->open_dialog(label, options, [shared_reply](std::optional<std::string> path) {
      (*shared_reply)(ok_envelope(path ? json::Value(*path) : json::Value(nullptr)));
    });
    return;
  }
  reply(error_envelope(fmt::format("unknown host operation {}", op)));
}

// True only if this call destroyed the window; false if it was already gone or the handler
// prevented the close.
bool AppCore::close_requested(const std::string& label) {
  if (!backend->has_window(label)) return false;
  WindowEvent event{WindowEvent::Kind::close_requested};
  if (window_handler) window_handler(Window(shared_from_this(), label), event);
  if (event.prevented) return false;
  backend->destroy_window(label);
  return true;
}

// When the last window has gone, the application asks to exit without a code. The exiting check
// matters because request_exit destroys the windows itself, and without it their end would ask for
// another exit.
void AppCore::window_destroyed(const std::string& label) {
  WindowEvent event{WindowEvent::Kind::destroyed};
  if (window_handler) window_handler(Window(shared_from_this(), label), event);
  if (!exiting && backend->labels().empty()) request_exit(std::nullopt);
}

void AppCore::file_drop(const std::string& label, DropKind kind, const std::vector<std::string>& paths) {
  std::string_view event = kind == DropKind::enter  ? event_drag_enter
                           : kind == DropKind::over ? event_drag_over
                           : kind == DropKind::drop ? event_drag_drop
                                                    : event_drag_leave;
  // Only a drop carries the paths. The other drag events send an empty list, so the page finds the
  // same field in each of them.
  json::Array list;
  if (kind == DropKind::drop)
    for (const std::string& p : paths) list.emplace_back(p);
  emit_to(label, event, json::write(json::Object().add("paths", std::move(list))));
}

// Asks the run handler first. If it prevents the exit nothing has changed, and a later request
// asks again. Once an exit is accepted, further requests are ignored, so the first accepted code
// stays; a request without a code gives 0.
void AppCore::request_exit(std::optional<int> code) {
  if (exiting) return;
  RunEvent event{RunEvent::Kind::exit_requested, code};
  if (run_handler) run_handler(handle(), event);
  if (event.prevented) return;
  // Must be set before the windows are destroyed, or the end of the last one would start a second
  // request.
  exiting = true;
  // Read by the single-instance listener, which then turns down further starts while the loop is
  // still winding up.
  exit_started = true;
  exit_code = code.value_or(0);
  for (const std::string& label : backend->labels()) backend->destroy_window(label);
  backend->quit_loop();
}

// The workers go first: a command still running there can hand work to the blocking pool through
// run_blocking.
void AppCore::stop_pools() {
  if (workers) workers->stop();
  if (blocking) blocking->stop();
}

// ---- App and Builder ----

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
// Also cleans up an App that was built but did not run, or whose build failed halfway. A
// moved-from App has no core and does nothing. The stopped flag is set first, so calls through
// remaining handles are refused while the pools stop.
App::~App() {
  if (core_) {
    core_->stopped = true;
    core_->instance_guard.reset();
    core_->stop_pools();
  }
}

AppHandle App::handle() const { return AppHandle(core_); }

int App::run() {
  AppCore& core = *core_;
  // If an exit was already accepted while building, for instance during setup, there is no loop
  // left to run and only the closing steps follow.
  if (!core.stopped.load() && !core.exiting) core.backend->run_loop();
  // From here on nothing runs queued functions, so handles must refuse new ones instead of letting
  // their callers wait.
  core.stopped = true;
  core.instance_guard.reset();
  RunEvent event{RunEvent::Kind::exit, core.exit_code};
  // The exit event comes while the pools still work, so the handler can use them for last tasks.
  // Setting prevented has no effect here.
  if (core.run_handler) core.run_handler(core.handle(), event);
  core.stop_pools();
  return core.exit_code;
}

// Collects what the Builder's methods are given. finish_build moves it into the core, so one
// Builder serves one build.
struct Builder::Parts {
  // Whether this is set decides if build claims the single instance at all.
  std::optional<SecondInstanceHandler> second_instance;
  SetupHandler setup;
  WindowEventHandler window_handler;
  RunEventHandler run_handler;
  std::unordered_map<std::string, AppCore::Command> commands;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  parts_->second_instance = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  parts_->setup = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handler = std::move(handler);
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  parts_->run_handler = std::move(handler);
  return *this;
}
Builder& Builder::command(std::string name, CommandKind kind, CommandHandler handler) {
  // Registering a name again replaces the earlier command, its kind included.
  parts_->commands.insert_or_assign(std::move(name), AppCore::Command{kind, std::move(handler)});
  return *this;
}

std::unique_ptr<Backend> make_gtk_backend(std::vector<std::string> args);
std::unique_ptr<Backend> make_headless_backend(std::shared_ptr<HeadlessControl>& control);

namespace {
// The part both kinds of build share; they differ only in the backend and the instance passed in.
// The order matters: handlers and pools are in place before the backend starts, setup runs next,
// and the configured windows come last, so setup can prepare state that their pages need.
std::expected<App, std::string> finish_build(Builder::Parts& parts, AppConfig config, std::unique_ptr<Backend> backend,
                                             std::unique_ptr<SingleInstance> instance) {
  auto core = std::make_shared<AppCore>();
  core->config = std::move(config);
  core->backend = std::move(backend);
  // The building thread is taken as the main thread, so run belongs on the same one.
  core->main_thread = std::this_thread::get_id();
  core->setup = std::move(parts.setup);
  core->run_handler = std::move(parts.run_handler);
  core->window_handler = std::move(parts.window_handler);
  core->commands = std::move(parts.commands);
  // At least two, so that on a single processor one long command does not hold up all the others.
  unsigned n = std::max(2u, common::processor_count());
  core->workers = std::make_unique<TaskPool>(n, n);
  core->blocking = std::make_unique<TaskPool>(0, 512);
  // Made before the first step that can fail, so its destructor stops the pools on each early
  // return below.
  App app(core);
  if (auto ok = core->backend->init(*core); !ok) return std::unexpected(ok.error());
  if (instance && parts.second_instance) {
    // The core owns the instance guard, which holds the listener. A strong pointer in the listener
    // would close that circle and keep the core alive for good.
    std::weak_ptr<AppCore> weak = core;
    SecondInstanceHandler handler = std::move(*parts.second_instance);
    auto owner = std::shared_ptr<SingleInstance>(std::move(instance));
    // The listener hands each second start to the main thread until the loop ends.
    core->instance_guard = owner;
    owner->listen([weak, handler](std::vector<std::string> args, std::string cwd) {
      auto core = weak.lock();
      // Both flags are needed: exit_started covers the time from an accepted exit to the end of
      // the loop, when stopped is not yet set.
      if (!core || core->stopped.load() || core->exit_started.load()) return false;
      core->backend->post_main([core, handler, args = std::move(args), cwd = std::move(cwd)]() mutable {
        handler(core->handle(), std::move(args), std::move(cwd));
      });
      return true;
    });
  }
  if (core->setup) {
    std::expected<void, std::string> ok;
    try {
      // Runs with a working handle but before the configured windows exist. An exception is turned
      // into a build error, just like an error that setup returns.
      ok = core->setup(core->handle());
    } catch (...) {
      ok = std::unexpected("setup failed: " + exception_text(std::current_exception()));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  for (const WindowConfig& w : core->config.windows) {
    // Setup may have created a window with this label already; making it again would fail the
    // whole build.
    if (!w.create_at_start || core->backend->has_window(w.label)) continue;
    if (auto made = core->backend->create_window(w); !made) return std::unexpected(made.error());
  }
  return app;
}
}  // namespace

// The instance is claimed before the backend is made, so a second start hands over its arguments
// and ends without touching the window system.
std::expected<App, std::string> Builder::build(AppConfig config, std::vector<std::string> args) {
  std::unique_ptr<SingleInstance> instance;
  if (parts_->second_instance) {
    auto claimed = SingleInstance::claim(config.identifier, args);
    if (!claimed) return std::unexpected(claimed.error());
    // A claim without an error but with a null instance means that another process took over this
    // start; the program ends here and build does not return.
    if (!*claimed) std::exit(0);  // handed over to the running instance
    instance = std::move(*claimed);
  }
  return finish_build(*parts_, std::move(config), make_gtk_backend(std::move(args)), std::move(instance));
}

// No instance is claimed, so a handler given to single_instance is not used, and several headless
// applications can run side by side.
std::expected<App, std::string> Builder::build_headless(AppConfig config, std::shared_ptr<HeadlessControl>& control) {
  return finish_build(*parts_, std::move(config), make_headless_backend(control), nullptr);
}

}  // namespace platform::webview

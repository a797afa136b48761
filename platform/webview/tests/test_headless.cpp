// The framework's core through the headless back end: commands, permissions, state, events, window and run
// events, dialogs and file drops.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/webview/headless.hpp"
#include "platform/webview/host_script.hpp"
#include "platform/webview/webview.hpp"

namespace wv = platform::webview;
namespace json = common::json;

namespace {

// Both windows are configured, but only main is created at start, so a test that needs other has
// to call create_window itself. Only main has a permissions entry: true lets it call commands, and
// the list names the host operations it may use. Several tests rely on other having no entry, and
// on toggle_maximize and dialog:save being absent from main's list.
wv::AppConfig test_config() {
  wv::AppConfig c;
  c.identifier = "com.example.test";
  wv::WindowConfig main;
  main.label = "main";
  main.create_at_start = true;
  c.windows.push_back(main);
  wv::WindowConfig other;
  other.label = "other";
  c.windows.push_back(other);
  c.permissions["main"] = {true,
                           {std::string(wv::op_listen), std::string(wv::op_minimize), std::string(wv::op_close),
                            std::string(wv::op_dialog_open)}};
  return c;
}

// Shared by the tests below. A test calls build() first, which fills control and app; handle()
// dereferences app and is not valid earlier. The callbacks log each event as text, so a test can
// compare the whole order at once. They read the hold flags when an event arrives, so a test may
// switch them after build().
struct Fixture : ::testing::Test {
  std::shared_ptr<wv::HeadlessControl> control;
  std::optional<wv::App> app;
  std::vector<std::string> window_events;
  std::vector<std::string> run_events;
  bool hold_close = false;
  bool hold_exit = false;

  void build(wv::Builder builder, wv::AppConfig config = test_config()) {
    builder.on_window_event([this](const wv::Window& w, wv::WindowEvent& e) {
      window_events.push_back(w.label() + (e.kind == wv::WindowEvent::Kind::close_requested ? ":close" : ":destroyed"));
      if (e.kind == wv::WindowEvent::Kind::close_requested && hold_close) e.prevent_close();
    });
    builder.on_run_event([this](const wv::AppHandle&, wv::RunEvent& e) {
      // The final exit event is only logged. Holding is possible one step earlier, at the exit
      // request.
      if (e.kind == wv::RunEvent::Kind::exit) {
        run_events.push_back("exit");
        return;
      }
      // A code is present only when the exit was asked for with one: exit(3) logs
      // "exit-requested:3", while the loss of the last window logs the bare text.
      run_events.push_back(e.code ? "exit-requested:" + std::to_string(*e.code) : "exit-requested");
      // Requests with a code are let through even while hold_exit is set, which gives a test a way
      // to end the loop.
      if (hold_exit && !e.code) e.prevent_exit();
    });
    auto built = builder.build_headless(std::move(config), control);
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
  }
  wv::AppHandle handle() { return app->handle(); }
};

// These build the two reply shapes the page sees, so expectations compare whole envelopes: ok(42)
// stands for {"ok":true,"value":42}.
json::Value ok(json::Value v) { return json::Object().add("ok", true).add("value", std::move(v)); }
json::Value err(json::Value v) { return json::Object().add("ok", false).add("error", std::move(v)); }

}  // namespace

TEST_F(Fixture, CommandsAnswerWithEnvelopes) {
  wv::Builder b;
  b.command("add", wv::CommandKind::sync, [](const wv::Call& call) -> wv::CommandResult {
    auto a = call.arg_u64("a");
    // The text of the argument error is returned unchanged and becomes the envelope's error, which
    // the checks below compare with the helper texts.
    if (!a) return std::unexpected(json::Value(a.error()));
    return json::Value(*a + 1);
  });
  b.command("slow_add", wv::CommandKind::async, [](const wv::Call& call) -> wv::CommandResult {
    // Async commands run on another thread, while invoke still returns their finished answer to
    // the test.
    EXPECT_FALSE(call.app().on_main_thread());
    return json::Value(*call.arg_u64("a") + 2);
  });
  b.command("launch", wv::CommandKind::sync, [](const wv::Call&) -> wv::CommandResult {
    return std::unexpected(json::Value(json::Object().add("key", "errorElf").add("detail", "x")));
  });
  // An exception does not escape the command: it becomes an error envelope with "task failed: "
  // before its message.
  b.command("explode", wv::CommandKind::async,
            [](const wv::Call&) -> wv::CommandResult { throw std::runtime_error("boom"); });
  b.command("name", wv::CommandKind::sync, [](const wv::Call& call) -> wv::CommandResult {
    auto s = call.arg_string("text");
    if (!s) return std::unexpected(json::Value(s.error()));
    return json::Value(*s);
  });
  build(std::move(b));
  json::Object a41;
  a41.add("a", 41);
  EXPECT_EQ(control->invoke("main", "add", a41), ok(42));
  EXPECT_EQ(control->invoke("main", "slow_add", a41), ok(43));
  // An error that is an object reaches the page as that object.
  EXPECT_EQ(control->invoke("main", "launch"), err(json::Object().add("key", "errorElf").add("detail", "x")));
  EXPECT_EQ(control->invoke("main", "explode"), err("task failed: boom"));
  // Names are matched exactly.
  EXPECT_EQ(control->invoke("main", "Add", a41), err(wv::unknown_command_text("Add")));
  EXPECT_EQ(control->invoke("main", "add"), err(wv::missing_argument_text("add", "a")));
  EXPECT_EQ(control->invoke("main", "name", json::Object().add("text", 5)),
            err(wv::invalid_argument_text("name", "text", "expected a string")));
  // A string is not converted, even when its text looks like a number.
  EXPECT_EQ(control->invoke("main", "add", json::Object().add("a", "1.0")),
            err(wv::invalid_argument_text("add", "a", "expected a number")));
  // This is a number, but outside the unsigned 64-bit range, so the error text differs from that
  // for a wrong type.
  EXPECT_EQ(control->invoke("main", "add", json::Object().add("a", json::Number{"-1"})),
            err(wv::invalid_argument_text("add", "a", "expected a non-negative integer of 64 bits")));
  // Extra keys are ignored.
  EXPECT_EQ(control->invoke("main", "add", json::Object().add("a", 1).add("b", 2)), ok(2));
  // Malformed messages never reach a command.
  auto raw = control->post_message("main", "{\"kind\":\"command\"");
  // The message lacks its closing brace. The page still gets a reply, with ok set to false.
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("\"ok\":false"), std::string::npos);
}

TEST_F(Fixture, PermissionsAreKeptPerWindow) {
  wv::Builder b;
  b.command("ping", wv::CommandKind::sync, [](const wv::Call&) -> wv::CommandResult { return json::Value("pong"); });
  build(std::move(b));
  // The window has to exist first, so that the refusals below come from its permissions and not
  // from its absence.
  ASSERT_TRUE(handle().create_window(*handle().config().window("other")));
  EXPECT_EQ(control->invoke("main", "ping"), ok("pong"));
  EXPECT_EQ(control->invoke("other", "ping"), err("commands are not allowed for window other"));
  EXPECT_EQ(control->host_op("main", std::string(wv::op_minimize)), ok(nullptr));
  EXPECT_TRUE(control->window("main")->minimized);
  EXPECT_EQ(control->host_op("other", std::string(wv::op_minimize)),
            err("host operation window:minimize is not allowed for window other"));
  // A refused operation must also leave the window's state untouched.
  EXPECT_FALSE(control->window("other")->minimized);
  // Operations are granted one by one: being allowed to minimize does not bring maximize with it.
  EXPECT_EQ(control->host_op("main", std::string(wv::op_toggle_maximize)),
            err("host operation window:toggle_maximize is not allowed for window main"));
  EXPECT_EQ(control->host_op("main", "dialog:save"), err("host operation dialog:save is not allowed for window main"));
}

// The error for missing state contains the type's name, so a rename here also changes the text
// expected below.
struct Counter {
  int n = 7;
};

TEST_F(Fixture, StateStoreIsTyped) {
  build(wv::Builder());
  auto missing = handle().state<Counter>();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), wv::missing_state_text("Counter"));
  EXPECT_TRUE(handle().manage(std::make_shared<Counter>()));
  // The store holds one value per type, so a second Counter is turned away.
  EXPECT_FALSE(handle().manage(std::make_shared<Counter>()));
  auto got = handle().state<Counter>();
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->n, 7);
}

TEST_F(Fixture, EventsFromAnyThreadReachEveryWindowOnTheMainThread) {
  build(wv::Builder());
  ASSERT_TRUE(handle().create_window(*handle().config().window("other")));
  // The thread gets its own copy of the handle. A true result means the event was accepted, not
  // that a window has received it; that happens in pump().
  std::thread t([h = handle()] { EXPECT_TRUE(h.emit("game-running", true)); });
  t.join();
  EXPECT_TRUE(control->emits().empty());  // nothing is delivered off the main thread
  control->pump();
  auto emits = control->emits();
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_EQ(emits[0].event, "game-running");
  EXPECT_EQ(emits[0].payload, json::Value(true));
  // Only the difference is checked, so the test does not depend on the order in which windows are
  // served.
  EXPECT_NE(emits[0].window, emits[1].window);
  control->clear_emits();
  // The payload has to be valid JSON by itself. This text is not, so the call fails and adds
  // nothing to the count below.
  EXPECT_FALSE(handle().emit_json("x", "1); alert(1"));
  ASSERT_TRUE(handle().emit_json("close-blocked", "null"));
  ASSERT_TRUE(handle().window("main")->emit("only-main", json::Object().add("a", 1)));
  control->pump();
  emits = control->emits();
  // close-blocked reaches both windows and only-main reaches one, so 2 + 1 = 3, with the
  // single-window event last.
  ASSERT_EQ(emits.size(), 3u);
  EXPECT_EQ(emits[2].window, "main");
  EXPECT_EQ(emits[2].event, "only-main");
}

TEST_F(Fixture, CloseCanBeHeldAndTheLastWindowEndsTheRun) {
  build(wv::Builder());
  hold_close = true;
  EXPECT_FALSE(control->request_close("main"));
  // The reply says that the close was requested, not that the window closed: it is ok although the
  // handler holds the window open.
  EXPECT_EQ(control->host_op("main", std::string(wv::op_close)), ok(nullptr));  // the page's close button
  // Pending work runs before the check, so a close still waiting in the queue could not go
  // unnoticed.
  control->pump();
  EXPECT_TRUE(handle().window("main").has_value());
  hold_close = false;
  EXPECT_TRUE(control->request_close("main"));
  EXPECT_FALSE(handle().window("main").has_value());
  // Two held requests and one granted give three close entries. Only the granted one is followed
  // by destroyed.
  EXPECT_EQ(window_events, (std::vector<std::string>{"main:close", "main:close", "main:close", "main:destroyed"}));
  // Losing the last window asks for an exit without a code. The exit event itself comes only once
  // run() is called.
  EXPECT_EQ(run_events, (std::vector<std::string>{"exit-requested"}));
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(run_events.back(), "exit");
}

TEST_F(Fixture, HeldExitKeepsRunningWithoutWindowsUntilAnExitWithCode) {
  build(wv::Builder());
  hold_exit = true;
  auto main = handle().window("main");
  ASSERT_TRUE(main);
  std::atomic<bool> destroyed_seen{false};
  // These calls are served by the loop in run() on the main thread. minimize() is expected to fail
  // straight after destroy(), so destroy() must have taken effect by the time it returns.
  std::thread t([&] {
    // From another thread: destroy (no close request), then later ask for exit 3.
    EXPECT_TRUE(main->destroy());
    destroyed_seen = true;
    EXPECT_FALSE(main->minimize());  // gone
    handle().exit(3);
  });
  // run() has to come before the join, because the thread depends on this loop to carry out its
  // requests.
  int code = app->run();  // the loop runs the thread's requests
  t.join();
  EXPECT_TRUE(destroyed_seen);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(window_events, (std::vector<std::string>{"main:destroyed"}));
  // The window's end asks for an exit without a code, which is held. exit(3) then carries a code,
  // passes the fixture's check and ends the loop with 3.
  EXPECT_EQ(run_events, (std::vector<std::string>{"exit-requested", "exit-requested:3", "exit"}));
}

TEST_F(Fixture, WindowsAreCreatedFromTheConfigurationAndAnsweredOnTheMainThread) {
  wv::Builder b;
  b.command("where", wv::CommandKind::async, [](const wv::Call& call) -> wv::CommandResult {
    auto size = call.window()->monitor_size();
    // The worker waits here until the main thread has run the function, so invoke() has to keep
    // serving main-thread work while it waits for the answer.
    bool ran = call.app().run_on_main_wait([] {});
    // An exception in blocking work comes back as an error value with the same prefix as a failed
    // command, so the handler can go on and report it.
    auto blocked = call.app().run_blocking([]() -> json::Value { throw std::runtime_error("disk gone"); });
    return json::Value(json::Object()
                           .add("w", size ? size->width : 0)
                           .add("ran", ran)
                           .add("blocking", blocked ? "" : blocked.error()));
  });
  build(std::move(b));
  EXPECT_EQ(handle().window_labels(), (std::vector<std::string>{"main"}));
  // The label main is already in use, so a second window with it is refused.
  EXPECT_FALSE(handle().create_window(*handle().config().window("main")));
  control->set_monitor_size(wv::MonitorSize{2560, 1440});
  EXPECT_EQ(control->invoke("main", "where"),
            ok(json::Object().add("w", 2560).add("ran", true).add("blocking", "task failed: disk gone")));
  EXPECT_FALSE(handle().shift_held());
  control->set_shift_held(true);
  EXPECT_TRUE(handle().shift_held());
  EXPECT_EQ(handle().refresh_rate_hz(), 60u);
  auto main = handle().window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->set_focus());
  // The requests are recorded in call order, so changing the order of the three calls above breaks
  // this check.
  EXPECT_EQ(control->window("main")->requests, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(Fixture, DialogsAndFileDrops) {
  build(wv::Builder());
  // The answer is set in advance, because the headless back end returns it in place of showing a
  // dialog.
  control->set_dialog_answer("/home/u/game.iso");
  json::Array filters;
  filters.emplace_back(json::Object().add("name", "Images").add("extensions", json::Array{"iso", "chd"}));
  auto answer =
      control->host_op("main", std::string(wv::op_dialog_open),
                       json::Object().add("title", "Pick").add("filters", filters).add("defaultPath", "/home"));
  EXPECT_EQ(answer, ok("/home/u/game.iso"));
  // The request left out directory, and it arrives filled in as false.
  EXPECT_EQ(control->last_dialog(), json::Value(json::Object()
                                                    .add("title", "Pick")
                                                    .add("directory", false)
                                                    .add("filters", filters)
                                                    .add("defaultPath", "/home")));
  // No answer stands for a cancelled dialog. The page gets null in a successful envelope, not an
  // error.
  control->set_dialog_answer(std::nullopt);
  EXPECT_EQ(control->host_op("main", std::string(wv::op_dialog_open), json::Object().add("directory", true)),
            ok(nullptr));

  // The numbers are the drag phases, as the events below show: 0 enter, 1 over, 2 drop, 3 leave.
  control->drag("main", 0);
  control->drag("main", 1);
  control->drag("main", 2, {"/a b/1.iso", "/x/2.chd", "/y/3.xdelta"});
  control->drag("main", 3);
  auto emits = control->emits();
  ASSERT_EQ(emits.size(), 4u);
  EXPECT_EQ(emits[0].event, wv::event_drag_enter);
  EXPECT_EQ(emits[1].event, wv::event_drag_over);
  EXPECT_EQ(emits[2].event, wv::event_drag_drop);
  EXPECT_EQ(emits[2].payload,
            json::Value(json::Object().add("paths", json::Array{"/a b/1.iso", "/x/2.chd", "/y/3.xdelta"})));
  EXPECT_EQ(emits[3].event, wv::event_drag_leave);
  // Leaving still carries a paths key, with an empty array.
  EXPECT_EQ(emits[3].payload, json::Value(json::Object().add("paths", json::Array{})));
}

TEST_F(Fixture, SetupFailureIsTheBuildError) {
  wv::Builder b;
  b.setup([](const wv::AppHandle&) -> std::expected<void, std::string> { return std::unexpected("no data folder"); });
  // The fixture's build() asserts success, so this test calls the builder directly with its own
  // control.
  std::shared_ptr<wv::HeadlessControl> c;
  auto built = b.build_headless(test_config(), c);
  ASSERT_FALSE(built);
  // The setup step runs as part of the build, and its text comes through without a prefix.
  EXPECT_EQ(built.error(), "no data folder");
}

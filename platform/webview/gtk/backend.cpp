// The GTK 3 + WebKitGTK back end: toplevel windows holding one web view each, the asset scheme, the script
// message channel with replies, file drops, native dialogs and edge resizing of frameless windows.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/text.hpp"
#include "platform/webview/assets.hpp"
#include "platform/webview/core.hpp"
#include "platform/webview/host_script.hpp"

namespace platform::webview {

namespace {

// Width of the resize zone along the inside of the view's edges, in the same logical pixels as the
// event coordinates that edge_at compares.
constexpr int resize_border = 6;

// Names each element that takes the focus, as "[focus] NAME" on the console: its label, else its text.
constexpr const char* focus_report_script = R"js(
document.addEventListener("focusin", (e) => {
  const t = e.target;
  const label = (name) => (t.getAttribute && t.getAttribute(name)) || "";
  const name = label("aria-label") || t.textContent || label("placeholder") || label("title");
  console.info("[focus] " + name.replace(/\s+/g, " ").trim());
}, true);
)js";

// The closing slash matters to from_our_scheme: without it, a host name that merely begins with
// ours would pass the prefix test.
std::string page_prefix() { return std::string(origin) + "/"; }

// Compares in time that does not depend on where the texts differ.
bool opens_with_key(std::string_view message, std::string_view key) {
  // An empty key is refused here, since the loop below would run zero times and accept whatever
  // message came.
  if (key.empty() || message.size() < key.size()) return false;
  unsigned char differ = 0;
  // Each XOR is zero only for equal bytes and the OR keeps every difference: 'a' against 'c'
  // leaves 2, which later matches cannot clear. There is no early exit, so the time depends on the
  // key's length alone.
  for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(message[i] ^ key[i]);
  return differ == 0;
}

// A null URI, as from a view that has loaded nothing, counts as foreign.
bool from_our_scheme(const char* uri) { return uri && std::string_view(uri).starts_with(page_prefix()); }

// "*.iso" in either letter case: GTK patterns are case-sensitive.
std::string case_free_pattern(std::string_view ext) {
  // "iso" becomes "*.[iI][sS][oO]" and "7z" becomes "*.7[zZ]". Characters with a meaning in glob
  // patterns are put in brackets, which makes them literal.
  std::string p = "*.";
  for (char c : ext) {
    char lo = common::ascii_lower(c);
    char up = static_cast<char>(lo >= 'a' && lo <= 'z' ? lo - 'a' + 'A' : lo);
    if (lo != up) {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

class GtkBackend;

// State of one window, used on the main thread. Signal handlers and the leave timer hold its raw
// address, so it lives on the heap and keeps that address while ownership moves from windows_ to
// closing_. It is deleted from the idle callback that on_destroy schedules, after the handlers on
// its view and content manager are disconnected.
struct Win {
  GtkBackend* owner = nullptr;
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string key;  // opens every message of the top frame's bridge (host_script.hpp)
  // The last button press on the view, for move and resize drags.
  guint button = 1;
  // Root (screen) coordinates, as the window manager expects them when a move or resize drag
  // begins.
  gdouble x_root = 0, y_root = 0;
  guint32 time = GDK_CURRENT_TIME;
  // File drags.
  bool dragging_files = false;
  // Set between the drop and the arrival of its data; it tells on_drag_data that the data was
  // asked for here, and keeps the leave timer quiet meanwhile.
  bool awaiting_drop = false;
  guint leave_timer = 0;
  bool edge_cursor = false;  // a resize cursor is set on the view's window
};

// Connects AppCore to GTK's main loop. Requests from the page arrive in on_message, go to the core
// and are answered through a reply callback; events travel the other way through deliver. Work
// from other threads enters through post_main, and the rest runs on the main thread. Closing takes
// several steps: on_delete asks the core, destroy_window hides the window and schedules its end,
// and on_destroy releases the record and reports back to the core.
class GtkBackend final : public Backend {
 public:
  std::expected<void, std::string> init(AppCore& core) override {
    core_ = &core;
    // Both names are set ahead of gtk_init_check, because GDK derives its default window class
    // from the program name while it initializes.
    if (!core.config.identifier.empty()) g_set_prgname(core.config.identifier.c_str());
    if (!core.config.product_name.empty()) g_set_application_name(core.config.product_name.c_str());
    // The pages are a flat 2D interface: GL compositing buys them nothing, and its probe and contexts cost a
    // noticeable part of the first window's start (tens of milliseconds in each process). Software rendering,
    // unless whoever starts the launcher decided otherwise.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // Nor does GDK need GL then: otherwise it loads the GL driver inside gtk_init, only to choose visuals that
    // GL could draw into (most of gtk_init's time on a machine with software GL).
    if (std::string_view(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) == "1") g_setenv("GDK_GL", "disable", FALSE);
    // Unlike gtk_init, this returns when no display can be opened, so the caller gets an error
    // instead of the process ending.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
    context_ = webkit_web_context_get_default();
    std::string name(scheme);
    // The context keeps this object's bare address as callback data, so the back end has to
    // outlive the scheme's requests.
    webkit_web_context_register_uri_scheme(context_, name.c_str(), &GtkBackend::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Secure: the pages need a secure context (clipboard, storage); CORS-enabled: module scripts.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    // Runs on the default main context, the one that g_idle_add_full and g_timeout_add attach
    // their sources to.
    loop_ = g_main_loop_new(nullptr, FALSE);
    return {};
  }

  ~GtkBackend() override {
    // Closes the queue even if run_loop was not reached. After a normal run it is the second call
    // and finds nothing left to drop.
    drop_queue();
    if (loop_) g_main_loop_unref(loop_);
  }

  // Callable from any thread. One idle source serves a whole batch: ten calls before the loop gets
  // round to it add ten functions but a single source.
  void post_main(std::function<void()> fn) override {
    std::lock_guard lock(queue_mutex_);
    if (closed_) return;  // fn is dropped here, which tells a waiting caller it did not run
    queue_.push_back(std::move(fn));
    if (!drain_scheduled_) {
      drain_scheduled_ = true;
      // The lock is still held here, so a drain starting at once on the main thread waits until
      // the source's id is stored and cannot have its own reset overwritten.
      drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
    }
  }

  int run_loop() override {
    g_main_loop_run(loop_);
    // From here on post_main refuses work, so functions that would not run any more are destroyed
    // instead of waiting in the queue.
    drop_queue();
    return 0;
  }

  // After the pending window destructions, so their destroyed events still run.
  void quit_loop() override {
    // GLib runs lower priorities only when nothing higher is ready. Window destructions wait at
    // G_PRIORITY_DEFAULT and record deletions at G_PRIORITY_DEFAULT_IDLE, so both come before
    // this.
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer p) {
          g_main_loop_quit(static_cast<GMainLoop*>(p));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
  }

  std::expected<void, std::string> create_window(const WindowConfig& config) override {
    // The signals below are given w.get() while this function still owns the record. Moving the
    // pointer into windows_ at the end leaves that address unchanged.
    auto w = std::make_unique<Win>();
    w->owner = this;
    w->label = config.label;
    w->config = config;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry geometry{};
    int hints = 0;
    // One given dimension sets the hint for both, so the other needs a neutral value: a max_width
    // of 800 alone gives 800 x 32767, and a min_width alone a minimum height of 0.
    if (config.min_width || config.min_height) {
      geometry.min_width = config.min_width.value_or(0);
      geometry.min_height = config.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
      geometry.max_width = config.max_width.value_or(G_MAXSHORT);
      geometry.max_height = config.max_height.value_or(G_MAXSHORT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_accept_focus(window, config.focus);
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.maximized) gtk_window_maximize(window);
    if (config.fullscreen) gtk_window_fullscreen(window);

    // The background colour is on the window and the view before anything is drawn.
    const Rgba& bg = config.background;
    // CSS takes the colour channels as 0 to 255 but alpha as 0 to 1, so an alpha of 128 is written
    // as 0.5020. fmt writes a decimal point whatever the locale, where a comma would break the
    // rule.
    std::string css =
        fmt::format("window {{ background-color: rgba({},{},{},{:.4f}); }}", bg.r, bg.g, bg.b, bg.a / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context holds a reference of its own, so the provider stays in effect.
    g_object_unref(provider);

    w->content = webkit_user_content_manager_new();
    // A new key for each window: it is built into the bridge script below and kept here for
    // on_message to compare, so one window's key does not open messages in another.
    w->key = new_bridge_key();
    std::string allow = page_prefix() + "*";
    // A null-terminated list of URL patterns. The scripts are injected only into documents under
    // the page prefix, so an about:blank document receives neither the bridge nor its key.
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    // QOR_WEBVIEW_WITHHOLD_HOST_BRIDGE lets a test load the pages without the host object, to see that the
    // interface then fails visibly instead of running on something else.
    const char* withhold = std::getenv("QOR_WEBVIEW_WITHHOLD_HOST_BRIDGE");
    if (!withhold || std::string_view(withhold) != "1") {
      std::string script = host_bridge_script(w->key);
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(w->content, user_script);
      webkit_user_script_unref(user_script);
    }
    // QOR_WEBVIEW_REPORT_FOCUS lets a test that drives a window by keyboard see where the focus is: each element
    // that takes it is named on standard output, where the page's console messages go too, so the test waits
    // for the focus (or the page's report) instead of counting keys or waiting a while.
    const char* report_focus = std::getenv("QOR_WEBVIEW_REPORT_FOCUS");
    const bool reporting_focus = report_focus && std::string_view(report_focus) == "1";
    if (reporting_focus) {
      WebKitUserScript* focus_script =
          webkit_user_script_new(focus_report_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
      webkit_user_content_manager_add_script(w->content, focus_script);
      webkit_user_script_unref(focus_script);
    }
    std::string handler(message_handler_name);
    // Registered even when the bridge script is withheld, in which case messages fail the key
    // check. The view does not exist yet, so no message can arrive before the signal is connected
    // below.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&GtkBackend::on_message), w.get());

    // Built with g_object_new because the context and the content manager are construct-only
    // properties and cannot be set on a finished view.
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (reporting_focus) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The same colour as in the CSS, with every channel scaled to 0 to 1. The view paints over the
    // window, so without this its own default background would show until the page draws.
    GdkRGBA rgba{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
    webkit_web_view_set_background_color(w->view, &rgba);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkBackend::on_create), w.get());
    // GDK reports only the event kinds a widget asks for; edge resizing and its cursors depend on
    // these two.
    gtk_widget_add_events(GTK_WIDGET(w->view), GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&GtkBackend::on_button_press), w.get());
    g_signal_connect(w->view, "motion-notify-event", G_CALLBACK(&GtkBackend::on_motion), w.get());
    // Without file_drop these handlers stay unconnected and drags are left to the web view's own
    // handling.
    if (config.file_drop) {
      g_signal_connect(w->view, "drag-motion", G_CALLBACK(&GtkBackend::on_drag_motion), w.get());
      g_signal_connect(w->view, "drag-leave", G_CALLBACK(&GtkBackend::on_drag_leave), w.get());
      g_signal_connect(w->view, "drag-drop", G_CALLBACK(&GtkBackend::on_drag_drop), w.get());
      g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&GtkBackend::on_drag_data), w.get());
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), w.get());

    // "a.html" and "/a.html" both become the page prefix followed by "a.html"; a URL already under
    // the prefix is kept. Anything else, even a full address with another scheme, is treated as a
    // path below the prefix.
    std::string url = config.url;
    if (!url.starts_with(page_prefix())) url = page_prefix() + (url.starts_with("/") ? url.substr(1) : url);
    webkit_web_view_load_uri(w->view, url.c_str());
    // The view is shown even in a window that starts hidden, because a later Op::show shows just
    // the toplevel and would otherwise reveal it empty.
    gtk_widget_show(GTK_WIDGET(w->view));
    Win* raw = w.get();
    windows_[config.label] = std::move(w);
    if (config.visible) gtk_window_present(GTK_WINDOW(raw->window));
    return {};
  }

  bool has_window(const std::string& label) const override { return windows_.contains(label); }

  // Sorted by label, as windows_ is an ordered map. Windows already on their way out are not
  // listed.
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }

  // The window disappears at once; the widget is destroyed from the loop, never inside a signal of its own
  // view (a page may ask for its window's end in the middle of a message). "destroy" does the rest.
  void destroy_window(const std::string& label) override {
    auto it = windows_.find(label);
    // A second request for the same window ends here, since the first removed it from the map. So
    // the widget is scheduled for destruction once.
    if (it == windows_.end()) return;
    Win* w = it->second.get();
    // The record is parked, not freed, because signal handlers still hold its address and one of
    // them may be on the stack. Once the label is out of the map, find() no longer sees the window
    // and the label can be used again.
    closing_.push_back(std::move(it->second));
    windows_.erase(it);
    gtk_widget_hide(w->window);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) {
          gtk_widget_destroy(GTK_WIDGET(p));
          return G_SOURCE_REMOVE;
        },
        w->window, nullptr);
  }

  // Acts on live windows; one that destroy_window has taken out of the map is reported as gone,
  // though its widget may still exist for a moment.
  std::expected<void, std::string> window_op(const std::string& label, Op op) override {
    Win* w = find(label);
    if (!w) return std::unexpected(std::string("the window is gone"));
    GtkWindow* window = GTK_WINDOW(w->window);
    switch (op) {
      case Op::show: gtk_widget_show(w->window); break;
      case Op::unminimize: gtk_window_deiconify(window); break;
      case Op::focus: gtk_window_present(window); break;
      case Op::minimize: gtk_window_iconify(window); break;
      case Op::toggle_maximize:
        if (gtk_window_is_maximized(window))
          gtk_window_unmaximize(window);
        else
          gtk_window_maximize(window);
        break;
      case Op::start_dragging:
        // The request comes from the page as a message, without a GDK event. The button, position
        // and time that on_button_press recorded stand in for it, as the window manager needs them
        // to take over the pointer.
        gtk_window_begin_move_drag(window, static_cast<gint>(w->button), static_cast<gint>(w->x_root),
                                   static_cast<gint>(w->y_root), w->time);
        break;
    }
    return {};
  }

  std::expected<void, std::string> start_resize(const std::string& label, ResizeEdge edge) override {
    Win* w = find(label);
    if (!w) return std::unexpected(std::string("the window is gone"));
    // Uses the recorded press in the same way as Op::start_dragging; on_button_press starts its
    // own resizes directly from the event.
    gtk_window_begin_resize_drag(GTK_WINDOW(w->window), gdk_edge(edge), static_cast<gint>(w->button),
                                 static_cast<gint>(w->x_root), static_cast<gint>(w->y_root), w->time);
    return {};
  }

  std::expected<MonitorSize, std::string> monitor_size(const std::string& label) override {
    Win* w = find(label);
    if (!w) return std::unexpected(std::string("the window is gone"));
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    // A window that is not realized yet has no GdkWindow. The search then falls back to the
    // primary monitor, which some displays do not name, and at last to the first one.
    GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::unexpected(std::string("the window is on no monitor"));
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // The geometry is in logical pixels: 1920 x 1080 at scale 2 is returned as 3840 x 2160. The
    // lower bounds keep a negative size from wrapping round in the unsigned result.
    int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return MonitorSize{static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                       static_cast<std::uint32_t>(std::max(0, area.height * scale))};
  }

  // Reads the keyboard's present state, so it needs no event and works before a window exists.
  bool shift_held() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
  }

  std::optional<std::uint32_t> refresh_rate_hz() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    int millihertz = gdk_monitor_get_refresh_rate(monitor);
    // Zero means that the rate is unknown, which is passed on as no value instead of 0 Hz.
    if (millihertz <= 0) return std::nullopt;
    // Rounds millihertz to the nearest hertz: 59940 gives 60440 / 1000 = 60, where plain division
    // would give 59.
    return static_cast<std::uint32_t>((millihertz + 500) / 1000);
  }

  void deliver(const std::string& label, std::string_view event, const std::string& payload_json) override {
    Win* w = find(label);
    // An event for a missing window, or for one showing a document from elsewhere such as
    // about:blank, is dropped without notice to the sender.
    if (!w || !from_our_scheme(webkit_web_view_get_uri(w->view))) return;
    std::string script = delivery_script(event, payload_json);
    // Runs asynchronously and without a callback, so a script error in the page is not reported
    // here.
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void open_dialog(const std::string& label, const DialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    Win* w = find(label);
    // Returns at once; the answer comes later through on_dialog_response, which also gives up the
    // reference created here. If the window is gone, the dialog opens without a parent.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), w ? GTK_WINDOW(w->window) : nullptr,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!options.directory) {
      for (const DialogFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // "*" is passed through as it is, since case_free_pattern would turn it into "*.[*]",
        // which matches just names ending in a literal ".*".
        for (const std::string& ext : f.extensions)
          gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : case_free_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
    }
    // A folder is opened and an existing file is preselected. Otherwise the parent folder is used
    // if there is one: for a missing "/data/new.iso" the dialog starts in "/data". A folder dialog
    // given a file's path takes this last way too.
    if (!options.default_path.empty()) {
      const char* path = options.default_path.c_str();
      if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path);
      } else if (!options.directory && g_file_test(path, G_FILE_TEST_EXISTS)) {
        gtk_file_chooser_set_filename(chooser, path);
      } else {
        gchar* parent = g_path_get_dirname(path);
        if (g_file_test(parent, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, parent);
        g_free(parent);
      }
    }
    // A C signal cannot carry a std::function, so it is moved to the heap and attached to the
    // dialog, whose end deletes it.
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_object_set_data_full(G_OBJECT(dialog), "qor-done", pending,
                           [](gpointer p) { delete static_cast<std::function<void(std::optional<std::string>)>*>(p); });
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::on_dialog_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  // Finds live windows only; the result is null for an unknown label and for a window in closing_.
  // The pointer stays owned by the map.
  Win* find(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // Closes the queue for good and discards what is in it.
  void drop_queue() {
    // Declared before the lock and therefore destroyed after it is released. Destroying a function
    // can run code of its captures, and if that called post_main with the mutex held, it would
    // deadlock.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(queue_mutex_);
    closed_ = true;
    dropped.swap(queue_);
    // A drain still pending would reach this back end after it is gone, whenever the context runs again.
    if (drain_scheduled_ && drain_source_) g_source_remove(drain_source_);
    drain_scheduled_ = false;
    drain_source_ = 0;
  }

  // Runs on the main thread and takes over the whole queue at once. The flags are reset under the
  // same lock, so a function posted from now on schedules a new drain.
  static gboolean drain(gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->queue_mutex_);
      self->drain_scheduled_ = false;
      self->drain_source_ = 0;
      batch.swap(self->queue_);
    }
    // Called without the lock, so the functions may call post_main themselves. What they post
    // waits for the next drain, which lets other events of the loop come in between.
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  static GdkWindowEdge gdk_edge(ResizeEdge edge) {
    switch (edge) {
      case ResizeEdge::north: return GDK_WINDOW_EDGE_NORTH;
      case ResizeEdge::south: return GDK_WINDOW_EDGE_SOUTH;
      case ResizeEdge::east: return GDK_WINDOW_EDGE_EAST;
      case ResizeEdge::west: return GDK_WINDOW_EDGE_WEST;
      case ResizeEdge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
      case ResizeEdge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
      case ResizeEdge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
      case ResizeEdge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    // Reached only by a value outside the enumeration; it keeps the function from ending without a
    // result.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
  }

  // The resize zone under a point of the view, for frameless resizable windows that are not maximized.
  static std::optional<GdkWindowEdge> edge_at(Win* w, double x, double y) {
    if (w->config.decorations || !w->config.resizable) return std::nullopt;
    if (gtk_window_is_maximized(GTK_WINDOW(w->window))) return std::nullopt;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
    // In a view 800 wide, left covers x below 6 and right covers x from 794 on.
    bool left = x < resize_border, right = x >= width - resize_border;
    bool top = y < resize_border, bottom = y >= height - resize_border;
    // Corners come first, because a point in a corner also satisfies the single-edge tests and
    // would otherwise resize in one direction only.
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
  }

  // The CSS cursor names, which gdk_cursor_new_from_name looks up in the cursor theme.
  static const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
      case GDK_WINDOW_EDGE_NORTH: return "n-resize";
      case GDK_WINDOW_EDGE_SOUTH: return "s-resize";
      case GDK_WINDOW_EDGE_EAST: return "e-resize";
      case GDK_WINDOW_EDGE_WEST: return "w-resize";
      case GDK_WINDOW_EDGE_NORTH_EAST: return "ne-resize";
      case GDK_WINDOW_EDGE_NORTH_WEST: return "nw-resize";
      case GDK_WINDOW_EDGE_SOUTH_EAST: return "se-resize";
      case GDK_WINDOW_EDGE_SOUTH_WEST: return "sw-resize";
    }
    return "default";
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Recorded for every press, whatever the button and place, because the page may answer it with
    // a request to move or resize the window.
    w->button = event->button;
    w->x_root = event->x_root;
    w->y_root = event->y_root;
    w->time = event->time;
    // GDK sends double and triple clicks as types of their own, so those do not start a resize.
    // Returning TRUE keeps a press in the resize zone from the page, while other presses go on to
    // it.
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
      if (auto edge = edge_at(w, event->x, event->y)) {
        gtk_window_begin_resize_drag(GTK_WINDOW(w->window), *edge, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    auto edge = edge_at(w, event->x, event->y);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (!edge) {
      // Back inside: the page's cursor does not change on its own, so the resize cursor must go.
      if (w->edge_cursor && gdk_window) gdk_window_set_cursor(gdk_window, nullptr);
      // The flag limits the reset above to the first motion after leaving the zone. Repeating it
      // on each motion would wipe out the cursors that the page sets itself.
      w->edge_cursor = false;
      return FALSE;
    }
    w->edge_cursor = true;
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), cursor_name(*edge));
    if (gdk_window) gdk_window_set_cursor(gdk_window, cursor);
    // The GDK window keeps its own reference. The cursor is null when the theme lacks the name,
    // and the window then shows the inherited cursor.
    if (cursor) g_object_unref(cursor);
    return TRUE;  // the page would reset the cursor
  }

  // Answers a request for the scheme in full before returning: the body is unpacked in memory and
  // handed over as a stream of known length.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse response;
    if (!from_our_scheme(uri)) {
      response.status = 404;
      response.content_type = "text/plain; charset=utf-8";
      response.body = "not found";
      response.headers.emplace_back("Content-Security-Policy", completed_csp(self->core_->config));
    } else {
      response = serve_asset(self->core_->config, webkit_uri_scheme_request_get_path(request));
    }
    // The body moves to the heap because the stream may be read after this function has returned.
    // The GBytes points into the string without copying and deletes it with the last reference.
    auto* body = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    const char* reason = response.status == 200 ? "OK" : response.status == 404 ? "Not Found" : "Internal Server Error";
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), reason);
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Replaces rather than appends, so that the response has a single Content-Type even if the
    // list above brought one.
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // Drops the references created here; the request keeps what it still needs to finish sending.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Lets a message through to the core after three checks: the view shows a page of ours, the
  // value is a string, and it starts with the window's key. A refused message is answered at once
  // with an error envelope, so the page's promise does not stay open. TRUE tells WebKit that the
  // reply is taken care of here.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<Win*>(data);
    JSCContext* context = jsc_value_get_context(value);
    // For refusals within this call, while the signal still holds reply and context; no references
    // of its own are needed.
    auto answer = [reply, context](const std::string& envelope) {
      JSCValue* text = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
    };
    // Only pages served from our scheme may talk to the host.
    if (!from_our_scheme(webkit_web_view_get_uri(w->view))) {
      answer(error_envelope("the page is not served by the application"));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      answer(error_envelope("the message is not a JSON object"));
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // Frames the page made post on channels of their own; only the top frame's bridge holds the key.
    if (!opens_with_key(message, w->key)) {
      answer(error_envelope("the message does not come from the window's page"));
      return TRUE;
    }
    // The core gets the bare JSON: with a key of "k1", the message "k1{}" is passed on as "{}".
    message.erase(0, w->key.size());
    // The core may answer long after this handler has returned, so the reply and its context are
    // kept alive until then. The callback releases both, which relies on ReplyFn being called
    // exactly once: a second call would use freed objects, and none at all would leak them.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    // The callback does not capture w, so a late answer does not touch the record of a window
    // closed in the meantime. If the message itself closes the window, w stays valid for this
    // call, because the record is deleted from the loop.
    w->owner->core_->handle_message(w->label, message, [reply, context](std::string envelope) {
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    return TRUE;
  }

  // Keeps the view on the application's own pages: requests for new windows are ignored, and
  // navigation may go to our scheme or about:blank. A missing URI is refused as well. FALSE leaves
  // the remaining decisions to WebKit's default handling.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (!from_our_scheme(uri) && !(uri && std::string_view(uri) == "about:blank")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // Returning null opens no window, should a request for one get as far as this signal.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // TRUE stops GTK from destroying the window on its own, so the core's answer decides. If the
  // close goes ahead, it takes the same delayed route through destroy_window.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    std::string label = w->label;
    w->owner->core_->close_requested(label);  // destroys the window unless the handler held the close
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    GtkBackend* self = w->owner;
    std::unique_ptr<Win> gone;
    // Usually destroy_window has parked the record in closing_. If the widget was destroyed by
    // another route, the record is still in windows_, where the address is compared as well as the
    // label, because a newer window may have taken the label over.
    auto it = std::find_if(self->closing_.begin(), self->closing_.end(), [w](const auto& c) { return c.get() == w; });
    if (it != self->closing_.end()) {
      gone = std::move(*it);
      self->closing_.erase(it);
    } else if (auto live = self->windows_.find(w->label); live != self->windows_.end() && live->second.get() == w) {
      gone = std::move(live->second);
      self->windows_.erase(live);
    } else {
      // In neither list, so the record has already been dealt with and must not be released twice.
      return;
    }
    // The timer holds the record's address and would otherwise fire after the record is deleted.
    if (gone->leave_timer) g_source_remove(gone->leave_timer);
    g_signal_handlers_disconnect_by_data(gone->content, gone.get());
    g_signal_handlers_disconnect_by_data(gone->view, gone.get());
    // Gives up the reference from create_window; the view holds its own for as long as it needs
    // the manager.
    g_object_unref(gone->content);
    // Copied because the record is handed over for deletion below, while the core still needs the
    // label.
    std::string label = gone->label;
    // The widget frees itself; the record may go once no signal can reach it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) {
          delete static_cast<Win*>(p);
          return G_SOURCE_REMOVE;
        },
        gone.release(), nullptr);
    // Comes last, when the window is out of both lists, so a core that asks for labels() here sees
    // just the windows that remain.
    self->core_->window_destroyed(label);
  }

  // ---- File drops ----

  static bool offers_uri_list(GdkDragContext* context) {
    // Atoms are interned, so the same name gives the same pointer and comparing pointers is
    // enough.
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
  }

  void emit_drop(Win* w, DropKind kind, const std::vector<std::string>& paths = {}) {
    core_->file_drop(w->label, kind, paths);
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // FALSE leaves drags without files, such as selected text, to the web view.
    if (!offers_uri_list(context)) return FALSE;
    // Motion after a leave means that the drag came back within the delay. The pending leave is
    // cancelled and the core sees "over" again, without a leave and a second enter.
    if (w->leave_timer) {
      g_source_remove(w->leave_timer);
      w->leave_timer = 0;
    }
    if (!w->dragging_files) {
      w->dragging_files = true;
      w->owner->emit_drop(w, DropKind::enter);
    } else {
      w->owner->emit_drop(w, DropKind::over);
    }
    // Tells the source that a copy would be accepted here; without a status, the drop would not be
    // offered.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // GTK sends a leave right before a drop, so the leave waits a moment to see whether a drop follows.
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Ignores leaves outside a file drag and keeps to one timer, whose id has to remain the one
    // that can be removed.
    if (!w->dragging_files || w->leave_timer) return;
    w->leave_timer = g_timeout_add(
        100,
        [](gpointer p) {
          auto* w = static_cast<Win*>(p);
          w->leave_timer = 0;
          // If the drop has happened but its data is still on the way, no leave is reported;
          // on_drag_data ends the drag instead.
          if (w->dragging_files && !w->awaiting_drop) {
            w->dragging_files = false;
            w->owner->emit_drop(w, DropKind::leave);
          }
          return G_SOURCE_REMOVE;
        },
        w);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (!offers_uri_list(context)) return FALSE;
    if (w->leave_timer) {
      g_source_remove(w->leave_timer);
      w->leave_timer = 0;
    }
    // Set before the request, so that on_drag_data recognizes the answer whenever it arrives.
    w->awaiting_drop = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Data that on_drag_drop did not ask for belongs to the web view's own transfers and is left
    // to its handler.
    if (!w->awaiting_drop) return;
    w->awaiting_drop = false;
    w->dragging_files = false;
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    // Reports success to the source, and with FALSE asks it not to delete its data, as this was a
    // copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
    // Keeps the web view's own handler from processing the same data again.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    w->owner->emit_drop(w, DropKind::drop, paths);
  }

  static void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer) {
    // Stays empty when the user cancels or closes the dialog, which tells the caller that nothing
    // was chosen.
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
      }
    }
    auto* done =
        static_cast<std::function<void(std::optional<std::string>)>*>(g_object_get_data(G_OBJECT(dialog), "qor-done"));
    if (done) (*done)(path);
    // Has to follow the call, since freeing the dialog deletes the function that done points to.
    g_object_unref(dialog);
  }

  // Not owned. It is set by init and used by the signal handlers without a null check, so init has
  // to come before the first window.
  AppCore* core_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Live windows by label. Together with closing_ it owns the records until on_destroy takes them
  // out; both are used on the main thread without a lock.
  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::vector<std::unique_ptr<Win>> closing_;
  // Guards the four members below, which post_main may touch from other threads.
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  guint drain_source_ = 0;
  // Set by drop_queue and not cleared again, so a back end whose loop has ended takes no more
  // work.
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(std::vector<std::string>) { return std::make_unique<GtkBackend>(); }

}  // namespace platform::webview

// A tiny application on the real framework, driven by the display tests.
//
//   webview_probe --gui <out-folder> [args...]
//     One frameless window from a configuration, serving an embedded page over the asset scheme. The page
//     calls commands, listens to an event and reports what it saw; the probe then reads the window's pixels
//     and writes <out>/report.json, and waits for a second start (written to <out>/second.json) before it
//     exits with 0. A second start of the same program hands its arguments over and exits at once.
//   webview_probe --claim <runtime-folder> [args...]
//     Only the single-instance claim: prints "primary" (and exits 3) or "handed-over" (exit 0).
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/webview/single_instance.hpp"
#include "platform/webview/webview.hpp"

namespace wv = platform::webview;
namespace json = common::json;

namespace {

// Compresses a text asset in one call, into a buffer of the largest size the encoder may need for
// that input.
std::string compress(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written; the resize
  // below then cuts off the unused tail.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The green square covers 100 to 159 in both directions, so the pixel read later at (130, 130)
// lies in its middle. The inline script sets a flag that the module script reports, which shows
// whether inline code was allowed to run.
const char* page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<script>window.inlineRan = true;</script>
<script type="module" crossorigin src="/assets/app.js"></script></head>
<body style="margin:0"><div id="mark" style="position:absolute;left:100px;top:100px;width:60px;height:60px;background:#00ff00"></div></body></html>
)html";

// The steps depend on their order. The listener is registered before "start" is invoked, because
// that command sets off the event. pick_path comes before the dialogs, because it creates the file
// to pick and starts the timer that answers them. The attempt to navigate away is last, and the
// page waits until the policy has been asked about it before it reads its own address. If a step
// throws, the error text is reported instead, so a report is still written.
const char* script = R"js(
const host = window.__QOR_HOST__;
const results = { bridge: !!host, inlineRan: window.inlineRan === true };
async function main() {
  let resolveEvent;
  const got = new Promise((resolve) => { resolveEvent = resolve; });
  await host.event.listen("probe-event", (e) => resolveEvent(e.payload));
  results.start = await host.core.invoke("start", { a: 41 });
  results.event = await got;
  try { await host.core.invoke("fail"); results.fail = "resolved"; } catch (e) { results.fail = e; }
  try { await host.core.invoke("nope"); results.unknown = "resolved"; } catch (e) { results.unknown = e; }
  try { await host.window.startResizeDragging("East"); results.resize = "allowed"; } catch (e) { results.resize = e; }
  const r = await fetch("/index.html");
  results.fetchStatus = r.status;
  results.csp = r.headers.get("content-security-policy");
  results.missing = (await fetch("/assets/none.js")).status;
  results.secure = window.isSecureContext;
  // A frame the page makes has a message channel of its own; the host must not take its messages.
  const frame = document.createElement("iframe");
  document.body.appendChild(frame);
  const inner = frame.contentWindow;
  results.frameChannel = !!(inner.webkit && inner.webkit.messageHandlers && inner.webkit.messageHandlers.qor);
  if (results.frameChannel) {
    const message = JSON.stringify({ kind: "command", name: "reached", args: {} });
    results.frame = JSON.parse(await inner.webkit.messageHandlers.qor.postMessage(message));
  }
  frame.remove();
  const target = await host.core.invoke("pick_path");
  results.picked = await host.dialog.open({ title: "Pick", defaultPath: target,
                                            filters: [{ name: "Text", extensions: ["TXT"] }] });
  results.cancelled = await host.dialog.open({ title: "Folder", directory: true });
  results.popup = window.open("qor://localhost/index.html") === null;
  // On a port the engine lets through to the window's policy (it refuses well-known ones itself).
  const away = "http://127.0.0.1:65535/elsewhere";
  location.href = away;
  // Where the page is, once the window's policy has been asked about the way out.
  while (!(await host.core.invoke("decided", { uri: away }))) await new Promise((resolve) => setTimeout(resolve, 10));
  results.stayed = location.href;
  await host.core.invoke("report", { results });
}
main().catch((e) => host.core.invoke("report", { results: { error: String(e) } }));
)js";

// The addresses the window's navigation policy has been asked about, in order (main thread only).
std::vector<std::string> decided_navigations;

// Runs as each policy question begins, before the window's own handler answers it; a command that reads the
// list later on the same thread therefore runs once that answer is given.
gboolean note_navigation(GSignalInvocationHint*, guint count, const GValue* params, gpointer) {
  // For decide-policy, params[0] is the web view, params[1] the decision and params[2] its type.
  // The type is checked first because the cast below fits only navigation decisions.
  if (count >= 3 && g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
    WebKitURIRequest* request =
        webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(decision));
    // Stored as a std::string, so the entry does not depend on the request object after the signal
    // ends.
    if (const char* uri = webkit_uri_request_get_uri(request)) decided_navigations.emplace_back(uri);
  }
  return TRUE;  // stays installed
}

// The temporary stream is closed at the end of the statement, so the content has been handed to
// the system when the function returns. An existing file is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Returns red, green and blue and leaves out alpha if there is one. The row offset uses the
// rowstride because rows may end in padding; with 3 channels, (2, 2) lies at 2 * rowstride + 6.
// Nothing is clipped, so the caller must pass a point inside the picture.
json::Value pixel(GdkPixbuf* pixbuf, int x, int y) {
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * channels;
  return json::Array{int(p[0]), int(p[1]), int(p[2])};
}

// Sets up the application, its commands and the timers that gather the report, then runs it.
// Events drive the rest: the page invokes "report", two chained timers complete and write it, and
// a second start or the time limit asks the application to exit.
int gui(const std::string& out, std::vector<std::string> args) {
  // Static, so the compressed bytes last until the process ends, however the asset table below
  // refers to them.
  static std::string page_br = compress(page), script_br = compress(script);
  wv::AppConfig config;
  config.product_name = "Probe";
  config.identifier = "com.PC.qor-launcher";
  config.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  config.assets = {{"/index.html", page_br}, {"/assets/app.js", script_br}};
  wv::WindowConfig w;
  w.label = "main";
  w.title = "probe";
  w.width = 320;
  w.height = 240;
  w.min_width = 200;
  w.min_height = 150;
  w.center = true;
  w.decorations = false;
  w.background = {0x1a, 0x11, 0x0b, 0xff};
  config.windows.push_back(w);
  // The page needs the listen and dialog entries for its script. window:start_resize_dragging is
  // left out on purpose of the test: the page asks for it and records how the call ends.
  config.permissions["main"] = {true, {"event:listen", "event:unlisten", "window:minimize", "dialog:open"}};

  auto report = std::make_shared<json::Object>();
  wv::Builder builder;
  builder.single_instance([out](const wv::AppHandle& app, std::vector<std::string> args, std::string cwd) {
    json::Array list;
    for (auto& a : args) list.emplace_back(a);
    // Written before the exit is requested, so the file is there once the process has ended.
    write_file(out + "/second.json", json::write(json::Object().add("args", std::move(list)).add("cwd", cwd)));
    app.exit(0);
  });
  builder.setup([](const wv::AppHandle& app) -> std::expected<void, std::string> {
    auto made = app.create_window(*app.config().window("main"));
    if (!made) return std::unexpected(made.error());
    // The hook belongs to the signal, not to one view, so it sees the policy questions of every
    // web view in the process. GLib finds a signal by name only after its class has been
    // initialised, a reason to keep this after the window's creation.
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, &note_navigation, nullptr,
                               nullptr);
    // Give up when the page never reports.
    std::thread([app] {
      // The clock starts at setup and a finished report does not cancel it, so the second start
      // has to arrive within the same 40 seconds.
      std::this_thread::sleep_for(std::chrono::seconds(40));
      app.exit(1);
    }).detach();
    return {};
  });
  // Answers with its argument plus one, so the page's 41 comes back as 42, and a missing or
  // unsuitable "a" rejects the promise. The event is emitted from another thread 50 ms later. The
  // page accepts it before or after the reply, since its listener fills a promise that it awaits
  // afterwards.
  builder.command("start", wv::CommandKind::async, [](const wv::Call& call) -> wv::CommandResult {
    auto a = call.arg_u64("a");
    if (!a) return std::unexpected(json::Value(a.error()));
    std::thread([app = call.app()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)app.emit("probe-event", json::Object().add("n", 7));
    }).detach();
    return json::Value(*a + 1);
  });
  // The file dialog is answered from here: the first one accepts what it shows, later ones are cancelled.
  builder.command("pick_path", wv::CommandKind::sync, [out](const wv::Call&) -> wv::CommandResult {
    // The file has to exist before the page opens the dialog, which gets this path as its starting
    // selection.
    std::string path = out + "/pick-me.txt";
    write_file(path, "x");
    // Static, because a GLib callback has to be a lambda without captures, and the count must last
    // from one tick to the next.
    static int answered = 0;
    g_timeout_add(
        300,
        [](gpointer) {
          GList* tops = gtk_window_list_toplevels();
          for (GList* t = tops; t; t = t->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
              // The first dialog found sees 0 and is accepted, the next sees 1 and is cancelled.
              // The count is then 2 and the timer removes itself; until then it looks again every
              // 300 ms.
              gtk_dialog_response(GTK_DIALOG(t->data), answered++ == 0 ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
              // Ends the walk at once, since the answer may destroy windows that the list still
              // points to.
              break;
            }
          }
          // Only the list is freed: GTK owns the windows in it, and the list holds no references
          // to them.
          g_list_free(tops);
          return answered < 2 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        nullptr);
    return json::Value(path);
  });
  // Compares whole strings, so the page must ask with the address exactly as the engine reports
  // it. A missing uri or one that is not a string gives false.
  builder.command("decided", wv::CommandKind::sync, [](const wv::Call& call) -> wv::CommandResult {
    const json::Value* uri = call.args.find("uri");
    const std::string* text = uri ? uri->if_string() : nullptr;
    return json::Value(text && std::find(decided_navigations.begin(), decided_navigations.end(), *text) !=
                                   decided_navigations.end());
  });
  // Exists for the message that the page posts from a frame without the key: if the host took it,
  // this text would show up in the report.
  builder.command("reached", wv::CommandKind::sync,
                  [](const wv::Call&) -> wv::CommandResult { return json::Value("the command ran"); });
  builder.command("fail", wv::CommandKind::sync, [](const wv::Call&) -> wv::CommandResult {
    // The error is an object rather than a text, so the report shows whether it reaches the page's
    // catch with its fields intact.
    return std::unexpected(json::Value(json::Object().add("key", "errorElf").add("detail", "d")));
  });
  builder.command("report", wv::CommandKind::sync, [out, report](const wv::Call& call) -> wv::CommandResult {
    // A missing "results" is stored as a default json::Value, so the key is present in either
    // case.
    report->set("results", call.args.find("results") ? *call.args.find("results") : json::Value());
    report->set("shift", call.app().shift_held());
    auto size = call.window()->monitor_size();
    report->set("monitor", size ? json::Value(json::Array{size->width, size->height}) : json::Value());
    // Read the window's pixels once the page has drawn.
    g_timeout_add(
        700,
        [](gpointer data) {
          // The pair is allocated when this timer is set, passed on to the second timer and
          // deleted there. Its shared pointer keeps the report object alive in between.
          auto* ctx = static_cast<std::pair<std::string, std::shared_ptr<json::Object>>*>(data);
          GList* tops = gtk_window_list_toplevels();
          for (GList* t = tops; t; t = t->next) {
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(t->data));
            // Toplevels that have no GdkWindow yet or are hidden are skipped, as there is nothing
            // on screen to read.
            if (!gw || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
            int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
            GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
            ctx->second->set("size", json::Array{width, height});
            ctx->second->set("decorated", bool(gtk_window_get_decorated(GTK_WINDOW(t->data))));
            // GDK returns null when it cannot read the window; the size is then reported without
            // any colours.
            if (pixbuf) {
              ctx->second->set("corner", pixel(pixbuf, 2, 2));
              // Mirrors the point (2, 2): in a window 320 by 240 it is (317, 237), two pixels in
              // from the last column and row.
              ctx->second->set("far_corner", pixel(pixbuf, width - 3, height - 3));
              ctx->second->set("mark", pixel(pixbuf, 130, 130));
              g_object_unref(pixbuf);
            }
          }
          // Then ask for a size below the minimum and see what the window becomes.
          for (GList* t = tops; t; t = t->next) {
            // A second walk, so the pixels have been read before a resize can disturb them.
            if (!gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(t->data)), &x, &y);
            ctx->second->set("origin", json::Array{x, y});
            // 50 by 50 is below the configured minimum of 200 by 150, so the size measured
            // afterwards tells whether the minimum holds.
            gtk_window_resize(GTK_WINDOW(t->data), 50, 50);
          }
          g_list_free(tops);
          // The resize only takes effect through the window system and the main loop, hence the
          // wait of 500 ms before measuring.
          g_timeout_add(
              500,
              [](gpointer data) {
                auto* ctx = static_cast<std::pair<std::string, std::shared_ptr<json::Object>>*>(data);
                GList* tops = gtk_window_list_toplevels();
                for (GList* t = tops; t; t = t->next) {
                  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(t->data));
                  if (!gw || !gtk_widget_get_visible(GTK_WIDGET(t->data))) continue;
                  ctx->second->set("shrunk", json::Array{gdk_window_get_width(gw), gdk_window_get_height(gw)});
                  // Where the view is by now: a navigation away that went ahead has long taken it there.
                  GtkWidget* child = GTK_IS_BIN(t->data) ? gtk_bin_get_child(GTK_BIN(t->data)) : nullptr;
                  // Covers a web view that is the window's direct child; for anything else the
                  // report has no "uri" entry.
                  const char* uri =
                      child && WEBKIT_IS_WEB_VIEW(child) ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child)) : nullptr;
                  if (uri) ctx->second->set("uri", uri);
                }
                g_list_free(tops);
                // The last step, so the file appears only when all measurements are in the report.
                write_file(ctx->first + "/report.json", json::write(*ctx->second));
                delete ctx;
                return G_SOURCE_REMOVE;
              },
              ctx);
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::string, std::shared_ptr<json::Object>>(out, report));
    // The page gets its reply without waiting for the timers, which need the main loop back before
    // they can fire.
    return json::Value(nullptr);
  });
  auto app = builder.build(std::move(config), std::move(args));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    // Setup failures end with 2, distinct from the 0 of a second start and the 1 of the time
    // limit.
    return 2;
  }
  return app->run();
}

}  // namespace

int main(int argc, char** argv) {
  // Keeps the program name at index 0, so the indexes match argv, and --claim hands the full
  // command line to a running instance.
  std::vector<std::string> args(argv, argv + argc);
  // The count is tested first, so neither args[1] nor args[2] is read when it is absent.
  if (argc >= 3 && args[1] == "--claim") {
    // The folder from the command line holds the lock and the socket, so two claims meet only when
    // they name the same one.
    auto claimed = wv::SingleInstance::claim("com.PC.qor-launcher", args, std::filesystem::path(args[2]));
    if (!claimed) {
      std::fprintf(stderr, "%s\n", claimed.error().c_str());
      return 2;
    }
    // An expected holding a null pointer is still a success: null means handed over, an object
    // means this process is primary.
    std::puts(*claimed ? "primary" : "handed-over");
    // The claim ends when claimed is destroyed on return, so a primary in this mode gives the lock
    // up again as it exits.
    return *claimed ? 3 : 0;
  }
  if (argc >= 3 && args[1] == "--gui") return gui(args[2], args);
  std::fprintf(stderr, "usage: webview_probe --gui <out> | --claim <folder>\n");
  return 2;
}

// The floor for the launcher's start: a bare WebKitGTK window configured as the launcher configures its own
// (GTK 3, software rendering, no GL compositing, no GDK GL, the main window's size, frame and background), showing
// a static page that posts a message after its second animation frame, that is once its first frame is painted.
// Prints "first frame N ms after start" (from the first line of main) and exits. With --webkit-gl it leaves GL
// compositing and GDK's GL at WebKit's and GDK's defaults (hardware acceleration still off), the set-up the
// launcher had before it turned them off.
// Built by bench/launcher_startup.sh: g++ bare_webview.cpp $(pkg-config --cflags --libs webkit2gtk-4.1).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point started;

// The second frame callback runs once the first frame is on the screen, which is where the launcher's page
// reports "interface ready" too (a frame callback, then a task after that frame).
constexpr const char* page = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>bare</title></head>
<body style="margin: 0; background: #1a110b; color: #e7d6b4; font: 600 14px sans-serif">
<p>first frame</p>
<script>
requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.painted.postMessage("")));
</script>
</body></html>)";

void on_painted(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  std::printf("first frame %lld ms after start\n", static_cast<long long>(ms));
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  started = Clock::now();
  bool webkit_gl = argc > 1 && std::string_view(argv[1]) == "--webkit-gl";
  // As the launcher's web-view back end does.
  if (!webkit_gl) {
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    g_setenv("GDK_GL", "disable", FALSE);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 1000);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GdkRGBA background{0x1a / 255.0, 0x11 / 255.0, 0x0b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, page, nullptr);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

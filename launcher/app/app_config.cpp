/*
 * Gathers build-time constants, the product identity and the embedded assets into one AppContext,
 * returned by value. build_app_context takes the window, the content policy and the updater
 * settings from small helpers that keep no state. The window and its permissions are separate
 * entries, joined by main_window_label.
 */
#include "launcher/app/app_config.hpp"

#include <new>

#include "launcher/app/embedded_assets.hpp"
#include "platform/webview/host_script.hpp"

namespace launcher::app {

namespace wv = platform::webview;
namespace json = common::json;

namespace {

// "default-src 'self'; img-src 'self' data: blob:; ..." (no style nonce: it would switch off the
// 'unsafe-inline' that the start page's inline styles need).
std::string content_security_policy() {
  // No script-src is listed, so scripts fall back to default-src: they load from the page's own
  // origin, and inline scripts are refused. Only styles get an inline exception.
  return "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost";
}

wv::WindowConfig main_window() {
  wv::WindowConfig w;
  w.label = std::string(main_window_label);
  w.url = "index.html";
  w.title = std::string(window_title);
  w.width = 1440;
  w.height = 1000;
  w.min_width = 1120;
  w.min_height = 720;
  w.center = true;
  // Without a native frame the page has to offer moving, resizing, minimizing and closing itself,
  // which is why build_app_context grants those operations to this window.
  w.decorations = false;
  w.background = wv::Rgba{0x1a, 0x11, 0x0b, 0xff};
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.file_drop = true;
  w.visible = true;
  w.focus = true;
  w.create_at_start = false;
  return w;
}

#ifndef QOR_UPDATER_PUBKEY
#define QOR_UPDATER_PUBKEY "REPLACE_WITH_THE_UPDATER_PUBLIC_KEY"
#endif
// A build setting: the release infrastructure's key, the placeholder until a release build sets it.
constexpr std::string_view updater_pubkey = QOR_UPDATER_PUBKEY;

json::Object updater_config() {
  return json::Object()
      .add("endpoints",
           json::Array{json::Value("https://github.com/qor-pc/qor-launcher/releases/latest/download/latest.json")})
      .add("pubkey", std::string(updater_pubkey))
      .add("windows", json::Object().add("installMode", "passive"));
}

}  // namespace

std::expected<AppContext, std::string> build_app_context() {
  try {
    AppContext c;
    c.product_name = std::string(common::product::name);
    c.version = std::string(common::product::version);
    c.identifier = std::string(common::product::identifier);
    c.windows.push_back(main_window());
    c.csp = content_security_policy();
    for (const EmbeddedAsset& a : embedded_assets()) c.assets.push_back(wv::Asset{std::string(a.path), a.brotli});
    wv::WindowPermissions main;
    main.commands = true;
    for (std::string_view op :
         {wv::op_listen, wv::op_unlisten, wv::op_minimize, wv::op_toggle_maximize, wv::op_close, wv::op_start_dragging,
          wv::op_start_resize_dragging, wv::op_internal_toggle_maximize, wv::op_dialog_open})
      main.operations.emplace(op);
    // The key must equal the label set in main_window, or the grants would name a different
    // window. The move leaves `main` unusable after this line.
    c.permissions.emplace(std::string(main_window_label), std::move(main));
    c.plugins.add("updater", updater_config());
    return c;
  } catch (const std::bad_alloc&) {
    // Only exhausted memory becomes an error value; another exception type would pass through to
    // the caller.
    return std::unexpected("out of memory while building the application configuration");
  }
}

}  // namespace launcher::app

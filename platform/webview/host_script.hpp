#pragma once
// The page side of the bridge: a script that the host injects at document start into the top frame of every
// page of its windows. It defines the frozen global object `window.__QOR_HOST__` (see host_script.cpp for its
// members), which the interface's host modules (core, event, window, webview, dialog) wrap.
//
// Every frame of a page has a message channel to the host, frames that the page makes included, and the host
// is not told which frame posted a message. So each view has a key that only the script knows: it opens every
// message, and the host takes no message without it. The script keeps the key in its own scope, builds the
// message text without calling anything a page could replace, and posts through a function bound before any
// page script runs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

// Name of the script message handler the bridge posts to (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view message_handler_name = "qor";
// The element attribute that marks drag regions of a frameless window.
inline constexpr std::string_view drag_region_attribute = "data-qor-drag-region";

// Host operations the bridge can ask for; a window's pages may call those its permissions list.
inline constexpr std::string_view op_listen = "event:listen";
inline constexpr std::string_view op_unlisten = "event:unlisten";
inline constexpr std::string_view op_minimize = "window:minimize";
inline constexpr std::string_view op_toggle_maximize = "window:toggle_maximize";
inline constexpr std::string_view op_close = "window:close";
inline constexpr std::string_view op_start_dragging = "window:start_dragging";
inline constexpr std::string_view op_start_resize_dragging = "window:start_resize_dragging";
inline constexpr std::string_view op_internal_toggle_maximize = "window:internal_toggle_maximize";
inline constexpr std::string_view op_dialog_open = "dialog:open";

// Events the host sends to one page for files dragged over its window; payload {paths: [...]}.
inline constexpr std::string_view event_drag_enter = "host:drag-enter";
inline constexpr std::string_view event_drag_over = "host:drag-over";
inline constexpr std::string_view event_drag_drop = "host:drag-drop";
inline constexpr std::string_view event_drag_leave = "host:drag-leave";

// The key's length: 32 lower-case hexadecimal digits.
inline constexpr std::size_t bridge_key_length = 32;

// A fresh key from the system's random source.
std::string new_bridge_key();

// The script, holding `key`.
std::string host_bridge_script(std::string_view key);

}  // namespace platform::webview

#pragma once
// The page side of the bridge: a script that the host injects at document start into every page of its
// windows. It defines the frozen global object `window.__QOR_HOST__` (see host_script.cpp for its members),
// which the interface's host modules (core, event, window, webview, dialog) wrap.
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

std::string_view host_bridge_script();

}  // namespace platform::webview

/*
 * Answers each question from GDK's default display at the moment of the call and caches nothing.
 */
#include <gdk/gdk.h>

#include "platform/desktop/display.hpp"

namespace platform {

bool shift_held() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  return keymap && (gdk_keymap_get_modifier_state(keymap) & GDK_SHIFT_MASK) != 0;
}

std::optional<int> primary_refresh_rate_hz() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some systems name no primary monitor; the first one stands in.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  int millihertz = gdk_monitor_get_refresh_rate(monitor);
  if (millihertz <= 0) return std::nullopt;
  // Rounds to the nearest whole hertz: 59940 becomes 60440 / 1000 = 60, where plain division gives
  // 59.
  return (millihertz + 500) / 1000;
}

}  // namespace platform

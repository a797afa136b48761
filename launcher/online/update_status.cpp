/*
 * Supplies the names that stand for the numeric phase and mode when an UpdateStatus becomes JSON.
 */
#include "launcher/online/update_status.hpp"

namespace launcher {

json::Value update_phase_json(const std::uint8_t& phase) {
  static constexpr std::string_view phases[] = {"idle", "available", "downloading", "installing", "error"};
  // Keeps the index in range: 5 or more reads as "idle".
  return phases[phase < 5 ? phase : 0];
}

json::Value update_mode_json(const std::uint8_t& mode) {
  static constexpr std::string_view modes[] = {"automatic", "portable", "manual"};
  // 3 or more reads as "manual", the field's default, not entry 0.
  return modes[mode < 3 ? mode : 2];
}

}  // namespace launcher

#pragma once
// The capture of a gamepad chord for the cheat-menu shortcut: one or two buttons pressed within 350 ms of the
// first, read from the first pad that answers, reported as "9+11" with its labels. One thread per capture,
// polling every 25 ms until it reports or its stop flag is set; nobody joins it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "launcher/core/records.hpp"
#include "platform/desktop/gamepad.hpp"

namespace launcher {

using CaptureClock = std::chrono::steady_clock;

struct CaptureState {
  std::uint16_t chord = 0;  // at most two button bits
  std::optional<CaptureClock::time_point> start;
};

struct CaptureOutcome {
  enum class Kind { pending, captured, unknown } kind = Kind::pending;
  std::string binding;  // "9+11"
  std::string label;    // "LB / L1 + RB / R1"
};

// One poll of the decision: the button word read now.
CaptureOutcome capture_gamepad_binding(CaptureState& state, std::uint16_t buttons, CaptureClock::time_point now);

// The capture thread's body: polls until a chord is decided ("gamepad-captured" {binding, label}), the chord
// holds no known button ("gamepad-failed" {reason: "unknown"}), or the stop flag is set (no event).
void gamepad_capture_thread(std::shared_ptr<platform::Gamepads> pads, CancelFlag stop, EventSink emit,
                            std::chrono::milliseconds poll = std::chrono::milliseconds(25));

}  // namespace launcher

#include "launcher/game/gamepad_capture.hpp"

#include <array>
#include <bit>
#include <thread>

namespace launcher {

namespace {

constexpr auto chord_window = std::chrono::milliseconds(350);

// The chord number and label of each bit of the button word; bits 10 and 11 carry no button.
struct BitName {
  unsigned number;
  std::string_view label;
};
// clang-format off
constexpr std::array<BitName, 16> bit_names{{
    {1, "D-pad ↑"}, {3, "D-pad ↓"}, {4, "D-pad ←"}, {2, "D-pad →"}, {15, "Start"}, {13, "Back / Select"},
    {16, "LS / L3"}, {17, "RS / R3"}, {9, "LB / L1"}, {11, "RB / R1"}, {0, ""}, {0, ""},
    {7, "A / ✕"}, {6, "B / ○"}, {8, "X / □"}, {5, "Y / △"},
}};
// clang-format on

// The two lowest set bits.
std::uint16_t lowest_two(std::uint16_t bits) {
  std::uint16_t first = bits & static_cast<std::uint16_t>(-bits);
  std::uint16_t rest = bits & static_cast<std::uint16_t>(~first);
  return first | (rest & static_cast<std::uint16_t>(-rest));
}

}  // namespace

CaptureOutcome capture_gamepad_binding(CaptureState& state, std::uint16_t buttons, CaptureClock::time_point now) {
  if (state.chord == 0) {
    if (buttons == 0) return {};
    state.chord = lowest_two(buttons);
    state.start = now;
  } else {
    state.chord = lowest_two(static_cast<std::uint16_t>(buttons | state.chord));
  }
  // A clock that went back counts as no time passed.
  if (now < *state.start || now - *state.start < chord_window) return {};
  CaptureOutcome out;
  for (unsigned bit = 0; bit < 16; ++bit) {
    if (!(state.chord & (1u << bit)) || bit_names[bit].number == 0) continue;
    if (!out.binding.empty()) {
      out.binding += '+';
      out.label += " + ";
    }
    out.binding += std::to_string(bit_names[bit].number);
    out.label += bit_names[bit].label;
  }
  out.kind = out.binding.empty() ? CaptureOutcome::Kind::unknown : CaptureOutcome::Kind::captured;
  return out;
}

namespace {

// The button word of the first connected pad of slots 0 to 3; 0 when none answers.
std::uint16_t first_pad_buttons(platform::Gamepads& pads) {
  for (unsigned slot = 0; slot < platform::gamepad_slots; ++slot)
    if (auto s = pads.state(slot)) return s->buttons;
  return 0;
}

}  // namespace

void gamepad_capture_thread(std::shared_ptr<platform::Gamepads> pads, CancelFlag stop, EventSink emit,
                            std::chrono::milliseconds poll) {
  CaptureState state;
  for (;;) {
    if (stop->load()) return;
    CaptureOutcome outcome = capture_gamepad_binding(state, first_pad_buttons(*pads), CaptureClock::now());
    switch (outcome.kind) {
      case CaptureOutcome::Kind::pending: break;
      case CaptureOutcome::Kind::unknown:
        emit("gamepad-failed", common::json::Object().add("reason", "unknown"));
        return;
      case CaptureOutcome::Kind::captured:
        emit("gamepad-captured", common::json::Object().add("binding", outcome.binding).add("label", outcome.label));
        return;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace launcher

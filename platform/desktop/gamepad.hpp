#pragma once
// Gamepads as the launcher reads them: up to four pads in slots 0 to 3, each with a 16-bit button word in
// XInput's layout (the layout the launcher's chord numbers are defined on), the two triggers and the sticks.
// On this platform SDL's game-controller layer stands behind it; the table that maps SDL's buttons onto the
// XInput bits is in linux/gamepad_sdl.cpp. Implementations are safe to call from any thread.
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// Bits of the button word (XInput's XINPUT_GAMEPAD_* values).
inline constexpr std::uint16_t pad_dpad_up = 0x0001, pad_dpad_down = 0x0002, pad_dpad_left = 0x0004,
                               pad_dpad_right = 0x0008, pad_start = 0x0010, pad_back = 0x0020, pad_left_thumb = 0x0040,
                               pad_right_thumb = 0x0080, pad_left_shoulder = 0x0100, pad_right_shoulder = 0x0200,
                               pad_a = 0x1000, pad_b = 0x2000, pad_x = 0x4000, pad_y = 0x8000;

struct GamepadState {
  std::uint16_t buttons = 0;
  std::uint8_t left_trigger = 0, right_trigger = 0;
  std::int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  bool operator==(const GamepadState&) const = default;
};

inline constexpr unsigned gamepad_slots = 4;

class Gamepads {
 public:
  virtual ~Gamepads() = default;
  // The current state of the pad in a slot (0 to 3); none when no pad is there.
  virtual std::optional<GamepadState> state(unsigned slot) = 0;
};

// The process's gamepads, set up once on the first call (later calls give the same object); none when the
// system's game-controller support cannot be started.
std::shared_ptr<Gamepads> system_gamepads();

}  // namespace platform

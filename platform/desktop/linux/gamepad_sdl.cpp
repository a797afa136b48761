// Gamepads through SDL2's game-controller API. SDL is started once per process with only its game-controller
// subsystem (no window, no video); the pads in the four slots are the first four attached game controllers in
// SDL's device order, as XInput's user indexes are the first four pads. Every call runs under one lock: SDL's
// joystick state is process-wide.
#include <SDL.h>

#include <array>
#include <mutex>
#include <vector>

#include "platform/desktop/gamepad.hpp"

namespace platform {

namespace {

// Which SDL controller button stands for which XInput bit. SDL's guide button has no documented XInput bit and
// its paddles and misc buttons have none at all: they are not read.
struct ButtonBit {
  SDL_GameControllerButton button;
  std::uint16_t bit;
};
constexpr std::array<ButtonBit, 14> button_bits{{
    {SDL_CONTROLLER_BUTTON_DPAD_UP, pad_dpad_up},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pad_dpad_down},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pad_dpad_left},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pad_dpad_right},
    {SDL_CONTROLLER_BUTTON_START, pad_start},
    {SDL_CONTROLLER_BUTTON_BACK, pad_back},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, pad_left_thumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pad_right_thumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pad_left_shoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pad_right_shoulder},
    {SDL_CONTROLLER_BUTTON_A, pad_a},
    {SDL_CONTROLLER_BUTTON_B, pad_b},
    {SDL_CONTROLLER_BUTTON_X, pad_x},
    {SDL_CONTROLLER_BUTTON_Y, pad_y},
}};

// SDL's triggers run from 0 to 32767; XInput's from 0 to 255.
std::uint8_t trigger(Sint16 v) { return static_cast<std::uint8_t>(v <= 0 ? 0 : v / 128); }

class SdlGamepads final : public Gamepads {
 public:
  ~SdlGamepads() override {
    std::lock_guard lock(mutex_);
    for (SDL_GameController* c : open_) SDL_GameControllerClose(c);
  }

  std::optional<GamepadState> state(unsigned slot) override {
    std::lock_guard lock(mutex_);
    SDL_GameControllerUpdate();
    refresh();
    if (slot >= slots_.size()) return std::nullopt;
    SDL_GameController* c = slots_[slot];
    GamepadState s;
    for (const ButtonBit& b : button_bits)
      if (SDL_GameControllerGetButton(c, b.button)) s.buttons |= b.bit;
    s.left_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    s.right_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    s.left_x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    s.left_y = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
    s.right_x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    s.right_y = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY);
    return s;
  }

 private:
  // Opens controllers that appeared, closes those that went, and lays the first four out in device order.
  void refresh() {
    std::erase_if(open_, [](SDL_GameController* c) {
      if (SDL_GameControllerGetAttached(c)) return false;
      SDL_GameControllerClose(c);
      return true;
    });
    slots_.clear();
    for (int i = 0, n = SDL_NumJoysticks(); i < n && slots_.size() < gamepad_slots; ++i) {
      if (!SDL_IsGameController(i)) continue;
      SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
      SDL_GameController* c = SDL_GameControllerFromInstanceID(id);
      if (!c) {
        c = SDL_GameControllerOpen(i);
        if (!c) continue;
        open_.push_back(c);
      }
      slots_.push_back(c);
    }
  }

  std::mutex mutex_;
  std::vector<SDL_GameController*> open_;
  std::vector<SDL_GameController*> slots_;
};

}  // namespace

std::shared_ptr<Gamepads> system_gamepads() {
  static std::once_flag once;
  static std::shared_ptr<Gamepads> pads;
  std::call_once(once, [] {
    // Pads are read while another window (the game's) has the focus; SDL must not take over the launcher's
    // SIGINT and SIGTERM.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) pads = std::make_shared<SdlGamepads>();
  });
  return pads;
}

}  // namespace platform

// The gamepad capture through SDL with a virtual controller: the processor time of an idle capture over 10 s,
// and how long after a press the chord is reported (one 25 ms poll past the 350 ms chord window at most).
#include <SDL.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "launcher/game/gamepad_capture.hpp"

using namespace std::chrono_literals;

int main() {
  auto pads = platform::system_gamepads();
  if (!pads) {
    std::fprintf(stderr, "SDL's game-controller support did not start\n");
    return 1;
  }
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.naxes = 6;
  // Sets one bit for each button from 0 to SDL_CONTROLLER_BUTTON_MAX - 1, so the pad declares them
  // all, including the A button pressed below.
  desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
  desc.name = "Bench Pad";
  int device = SDL_JoystickAttachVirtualEx(&desc);
  SDL_Joystick* joystick = device >= 0 ? SDL_JoystickOpen(device) : nullptr;
  if (!joystick) {
    std::fprintf(stderr, "no virtual controller: %s\n", SDL_GetError());
    return 1;
  }
  // Atomic because the sink may store it from the capture thread. An event overwrites the time of
  // the one before, so the last one counts.
  std::atomic<std::int64_t> reported_ns{0};
  auto stop = std::make_shared<std::atomic<bool>>(false);
  launcher::EventSink sink = [&](std::string_view, common::json::Value) {
    reported_ns = std::chrono::steady_clock::now().time_since_epoch().count();
  };
  // Processor time of the whole process. The main thread sleeps during the idle measurement and
  // adds next to nothing to it.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  };
  std::thread capture(launcher::gamepad_capture_thread, pads, stop, sink, 25ms);
  double cpu0 = cpu();
  std::this_thread::sleep_for(10s);
  double idle = cpu() - cpu0;
  // Taken before the button is set, so the delay includes the call itself.
  auto pressed = std::chrono::steady_clock::now();
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
  // stop is not set here, so the join waits until the capture ends by itself; the reported time is
  // read after that.
  capture.join();
  // Dividing by 1e6 gives milliseconds when steady_clock counts in nanoseconds.
  double after_ms = (reported_ns.load() - pressed.time_since_epoch().count()) / 1e6;
  std::printf("idle capture: %.2f%% of one core over 10 s (target under 1%%)\n", idle / 10.0 * 100);
  std::printf(
      "chord reported %.0f ms after the press (the 350 ms window plus at most one 25 ms poll: target "
      "under 375 ms)\n",
      after_ms);
  SDL_JoystickClose(joystick);
  SDL_JoystickDetachVirtual(device);
  return 0;
}

// The pad files as the game writes them (whole, half-written, damaged), the chord decision with its timing, and
// the capture through SDL with a virtual controller whose buttons the test presses.
#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/testing/testing.hpp"
#include "launcher/game/gamepad_capture.hpp"
#include "launcher/game/pad_files.hpp"
#include "launcher/game/pad_values.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;

TEST(PadFiles, DevicesFileReadingRules) {
  testing_support::TempDir tmp;
  fs::path file = tmp / "devices.json";
  EXPECT_FALSE(launcher::read_pad_devices(file));  // missing
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {"", false},
      {"{}", true},
      {R"({"devices":[],"devices":[]})", false},
      {R"({"extra":1,"seenAt":5})", true},
      {R"({"devices":[{"buttons":-1}]})", false},
      {R"({"devices":[{"buttons":4294967296}]})", false},
      {R"({"active":-1})", true},
      {R"({"schema":"1"})", false},
      {R"([2,"p","automatic",1,[[0,"Pad","0300",true,12,1,6]]])", true},
      {R"([2,"p","automatic",1,[],7,"too many"])", false},
      {R"({} x)", false},
      {R"({"devices":[{"name":"bad )"
       "\xff"
       R"( name"}]})",
       true},
  };
  for (const Case& c : cases) {
    testing_support::write_text(file, c.text);
    EXPECT_EQ(launcher::read_pad_devices(file).has_value(), c.usable) << c.text;
  }
  testing_support::write_text(file, R"([2,"p","automatic",1,[[0,"Pad )"
                                    "\xff"
                                    R"(","0300",true,12,1,6]],99])");
  auto list = launcher::read_pad_devices(file);
  ASSERT_TRUE(list);
  EXPECT_GT(list->seenAt, 1700000000u);  // the file's time, never the stored 99
  EXPECT_EQ(list->devices.at(0).name, "Pad \uFFFD");
  list->seenAt = 7;
  EXPECT_EQ(json::write(launcher::pad_device_list_json(*list)),
            R"({"schema":2,"preferred":"p","choice":"automatic","active":1,"devices":[{"index":0,"name":"Pad �",)"
            R"("guid":"0300","mapped":true,"buttons":12,"hats":1,"axes":6}],"seenAt":7})");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(launcher::read_pad_devices(file));
}

TEST(PadFiles, LiveFileAgeAndPairs) {
  testing_support::TempDir tmp;
  fs::path file = tmp / "live.json";
  testing_support::write_text(file, R"({"schema":1,"beat":9,"devices":[{"index":0,"guid":"g","buttons":[3,4],)"
                                    R"("hats":[[0,2]],"axes":[[1,-32768]]}],"ageMs":5})");
  fs::last_write_time(file, fs::file_time_type::clock::now() - 2s);
  auto live = launcher::read_pad_live(file);
  ASSERT_TRUE(live);
  EXPECT_GE(live->ageMs, 2000u);
  EXPECT_LT(live->ageMs, 60000u);
  live->ageMs = 1;
  EXPECT_EQ(json::write(launcher::live_state_json(*live)),
            R"({"schema":1,"beat":9,"devices":[{"index":0,"guid":"g","buttons":[3,4],"hats":[[0,2]],)"
            R"("axes":[[1,-32768]]}],"ageMs":1})");
  fs::last_write_time(file, fs::file_time_type::clock::now() + 1h);
  EXPECT_EQ(launcher::read_pad_live(file)->ageMs, launcher::live_age_unknown);
  testing_support::write_text(file, R"({"devices":[{"hats":[[0,1,2]]}]})");
  EXPECT_FALSE(launcher::read_pad_live(file));
  testing_support::write_text(file, R"({"devices":[{"axes":[[0,2147483648]]}]})");
  EXPECT_FALSE(launcher::read_pad_live(file));
  testing_support::write_text(file, R"({"schema":1,"devi)");  // half-written
  EXPECT_FALSE(launcher::read_pad_live(file));
}

TEST(PadFiles, TheProbeAsksAndStops) {
  testing_support::TempDir tmp;
  fs::path probe = tmp / "pads" / "probe";  // its folder does not exist yet
  for (int i = 0; i < 2; ++i) {
    launcher::set_pad_probe(probe, true);
    EXPECT_EQ(testing_support::read_text(probe), "1");
  }
  EXPECT_FALSE(fs::exists(tmp / "pads" / "probe.tmp"));
  for (int i = 0; i < 2; ++i) {
    launcher::set_pad_probe(probe, false);
    EXPECT_FALSE(fs::exists(probe));
  }
}

// ---- The chord decision, on a clock the test moves ----

struct Poll {
  int at_ms;
  std::uint16_t buttons;
};

launcher::CaptureOutcome decide(std::initializer_list<Poll> polls) {
  launcher::CaptureState state;
  auto t0 = launcher::CaptureClock::time_point(std::chrono::hours(1));
  for (const Poll& p : polls) {
    auto out = launcher::capture_gamepad_binding(state, p.buttons, t0 + std::chrono::milliseconds(p.at_ms));
    if (out.kind != launcher::CaptureOutcome::Kind::pending) return out;
  }
  return {};
}

TEST(GamepadCapture, ChordDecision) {
  using platform::pad_a, platform::pad_b, platform::pad_y, platform::pad_start, platform::pad_dpad_up,
      platform::pad_left_shoulder, platform::pad_right_shoulder;
  auto lb_rb = decide({{0, 0},
                       {25, pad_left_shoulder},
                       {100, pad_left_shoulder | pad_right_shoulder},
                       {375, pad_left_shoulder | pad_right_shoulder}});
  EXPECT_EQ(lb_rb.binding, "9+11");
  EXPECT_EQ(lb_rb.label, "LB / L1 + RB / R1");
  // A released after 100 ms is still decided at the first poll 350 ms after the press.
  auto a = decide({{0, pad_a}, {100, 0}, {325, 0}, {349, 0}, {350, 0}});
  EXPECT_EQ(a.binding, "7");
  EXPECT_EQ(a.label, "A / ✕");
  EXPECT_EQ(decide({{0, pad_start}, {349, pad_start}}).kind, launcher::CaptureOutcome::Kind::pending);
  EXPECT_EQ(decide({{0, pad_start}, {350, pad_start}}).binding, "15");
  // The two lowest bits of everything pressed within the window.
  EXPECT_EQ(decide({{0, pad_y}, {50, pad_b}, {100, pad_dpad_up}, {400, 0}}).binding, "1+6");
  // Bits in ascending order, not numeric order.
  EXPECT_EQ(decide({{0, pad_a | pad_start}, {400, 0}}).binding, "15+7");
  // A second button after the deciding poll does not count.
  EXPECT_EQ(decide({{0, pad_a}, {350, 0}, {375, pad_b}}).binding, "7");
  // Bits 10 and 11 carry no button.
  EXPECT_EQ(decide({{0, 0x0400}, {400, 0}}).kind, launcher::CaptureOutcome::Kind::unknown);
  // A clock that goes back counts as no time passed.
  EXPECT_EQ(decide({{100, pad_a}, {0, pad_a}}).kind, launcher::CaptureOutcome::Kind::pending);
}

class ScriptedPads final : public platform::Gamepads {
 public:
  std::atomic<std::uint16_t> buttons{0};
  std::atomic<int> polls{0};
  std::optional<platform::GamepadState> state(unsigned slot) override {
    ++polls;
    if (slot != 1) return std::nullopt;  // one pad, in the second slot
    return platform::GamepadState{buttons.load()};
  }
};

struct Events {
  std::mutex m;
  std::vector<std::string> seen;
  launcher::EventSink sink() {
    return [this](std::string_view name, json::Value payload) {
      std::lock_guard lock(m);
      seen.push_back(std::string(name) + " " + json::write(payload));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return seen;
  }
};

TEST(GamepadCapture, ThreadReportsOnceOrEndsSilentlyWhenStopped) {
  auto pads = std::make_shared<ScriptedPads>();
  Events events;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::thread capture(launcher::gamepad_capture_thread, pads, flag, events.sink(), 5ms);
  pads->buttons = platform::pad_left_shoulder;
  capture.join();
  EXPECT_EQ(events.get(), (std::vector<std::string>{R"(gamepad-captured {"binding":"9","label":"LB / L1"})"}));

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  pads->buttons = 0;
  std::thread idle(launcher::gamepad_capture_thread, pads, stopped, events.sink(), 5ms);
  EXPECT_TRUE(testing_support::wait_until([&] { return pads->polls >= 50; }, "50 polls of the idle pad"));
  stopped->store(true);
  idle.join();  // ends at its next poll
  EXPECT_EQ(events.get().size(), 1u);
}

// ---- Real SDL: a virtual controller attached in this process ----

// The system's pads as the capture reads them, counting its reads; a test that holds `reading` changes the
// pad between two reads, so each read sees all of the change or none of it.
class CountedPads final : public platform::Gamepads {
 public:
  explicit CountedPads(std::shared_ptr<platform::Gamepads> pads) : pads_(std::move(pads)) {}
  std::optional<platform::GamepadState> state(unsigned slot) override {
    std::lock_guard lock(reading);
    auto s = pads_->state(slot);
    ++reads;
    return s;
  }
  std::mutex reading;
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<platform::Gamepads> pads_;
};

struct VirtualPad {
  int device = -1;
  SDL_Joystick* joystick = nullptr;
  explicit VirtualPad(SDL_JoystickType type, int buttons) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(type);
    desc.nbuttons = static_cast<Uint16>(buttons);
    desc.naxes = 6;
    desc.name = "Test Pad";
    desc.vendor_id = 0x1234;  // a device of the kind that comes without a mapping: a USB id SDL does not know
    desc.product_id = 0x5678;
    if (type == SDL_JOYSTICK_TYPE_GAMECONTROLLER) desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    device = SDL_JoystickAttachVirtualEx(&desc);
    if (device >= 0) joystick = SDL_JoystickOpen(device);
  }
  ~VirtualPad() {
    if (joystick) SDL_JoystickClose(joystick);
    if (device >= 0) SDL_JoystickDetachVirtual(device);
  }
  void press(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0); }
};

TEST(GamepadCapture, ThroughSdlWithAVirtualController) {
  auto pads = platform::system_gamepads();
  ASSERT_TRUE(pads) << "SDL's game-controller support did not start";
  VirtualPad pad(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX);
  ASSERT_GE(pad.device, 0) << SDL_GetError();
  ASSERT_TRUE(pads->state(0).has_value());
  pad.press(SDL_CONTROLLER_BUTTON_A, true);
  pad.press(SDL_CONTROLLER_BUTTON_START, true);
  EXPECT_EQ(pads->state(0)->buttons, platform::pad_a | platform::pad_start);
  pad.press(SDL_CONTROLLER_BUTTON_A, false);
  pad.press(SDL_CONTROLLER_BUTTON_START, false);
  EXPECT_EQ(pads->state(0)->buttons, 0);

  Events events;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto counted = std::make_shared<CountedPads>(pads);
  std::thread capture(launcher::gamepad_capture_thread, counted, flag, events.sink(), 25ms);
  // The capture reads the idle pad first, then both shoulders pressed in one step.
  EXPECT_TRUE(testing_support::wait_until([&] { return counted->reads > 0; }, "the capture's first read"));
  {
    std::lock_guard between_reads(counted->reading);
    pad.press(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    pad.press(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  }
  capture.join();
  EXPECT_EQ(events.get(),
            (std::vector<std::string>{R"(gamepad-captured {"binding":"9+11","label":"LB / L1 + RB / R1"})"}));
}

// The mapping line built for a device without a mapping is one SDL accepts, and maps as it says.
TEST(SdlMapping, SdlAcceptsTheLineAndMapsTheButtons) {
  ASSERT_TRUE(platform::system_gamepads());
  VirtualPad pad(SDL_JOYSTICK_TYPE_UNKNOWN, 12);
  ASSERT_GE(pad.device, 0) << SDL_GetError();
  char guid[33];
  SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(pad.device), guid, sizeof guid);
  auto line = launcher::sdl_mapping_string(guid, "Generic, 2.4G\tReceiver", "a:b2,b:b1,start:b9,leftx:a0,");
  ASSERT_TRUE(line);
  ASSERT_GE(SDL_GameControllerAddMapping(line->c_str()), 0) << SDL_GetError();
  ASSERT_TRUE(SDL_IsGameController(pad.device));
  SDL_GameController* c = SDL_GameControllerOpen(pad.device);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(SDL_GameControllerName(c), "Generic  2.4G Receiver");
  SDL_JoystickSetVirtualButton(pad.joystick, 9, 1);
  SDL_JoystickSetVirtualButton(pad.joystick, 2, 1);
  SDL_GameControllerUpdate();
  EXPECT_EQ(SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_START), 1);
  EXPECT_EQ(SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_A), 1);
  EXPECT_EQ(SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_B), 0);
  SDL_GameControllerClose(c);
}

}  // namespace

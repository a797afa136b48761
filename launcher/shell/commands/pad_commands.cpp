// The controllers' commands: the devices and live state the game writes, the probe that asks it to, and the
// capture of one button press for a binding.
#include <system_error>
#include <thread>

#include "common/files.hpp"
#include "launcher/game/gamepad_capture.hpp"
#include "launcher/game/pad_files.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

Result pad_devices(const Caller&, AppState& state) {
  auto list = read_pad_devices(pad_devices_file(state.dirs));
  return list ? pad_device_list_json(*list) : json::Value(nullptr);
}

Result pad_live(const Caller&, AppState& state) {
  auto live = read_pad_live(live_pads_file(state.dirs));
  return live ? live_state_json(*live) : json::Value(nullptr);
}

Result pad_probe(const Caller&, AppState& state, Flag<"active"> active) {
  set_pad_probe(pad_probe_file(state.dirs), *active);
  return json::Value(nullptr);
}

Result gamepad_begin(const Caller& call, AppState& state) {
  EventSink emit = make_event_sink(call.app());
  std::shared_ptr<platform::Gamepads> pads = state.subsystems.gamepads ? state.subsystems.gamepads() : nullptr;
  if (!pads) {
    emit("gamepad-failed", json::Object().add("reason", "unsupported"));
    return json::Value(false);
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = state.gamepad_stop.lock();
    if (slot->has_value()) (**slot)->store(true);  // the earlier capture ends silently
    *slot = flag;
  }
  try {
    std::thread([pads, flag, emit] { gamepad_capture_thread(pads, flag, emit); }).detach();
  } catch (const std::system_error&) {
    // No capture runs; the slot holds a flag nobody reads, which the next begin or cancel replaces.
    return json::Value(false);
  }
  return json::Value(true);
}

Result gamepad_cancel(const Caller&, AppState& state) {
  auto slot = state.gamepad_stop.lock();
  if (slot->has_value()) (**slot)->store(true);
  slot->reset();
  return json::Value(nullptr);
}

}  // namespace

void add_pad_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("pad_devices", K::async, "PadDeviceList|null", pad_devices));
  t.push_back(entry("pad_live", K::main_thread, "LiveState|null", pad_live));
  t.push_back(entry("pad_probe", K::main_thread, "null", pad_probe));
  t.push_back(entry("gamepad_begin", K::main_thread, "boolean", gamepad_begin));
  t.push_back(entry("gamepad_cancel", K::main_thread, "null", gamepad_cancel));
}

}  // namespace launcher

#pragma once
// The pad files the game writes in <data>/pads: devices.json (the pads it saw the last time it ran) and
// live.json (their raw input while the probe file asks for it). Each record may be an object (missing keys take
// their empty values, unknown keys are ignored, a repeated key spoils the file) or an array of its values in
// declared order. A file that cannot be read or parsed gives nothing. The launcher never writes them; it writes
// only the probe file, whose presence asks the game for live.json.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "launcher/core/describe.hpp"

namespace launcher {

struct PadDevice {
  std::uint32_t index = 0;
  std::string name;
  std::string guid;
  bool mapped = false;
  std::uint32_t buttons = 0, hats = 0, axes = 0;
  bool operator==(const PadDevice&) const = default;
};

QOR_DESCRIBE(PadDevice, index, name, guid, mapped, buttons, hats, axes);

struct PadDeviceList {
  std::uint32_t schema = 0;
  std::string preferred;
  std::string choice;
  std::int32_t active = 0;
  std::vector<PadDevice> devices;
  std::uint64_t seenAt = 0;  // the file's last write, Unix seconds; never taken from the file
  bool operator==(const PadDeviceList&) const = default;
};

QOR_DESCRIBE(PadDeviceList, schema, preferred, choice, active, devices, seenAt);

struct LiveDevice {
  std::uint32_t index = 0;
  std::string guid;
  std::vector<std::uint32_t> buttons;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hats;
  std::vector<std::pair<std::uint32_t, std::int32_t>> axes;
  bool operator==(const LiveDevice&) const = default;
};

QOR_DESCRIBE(LiveDevice, index, guid, buttons, hats, axes);

inline constexpr std::uint64_t live_age_unknown = UINT64_MAX;

struct LiveState {
  std::uint32_t schema = 0;
  std::uint64_t beat = 0;
  std::vector<LiveDevice> devices;
  std::uint64_t ageMs = live_age_unknown;  // since the file's last write; never taken from the file
  bool operator==(const LiveState&) const = default;
};

QOR_DESCRIBE(LiveState, schema, beat, devices, ageMs);

std::optional<PadDeviceList> read_pad_devices(const std::filesystem::path& path);
std::optional<LiveState> read_pad_live(const std::filesystem::path& path);

inline common::json::Value pad_device_list_json(const PadDeviceList& list) { return to_json(list); }
// One device, keys in declaration order (the report writes the same record with every object's keys sorted).
inline common::json::Value pad_device_json(const PadDevice& device) { return to_json(device); }
inline common::json::Value live_state_json(const LiveState& state) { return to_json(state); }

// Asks the game for live.json (the probe file holding "1", its folder made where missing) or stops asking
// (the file removed). Best effort: a probe that cannot be written or removed is left as it is.
void set_pad_probe(const std::filesystem::path& probe, bool active);

}  // namespace launcher

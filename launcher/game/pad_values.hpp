#pragma once
// The pad values of the settings that the game receives through its environment, and their checks: a custom
// pad layout (`padMap`, "source=target;..."), the cheat-menu chord (`cheatsShortcut`, "9+11"), and the hand-made
// SDL controller mapping of a device the game has no mapping for (`padSdlMap` with `padDevice` and
// `padDeviceName`). An invalid value is left out of the game's environment, never repaired.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

// ---- Custom pad layout ----

enum class PadMapProblem { empty, empty_entry, no_equals, bad_source, bad_target, repeated_source, no_start };
struct PadMapError {
  PadMapProblem problem;
  std::string text;  // the source or target concerned
};
using PadMapPairs = std::vector<std::pair<std::string, std::string>>;
std::expected<PadMapPairs, PadMapError> pad_map_check(std::string_view text);

// ---- Cheat-menu chord ----

bool cheats_shortcut_check(std::string_view text);

// ---- Hand-made SDL mapping ----

struct SdlSource {
  enum class Kind { button, hat, axis } kind = Kind::button;
  enum class Half { whole, positive, negative } half = Half::whole;
  std::uint32_t index = 0;
  std::uint32_t hat_direction = 0;  // 1 up, 2 right, 4 down, 8 left
  bool inverted = false;
  bool operator==(const SdlSource&) const = default;
};
std::optional<SdlSource> parse_sdl_source(std::string_view text);

enum class SdlMapProblem { blank, no_colon, bad_target, repeated_target, bad_source, no_start };
struct SdlMapError {
  SdlMapProblem problem;
  std::string text;
};
using SdlMapEntries = std::vector<std::pair<std::string, SdlSource>>;

// "GUID,name,mapping", one line of SDL's controller-mapping format; none when a part is unusable.
std::optional<std::string> sdl_mapping_string(std::string_view guid, std::string_view name, std::string_view mapping);

}  // namespace launcher

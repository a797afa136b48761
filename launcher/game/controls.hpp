#pragma once
// The controller and key values of the settings as the game's environment needs them: the keyboard bindings
// and their PC_KEYS text, the acceptance checks of the custom pad layout and the cheat shortcut, and the SDL
// mapping line of a hand-mapped pad. Pure functions of the stored texts; they never fail, an unusable text
// gives the defaults or is refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher {

inline constexpr std::size_t key_action_count = 31;

// The 31 actions in PC_KEYS order, each with its ordered codes (keyboard keys by number, mouse buttons 1000+).
struct KeyBindings {
  std::array<std::vector<std::int64_t>, key_action_count> codes;
  bool operator==(const KeyBindings&) const = default;
};

// The action names in table order.
const std::array<std::string_view, key_action_count>& key_action_names();
KeyBindings default_key_bindings();
// The keys setting over the defaults; a text that is not a JSON object gives the defaults.
KeyBindings key_bindings(std::string_view keys);
// "action=code,code;..." in table order; actions without codes have no entry.
std::string format_pc_keys(const KeyBindings& bindings);

// The custom pad layout: its (source, target) pairs, or the first problem.
std::optional<std::vector<std::pair<std::string, std::string>>> pad_map_check(std::string_view pad_map);
// One or two button numbers 1 to 17 joined by "+", white space around the whole allowed.
bool cheats_shortcut_check(std::string_view shortcut);

// One raw input of a pad as SDL's mapping format writes it.
struct SdlSource {
  enum class Kind { button, hat, axis } kind = Kind::button;
  std::uint32_t index = 0;
  std::uint32_t hat_direction = 0;  // 1, 2, 4 or 8
  int half = 0;                     // 0 whole axis, +1 positive, -1 negative half
  bool inverted = false;
  bool operator==(const SdlSource&) const = default;
};
std::optional<SdlSource> parse_sdl_source(std::string_view text);
// The mapping's (target, source) entries in order, or none when it is not usable.
std::optional<std::vector<std::pair<std::string, SdlSource>>> sdl_mapping_check(std::string_view mapping);
// "guid,name,mapping" for QOR_PAD_SDL_MAPPING; none when the GUID or the mapping is unusable.
std::optional<std::string> sdl_mapping_string(std::string_view guid, std::string_view name, std::string_view mapping);

}  // namespace launcher

#pragma once
// The game's keyboard and mouse bindings: 31 actions, each bound to at most two codes (GLFW key numbers, or
// 1000 + a mouse button number). The interface stores them in the `keys` setting as a JSON object; the game
// receives them in PC_KEYS. Reading never fails: whatever cannot be used keeps the built-in defaults.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

inline constexpr std::size_t key_action_count = 31;

struct KeyAction {
  std::string_view name;
  std::int64_t default_code;  // 0: unbound by default
};

// The actions in the order PC_KEYS lists them, with their defaults.
const std::array<KeyAction, key_action_count>& key_actions();

struct KeyBindings {
  std::array<std::vector<std::int64_t>, key_action_count> codes;
  bool operator==(const KeyBindings&) const = default;
};

// The `keys` setting over the defaults.
KeyBindings key_bindings(std::string_view keys_text);
// "ls_up=87;ls_down=83;...": actions without a code are left out; empty when none has one.
std::string format_pc_keys(const KeyBindings& bindings);

}  // namespace launcher

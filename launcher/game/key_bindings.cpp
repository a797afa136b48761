/*
 * Turns the stored JSON text into codes per action and writes them out as the one-line form the
 * game receives. Reading starts from the defaults, adjusts older bindings inside the parsed
 * object, then overwrites each action that has an array. The action table's order ties it
 * together: index i means the same action in the table and in the codes, and it sets the output
 * order.
 */
#include "launcher/game/key_bindings.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace launcher {

namespace json = common::json;

const std::array<KeyAction, key_action_count>& key_actions() {
  static const std::array<KeyAction, key_action_count> table{{
      {"ls_up", 87},      {"ls_down", 83}, {"ls_left", 65}, {"ls_right", 68}, {"rs_mod", 341},  {"square", 1000},
      {"triangle", 1001}, {"circle", 70},  {"cross", 32},   {"l1", 81},       {"r1", 69},       {"sylith", 1002},
      {"r2", 341},        {"l2", 340},     {"rage", 86},    {"vaelor", 49},   {"gorwen", 50},   {"thyrm", 51},
      {"umbrael", 52},    {"up", 265},     {"right", 262},  {"down", 264},    {"left", 263},    {"start", 257},
      {"select", 258},    {"rs_up", 73},   {"rs_down", 75}, {"rs_left", 74},  {"rs_right", 76}, {"l3", 0},
      {"r3", 0},
  }};
  return table;
}

namespace {

KeyBindings default_key_bindings() {
  KeyBindings b;
  // A default of 0 leaves the list empty, so l3 and r3 start unbound.
  for (std::size_t i = 0; i < key_action_count; ++i)
    if (key_actions()[i].default_code > 0) b.codes[i] = {key_actions()[i].default_code};
  return b;
}

// A code from a JSON number above zero, truncated toward zero (the largest code for larger values).
std::optional<std::int64_t> code_of(const json::Value& v) {
  const json::Number* n = v.if_number();
  if (!n) return std::nullopt;
  if (auto exact = n->as<std::int64_t>()) return *exact > 0 ? std::optional(*exact) : std::nullopt;
  auto d = n->as_double();
  // A number that yields no double is judged by its sign alone: negative is no code, otherwise it
  // is capped at the largest.
  if (!d) return n->lexeme.starts_with('-') ? std::nullopt : std::optional(std::numeric_limits<std::int64_t>::max());
  if (!(*d > 0)) return std::nullopt;
  // This literal rounds up to 2^63, one past the largest code, so the test must catch equality too
  // and come before the cast, which is undefined for values out of range.
  if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  std::int64_t code = static_cast<std::int64_t>(std::trunc(*d));
  // A value between 0 and 1 is above zero but truncates to 0: not a code either.
  return code > 0 ? std::optional(code) : std::nullopt;
}

bool is_magic_key(const json::Value& v) {
  const json::Number* n = v.if_number();
  if (!n) return false;
  auto d = n->as_double();
  return d && *d >= 49 && *d <= 52;
}

}  // namespace

KeyBindings key_bindings(std::string_view text) {
  KeyBindings result = default_key_bindings();
  if (common::trim_white_space(text).empty()) return result;
  auto parsed = json::parse(text, {json::DuplicateKeys::last_wins});
  if (!parsed || !parsed->if_object()) return result;
  json::Object& object = *parsed->if_object();
  // Older bindings put the magic keys 1-4 on the menu directions; they moved to actions of their own.
  const json::Value* vaelor = object.find("vaelor");
  // No "vaelor" array marks the older form. There {"up": [265, 49]} becomes [265]; otherwise 49
  // would drive both up and vaelor, whose default it is.
  if (!vaelor || !vaelor->if_array()) {
    for (std::string_view direction : {"up", "right", "down", "left"}) {
      json::Value* v = object.find(direction);
      if (!v || !v->if_array()) continue;
      json::Array& a = *v->if_array();
      std::erase_if(a, is_magic_key);
    }
  }
  for (std::size_t i = 0; i < key_action_count; ++i) {
    const json::Value* v = object.find(key_actions()[i].name);
    if (!v || !v->if_array()) continue;
    const json::Array& a = *v->if_array();
    std::vector<std::int64_t> codes;
    // Only the first two entries are looked at, usable or not: [0, 87, 83] gives just 87.
    for (std::size_t k = 0; k < a.size() && k < 2; ++k)
      if (auto code = code_of(a[k])) codes.push_back(*code);
    // An array replaces the default even when no code is left, so [] unbinds the action; a missing
    // or non-array entry keeps the default.
    result.codes[i] = std::move(codes);
  }
  return result;
}

std::string format_pc_keys(const KeyBindings& bindings) {
  std::string out;
  for (std::size_t i = 0; i < key_action_count; ++i) {
    if (bindings.codes[i].empty()) continue;
    if (!out.empty()) out += ';';
    out += fmt::format("{}={}", key_actions()[i].name, fmt::join(bindings.codes[i], ","));
  }
  return out;
}

}  // namespace launcher

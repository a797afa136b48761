/*
 * Turns control settings given as text into checked values, and back into text for key bindings
 * and SDL mappings. Key bindings are read leniently: JSON that can't be used leaves the defaults,
 * action by action. The pad map, the cheats shortcut and the SDL mapping are taken whole or
 * refused, and both maps need an entry for start. sdl_mapping_string relies on sdl_mapping_check,
 * which hands each source to parse_sdl_source. The functions share constant tables and no changing
 * state.
 */
#include "launcher/game/controls.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "common/text.hpp"

namespace launcher {

namespace json = common::json;

namespace {

// The position in this list ties together a name, its default code and its place in
// KeyBindings::codes. Position 15, vaelor, has the default 49. An entry moved or added here needs
// the same change in default_codes.
constexpr std::array<std::string_view, key_action_count> action_names = {
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_mod", "square", "triangle", "circle", "cross", "l1", "r1",
    "sylith", "r2", "l2", "rage", "vaelor", "gorwen", "thyrm", "umbrael", "up", "right", "down", "left", "start",
    "select", "rs_up", "rs_down", "rs_left", "rs_right", "l3", "r3",
};
// 0: no default code (l3, r3).
constexpr std::array<std::int64_t, key_action_count> default_codes = {
    87, 83, 65, 68, 341, 1000, 1001, 70, 32, 81, 69, 1002, 341, 340, 86, 49,
    50, 51, 52, 265, 262, 264, 263, 257, 258, 73, 75, 74, 76, 0, 0,
};
// Codes after the second in an action's list are ignored.
constexpr std::size_t codes_per_action = 2;

constexpr std::string_view pad_sources[] = {"a",   "b",     "x",  "y",  "lb", "rb",   "lt",   "rt",
                                            "back", "start", "ls", "rs", "up", "down", "left", "right"};
// "none" is accepted as a target, so a source can be listed without a button. Names are compared
// exactly, with upper and lower case distinct.
constexpr std::string_view pad_targets[] = {"cross", "circle", "square", "triangle", "l1", "r1",
                                            "l2",    "r2",     "select", "start",    "l3", "r3",
                                            "up",    "down",   "left",   "right",    "none"};
constexpr std::string_view sdl_targets[] = {
    "a",     "b",      "x",      "y",       "back",  "guide", "start",        "leftstick",   "rightstick",
    "leftshoulder", "rightshoulder", "dpup", "dpdown", "dpleft", "dpright", "leftx", "lefty", "rightx", "righty",
    "lefttrigger", "righttrigger"};

template <std::size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view s) {
  return std::find(std::begin(names), std::end(names), s) != std::end(names);
}

// Blanks here are spaces and tabs; a line break stays and makes the name around it unknown.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A code from a JSON number greater than zero: truncated toward zero, the largest 64-bit value beyond it.
std::optional<std::int64_t> binding_code(const json::Value& v) {
  const json::Number* n = v.if_number();
  if (!n) return std::nullopt;
  auto d = n->as_double();
  if (!d || !(*d > 0)) return std::nullopt;
  // A number that is a whole 64-bit value is taken exactly, without the rounding a double would
  // bring above 2^53.
  if (auto i = n->as<std::int64_t>()) return *i > 0 ? std::optional(*i) : std::nullopt;
  // As a double this limit is 2^63, the first value that no longer fits. Casting it or a larger
  // one would be undefined, so it is caught before the cast. Below it, 65.9 gives 65, and 0.5
  // gives 0 and is refused.
  if (*d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  auto t = static_cast<std::int64_t>(std::trunc(*d));
  return t > 0 ? std::optional(t) : std::nullopt;
}

// 49 to 52 are the default codes of vaelor, gorwen, thyrm and umbrael.
bool number_in_digit_keys(const json::Value& v) {
  const json::Number* n = v.if_number();
  if (!n) return false;
  auto d = n->as_double();
  return d && *d >= 49 && *d <= 52;
}

// One or more ASCII digits whose value is below limit (32-bit overflow counts as out of range).
std::optional<std::uint32_t> small_number(std::string_view s, std::uint32_t limit) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiplication and can't
    // overflow 64 bits however long the text is. Leading zeros are accepted.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  if (v >= limit) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool is_hex_guid(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

const std::array<std::string_view, key_action_count>& key_action_names() { return action_names; }

// An action whose default is 0 gets an empty list, which means unbound.
KeyBindings default_key_bindings() {
  KeyBindings b;
  for (std::size_t i = 0; i < key_action_count; ++i)
    if (default_codes[i]) b.codes[i] = {default_codes[i]};
  return b;
}

// Starts from the defaults and replaces an action's codes where the JSON has an array for it.
// Empty text, text that does not parse or a value that is not an object gives the defaults
// unchanged.
KeyBindings key_bindings(std::string_view keys) {
  KeyBindings b = default_key_bindings();
  std::string valid = common::utf8_lossy(keys);
  if (common::trim_white_space(valid).empty()) return b;
  auto parsed = json::parse(valid, {.duplicates = json::DuplicateKeys::last_wins});
  if (!parsed || !parsed->is_object()) return b;
  json::Object object = std::move(*parsed->if_object());
  const json::Value* vaelor = object.find("vaelor");
  // Without an array for vaelor, the codes 49 to 52 are taken out of the four directions, where
  // they would clash with the defaults of vaelor to umbrael. {"up":[49,265]} binds up to 265
  // alone, and {"up":[49]} leaves it unbound.
  if (!(vaelor && vaelor->is_array()))
    for (std::string_view menu : {"up", "right", "down", "left"})
      if (json::Value* v = object.find(menu))
        if (json::Array* a = v->if_array()) std::erase_if(*a, number_in_digit_keys);
  for (std::size_t i = 0; i < key_action_count; ++i) {
    const json::Value* v = object.find(action_names[i]);
    const json::Array* a = v ? v->if_array() : nullptr;
    // A missing action, or one whose value is not an array, keeps its default. An empty array goes
    // on and clears it.
    if (!a) continue;
    b.codes[i].clear();
    // k counts places in the array, not accepted codes: ["x",70,71] gives 70 alone, because the
    // refused first item uses up a place.
    for (std::size_t k = 0; k < a->size() && k < codes_per_action; ++k)
      if (auto code = binding_code((*a)[k])) b.codes[i].push_back(*code);
  }
  return b;
}

// Writes text such as ls_up=87;ls_down=83, with a comma between two codes of one action. Unbound
// actions are left out.
std::string format_pc_keys(const KeyBindings& b) {
  std::string out;
  for (std::size_t i = 0; i < key_action_count; ++i) {
    if (b.codes[i].empty()) continue;
    // Tests the text and not i, because the first actions may be unbound and a separator must not
    // come first.
    if (!out.empty()) out += ';';
    out += action_names[i];
    out += '=';
    for (std::size_t k = 0; k < b.codes[i].size(); ++k) {
      if (k) out += ',';
      out += std::to_string(b.codes[i][k]);
    }
  }
  return out;
}

// Returns the pairs in the order given, or none when a single piece is wrong. A source may appear
// once, while several sources may share a target.
std::optional<std::vector<std::pair<std::string, std::string>>> pad_map_check(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t semi = text.find(';', start);
    pieces.push_back(text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Allows one semicolon at the end. A second one leaves an empty piece, which is refused below,
  // and so does a lone semicolon.
  if (pieces.size() >= 2 && trim_blanks(pieces.back()).empty()) pieces.pop_back();
  std::vector<std::pair<std::string, std::string>> pairs;
  bool start_pressed = false;
  for (std::string_view raw : pieces) {
    std::string_view piece = trim_blanks(raw);
    if (piece.empty()) return std::nullopt;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view source = trim_blanks(piece.substr(0, eq));
    std::string_view target = trim_blanks(piece.substr(eq + 1));
    if (!one_of(pad_sources, source) || !one_of(pad_targets, target)) return std::nullopt;
    for (const auto& p : pairs)
      if (p.first == source) return std::nullopt;
    start_pressed = start_pressed || target == "start";
    pairs.emplace_back(source, target);
  }
  // A map in which no source presses start is refused, even when each of its pairs is valid.
  if (!start_pressed) return std::nullopt;
  return pairs;
}

// Accepts one number from 1 to 17, or two joined by a plus sign: 3+12 passes, while 18, 1+2+3 and
// 3 + 12 with blanks inside do not.
bool cheats_shortcut_check(std::string_view raw) {
  std::string valid = common::utf8_lossy(raw);
  std::string_view text = common::trim_white_space(valid);
  if (text.empty()) return false;
  std::size_t plus = text.find('+');
  // Without a plus sign, plus is npos and substr returns the whole text as the one piece.
  std::vector<std::string_view> pieces{text.substr(0, plus)};
  if (plus != std::string_view::npos) {
    std::string_view second = text.substr(plus + 1);
    if (second.find('+') != std::string_view::npos) return false;
    pieces.push_back(second);
  }
  for (std::string_view piece : pieces) {
    bool negative = piece.starts_with('-');
    if (negative) piece.remove_prefix(1);
    auto n = small_number(piece, 0x80000000u + (negative ? 1 : 0));
    // A piece with a minus sign is refused whatever its number.
    if (!n || negative || *n < 1 || *n > 17) return false;
  }
  return true;
}

// Reads one source of an SDL mapping: b3 is a button, a2 an axis and h0.4 a hat with its
// direction. A leading sign picks half of an axis and a final ~ inverts it, as in +a2~. With a
// button or a hat the sign makes the source invalid.
std::optional<SdlSource> parse_sdl_source(std::string_view s) {
  if (s.empty()) return std::nullopt;
  SdlSource src;
  if (s.front() == '+' || s.front() == '-') {
    src.half = s.front() == '+' ? 1 : -1;
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  char kind = s.front();
  s.remove_prefix(1);
  if (kind == 'b' && src.half == 0) {
    auto n = small_number(s, 256);
    if (!n) return std::nullopt;
    src.kind = SdlSource::Kind::button;
    src.index = *n;
    return src;
  }
  if (kind == 'a') {
    if (s.ends_with('~')) {
      src.inverted = true;
      s.remove_suffix(1);
    }
    auto n = small_number(s, 64);
    if (!n) return std::nullopt;
    src.kind = SdlSource::Kind::axis;
    src.index = *n;
    return src;
  }
  if (kind == 'h' && src.half == 0) {
    std::size_t dot = s.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = small_number(s.substr(0, dot), 32);
    auto m = small_number(s.substr(dot + 1), 9);
    // The four directions are single bits. A sum such as 3, which would mean two directions at
    // once, is refused.
    if (!n || !m || (*m != 1 && *m != 2 && *m != 4 && *m != 8)) return std::nullopt;
    src.kind = SdlSource::Kind::hat;
    src.index = *n;
    src.hat_direction = *m;
    return src;
  }
  return std::nullopt;
}

// Splits text such as a:b0,start:b7 at the commas and requires a known target, used once, with a
// readable source in each piece. Blanks are not trimmed, so one beside a colon or a comma makes
// the mapping invalid.
std::optional<std::vector<std::pair<std::string, SdlSource>>> sdl_mapping_check(std::string_view mapping) {
  std::string valid = common::utf8_lossy(mapping);
  if (common::trim_white_space(valid).empty()) return std::nullopt;
  // One comma at the end is allowed. A second one leaves a piece without a colon, which is
  // refused.
  if (mapping.ends_with(',')) mapping.remove_suffix(1);
  std::vector<std::pair<std::string, SdlSource>> entries;
  bool has_start = false;
  for (std::size_t start = 0;;) {
    std::size_t comma = mapping.find(',', start);
    std::string_view piece =
        mapping.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view target = piece.substr(0, colon);
    if (!one_of(sdl_targets, target)) return std::nullopt;
    for (const auto& e : entries)
      if (e.first == target) return std::nullopt;
    auto source = parse_sdl_source(piece.substr(colon + 1));
    if (!source) return std::nullopt;
    has_start = has_start || target == "start";
    entries.emplace_back(std::string(target), *source);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!has_start) return std::nullopt;
  return entries;
}

// Builds the line SDL reads: the GUID, the name and the mapping, separated by commas. A bad GUID
// or mapping gives none, while a bad name is cleaned.
std::optional<std::string> sdl_mapping_string(std::string_view guid, std::string_view name, std::string_view mapping) {
  if (!is_hex_guid(guid)) return std::nullopt;
  if (!sdl_mapping_check(mapping)) return std::nullopt;
  std::string spaced = common::utf8_lossy(name);
  // Commas and control characters (C0, DEL and the C1 range, which is two bytes in UTF-8) become spaces.
  std::string cleaned;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(spaced[i]);
    // A comma inside the name would end that field early and push the rest of it into the mapping.
    if (c == ',' || c < 0x20 || c == 0x7F) {
      cleaned += ' ';
    } else if (c == 0xC2 && i + 1 < spaced.size() && static_cast<unsigned char>(spaced[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(spaced[i + 1]) <= 0x9F) {
      cleaned += ' ';
      // Skips the second byte of the pair, so that one control character becomes one space and no
      // stray byte is left.
      ++i;
    } else {
      cleaned += spaced[i];
    }
  }
  std::string_view trimmed = common::trim_white_space(cleaned);
  // The check dropped the final comma from its own copy, so it has to be dropped here again.
  if (mapping.ends_with(',')) mapping.remove_suffix(1);
  return std::string(guid) + "," + std::string(trimmed.empty() ? "Controller" : trimmed) + "," + std::string(mapping);
}

}  // namespace launcher

/*
 * Checks pad settings held as text, and parses layouts and SDL mappings on the way. Each check
 * depends on its input alone and stops at the first problem. The layout check returns its pairs or
 * that problem, while the chord check just answers yes or no. For an SDL mapping, parse_sdl_source
 * reads a single source, a private check runs it over the entries, and sdl_mapping_string joins
 * the parts only when that check passes.
 */
#include "launcher/game/pad_values.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.hpp"

namespace launcher {

namespace {

constexpr std::array<std::string_view, 16> pad_sources{"a",    "b",     "x",  "y",  "lb", "rb",   "lt",   "rt",
                                                       "back", "start", "ls", "rs", "up", "down", "left", "right"};
constexpr std::array<std::string_view, 17> pad_targets{"cross", "circle", "square", "triangle", "l1",  "r1",
                                                       "l2",    "r2",     "select", "start",    "l3",  "r3",
                                                       "up",    "down",   "left",   "right",    "none"};
constexpr std::array<std::string_view, 21> sdl_targets{"a",
                                                       "b",
                                                       "x",
                                                       "y",
                                                       "back",
                                                       "guide",
                                                       "start",
                                                       "leftstick",
                                                       "rightstick",
                                                       "leftshoulder",
                                                       "rightshoulder",
                                                       "dpup",
                                                       "dpdown",
                                                       "dpleft",
                                                       "dpright",
                                                       "leftx",
                                                       "lefty",
                                                       "rightx",
                                                       "righty",
                                                       "lefttrigger",
                                                       "righttrigger"};

// The match is exact and case-sensitive, so "Start" is not a known name.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// Only spaces and tabs: the layout accepts no other blanks.
std::string_view trim_blanks(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// One or more decimal digits whose value is below `limit`.
std::optional<std::uint32_t> digits_below(std::string_view s, std::uint64_t limit) {
  // The digit test comes first because from_chars would stop quietly at another character. Leading
  // zeros pass, so "007" gives 7, while "4294967296" does not fit 32 bits and gives none.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n >= limit) return std::nullopt;
  return n;
}

}  // namespace

std::expected<PadMapPairs, PadMapError> pad_map_check(std::string_view text) {
  if (text.empty()) return std::unexpected(PadMapError{PadMapProblem::empty, ""});
  std::vector<std::string_view> pieces = common::split_at(text, ';');
  // One trailing semicolon is allowed, so the empty piece after it is dropped. A single piece is
  // kept, so a text of blanks alone still ends as empty_entry, as does "a=start;;", where one
  // empty piece remains.
  if (pieces.size() >= 2 && trim_blanks(pieces.back()).empty()) pieces.pop_back();
  PadMapPairs pairs;
  for (std::string_view raw : pieces) {
    std::string_view piece = trim_blanks(raw);
    if (piece.empty()) return std::unexpected(PadMapError{PadMapProblem::empty_entry, ""});
    // The first equals sign divides the entry: "a=b=c" has the target "b=c" and is refused as
    // bad_target.
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return std::unexpected(PadMapError{PadMapProblem::no_equals, std::string(piece)});
    std::string_view source = trim_blanks(piece.substr(0, eq)), target = trim_blanks(piece.substr(eq + 1));
    if (!one_of(pad_sources, source))
      return std::unexpected(PadMapError{PadMapProblem::bad_source, std::string(source)});
    if (!one_of(pad_targets, target))
      return std::unexpected(PadMapError{PadMapProblem::bad_target, std::string(target)});
    // A source may appear once, but sources may share a target: "a=start;b=start" passes.
    if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == source; }))
      return std::unexpected(PadMapError{PadMapProblem::repeated_source, std::string(source)});
    pairs.emplace_back(source, target);
  }
  // This can be judged only after the last entry: "a=cross" is well formed, yet refused because
  // nothing yields start.
  if (std::none_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.second == "start"; }))
    return std::unexpected(PadMapError{PadMapProblem::no_start, ""});
  return pairs;
}

// Accepts one or two numbers from 1 to 17 joined by a plus. Blanks are trimmed around the whole
// text only, so "9+11" passes and "9 + 11" does not.
bool cheats_shortcut_check(std::string_view text) {
  std::string_view value = common::trim_white_space(text);
  if (value.empty()) return false;
  std::vector<std::string_view> pieces = common::split_at(value, '+');
  if (pieces.size() > 2) return false;
  for (std::string_view piece : pieces) {
    // The minus is set aside just for the digit test, so "-3" is parsed and then fails the range
    // check. A lone "-" or the empty piece in "9+" has no digits and fails at once.
    std::string_view digits = piece.starts_with('-') ? piece.substr(1) : piece;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size() || n < 1 || n > 17) return false;
  }
  return true;
}

// Reads one source: "b3" is button 3, "h0.4" is hat 0 pressed down, "a2" is axis 2, and "-a2~" is
// the negative half of axis 2, inverted.
std::optional<SdlSource> parse_sdl_source(std::string_view text) {
  if (text.empty()) return std::nullopt;
  SdlSource s;
  // Only an axis may carry a sign. With one set, the button and hat branches are passed over, so
  // "+b1" reaches the final refusal.
  if (text[0] == '+' || text[0] == '-') {
    s.half = text[0] == '+' ? SdlSource::Half::positive : SdlSource::Half::negative;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  char kind = text[0];
  std::string_view rest = text.substr(1);
  if (kind == 'b' && s.half == SdlSource::Half::whole) {
    auto n = digits_below(rest, 256);
    if (!n) return std::nullopt;
    s.kind = SdlSource::Kind::button;
    s.index = *n;
    return s;
  }
  if (kind == 'a') {
    // The tilde has to be cut off before the rest is parsed, since digits_below accepts digits
    // alone.
    if (rest.ends_with('~')) {
      s.inverted = true;
      rest.remove_suffix(1);
    }
    auto n = digits_below(rest, 64);
    if (!n) return std::nullopt;
    s.kind = SdlSource::Kind::axis;
    s.index = *n;
    return s;
  }
  if (kind == 'h' && s.half == SdlSource::Half::whole) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto n = digits_below(rest.substr(0, dot), 32);
    // The limit is exclusive, so 9 lets 8 through. The next test keeps single directions: 0 and
    // the diagonal 3, up with right, are refused.
    auto m = digits_below(rest.substr(dot + 1), 9);
    if (!n || !m || (*m != 1 && *m != 2 && *m != 4 && *m != 8)) return std::nullopt;
    s.kind = SdlSource::Kind::hat;
    s.index = *n;
    s.hat_direction = *m;
    return s;
  }
  return std::nullopt;
}

namespace {

// Entries are not trimmed, so a blank before a target makes it a bad_target. One trailing comma is
// dropped first, and sdl_mapping_string must drop the same one when it builds the line.
std::expected<SdlMapEntries, SdlMapError> sdl_mapping_check(std::string_view text) {
  if (common::trim_white_space(text).empty()) return std::unexpected(SdlMapError{SdlMapProblem::blank, ""});
  if (text.ends_with(',')) text.remove_suffix(1);
  SdlMapEntries entries;
  for (std::string_view piece : common::split_at(text, ',')) {
    std::size_t colon = piece.find(':');
    if (colon == std::string_view::npos)
      return std::unexpected(SdlMapError{SdlMapProblem::no_colon, std::string(piece)});
    std::string_view target = piece.substr(0, colon), source = piece.substr(colon + 1);
    if (!one_of(sdl_targets, target))
      return std::unexpected(SdlMapError{SdlMapProblem::bad_target, std::string(target)});
    // Here the target must be unique and a source may repeat, the reverse of the pad layout.
    if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == target; }))
      return std::unexpected(SdlMapError{SdlMapProblem::repeated_target, std::string(target)});
    auto parsed = parse_sdl_source(source);
    if (!parsed)
      return std::unexpected(SdlMapError{SdlMapProblem::bad_source, std::string(target) + ":" + std::string(source)});
    entries.emplace_back(target, *parsed);
  }
  if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.first == "start"; }))
    return std::unexpected(SdlMapError{SdlMapProblem::no_start, ""});
  return entries;
}

}  // namespace

std::optional<std::string> sdl_mapping_string(std::string_view guid, std::string_view name, std::string_view mapping) {
  if (guid.size() != 32 || guid.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::nullopt;
  // Only the verdict is used: the line is built from the mapping text itself, not from the parsed
  // entries.
  if (!sdl_mapping_check(mapping)) return std::nullopt;
  // The name is a field of a comma-separated line: commas and control characters become spaces.
  std::string valid = common::utf8_lossy(name), cleaned;
  // This walks bytes, not characters. The bytes of a multi-byte UTF-8 character are all 0x80 or
  // above, so the first test cannot hit inside one. U+00A0, stored as C2 A0, is kept.
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c == ',' || c < 0x20 || c == 0x7F) {
      cleaned += ' ';
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      cleaned += ' ';  // U+0080..U+009F, the C1 controls
      ++i;
    } else {
      cleaned += valid[i];
    }
  }
  // Trimming comes after the replacement, so a name made only of commas ends up blank and becomes
  // "Controller".
  std::string_view trimmed = common::trim_white_space(cleaned);
  std::string shown = trimmed.empty() ? std::string("Controller") : std::string(trimmed);
  if (mapping.ends_with(',')) mapping.remove_suffix(1);
  return std::string(guid) + "," + shown + "," + std::string(mapping);
}

}  // namespace launcher

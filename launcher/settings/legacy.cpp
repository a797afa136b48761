/*
 * Imports the settings of an older launcher. Registry values and a configuration file are both
 * reduced to a LegacyMap of texts, which settings_from_legacy_map lays over the defaults; a number
 * or flag that cannot be read keeps its default. The registry is tried first and the file is read
 * only when the registry yields no entries, so the two sources are not mixed. Either way the
 * caller receives a complete Settings, or nothing when neither source has entries.
 */
#include "launcher/settings/legacy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace launcher {

namespace {

constexpr std::uint64_t max_conf_bytes = 16u << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::int32_t saturate_i32(double d) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so those cases are settled
  // before the cast. 3e9 becomes 2147483647, and -2.9 becomes -2.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(std::trunc(d));
}

std::string trimmed(std::string_view text) { return std::string(common::trim_white_space(text)); }

// The older launcher's number grammar (sign, digits with an optional point, exponent; inf, infinity, nan),
// read without regard to the locale. None when the whole text is not such a number.
std::optional<double> parse_legacy_decimal(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // The sign is removed here and applied at the end: "-.5e1" is checked and converted as ".5e1",
    // then negated to -5.
    s.remove_prefix(1);
  }
  std::string lower = common::ascii_lower(s);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // The grammar first, so that the conversion below sees only what the older launcher accepted.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass but "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Text left over, as in "12px", refuses the whole number instead of yielding 12.
  if (i != s.size()) return std::nullopt;

  auto value = common::decimal_to_double(s);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

// UTF-16 little-endian bytes as UTF-8 (an odd last byte ignored, unpaired surrogates as U+FFFD).
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return common::utf16_to_utf8(units);
}

void legacy_bool(const LegacyMap& map, std::string_view key, bool& field) {
  auto it = map.find(key);
  if (it == map.end()) return;
  // White space and letter case are ignored, so " TRUE " sets the field. Other words, such as
  // "yes", leave it unchanged.
  std::string value = common::ascii_lower(common::trim_white_space(it->second));
  if (value == "1" || value == "true") field = true;
  if (value == "0" || value == "false") field = false;
}

}  // namespace

Settings settings_from_legacy_map(const LegacyMap& map) {
  Settings s = default_settings();
  auto value_of = [&](std::string_view key) -> const std::string* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };

  const std::pair<std::string_view, std::string Settings::*> texts[] = {
      {"language", &Settings::language},
      {"gpu", &Settings::gpu},
      {"displayMode", &Settings::displayMode},
      {"aspectMode", &Settings::aspectMode},
      {"filter", &Settings::filter},
      {"internalResolution", &Settings::internalResolution},
      {"elf", &Settings::elf},
      {"iso", &Settings::iso},
      {"executable", &Settings::executable},
      {"padButtons", &Settings::padButtons},
      {"keys", &Settings::keys},
      {"cheats", &Settings::cheats},
      {"cheatsShortcut", &Settings::cheatsShortcut},
      {"retroAchievementsUser", &Settings::retroAchievementsUser},
      {"optimizationDestination", &Settings::optimizationDestination},
  };
  // Texts are copied without a check, so an entry that is present but empty replaces the default.
  for (auto& [key, member] : texts)
    if (const std::string* v = value_of(key)) s.*member = *v;

  const std::pair<std::string_view, std::int32_t Settings::*> integers[] = {
      {"widthPx", &Settings::widthPx}, {"heightPx", &Settings::heightPx}, {"fpsLimit", &Settings::fpsLimit}};
  // Fractions are cut off, not rounded: "1280.9" gives 1280. Text outside the grammar keeps the
  // default.
  for (auto& [key, member] : integers)
    if (const std::string* v = value_of(key))
      if (auto d = parse_legacy_decimal(trimmed(*v))) s.*member = saturate_i32(*d);

  if (const std::string* v = value_of("sharpness")) {
    std::string text = trimmed(*v);
    // A decimal comma is accepted, so "0,5" reads as 0.5. "1,000.5" turns into "1.000.5", which
    // the grammar refuses.
    std::replace(text.begin(), text.end(), ',', '.');
    // The grammar admits inf and nan, which must not become a sharpness.
    if (auto d = parse_legacy_decimal(text); d && std::isfinite(*d)) s.sharpness = *d;
  }

  if (const std::string* v = value_of("settingsVersion"))
    if (auto n = common::parse_unsigned<std::uint32_t>(common::trim_white_space(*v))) s.settingsVersion = *n;

  for (auto member : {&Settings::secondsPlayed, &Settings::lastSession}) {
    std::string_view key = member == &Settings::secondsPlayed ? "secondsPlayed" : "lastSession";
    const std::string* v = value_of(key);
    if (!v) continue;
    auto d = parse_legacy_decimal(trimmed(*v));
    // Negative numbers and NaN keep the default.
    if (!d || std::isnan(*d) || *d < 0) continue;
    // The bound is 2^64, the first double that no longer fits. From there on, infinity included,
    // the maximum is stored, since the cast would be undefined; below it 3599.9 becomes 3599.
    s.*member =
        *d >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*d);
  }

  if (const std::string* v = value_of("optimizationCompiled")) {
    // The default is the starting value, capped so that it fits the signed type; it survives when
    // the text is no number.
    std::int32_t count = static_cast<std::int32_t>(std::min<std::uint32_t>(s.optimizationCompiled, INT32_MAX));
    if (auto d = parse_legacy_decimal(trimmed(*v))) count = saturate_i32(*d);
    // Negative counts must not wrap into huge unsigned ones: "-3" gives 0, and so does "0.9",
    // already cut to 0.
    s.optimizationCompiled = count < 1 ? 0u : static_cast<std::uint32_t>(count);
  }

  const std::pair<std::string_view, bool Settings::*> flags[] = {
      {"stretch", &Settings::stretch},
      {"fxaa", &Settings::fxaa},
      {"progressive480p", &Settings::progressive480p},
      {"vsync", &Settings::vsync},
      {"showFps", &Settings::showFps},
      {"skipVideos", &Settings::skipVideos},
      {"fastBoot", &Settings::fastBoot},
      {"dmc5Controls", &Settings::dmc5Controls},
      {"cancelAnimations", &Settings::cancelAnimations},
      {"escQuits", &Settings::escQuits},
      {"minimizeOnPlay", &Settings::minimizeOnPlay},
      {"retroAchievementsEnabled", &Settings::retroAchievementsEnabled},
      {"retroAchievementsHardcore", &Settings::retroAchievementsHardcore},
      {"retroAchievementsNotifications", &Settings::retroAchievementsNotifications},
      {"optimizationEnabled", &Settings::optimizationEnabled},
      {"optimizeDuringGame", &Settings::optimizeDuringGame},
  };
  for (auto& [key, member] : flags) legacy_bool(map, key, s.*member);
  return s;
}

LegacyMap parse_legacy_conf(std::string_view input) {
  // Declared outside the block because input may become a view of it and is read until the end of
  // the function.
  std::string valid;
  if (!common::is_valid_utf8(input)) {
    valid = common::utf8_lossy(input);
    input = valid;
  }
  LegacyMap map;
  bool in_settings = false;
  while (!input.empty()) {
    std::size_t lf = input.find('\n');
    // Without a line feed this takes all the remaining text, so a last line needs no ending.
    // Trimming also removes the carriage return of CRLF files.
    std::string_view line = common::trim_white_space(input.substr(0, lf));
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    if (line.empty()) continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Ten characters are the two brackets and the eight letters, so "[Settings]" matches and "[
      // settings ]" does not. Another section header switches reading off until the next match.
      in_settings = line.size() == 10 && common::ascii_iequals(line.substr(1, 8), "settings");
      continue;
    }
    if (!in_settings) continue;
    if (line.front() == '#' || line.front() == ';') continue;
    // Only the first "=" separates, so "keys=a=b" gives the key "keys" and the value "a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(common::trim_white_space(line.substr(0, eq)));
    std::string_view raw = common::trim_white_space(line.substr(eq + 1));
    // One outer pair of quotes is removed; the length test keeps a lone quote from serving as both
    // ends.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      value += raw[i];
      // A doubled backslash yields one, and a single backslash stays as it is: "C:\\Games\new"
      // becomes "C:\Games\new".
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') ++i;
    }
    // A repeated key takes its last value.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

std::optional<Settings> read_legacy_conf_file(const std::filesystem::path& path) {
  auto text = common::read_text_file(path, max_conf_bytes);
  // Stricter than the parser, which repairs invalid UTF-8 for its direct callers: such a file is
  // not imported.
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  LegacyMap map = parse_legacy_conf(*text);
  // A file without entries in its settings section counts as nothing to import, instead of
  // returning plain defaults.
  if (map.empty()) return std::nullopt;
  return settings_from_legacy_map(map);
}

std::optional<LegacyMap> read_legacy_registry(const platform::Registry& registry) {
  auto values = registry.read_values(legacy_registry_key);
  // No map means the values could not be read; a key without usable values gives an empty map. The
  // import goes on to the file in both cases.
  if (!values) return std::nullopt;
  LegacyMap map;
  for (const platform::RegistryValue& v : *values) {
    if (!common::is_valid_utf8(v.name)) continue;
    if (v.type == platform::registry_type::dword && v.data.size() >= 4) {
      // The bytes are little-endian: 00 05 00 00 gives 1280, stored as the text "1280" so that
      // both sources share one format. The casts keep a high byte of 128 or more from being
      // shifted into the sign of an int.
      std::uint32_t n = v.data[0] | (std::uint32_t(v.data[1]) << 8) | (std::uint32_t(v.data[2]) << 16) |
                        (std::uint32_t(v.data[3]) << 24);
      map.insert_or_assign(v.name, std::to_string(n));
    } else if (v.type == platform::registry_type::sz || v.type == platform::registry_type::expand_sz) {
      // Registry strings usually carry a terminating NUL, which would make "1" fail the comparison
      // in legacy_bool, so trailing ones are removed. Variables in an expandable string stay as
      // written.
      std::string text = utf16le_to_utf8(v.data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      map.insert_or_assign(v.name, std::move(text));
    }
  }
  return map;
}

std::optional<Settings> import_legacy_settings(const platform::Registry& registry,
                                               const platform::KnownFolders& folders) {
  if (auto map = read_legacy_registry(registry); map && !map->empty()) return settings_from_legacy_map(*map);
  // Asked without the temporary-folder fallback: if the folder is unknown, there is no import.
  auto roaming = folders.known_folder(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::nullopt;
  return read_legacy_conf_file(*roaming / "QOR_PC" / "Launcher.conf");
}

std::optional<Settings> import_legacy_settings(const DataDirs& dirs) {
  platform::FileRegistry registry(registry_dir(dirs));
  return import_legacy_settings(registry, platform::system_known_folders());
}

}  // namespace launcher

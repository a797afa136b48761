// Full case mapping on Windows, where ICU is not available: the system's case tables (LCMapStringEx, invariant
// locale, linguistic casing) give the one-to-one mappings, and the mappings that turn one character into
// several (ß -> SS, the ligatures, the Armenian and Greek forms) come from the table below, which holds every
// unconditional many-character mapping of the Unicode case data.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/text.hpp"

namespace common {

namespace {

struct FullMapping {
  char16_t from;
  std::array<char16_t, 3> to;  // unused trailing units are 0
};

// Upper case of the characters whose upper case is more than one character, sorted by code point; also
// dotless i and long s, whose upper case is ASCII (names typed with them must match ASCII names on every
// Windows version, whatever its tables say).
// clang-format off
constexpr FullMapping UPPER_SPECIAL[] = {
    {0x00DF, {0x0053, 0x0053}}, {0x0131, {0x0049}}, {0x0149, {0x02BC, 0x004E}}, {0x017F, {0x0053}},
    {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}}, {0x1E97, {0x0054, 0x0308}}, {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}}, {0x1E9A, {0x0041, 0x02BE}}, {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}}, {0x1F81, {0x1F09, 0x0399}}, {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}}, {0x1F84, {0x1F0C, 0x0399}}, {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}}, {0x1F87, {0x1F0F, 0x0399}}, {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}}, {0x1F8A, {0x1F0A, 0x0399}}, {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}}, {0x1F8D, {0x1F0D, 0x0399}}, {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}}, {0x1F90, {0x1F28, 0x0399}}, {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}}, {0x1F93, {0x1F2B, 0x0399}}, {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}}, {0x1F96, {0x1F2E, 0x0399}}, {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}}, {0x1F99, {0x1F29, 0x0399}}, {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}}, {0x1F9C, {0x1F2C, 0x0399}}, {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}}, {0x1F9F, {0x1F2F, 0x0399}}, {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}}, {0x1FA2, {0x1F6A, 0x0399}}, {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}}, {0x1FA5, {0x1F6D, 0x0399}}, {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}}, {0x1FA8, {0x1F68, 0x0399}}, {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}}, {0x1FAB, {0x1F6B, 0x0399}}, {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}}, {0x1FAE, {0x1F6E, 0x0399}}, {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}}, {0x1FB3, {0x0391, 0x0399}}, {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}}, {0x1FC3, {0x0397, 0x0399}}, {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}}, {0x1FE6, {0x03A5, 0x0342}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}}, {0x1FF3, {0x03A9, 0x0399}}, {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}}, {0xFB01, {0x0046, 0x0049}}, {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}}, {0xFB13, {0x0544, 0x0546}}, {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}}, {0xFB16, {0x054E, 0x0546}}, {0xFB17, {0x0544, 0x053D}},
};
// clang-format on

// Lower case: only U+0130 (capital I with dot above) becomes two characters; the Kelvin sign's lower case is
// ASCII.
constexpr FullMapping LOWER_SPECIAL[] = {{0x0130, {0x0069, 0x0307}}, {0x212A, {0x006B}}};

constexpr bool sorted(std::span<const FullMapping> table) {
  for (std::size_t i = 1; i < table.size(); ++i)
    if (table[i - 1].from >= table[i].from) return false;
  return true;
}
static_assert(sorted(UPPER_SPECIAL) && sorted(LOWER_SPECIAL), "the lookups are binary searches");

const FullMapping* find_special(std::span<const FullMapping> table, char32_t cp) {
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const FullMapping& m, char32_t c) { return char32_t{m.from} < c; });
  return it != table.end() && char32_t{it->from} == cp ? &*it : nullptr;
}

// Maps a run of characters without special mappings through the system's tables (one unit for one unit).
void map_run(std::u16string& run, DWORD flags, std::string& out) {
  if (run.empty()) return;
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::u16string mapped(run.size(), u'\0');
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, flags, reinterpret_cast<LPCWSTR>(run.data()),
                                static_cast<int>(run.size()), reinterpret_cast<LPWSTR>(mapped.data()),
                                static_cast<int>(mapped.size()), nullptr, nullptr, 0);
  out += utf16_to_utf8(n == static_cast<int>(run.size()) ? mapped : run, LoneSurrogate::keep);
  run.clear();
}

std::string map_case(std::string_view text, std::span<const FullMapping> special, DWORD flags) {
  std::string out;
  out.reserve(text.size());
  std::u16string run;
  for (std::size_t i = 0; i < text.size();) {
    // Bytes that are not UTF-8 are decoded lossily (U+FFFD).
    const Utf8Decoded d = decode_utf8(text, i);
    i += d.length;
    if (const FullMapping* m = find_special(special, d.cp)) {
      map_run(run, flags, out);
      for (char16_t unit : m->to)
        if (unit != 0) append_utf8(out, unit);
    } else {
      append_utf16(run, d.cp);
    }
  }
  map_run(run, flags, out);
  return out;
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  return map_case(text, UPPER_SPECIAL, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING);
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, LOWER_SPECIAL, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING);
}

}  // namespace common

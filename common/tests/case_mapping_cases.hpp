#pragma once
// Full case mapping cases shared by the ICU build's tests and the Windows self-test, so both builds are held to
// the same answers.

namespace common::test_cases {

struct CaseMappingCase {
  const char* in;
  const char* upper;
  const char* lower;
};

inline constexpr CaseMappingCase CASE_MAPPING_CASES[] = {
    {"stra\xC3\x9F"
     "e",
     "STRASSE",
     "stra\xC3\x9F"
     "e"},
    {"\xC4\xB1", "I", "\xC4\xB1"},           // dotless i
    {"\xC5\xBF", "S", "\xC5\xBF"},           // long s
    {"\xEF\xAC\x80", "FF", "\xEF\xAC\x80"},  // ligature ff
    {"\xEF\xAC\x83"
     "x",
     "FFIX",
     "\xEF\xAC\x83"
     "x"},                                   // ligature ffi
    {"\xEF\xAC\x86", "ST", "\xEF\xAC\x86"},  // ligature st
    {"\xC5\x89",
     "\xCA\xBC"
     "N",
     "\xC5\x89"},                                          // n preceded by apostrophe
    {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81", "\xCE\x90"},  // iota with dialytika and tonos
    {"\xE1\xBE\xB3", "\xCE\x91\xCE\x99", "\xE1\xBE\xB3"},  // alpha with ypogegrammeni
    {"\xC3\x89T\xC3\x89", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
    {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},  // capital I with dot above
    {"\xE2\x84\xAA", "\xE2\x84\xAA", "k"},  // Kelvin sign
    {"\xD0\xB6\xD0\x96", "\xD0\x96\xD0\x96", "\xD0\xB6\xD0\xB6"},
    {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // outside the BMP
    {"slus_213.50", "SLUS_213.50", "slus_213.50"},
    {"a\xFF"
     "b",
     "A\xEF\xBF\xBD"
     "B",
     "a\xEF\xBF\xBD"
     "b"},  // bad bytes decode to U+FFFD first
    {"", "", ""},
};

}  // namespace common::test_cases

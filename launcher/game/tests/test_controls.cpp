// The control values the game receives: key bindings over their defaults, the custom pad layout, the
// cheat-menu chord and the hand-made SDL mapping, each as a table of stored texts and what the game gets.
#include <gtest/gtest.h>

#include "launcher/game/key_bindings.hpp"
#include "launcher/game/pad_values.hpp"

namespace {

// Entries stand in the order the formatter writes them. l3 has no default and so is absent; once
// bound it follows rs_right.
const std::string default_pc_keys =
    "ls_up=87;ls_down=83;ls_left=65;ls_right=68;rs_mod=341;square=1000;triangle=1001;circle=70;cross=32;l1=81;"
    "r1=69;sylith=1002;r2=341;l2=340;rage=86;vaelor=49;gorwen=50;thyrm=51;umbrael=52;up=265;right=262;down=264;"
    "left=263;start=257;select=258;rs_up=73;rs_down=75;rs_left=74;rs_right=76";

// PC_KEYS with one entry replaced (or removed when `entry` is empty).
std::string with(const std::string& action, const std::string& entry) {
  std::string out;
  std::string_view rest = default_pc_keys;
  while (!rest.empty()) {
    std::string_view e = rest.substr(0, rest.find(';'));
    // The last entry has no semicolon after it, so removing its size plus one would run past the
    // end; the count is capped.
    rest.remove_prefix(std::min(rest.size(), e.size() + 1));
    std::string piece(e);
    if (piece.starts_with(action + "=")) piece = entry;
    if (piece.empty()) continue;
    // The separator goes in before a piece, not after it, so dropping the first or last entry
    // leaves no stray semicolon.
    if (!out.empty()) out += ';';
    out += piece;
  }
  return out;
}

// In a list the first two elements count, and unusable ones among them are dropped: [0,-5,70]
// leaves circle unbound, while ["a",70,71] gives 70. Fractions are cut off, so 49.5 is 49, and
// 1e300 is held at the largest signed 64-bit value. up loses 49 while vaelor is unset or null, but
// cross keeps 1002 although sylith has it too, so this is no general check for shared keys.
TEST(KeyBindings, StoredTextsOverTheDefaults) {
  struct Case {
    const char* keys;
    std::string pc_keys;
  } cases[] = {
      {"", default_pc_keys},
      {" \t\u3000 ", default_pc_keys},
      {"not json", default_pc_keys},
      {"[1,2]", default_pc_keys},
      {"42", default_pc_keys},
      {R"({"square":[]})", with("square", "")},
      {R"({"square":null,"triangle":"x"})", default_pc_keys},
      {R"({"circle":[0,-5,70]})", with("circle", "")},
      {R"({"circle":["a",70,71]})", with("circle", "circle=70")},
      {R"({"circle":[70.9,71]})", with("circle", "circle=70,71")},
      {R"({"up":[265,49]})", with("up", "up=265")},
      {R"({"up":[265,49],"vaelor":[49]})", with("up", "up=265,49")},
      {R"({"up":[49.5,265],"vaelor":null})", with("up", "up=265")},
      {R"({"ls_up":[87,87]})", with("ls_up", "ls_up=87,87")},
      {R"({"cross":[1002,32]})", with("cross", "cross=1002,32")},
      {R"({"cross":[1,2],"cross":[3]})", with("cross", "cross=3")},  // the last of a repeated key counts
      {R"({"l3":[1003],"unknown":[5]})", default_pc_keys + ";l3=1003"},
      {R"({"cross":[1e300]})", with("cross", "cross=9223372036854775807")},
  };
  for (const Case& c : cases) EXPECT_EQ(launcher::format_pc_keys(launcher::key_bindings(c.keys)), c.pc_keys) << c.keys;
  std::string all_empty = "{";
  for (const auto& a : launcher::key_actions()) all_empty += "\"" + std::string(a.name) + "\":[],";
  // Overwrites the comma left by the last action with the closing brace.
  all_empty.back() = '}';
  EXPECT_EQ(launcher::format_pc_keys(launcher::key_bindings(all_empty)), "");
  EXPECT_EQ(launcher::format_pc_keys(launcher::key_bindings(std::string(1 << 20, ' ') + "{}")), default_pc_keys);
}

// One semicolon at the end is allowed, a second makes an empty entry. Names are trimmed and
// case-sensitive, and an entry splits at its first '=', so a=cross=x has the bad target cross=x.
// Mapping a source to none still uses it up, which makes a=none;a=cross a repeat.
TEST(PadValues, CustomLayoutCheck) {
  using P = launcher::PadMapProblem;
  struct Case {
    const char* text;
    std::optional<P> problem;  // none: accepted
  } cases[] = {
      {"", P::empty},
      {"start=start", std::nullopt},
      {"a=cross", P::no_start},
      {"a=cross;start=start;", std::nullopt},
      {"a=cross;start=start;;", P::empty_entry},
      {";", P::empty_entry},
      {" a = cross ;\tstart=start\t", std::nullopt},
      {"A=cross;start=start", P::bad_source},
      {"a=cross=x;start=start", P::bad_target},
      {"a=none;a=cross;start=start", P::repeated_source},
      {"a;start=start", P::no_equals},
      {"guide=start", P::bad_source},
      {"a=cross;start=start; ", std::nullopt},
  };
  for (const Case& c : cases) {
    auto checked = launcher::pad_map_check(c.text);
    if (!c.problem) {
      EXPECT_TRUE(checked.has_value()) << c.text;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.text;
      EXPECT_EQ(checked.error().problem, *c.problem) << c.text;
    }
  }
}

// One or two numbers from 1 to 17 joined by a plus. Order, repeats and leading zeros do not
// matter; spaces may surround the whole text but not the plus.
TEST(PadValues, CheatShortcutCheck) {
  for (const char* ok : {"9+11", "15", "017", "11+9", " 9+11 ", "14", "10+12", "9+9", "1", "17"})
    EXPECT_TRUE(launcher::cheats_shortcut_check(ok)) << ok;
  for (const char* bad : {"", "0", "18", "9+11+13", "9 + 11", "+9", "9+", "-3", "a", "99999999999", "--1", "9++11"})
    EXPECT_FALSE(launcher::cheats_shortcut_check(bad)) << bad;
}

// Buttons run to 255, hats to 31 and axes to 63. A hat direction has to be a single bit, so 1 and
// 8 pass while 0, 3 and 16 do not; a sign is refused on buttons and hats.
TEST(SdlMapping, SourcesAndMappingLines) {
  for (const char* ok : {"b0", "b255", "h0.1", "h31.8", "a0", "a63", "+a2", "-a2", "a2~", "+a2~", "b007"})
    EXPECT_TRUE(launcher::parse_sdl_source(ok).has_value()) << ok;
  for (const char* bad : {"b256", "b-1", "+b1", "h32.1", "h0.3", "h0.0", "h0.16", "h1", "a64", "a", "a~", "+", "x1",
                          "b 1", "", "-h0.1", "a99999999999"})
    EXPECT_FALSE(launcher::parse_sdl_source(bad).has_value()) << bad;
  EXPECT_EQ(launcher::parse_sdl_source("-a2~"),
            (launcher::SdlSource{launcher::SdlSource::Kind::axis, launcher::SdlSource::Half::negative, 2, 0, true}));

  const std::string guid = "03000000aaaa00001111000000000000";
  // Commas separate the fields of a mapping line, so commas and control characters in the name
  // become spaces and its ends are trimmed; a blank name becomes Controller. The guid must be 32
  // hex digits and keeps its case. The mapping may end in one comma and must bind start exactly
  // once.
  struct Case {
    std::string guid, name, mapping;
    std::optional<std::string> line;
  } cases[] = {
      {guid, "Pad", "start:b7", guid + ",Pad,start:b7"},
      {guid, "   ", "start:b7", guid + ",Controller,start:b7"},
      {guid, "", "start:b7", guid + ",Controller,start:b7"},
      {guid, "My, Pad\t", "start:b7", guid + ",My  Pad,start:b7"},
      {guid, "x\xc2\x85y\x7fz", "start:b7", guid + ",x y z,start:b7"},
      {guid.substr(1), "Pad", "start:b7", std::nullopt},
      {guid + "0", "Pad", "start:b7", std::nullopt},
      {"03000000gaaa00001111000000000000", "Pad", "start:b7", std::nullopt},
      {"03000000AAAA00001111000000000000", "Pad", "start:b7", "03000000AAAA00001111000000000000,Pad,start:b7"},
      {guid, "Pad", "a:b0,start:b7,", guid + ",Pad,a:b0,start:b7"},
      {guid, "Pad", "a:b0,start:b7,,", std::nullopt},
      {guid, "Pad", "a:b0", std::nullopt},
      {guid, "Pad", "start:b7,start:b8", std::nullopt},
      {guid, "Pad", "A:b0,start:b7", std::nullopt},
      {guid, "Pad", "a :b0,start:b7", std::nullopt},
      {guid, "Pad", "   ", std::nullopt},
      {guid, "Pad", "a:b0, start:b7", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launcher::sdl_mapping_string(c.guid, c.name, c.mapping), c.line) << c.guid << " " << c.mapping;
}

}  // namespace

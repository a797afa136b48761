// The controller and key values as the game's environment takes them.
#include <gtest/gtest.h>

#include "launcher/game/controls.hpp"

namespace {

using namespace launcher;

constexpr std::string_view default_pc_keys =
    "ls_up=87;ls_down=83;ls_left=65;ls_right=68;rs_mod=341;square=1000;triangle=1001;circle=70;cross=32;l1=81;r1=69;"
    "sylith=1002;r2=341;l2=340;rage=86;vaelor=49;gorwen=50;thyrm=51;umbrael=52;up=265;right=262;down=264;left=263;"
    "start=257;select=258;rs_up=73;rs_down=75;rs_left=74;rs_right=76";

// The PC_KEYS entry of one action, or "" when it has none.
std::string entry_of(std::string_view keys, std::string_view action) {
  std::string text = format_pc_keys(key_bindings(keys));
  std::string prefix = std::string(action) + "=";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(';', at);
    std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (piece.starts_with(prefix)) return piece;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST(KeyBindings, TextsOverTheDefaults) {
  for (std::string_view keys : {"", " \t\n", "not json", "[1]", "5", "{\"square\": [1000]} x"})
    EXPECT_EQ(format_pc_keys(key_bindings(keys)), default_pc_keys) << keys;
  struct Case {
    std::string_view keys, action, entry;
  };
  const Case cases[] = {
      {R"({"square": []})", "square", ""},
      {R"({"square": null})", "square", "square=1000"},
      {R"({"square": "x"})", "square", "square=1000"},
      {R"({"circle": [0, -5, 70]})", "circle", ""},
      {R"({"circle": ["s", 70, 71]})", "circle", "circle=70"},
      {R"({"circle": [70.9, 71]})", "circle", "circle=70,71"},
      {R"({"up": [265, 49]})", "up", "up=265"},
      {R"({"up": [265, 49]})", "vaelor", "vaelor=49"},
      {R"({"up": [265, 49], "vaelor": [49]})", "up", "up=265,49"},
      {R"({"up": [49.5, 265], "vaelor": null})", "up", "up=265"},
      {R"({"ls_up": [87, 87]})", "ls_up", "ls_up=87,87"},
      {R"({"cross": [1002, 32]})", "cross", "cross=1002,32"},
      {R"({"cross": [1e30]})", "cross", "cross=9223372036854775807"},
      {R"({"cross": [1], "cross": [2]})", "cross", "cross=2"},
      {R"({"l3": [1003], "nothing": [5]})", "l3", "l3=1003"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_of(c.keys, c.action), c.entry) << c.keys;
  std::string all_empty = "{";
  for (std::string_view name : key_action_names()) all_empty += "\"" + std::string(name) + "\":[],";
  all_empty.back() = '}';
  EXPECT_EQ(format_pc_keys(key_bindings(all_empty)), "");
}

TEST(PadValues, LayoutAndShortcutChecks) {
  const std::pair<std::string_view, bool> maps[] = {
      {"", false}, {"start=start", true}, {"a=cross", false}, {"a=cross;start=start;", true},
      {"a=cross;start=start;;", false}, {";", false}, {" a = cross ;\tstart=start\t", true},
      {"A=cross;start=start", false}, {"a=cross=x;start=start", false}, {"a=none;a=cross;start=start", false},
      {"a;start=start", false}, {"guide=start", false}, {"b=start;x=start", true},
  };
  for (const auto& [text, ok] : maps) EXPECT_EQ(pad_map_check(text).has_value(), ok) << text;
  const std::pair<std::string_view, bool> shortcuts[] = {
      {"9+11", true}, {"15", true}, {"017", true}, {"11+9", true}, {" 9+11 ", true}, {"14", true},
      {"10+12", true}, {"9+9", true}, {"", false}, {"0", false}, {"18", false}, {"9+11+13", false},
      {"9 + 11", false}, {"+9", false}, {"9+", false}, {"-3", false}, {"a", false}, {"99999999999", false},
  };
  for (const auto& [text, ok] : shortcuts) EXPECT_EQ(cheats_shortcut_check(text), ok) << text;
}

TEST(SdlMapping, SourcesAndLines) {
  for (std::string_view good : {"b0", "b255", "h0.1", "h31.8", "a0", "a63", "+a2", "-a2", "a2~", "+a2~", "b007"})
    EXPECT_TRUE(parse_sdl_source(good).has_value()) << good;
  for (std::string_view bad : {"b256", "b-1", "+b1", "h32.1", "h0.3", "h0.0", "h0.16", "h1", "a64", "a", "a~", "+",
                               "x1", "b 1", "", "b4294967296"})
    EXPECT_FALSE(parse_sdl_source(bad).has_value()) << bad;
  EXPECT_EQ(parse_sdl_source("-a3~"), (SdlSource{SdlSource::Kind::axis, 3, 0, -1, true}));

  const std::string guid = "03000000aaaa00001111000000000000";
  EXPECT_EQ(sdl_mapping_string(guid, "Pad", "start:b7"), guid + ",Pad,start:b7");
  EXPECT_EQ(sdl_mapping_string(guid, "  ", "start:b7"), guid + ",Controller,start:b7");
  EXPECT_EQ(sdl_mapping_string(guid, "", "start:b7"), guid + ",Controller,start:b7");
  EXPECT_EQ(sdl_mapping_string(guid, "My, Pad\t", "a:b0,start:b7,"), guid + ",My  Pad,a:b0,start:b7");
  EXPECT_EQ(sdl_mapping_string(guid, "P\xc2\x85q", "start:b7"), guid + ",P q,start:b7");
  EXPECT_EQ(sdl_mapping_string("03000000AAAA00001111000000000000", "Pad", "start:b7"),
            "03000000AAAA00001111000000000000,Pad,start:b7");
  for (std::string_view bad_guid : {"03000000aaaa0000111100000000000", "03000000aaaa000011110000000000000",
                                    "03000000aaaa0000111100000000000g"})
    EXPECT_FALSE(sdl_mapping_string(bad_guid, "Pad", "start:b7").has_value());
  for (std::string_view bad : {"a:b0,start:b7,,", "a:b0", "start:b7,start:b8", "A:b0,start:b7", "a :b0,start:b7",
                               "   ", "a:b0, start:b7", ""})
    EXPECT_FALSE(sdl_mapping_check(bad).has_value()) << bad;
}

}  // namespace

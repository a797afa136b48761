/*
 * Checks the settings record as text, without saving or loading a settings file: the field table,
 * the reader for the object form, its error texts, and the compact and pretty writers. Most reader
 * cases start from default_settings and change just the fields that the text names, so they also
 * show that absent fields keep their defaults. The writers are checked against literal pieces,
 * against each other, against golden files and by reading their output back.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "common/testing/testing.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/settings/tests/settings_fixtures.hpp"

using namespace launcher;
namespace json = common::json;

namespace {

std::expected<Settings, std::string> read_object(std::string_view text) {
  json::Reader reader(text);
  // parse_settings_object starts after the opening brace and leaves the closing one to its caller,
  // so this helper handles both. Text after the closing brace is not looked at here.
  if (auto r = reader.enter('{'); !r) return std::unexpected(r.error());
  auto s = parse_settings_object(reader);
  // Runs only when the fields were read, so an error from the parser is passed on with its own
  // text.
  if (s && !reader.expect('}', "'}'")) return std::unexpected(std::string("no closing brace"));
  return s;
}

std::string golden(const char* name) {
  return testing_support::read_text(std::filesystem::path(QOR_SOURCE_DIR) / "launcher/settings/tests/golden" / name);
}

}  // namespace

TEST(SettingsRecord, FieldTableHasEveryKeyOnceInOrder) {
  auto fields = settings_fields();
  ASSERT_EQ(fields.size(), 59u);
  EXPECT_EQ(fields.front().key, "language");
  EXPECT_EQ(fields[1].key, "gpu");
  EXPECT_EQ(fields.back().key, "autoUpdate");
  // Indexed by the position of the type in the member variant, so reordering its alternatives
  // breaks the counts below. They add up to the 59 rows.
  int counts[6] = {};
  for (const auto& f : fields) {
    ++counts[f.member.index()];
    // Compares addresses, not keys: if two rows shared a key, the lookup could return only one of
    // them and the other row would fail here.
    EXPECT_EQ(find_settings_field(f.key), &f);
  }
  EXPECT_EQ(counts[0], 19);  // strings
  EXPECT_EQ(counts[1], 28);  // booleans
  EXPECT_EQ(counts[2], 7);   // i32
  EXPECT_EQ(counts[3], 2);   // u32
  EXPECT_EQ(counts[4], 2);   // u64
  EXPECT_EQ(counts[5], 1);   // f64
}

TEST(SettingsRecord, ObjectReaderAccepts) {
  struct Case {
    const char* text;
    void (*expect)(Settings&);
  } cases[] = {
      {"{}", [](Settings&) {}},
      {"{\"widthPx\":1920}", [](Settings& s) { s.widthPx = 1920; }},
      {"{\"autoUpdate\":true,\"language\":\"pt-BR\"}", [](Settings& s) { s.autoUpdate = true, s.language = "pt-BR"; }},
      {"{\"Language\":\"x\",\"extra\":[{\"a\":[1,2]},null],\"extra\":1}", [](Settings&) {}},
      {"{\"\\u0067pu\":\"rendimiento\"}", [](Settings& s) { s.gpu = "rendimiento"; }},
      {"{\"widthPx\":-1}", [](Settings& s) { s.widthPx = -1; }},
      {"{\"settingsVersion\":4294967295}", [](Settings& s) { s.settingsVersion = 4294967295u; }},
      {"{\"secondsPlayed\":18446744073709551615}", [](Settings& s) { s.secondsPlayed = UINT64_MAX; }},
      {"{\"sharpness\":1}", [](Settings& s) { s.sharpness = 1.0; }},
      {"{\"sharpness\":-0}", [](Settings& s) { s.sharpness = -0.0; }},
      {"{\"sharpness\":1e-400}", [](Settings& s) { s.sharpness = 0.0; }},
      {"{\"keys\":\"\\ud83d\\ude00\"}", [](Settings& s) { s.keys = "\xF0\x9F\x98\x80"; }},
      {" {\n\t\"fxaa\" : false ,\r\n\"brightness\":100 } ", [](Settings& s) { s.fxaa = false, s.brightness = 100; }},
  };
  for (auto& c : cases) {
    Settings expected = default_settings();
    c.expect(expected);
    // Drops what stands before the first brace, so the leading blank of the last case never
    // reaches the reader.
    auto read = read_object(std::string_view(c.text).substr(std::string_view(c.text).find('{')));
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, expected) << c.text;
  }
}

TEST(SettingsRecord, ObjectReaderRefuses) {
  // Integer fields refuse a fraction or exponent even where the value is whole, as in 1.28e3, and
  // also -0, which a double field accepts. The range cases lie one past each limit, such as
  // 2147483648 for i32. Skipped values must still be well formed, and a key repeated through an
  // escape counts as a duplicate.
  const char* cases[] = {
      "{\"widthPx\":1280.0}",
      "{\"widthPx\":1.28e3}",
      "{\"widthPx\":2147483648}",
      "{\"widthPx\":-2147483649}",
      "{\"widthPx\":-0}",
      "{\"settingsVersion\":-1}",
      "{\"settingsVersion\":4294967296}",
      "{\"secondsPlayed\":18446744073709551616}",
      "{\"secondsPlayed\":-1}",
      "{\"sharpness\":\"0.8\"}",
      "{\"sharpness\":1e400}",
      "{\"sharpness\":null}",
      "{\"fxaa\":1}",
      "{\"fxaa\":\"true\"}",
      "{\"fxaa\":null}",
      "{\"language\":null}",
      "{\"gpu\":{}}",
      "{\"gpu\":[]}",
      "{\"gpu\":1}",
      "{\"widthPx\":\"1280\"}",
      "{\"fxaa\":true,}",
      "{\"fxaa\":true,\"fxaa\":true}",
      "{\"gpu\":\"a\",\"\\u0067pu\":\"b\"}",
      "{\"fxaa\" true}",
      "{\"fxaa\":true \"vsync\":true}",
      "{fxaa:true}",
      "{1:true}",
      "{\"fxaa\":tru}",
      "{\"extra\":[1,]}",
      "{\"extra\":{\"a\" 1}}",
      "{\"extra\":\"\\q\"}",
      "{\"fxaa\":true",
  };
  for (const char* text : cases) {
    auto read = read_object(text);
    EXPECT_FALSE(read) << text;
  }
  // A skipped value still counts against the nesting limit.
  std::string deep = "{\"extra\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(read_object(deep));
  // The two depths only bracket the limit: 100 nested arrays inside the object pass and 200 do
  // not.
  std::string fine = "{\"extra\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_object(fine));
}

TEST(SettingsRecord, ErrorsNameTheProblemAndWhere) {
  // Lines and columns count from 1 and point at the first character of the offending value: in the
  // first case two blanks, the nine characters of the key, the colon and a blank put it at column
  // 14. A duplicate points at the second key's opening quote. Reading stops at the first fault, so
  // the repeated fxaa is never reported.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"widthPx\": 1280.0\n}", "invalid type: floating point `1280.0`, expected i32 at line 2 column 14"},
      {"{\"widthPx\":2147483648}", "invalid value: integer `2147483648`, expected i32 at line 1 column 12"},
      {"{\"fxaa\":\"true\"}", "invalid type: string \"true\", expected a boolean at line 1 column 9"},
      {"{\"fxaa\":1,\"fxaa\":2}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"{\"vsync\":true,\"vsync\":true}", "duplicate field `vsync` at line 1 column 15"},
  };
  for (auto& c : cases) {
    auto read = read_object(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(SettingsRecord, CompactTextOfTheDefaults) {
  std::string text = settings_json(default_settings());
  EXPECT_TRUE(text.starts_with("{\"language\":\"\",\"gpu\":\"auto\",\"displayMode\":\"fullscreen\",\"widthPx\":1280,"));
  EXPECT_NE(text.find(",\"sharpness\":0.8,"), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"optimizationCompiled\":0,\"autoUpdate\":false}"));
  // Holds only while no default string contains a blank or a line break.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto back = read_object(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, default_settings());
  // The compact text is the pretty file without its layout.
  std::string pretty = settings_file_text(default_settings());
  std::string squeezed;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    // A quote after a backslash belongs to the string and does not end it. The test for i == 0
    // keeps the look back inside the text.
    if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
    if (!in_string && (c == ' ' || c == '\n')) continue;
    squeezed += c;
  }
  EXPECT_EQ(squeezed, text);
}

TEST(SettingsRecord, ValueFormsOfTheWriter) {
  Settings s = default_settings();
  s.language = "q\"b\\n\n\x01\xC3\xA9/\x7F";
  // Must be written as 1.0, not 1, so the value keeps its floating-point form.
  s.sharpness = 1.0;
  s.widthPx = -5;
  s.secondsPlayed = UINT64_MAX;
  std::string text = settings_json(s);
  EXPECT_NE(text.find("\"language\":\"q\\\"b\\\\n\\n\\u0001\xC3\xA9/\x7F\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"sharpness\":1.0,"), std::string::npos);
  EXPECT_NE(text.find("\"widthPx\":-5,"), std::string::npos);
  EXPECT_NE(text.find("\"secondsPlayed\":18446744073709551615,"), std::string::npos);
  // Compared exactly after the round trip, so the writer must give enough digits:
  // 0.30000000000000004 cut to 16 digits would return as 0.3.
  for (double d : {0.05, 0.0, 0.30000000000000004, 1e-300}) {
    s.sharpness = d;
    auto back = read_object(settings_json(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sharpness, d);
  }
}

TEST(SettingsRecord, PrettyFileMatchesTheGoldenFiles) {
  EXPECT_EQ(settings_file_text(default_settings()), golden("defaults.json"));

  const Settings s = settings_fixtures::changed_settings();
  // The load tests read this same golden file into the same record, which ties writer and reader
  // to one form.
  EXPECT_EQ(settings_file_text(s), golden("changed.json"));
}

/*
 * Checks the import of old launcher settings from a registry key or, failing that, from
 * Launcher.conf, with fakes and temporary folders standing in for the real system. Registry values
 * and file lines are first reduced to a map of key and text, and settings_from_legacy_map turns
 * such a map into a record on top of the defaults. The first test covers the choice of source, and
 * the next ones take the stages one by one: raw registry data to text, text to typed fields, the
 * grammar of the file and its reading. The last runs an import against a registry store kept on
 * disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "common/testing/testing.hpp"
#include "launcher/settings/legacy.hpp"
#include "platform/fake/fakes.hpp"

using namespace launcher;
using platform::RegistryValue;
using platform::fake::FakeKnownFolders;
using platform::fake::FakeRegistry;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace reg = platform::registry_type;

namespace {

// The text is stored as the registry holds it, UTF-16 with a terminating zero, so the reader has
// to decode it.
RegistryValue sz(std::string name, std::string text) {
  return {std::move(name), reg::sz, platform::registry_sz_data(text)};
}
RegistryValue dword(std::string name, std::uint32_t v) {
  return {std::move(name), reg::dword, platform::registry_dword_data(v)};
}

// Both places an import can look at. The registry starts empty and no file exists until conf() is
// called, so a test decides what can be found. The fake roaming folder points into dir, which
// therefore has to live as long as the import runs.
struct Sources {
  TempDir dir;
  FakeRegistry registry;
  FakeKnownFolders folders;
  Sources() { folders.folders[platform::KnownFolder::RoamingAppData] = dir.path(); }
  void conf(const std::string& text) {
    // The folder must be there before the file is written. A second call is fine, because
    // create_directories accepts a folder that already exists.
    fs::create_directories(dir / "QOR_PC");
    testing_support::write_text(dir / "QOR_PC" / "Launcher.conf", text);
  }
};

}  // namespace

TEST(LegacyImport, RegistryFirstThenTheFile) {
  Sources src;
  src.conf("[settings]\nwidthPx=800\n");
  src.registry.keys[std::string(legacy_registry_key)] = {dword("widthPx", 1920), sz("fastBoot", "1")};
  // Both sources set widthPx, to 1920 and 800, so the number that comes back tells which one was
  // used.
  auto s = import_legacy_settings(src.registry, src.folders);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->widthPx, 1920);
  EXPECT_TRUE(s->fastBoot);

  // A key with no values, or only values of other types, sends the import to the file.
  for (auto values :
       {std::vector<RegistryValue>{}, std::vector<RegistryValue>{{"widthPx", reg::binary, {1, 2, 3, 4}},
                                                                 {"heightPx", reg::qword, {1, 0, 0, 0, 0, 0, 0, 0}},
                                                                 {"fpsLimit", reg::dword, {1, 2, 3}}}}) {
    // The three-byte fpsLimit is typed as a dword but too short to be one, so it counts as no
    // value, just like the binary and qword entries.
    src.registry.keys[std::string(legacy_registry_key)] = values;
    s = import_legacy_settings(src.registry, src.folders);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->widthPx, 800);
  }

  // Nothing anywhere: nothing to import.
  src.registry.keys.clear();
  fs::remove(src.dir / "QOR_PC" / "Launcher.conf");
  EXPECT_FALSE(import_legacy_settings(src.registry, src.folders));
  src.conf("[settings]\nunknownKey=1\n");  // a section of foreign keys still counts
  // An unknown key changes no field, so the result is a plain default record. That is not the same
  // as finding no source, which gives no record.
  EXPECT_EQ(import_legacy_settings(src.registry, src.folders), default_settings());
  src.folders.folders.clear();  // the roaming folder cannot be resolved
  // The file is still on disk, but without the roaming folder there is no path to it. This has to
  // end as nothing to import.
  EXPECT_FALSE(import_legacy_settings(src.registry, src.folders));
}

TEST(LegacyImport, RegistryValueForms) {
  FakeRegistry registry;
  // The two added bytes form a second UTF-16 terminator. It must not survive as a NUL character at
  // the end of the text.
  std::vector<std::uint8_t> two_nuls = platform::registry_sz_data("pt-BR");
  two_nuls.push_back(0);
  two_nuls.push_back(0);
  std::vector<std::uint8_t> odd = platform::registry_sz_data("x");
  odd.pop_back();  // "x" and half of the terminating zero
  // Low byte first, these are 'a', the unpaired surrogate 0xD800 and 'b'. A lone surrogate has no
  // valid UTF-8 form, so the reader puts U+FFFD in its place, the bytes EF BF BD.
  std::vector<std::uint8_t> lone_surrogate = {'a', 0, 0x00, 0xD8, 'b', 0};
  // Names differ by case, so language and Language both stay in the map. The fpsLimit data is six
  // bytes long and only the first four are used, which gives 120.
  registry.keys[std::string(legacy_registry_key)] = {
      dword("heightPx", 0xFFFFFFFFu),
      {"language", reg::sz, two_nuls},
      {"gpu", reg::expand_sz, platform::registry_sz_data("%GPU%")},
      {"keys", reg::sz, odd},
      {"cheats", reg::sz, lone_surrogate},
      sz("Language", "en"),
      {std::string("bad\xFF"), reg::sz, platform::registry_sz_data("x")},
      {"fpsLimit", reg::dword, {120, 0, 0, 0, 9, 9}},
  };
  auto map = read_legacy_registry(registry);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("heightPx"), "4294967295");
  EXPECT_EQ(map->at("language"), "pt-BR");
  EXPECT_EQ(map->at("gpu"), "%GPU%");
  EXPECT_EQ(map->at("keys"), "x");
  // The literal is split because a hex escape takes every hex digit that follows, so the b would
  // be read as part of the last byte.
  EXPECT_EQ(map->at("cheats"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(map->at("fpsLimit"), "120");
  // A name that is not valid UTF-8 costs just its own entry; the rest of the key is still read.
  EXPECT_EQ(map->count("bad\xFF"), 0u);
  Settings s = settings_from_legacy_map(*map);
  // The dword is read as unsigned, 4294967295, and then held to the largest signed 32-bit value.
  // Taking the same bits as signed would have given -1.
  EXPECT_EQ(s.heightPx, 2147483647);
  EXPECT_EQ(s.language, "pt-BR");  // "Language" is another key
  EXPECT_EQ(s.fpsLimit, 120);
  EXPECT_FALSE(read_legacy_registry(FakeRegistry{}));
}

// A value that breaks the rules of its field leaves the default in place. Pixel sizes are cut
// toward zero and held to the field's range: -5.9 becomes -5 and 1e12 becomes 2147483647.
// settingsVersion is stricter and takes whole numbers that fit 32 bits, so 9.0 and 4294967296 are
// refused.
TEST(LegacyImport, ConversionsByKind) {
  // The same text can mean different things by field. NaN turns widthPx into 0 but leaves
  // lastSession alone, and a negative number is kept for widthPx but refused for secondsPlayed. A
  // decimal comma works for sharpness, where 0,75 is 0.75, but 1,280 is no width. Flags and
  // numbers ignore outer spaces; a path keeps them.
  struct Case {
    const char* key;
    const char* value;
    // Edits a default record into the expected one. An empty body means the entry must change
    // nothing.
    void (*expect)(Settings&);
  } cases[] = {
      {"sharpness", "0,75", [](Settings& s) { s.sharpness = 0.75; }},
      {"sharpness", " 0.5 ", [](Settings& s) { s.sharpness = 0.5; }},
      {"sharpness", "1,234,5", [](Settings&) {}},
      {"sharpness", "nan", [](Settings&) {}},
      {"sharpness", "inf", [](Settings&) {}},
      {"sharpness", "1e400", [](Settings&) {}},
      {"widthPx", "1280.9", [](Settings& s) { s.widthPx = 1280; }},
      {"widthPx", "-5", [](Settings& s) { s.widthPx = -5; }},
      {"widthPx", "-5.9", [](Settings& s) { s.widthPx = -5; }},
      {"widthPx", "1e12", [](Settings& s) { s.widthPx = 2147483647; }},
      {"widthPx", "-1e400", [](Settings& s) { s.widthPx = -2147483647 - 1; }},
      {"widthPx", "1,280", [](Settings&) {}},
      {"widthPx", "0x10", [](Settings&) {}},
      {"widthPx", ".5", [](Settings& s) { s.widthPx = 0; }},
      {"widthPx", "5.", [](Settings& s) { s.widthPx = 5; }},
      {"widthPx", ".", [](Settings&) {}},
      {"widthPx", "1e", [](Settings&) {}},
      {"widthPx", "1 2", [](Settings&) {}},
      {"widthPx", "NaN", [](Settings& s) { s.widthPx = 0; }},
      {"widthPx", "-Infinity", [](Settings& s) { s.widthPx = -2147483647 - 1; }},
      {"widthPx", "nan(1)", [](Settings&) {}},
      {"fpsLimit", "60 ; note", [](Settings&) {}},
      {"secondsPlayed", "3600.7", [](Settings& s) { s.secondsPlayed = 3600; }},
      {"secondsPlayed", "-10", [](Settings&) {}},
      {"secondsPlayed", "1e30", [](Settings& s) { s.secondsPlayed = UINT64_MAX; }},
      {"secondsPlayed", "18446744073709551616", [](Settings& s) { s.secondsPlayed = UINT64_MAX; }},
      {"lastSession", "inf", [](Settings& s) { s.lastSession = UINT64_MAX; }},
      {"lastSession", "nan", [](Settings&) {}},
      {"settingsVersion", "+9", [](Settings& s) { s.settingsVersion = 9; }},
      {"settingsVersion", " 13 ", [](Settings& s) { s.settingsVersion = 13; }},
      {"settingsVersion", "-1", [](Settings&) {}},
      {"settingsVersion", "9.0", [](Settings&) {}},
      {"settingsVersion", "4294967295", [](Settings& s) { s.settingsVersion = 4294967295u; }},
      {"settingsVersion", "4294967296", [](Settings&) {}},
      {"optimizationCompiled", "2.9", [](Settings& s) { s.optimizationCompiled = 2; }},
      {"optimizationCompiled", "-3", [](Settings&) {}},
      {"optimizationCompiled", "1e12", [](Settings& s) { s.optimizationCompiled = 2147483647; }},
      {"optimizationCompiled", "many", [](Settings&) {}},
      {"fxaa", "TRUE", [](Settings& s) { s.fxaa = true; }},
      {"fxaa", " False ", [](Settings& s) { s.fxaa = false; }},
      {"fxaa", "yes", [](Settings&) {}},
      {"stretch", "1", [](Settings& s) { s.stretch = true; }},
      {"stretch", "2", [](Settings&) {}},
      {"stretch", "", [](Settings&) {}},
      {"iso", " C:\\a b.iso ", [](Settings& s) { s.iso = " C:\\a b.iso "; }},
      {"widescreen", "0", [](Settings&) {}},  // never imported
      {"autoUpdate", "1", [](Settings&) {}},
      {"brightness", "10", [](Settings&) {}},
  };
  for (auto& c : cases) {
    LegacyMap map{{c.key, c.value}};
    Settings expected = default_settings();
    c.expect(expected);
    // The map holds a single entry, so comparing whole records also shows that no other field
    // moved.
    EXPECT_EQ(settings_from_legacy_map(map), expected) << c.key << "=" << c.value;
  }
}

// Only lines under a [settings] header count, in any letter case but without spaces inside the
// brackets; repeated sections add up and the last of two equal keys wins. A line is split at its
// first equals sign, so a=b=c gives a the value b=c. A byte order mark hides the header it
// precedes, and keys are then lost until the next header.
TEST(LegacyImport, ConfFileGrammar) {
  struct Case {
    // Backslashes are escaped once for C++ and once for the file. The unquoted x holds three in
    // the file: the first two collapse into one and the single one left is kept, which makes two.
    // Quotes are removed only as a pair.
    std::string text;
    LegacyMap map;
  } cases[] = {
      {"widthPx=1\n[display]\nheightPx=2\n[settings]\nfpsLimit=3\n", {{"fpsLimit", "3"}}},
      {"[ settings ]\nwidthPx=1\n", {}},
      {"[Settings]\nwidthPx=1\n[SETTINGS]\nheightPx=2\n", {{"widthPx", "1"}, {"heightPx", "2"}}},
      {"[settings]\r\nwidthPx = 1 \r\n\r\n  # comment=1\n;x=1\nnoequals\n", {{"widthPx", "1"}}},
      {"[settings]\nfpsLimit=60 ; note\n", {{"fpsLimit", "60 ; note"}}},
      {"[settings]\niso=\"C:\\\\Games\\\\x.iso\"\n", {{"iso", "C:\\Games\\x.iso"}}},
      {"[settings]\niso=\"open\nkeys=\"\"\nx=\\\\\\\n", {{"iso", "\"open"}, {"keys", ""}, {"x", "\\\\"}}},
      {"[settings]\nwidthPx=1\nwidthPx=2\n", {{"widthPx", "2"}}},
      {"[settings]\na=b=c\n=v\n", {{"a", "b=c"}, {"", "v"}}},
      {"\xEF\xBB\xBF[settings]\nwidthPx=1\n", {}},
      {"\xEF\xBB\xBF[settings]\nwidthPx=1\n[settings]\nheightPx=2", {{"heightPx", "2"}}},
      {"[settings]\n\xE2\x80\x83widthPx\xC2\xA0=\xE3\x80\x80"
       "7\n",
       {{"widthPx", "7"}}},
  };
  for (auto& c : cases) EXPECT_EQ(parse_legacy_conf(c.text), c.map) << testing::PrintToString(c.text);
}

TEST(LegacyImport, ConfFileReading) {
  TempDir dir;
  const fs::path file = dir / "Launcher.conf";
  EXPECT_FALSE(read_legacy_conf_file(file));
  testing_support::write_text(file, "[settings]\r\nwidthPx=1600\r\nfxaa=0\r\n");
  auto s = read_legacy_conf_file(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->widthPx, 1600);
  EXPECT_FALSE(s->fxaa);
  // One byte that is not UTF-8 rejects the whole file, even though the widthPx line before it is
  // fine.
  testing_support::write_text(file, "[settings]\nwidthPx=1600\nlanguage=\xFF\n");
  EXPECT_FALSE(read_legacy_conf_file(file));
  // Settings in another section do not make the file a source, so there is no record at all
  // instead of a default one.
  testing_support::write_text(file, "[display]\nwidthPx=1600\n");
  EXPECT_FALSE(read_legacy_conf_file(file));
  const std::string before = testing_support::read_text(file);
  (void)read_legacy_conf_file(file);
  EXPECT_EQ(testing_support::read_text(file), before);  // the import only reads
}

// This overload takes the data folders and finds the registry store by itself. The value is
// written through a separate store object, so both have to agree on the folder and on the format
// on disk.
TEST(LegacyImport, FromTheRegistryStoreUnderTheDataFolder) {
  TempDir dir;
  DataDirs dirs{dir / "data", dir / "data" / "cache"};
  platform::FileRegistry store(registry_dir(dirs));
  // set_value returns an error, so false means the value was stored.
  ASSERT_FALSE(store.set_value(legacy_registry_key, dword("fpsLimit", 120)));
  auto s = import_legacy_settings(dirs);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fpsLimit, 120);
}

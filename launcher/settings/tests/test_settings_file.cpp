/*
 * Saves settings records to real files in a temporary folder and loads them back, checking the
 * bytes on disk as well as the record. Loading follows one rule: a file is taken whole or the
 * defaults are given, and the file stays untouched either way. Saving goes through a second name
 * ending in .tmp, so the tests look for leftovers of it after plain saves and saves through links,
 * and block it to force a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testing/testing.hpp"
#include "launcher/settings/settings.hpp"
#include "launcher/settings/tests/settings_fixtures.hpp"

using namespace launcher;
using testing_support::read_text;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;

namespace {

fs::path golden(const char* name) { return fs::path(QOR_SOURCE_DIR) / "launcher/settings/tests/golden" / name; }

// Every field of the record changed from its default, so a round trip shows each one.
Settings all_changed() {
  Settings s;
  for (const SettingsField& f : settings_fields()) {
    std::visit(
        [&](auto ptr) {
          using T = std::remove_reference_t<decltype(s.*ptr)>;
          // The order of the branches matters. is_signed_v also holds for double, so double has to
          // be caught before it, and a bool that fell through to max() would become true, which is
          // no change for a field that is already true.
          if constexpr (std::is_same_v<T, std::string>) {
            // The key makes each string different, so two swapped fields show. The tail mixes a
            // three-byte UTF-8 character, which must survive, with a tab, a quote, a backslash and
            // a control character, which JSON strings cannot hold unescaped.
            s.*ptr = std::string(f.key) + " \xE2\x82\xAC\t\"\\\x01";
          } else if constexpr (std::is_same_v<T, bool>) {
            s.*ptr = !(s.*ptr);
          } else if constexpr (std::is_same_v<T, double>) {
            // Needs all 17 significant digits: written with 16 it would read back as 0.15 and the
            // comparison would fail.
            s.*ptr = 0.15000000000000002;
          } else if constexpr (std::is_signed_v<T>) {
            s.*ptr = std::numeric_limits<T>::min();
          } else {
            // For the 64-bit fields this is 18446744073709551615, which a reader going through
            // double could not return exactly.
            s.*ptr = std::numeric_limits<T>::max();
          }
        },
        f.member);
  }
  return s;
}

}  // namespace

TEST(SettingsFile, SavedFileHasTheFixedLayoutAndReadsBack) {
  TempDir dir;
  const fs::path file = dir / "new" / "deeper" / "settings.json";  // parents are created
  const Settings s = all_changed();
  ASSERT_TRUE(save_settings(s, file));
  std::string text = read_text(file);
  EXPECT_TRUE(text.starts_with("{\n  \"language\": \"")) << text.substr(0, 30);
  // The file ends at the brace, with no line break after it.
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(load_settings(file), s);
  EXPECT_FALSE(fs::exists(dir / "new" / "deeper" / "settings.json.tmp"));

  // The second save goes over an existing file, so nothing of the earlier record may remain in it.
  ASSERT_TRUE(save_settings(default_settings(), file));
  EXPECT_EQ(read_text(file), read_text(golden("defaults.json")));
  EXPECT_EQ(load_settings(file), default_settings());
}

TEST(SettingsFile, ReadsTheGoldenObjectAndArrayForms) {
  const Settings expected = settings_fixtures::changed_settings();
  EXPECT_EQ(load_settings(golden("changed.json")), expected);
  EXPECT_EQ(load_settings(golden("changed-array.json")), expected);
}

TEST(SettingsFile, LoadTable) {
  Settings portuguese = default_settings();
  portuguese.language = "pt-BR";
  Settings wide = default_settings();
  wide.widthPx = 1920;
  // Not the defaults, so that an array read wrongly cannot pass for one read as unreadable.
  std::string array59 = settings_json(portuguese);
  {  // the array of the record's values
    auto parsed = common::json::parse(array59);
    common::json::Array values;
    // The array form has no keys, so a value's position alone picks its field. Taking the members
    // in the order of the text gives the field order.
    for (const auto& m : *parsed->if_object()) values.push_back(m.value);
    array59 = common::json::write(common::json::Value(values));
  }
  // Cuts the closing bracket and adds one value more than there are fields, which makes the whole
  // array unreadable instead of dropping the extra value.
  std::string array60 = array59.substr(0, array59.size() - 1) + ",false]";
  std::string array59_comma = array59.substr(0, array59.size() - 1) + ",]";

  // Many refused cases carry a valid widthPx of 1920 and still expect plain defaults: one fault
  // discards everything read before it. Absent fields are no fault, so ["pt-BR"] changes the
  // language and leaves the rest at the defaults. Unknown keys are skipped, even when repeated,
  // while a known key given twice is refused.
  struct Case {
    std::string name, bytes;
    Settings expected;
  } cases[] = {
      {"empty", "", default_settings()},
      {"blanks", " \n\t\r\n ", default_settings()},
      {"empty object", "{}", default_settings()},
      {"empty array", "[]", default_settings()},
      {"array of one", "[\"pt-BR\"]", portuguese},
      {"array of 59", array59, portuguese},
      {"array of 60", array60, default_settings()},
      {"array of 59 and a comma", array59_comma, default_settings()},
      {"array with a wrong type", "[\"pt-BR\", 1]", default_settings()},
      {"array with a comma after one", "[\"pt-BR\",]", default_settings()},
      {"object then white space", "{\"widthPx\":1920}\n   \n", wide},
      {"object then text", "{\"widthPx\":1920}\nx", default_settings()},
      {"object then a second object", "{\"widthPx\":1920}{}", default_settings()},
      {"byte-order mark", "\xEF\xBB\xBF{\"widthPx\":1920}", default_settings()},
      {"bad UTF-8 in a skipped value", "{\"widthPx\":1920,\"x\":\"\xFF\"}", default_settings()},
      {"bad UTF-8 outside strings", "{\"widthPx\":1920}\xC3", default_settings()},
      {"one wrong type", "{\"widthPx\":1920,\"heightPx\":1280.0}", default_settings()},
      {"boolean as 1", "{\"widthPx\":1920,\"fxaa\":1}", default_settings()},
      {"null value", "{\"widthPx\":1920,\"iso\":null}", default_settings()},
      {"duplicate key", "{\"widthPx\":1920,\"widthPx\":1920}", default_settings()},
      {"unknown key repeated", "{\"widthPx\":1920,\"x\":1,\"x\":2}", wide},
      {"string at the top", "\"pt-BR\"", default_settings()},
      {"number at the top", "1", default_settings()},
      {"truncated", "{\"widthPx\":1920", default_settings()},
  };
  TempDir dir;
  for (auto& c : cases) {
    fs::path file = dir / "settings.json";
    write_text(file, c.bytes);
    EXPECT_EQ(load_settings(file), c.expected) << c.name;
    // Loading never writes: a damaged file stays as it was until the next save.
    EXPECT_EQ(read_text(file), c.bytes) << c.name;
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp")) << c.name;
  }
}

TEST(SettingsFile, MissingOrFolderGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir / "settings.json"), default_settings());
  // A folder under the file's name exists but cannot be read as a file, so a check for existence
  // alone would not be enough.
  fs::create_directory(dir / "settings.json");
  EXPECT_EQ(load_settings(dir / "settings.json"), default_settings());
  EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
}

TEST(SettingsFile, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  Settings old = default_settings();
  // Differs from the default 1280, so a load that fell back to the defaults could not pass for the
  // old record.
  old.widthPx = 1024;
  ASSERT_TRUE(save_settings(old, file));
  const std::string before = read_text(file);

  // The temporary file cannot be created where a folder stands: the save fails and nothing changes.
  fs::create_directory(dir / "settings.json.tmp");
  Settings changed = old;
  changed.widthPx = 2048;
  auto failed = save_settings(changed, file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(read_text(file), before);
  EXPECT_EQ(load_settings(file), old);

  // The parent cannot be created where a file stands.
  write_text(dir / "blocker", "x");
  // This save fails before any temporary file is reached, at the step that makes the parent
  // folders.
  EXPECT_FALSE(save_settings(changed, dir / "blocker" / "settings.json"));

  // A leftover temporary file is simply overwritten by the next save.
  fs::remove(dir / "settings.json.tmp");
  // These bytes are not valid JSON, so if any of them stayed in front of the new record, the load
  // below would give the defaults.
  write_text(dir / "settings.json.tmp", "half a file {");
  ASSERT_TRUE(save_settings(changed, file));
  EXPECT_EQ(load_settings(file), changed);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

TEST(SettingsFile, ALinkedFileIsSavedThroughTheLink) {
  TempDir dir;
  const fs::path file = dir / "settings.json";
  fs::create_directories(dir / "elsewhere");
  Settings changed = default_settings();
  changed.secondsPlayed = 7200;
  // A link to a regular file: the file it leads to takes the record, the link stays.
  ASSERT_TRUE(save_settings(default_settings(), dir / "elsewhere" / "mine.json"));
  fs::create_symlink(dir / "elsewhere" / "mine.json", file);
  ASSERT_TRUE(save_settings(changed, file));
  // Renaming a temporary file onto the link's own path would replace the link, so the save has to
  // work on the path it leads to.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(load_settings(dir / "elsewhere" / "mine.json"), changed);
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "mine.json.tmp"));
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));
  // A dangling link is replaced by the file, so the next start finds the record.
  fs::remove(file);
  fs::create_symlink(dir / "elsewhere" / "gone.json", file);
  ASSERT_TRUE(save_settings(changed, file));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(load_settings(file), changed);
}

TEST(SettingsFile, TemporaryName) {
  // Both results are what replacing the extension with json.tmp gives: a name without an extension
  // gains .json too.
  EXPECT_EQ(settings_temp_path("/d/settings.json"), fs::path("/d/settings.json.tmp"));
  EXPECT_EQ(settings_temp_path("/d/other"), fs::path("/d/other.json.tmp"));
}

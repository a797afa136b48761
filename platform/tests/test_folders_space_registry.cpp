/*
 * Exercises known folders, free disk space and the registry, mostly through the real
 * implementations working in throwaway folders. The folder tests steer each lookup through
 * environment variables, and ScopedEnv puts the old values back when its scope ends, so the place
 * where such an object is declared decides what the following lookups see. The registry tests
 * write through a FileRegistry and then check the result through a second instance or in the
 * values.json file itself. For set_value and delete_value a true result means an error, while a
 * true result of read_values means that the key could be read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/testing/testing.hpp"
#include "platform/disk_space.hpp"
#include "platform/fake/fakes.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

using namespace platform;
using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Sets (or, with none, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may no longer be
  // good after setenv. A variable that was unset leaves old_ empty, which is not the same as an
  // old value of "".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects of one scope are destroyed in reverse order, so two settings of the same variable
  // unwind correctly: the later one restores the earlier one's value, then the earlier one
  // restores the original.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and the destructor uses it again, so the name must outlive the
  // object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(KnownFolders, XdgFoldersWithTheirFallbacks) {
  const KnownFolders& f = system_known_folders();
  // The first three fields are the variables to set, the last three the folders expected from
  // them. An empty or relative XDG value counts as unset: in the third case "relative/cache" gives
  // /h/.cache.
  struct Case {
    std::optional<std::string> home, data, cache;
    std::optional<fs::path> roaming, local, profile;
  } cases[] = {
      {"/h", "/xdg/data", "/xdg/cache", fs::path("/xdg/data"), fs::path("/xdg/cache"), fs::path("/h")},
      {"/h", std::nullopt, std::nullopt, fs::path("/h/.local/share"), fs::path("/h/.cache"), fs::path("/h")},
      {"/h", "", "relative/cache", fs::path("/h/.local/share"), fs::path("/h/.cache"), fs::path("/h")},
      {"/h", "/xdg/data", std::nullopt, fs::path("/xdg/data"), fs::path("/h/.cache"), fs::path("/h")},
  };
  for (auto& c : cases) {
    ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), cache("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(f.known_folder(KnownFolder::RoamingAppData), c.roaming);
    EXPECT_EQ(f.known_folder(KnownFolder::LocalAppData), c.local);
    EXPECT_EQ(f.known_folder(KnownFolder::Profile), c.profile);
  }
  {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    EXPECT_EQ(f.temp_folder(), dir.path());
  }
  // TMPDIR is back to whatever the test run had, so only a non-empty answer can be expected here.
  EXPECT_FALSE(f.temp_folder().empty());
  // A fake with no folders set has no Profile, so the lookup falls back to its temp folder.
  fake::FakeKnownFolders fake;
  EXPECT_EQ(fake.known_folder_or_temp(KnownFolder::Profile), fs::path("/fake-temp"));
}

TEST(KnownFolders, UserFoldersFromUserDirsFile) {
  const KnownFolders& f = system_known_folders();
  TempDir dir;
  // This folder is not created until later, so the first three lookups also show that an answer
  // does not depend on the folder existing.
  const fs::path home = dir.path() / "home";
  ScopedEnv h("HOME", home.string()), config("XDG_CONFIG_HOME", std::nullopt);
  // Without the file: the home folder's own names.
  EXPECT_EQ(f.known_folder(KnownFolder::Downloads), home / "Downloads");
  EXPECT_EQ(f.known_folder(KnownFolder::Desktop), home / "Desktop");
  EXPECT_EQ(f.known_folder(KnownFolder::Documents), home / "Documents");
  fs::create_directories(home / ".config");
  // One line for each form: a path below $HOME is expanded, an absolute path is taken as it
  // stands, and "$HOME/" with nothing after it means the home folder itself.
  testing_support::write_text(home / ".config" / "user-dirs.dirs",
                              "# written by xdg-user-dirs-update\n"
                              "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                              "XDG_DOWNLOAD_DIR=\"/data/Downloads\"\n"
                              "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  EXPECT_EQ(f.known_folder(KnownFolder::Desktop), home / "Schreibtisch");
  EXPECT_EQ(f.known_folder(KnownFolder::Downloads), fs::path("/data/Downloads"));
  // A folder set to the home folder itself is switched off.
  EXPECT_EQ(f.known_folder(KnownFolder::Documents), std::nullopt);
  // XDG_CONFIG_HOME now wins over the .config folder below home, and since no list is there yet,
  // Desktop goes back to its default name.
  ScopedEnv other_config("XDG_CONFIG_HOME", (dir.path() / "elsewhere").string());
  EXPECT_EQ(f.known_folder(KnownFolder::Desktop), home / "Desktop");
  // A pipe in the file's place lists no folder, at once: nobody has to write to it first.
  testing_support::Fifo fifo(dir.path() / "elsewhere" / "user-dirs.dirs");
  std::optional<fs::path> desktop;
  // Opening a pipe for reading normally blocks until a writer appears, so a lookup that simply
  // opened the file would hang here.
  EXPECT_TRUE(
      fifo.answers_without_help([&] { desktop = f.known_folder(KnownFolder::Desktop); }, std::chrono::seconds(5)));
  EXPECT_EQ(desktop, home / "Desktop");
}

TEST(DiskSpace, RealVolume) {
  TempDir dir;
  auto bytes = system_disk_space().available_bytes(dir.path());
  ASSERT_TRUE(bytes);
  EXPECT_GT(*bytes, 0u);
  // A path that does not exist gives no value, rather than the space of the volume its parent is
  // on.
  EXPECT_FALSE(system_disk_space().available_bytes(dir / "missing"));
}

TEST(Registry, ValueDataForms) {
  // The lowest byte comes first, so 0x04030201 becomes 1, 2, 3, 4.
  EXPECT_EQ(registry_dword_data(0x04030201u), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Text becomes UTF-16 with the low byte first and a closing zero unit. U+00E9 gives E9 00, and
  // U+1F600 needs the pair D83D DE00, stored as 3D D8 00 DE.
  EXPECT_EQ(registry_sz_data("A\xC3\xA9\xF0\x9F\x98\x80"),
            (std::vector<std::uint8_t>{'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(Registry, FileStoreKeepsValuesAcrossInstances) {
  TempDir dir;
  const std::string key = "HKEY_CURRENT_USER\\Software\\QOR_PC\\Launcher\\settings";
  {
    FileRegistry registry(dir / "registry");
    EXPECT_FALSE(registry.read_values(key));  // no such key yet
    EXPECT_FALSE(registry.set_value(key, {"widthPx", registry_type::dword, registry_dword_data(1920)}));
    EXPECT_FALSE(registry.set_value(key, {"language", registry_type::sz, registry_sz_data("pt-BR")}));
    // Writing a name again replaces the value in its place: four writes leave three values, with
    // widthPx still first and now 1280.
    EXPECT_FALSE(registry.set_value(key, {"widthPx", registry_type::dword, registry_dword_data(1280)}));
    EXPECT_FALSE(registry.set_value(key, {"blob", registry_type::binary, {0, 0xFF}}));
  }
  // The first instance is gone by now, so what this one reads can only come from the disk.
  FileRegistry again(dir / "registry");
  auto values = again.read_values(key);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0], (RegistryValue{"widthPx", registry_type::dword, registry_dword_data(1280)}));
  EXPECT_EQ((*values)[1].name, "language");
  EXPECT_EQ((*values)[2].data, (std::vector<std::uint8_t>{0, 0xFF}));
  EXPECT_TRUE(fs::is_regular_file(dir / "registry/HKEY_CURRENT_USER/Software/QOR_PC/Launcher/settings/values.json"));
  EXPECT_EQ(again.get_value(key, "language")->type, registry_type::sz);
  // Value names are matched with their case.
  EXPECT_FALSE(again.get_value(key, "Language"));

  EXPECT_FALSE(again.delete_value(key, "blob"));
  // Deleting a value that is not there counts as success.
  EXPECT_FALSE(again.delete_value(key, "never-there"));
  EXPECT_EQ(again.read_values(key)->size(), 2u);

  // A key folder without values is an open, empty key; its parent keys are open too.
  fs::create_directories(dir / "registry/HKEY_CURRENT_USER/Empty");
  EXPECT_EQ(again.read_values("HKEY_CURRENT_USER\\Empty"), std::vector<RegistryValue>{});
}

TEST(Registry, FileStoreRefusesOddKeysAndDamagedFiles) {
  TempDir dir;
  FileRegistry registry(dir / "registry");
  // Each key has a part that cannot serve as a folder name: an empty one, "." or "..", or one with
  // a slash. Such a key has no file, and reads and writes both fail.
  for (const char* key : {"", "HKCU\\..\\x", "HKCU\\.", "HKCU\\\\x", "HKCU\\a/b", "HKCU\\"}) {
    EXPECT_FALSE(registry.key_file(key)) << key;
    EXPECT_TRUE(registry.set_value(key, {"v", registry_type::dword, registry_dword_data(1)})) << key;
    EXPECT_FALSE(registry.read_values(key)) << key;
  }
  const std::string key = "HKCU\\k";
  fs::create_directories(dir / "registry/HKCU/k");
  // Broken JSON, values that are not an array, a name that is not text, a negative type and
  // malformed data: one bad entry makes the whole key unreadable.
  for (const char* damaged : {"{", "{\"values\":{}}", "{\"values\":[{\"name\":1,\"type\":4,\"data\":\"\"}]}",
                              "{\"values\":[{\"name\":\"a\",\"type\":-1,\"data\":\"\"}]}",
                              "{\"values\":[{\"name\":\"a\",\"type\":4,\"data\":\"abc\"}]}"}) {
    testing_support::write_text(dir / "registry/HKCU/k/values.json", damaged);
    EXPECT_FALSE(registry.read_values(key)) << damaged;
    // A store that cannot be read is never replaced by a write.
    EXPECT_TRUE(registry.set_value(key, {"v", registry_type::dword, registry_dword_data(1)})) << damaged;
    EXPECT_EQ(testing_support::read_text(dir / "registry/HKCU/k/values.json"), damaged);
  }
}

TEST(FakeRegistry, BehavesLikeAStore) {
  fake::FakeRegistry registry;
  EXPECT_FALSE(registry.read_values("k"));
  registry.set_value("k", {"a", registry_type::dword, registry_dword_data(1)});
  registry.set_value("k", {"a", registry_type::dword, registry_dword_data(2)});
  EXPECT_EQ(registry.get_value("k", "a")->data, registry_dword_data(2));
  // Removing the last value leaves the key open and empty, not missing.
  registry.delete_value("k", "a");
  EXPECT_EQ(registry.read_values("k")->size(), 0u);
}

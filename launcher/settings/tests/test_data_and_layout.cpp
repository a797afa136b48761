/*
 * Checks where the launcher puts its data and how it finds the game, its image and its executable
 * on disk. Known folders and free space come from fakes, while the layout tests build real files
 * in a temporary folder. The helpers create those files, their digests, and ELF-like contents with
 * a chosen XOR word. Several tests extend one folder tree step by step, so a later expectation
 * depends on the files made before it, and moving a step changes what is tested.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>

#include "common/testing/testing.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/install_layout.hpp"
#include "platform/fake/fakes.hpp"

using namespace launcher;
using platform::KnownFolder;
using platform::fake::FakeDiskSpace;
using platform::fake::FakeKnownFolders;
using testing_support::TempDir;
using testing_support::write_text;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& p, const std::string& text = "x") {
  // Parents come first, so a test can name a deep path without preparing it.
  fs::create_directories(p.parent_path());
  write_text(p, text);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  // d has exactly the 32 bytes of a SHA-256 digest, and n receives that length.
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first, so 0xA5 becomes "a5". The digits are lower case; the
  // upper-case form is made separately in ElfCheck.
  for (unsigned i = 0; i < n; ++i) out += std::string{hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

// An ELF-looking file whose XOR word is chosen by its last word.
std::string elf_bytes(std::uint32_t word) {
  // The length is given because the text ends in a NUL byte, which would otherwise be lost. The
  // literal is split after \x7F because the E that follows is a hexadecimal digit and would be
  // read as part of the escape.
  std::string b(
      "\x7F"
      "ELF"
      "\x01\x01\x01\x00",
      8);
  // These are the eight bytes above as two little-endian words; their XOR is 0x464D447E. For the
  // word 0x12345678 the last word becomes 0x54791206, and the XOR of all three is 0x12345678
  // again.
  std::uint32_t x = 0x464C457Fu ^ 0x00010101u;
  std::uint32_t last = x ^ word;
  // Lowest byte first, so the word reads back correctly as little-endian.
  for (int i = 0; i < 4; ++i) b += static_cast<char>((last >> (8 * i)) & 0xFF);
  return b;
}

}  // namespace

TEST(DataDirs, OverrideAndKnownFolders) {
  FakeKnownFolders folders;
  folders.folders[KnownFolder::RoamingAppData] = "/home/u/.local/share";
  folders.folders[KnownFolder::LocalAppData] = "/home/u/.cache";

  // A relative override with a trailing space is used exactly as given, neither trimmed nor made
  // absolute.
  auto d = resolve_data_dirs(folders, "rel/data ");
  EXPECT_EQ(d.data, fs::path("rel/data "));
  EXPECT_EQ(d.cache, fs::path("rel/data ") / "cache");
  EXPECT_TRUE(folders.asked.empty());  // the override alone decides

  // An empty override counts as none, with the same result as nullopt below.
  d = resolve_data_dirs(folders, "");
  EXPECT_EQ(d.data, fs::path("/home/u/.local/share/QOR_PC/Launcher"));
  EXPECT_EQ(d.cache, fs::path("/home/u/.cache/QOR_PC/Launcher/cache"));
  d = resolve_data_dirs(folders, std::nullopt);
  EXPECT_EQ(d.data, fs::path("/home/u/.local/share/QOR_PC/Launcher"));

  // Each known folder falls back to the temporary folder on its own.
  folders.folders.erase(KnownFolder::LocalAppData);
  d = resolve_data_dirs(folders, std::nullopt);
  EXPECT_EQ(d.data, fs::path("/home/u/.local/share/QOR_PC/Launcher"));
  EXPECT_EQ(d.cache, fs::path("/fake-temp/QOR_PC/Launcher/cache"));

  // Of these paths only the shaders lie under the cache folder; the others lie under the data
  // folder.
  DataDirs dirs{"/d", "/c"};
  EXPECT_EQ(settings_file(dirs), fs::path("/d/settings.json"));
  EXPECT_EQ(ingame_state_file(dirs), fs::path("/d/ingame-state.json"));
  EXPECT_EQ(icon_file(dirs), fs::path("/d/icon.png"));
  EXPECT_EQ(kit_dir(dirs), fs::path("/d/kit"));
  EXPECT_EQ(pad_devices_file(dirs), fs::path("/d/pads/devices.json"));
  EXPECT_EQ(live_pads_file(dirs), fs::path("/d/pads/live.json"));
  EXPECT_EQ(pad_probe_file(dirs), fs::path("/d/pads/probe"));
  EXPECT_EQ(logs_dir(dirs), fs::path("/d/logs"));
  EXPECT_EQ(game_log_file(dirs), fs::path("/d/logs/last.log"));
  EXPECT_EQ(reports_dir(dirs), fs::path("/d/reports"));
  EXPECT_EQ(shaders_dir(dirs), fs::path("/c/shaders"));
}

TEST(DataDirs, FreeSpaceWalksUpToAnExistingFolder) {
  TempDir dir;
  FakeDiskSpace space;
  space.bytes = 5ull << 30;
  // 5 << 30 bytes are 5.0 units of 2^30. None of the three last folders exists, so the query must
  // be made for the temporary folder itself, and only once.
  EXPECT_EQ(free_space_gb((dir / "not" / "yet" / "there").string(), space), 5.0);
  ASSERT_EQ(space.asked.size(), 1u);
  EXPECT_EQ(space.asked[0], dir.path());
  // 3 << 29 is one and a half times 2^30, which shows that the fraction is kept.
  space.bytes = 3ull << 29;
  EXPECT_EQ(free_space_gb(dir.path().string(), space), 1.5);
  space.asked.clear();
  EXPECT_EQ(free_space_gb("no-such-first/second", space), 1.5);
  // No part of this relative path exists, so the walk ends at its first component and asks about
  // that.
  EXPECT_EQ(space.asked.back(), fs::path("no-such-first"));
  // With no answer from the disk query the result is zero, not an error.
  space.bytes.reset();
  EXPECT_EQ(free_space_gb(dir.path().string(), space), 0.0);
  // The real query on a real folder.
  EXPECT_GT(free_space_gb(dir.path().string()), 0.0);
  EXPECT_EQ(free_space_gb(""), 0.0);
}

TEST(InstallLayout, UpwardSearchAndDetection) {
  TempDir dir;
  const fs::path root = dir / "r";
  // The search tries six folders, beginning with start: g, f, e, d, c and b. The folder a would be
  // the seventh.
  const fs::path start = root / "a" / "b" / "c" / "d" / "e" / "f" / "g";
  fs::create_directories(start);
  touch(root / "a" / "b" / "game" / "SCUS_912.04");  // reached at the sixth try
  touch(root / "a" / "b" / "c" / "d" / "e" / "f" / "ps2EntryRunner.exe");
  touch(root / "a" / "build" / "vrxRuntime" / "qor-2005.exe");  // seventh level: out of reach
  touch(root / "a" / "b" / "game" / "b.ISO");
  touch(root / "a" / "b" / "game" / "a.iso");
  touch(root / "a" / "b" / "game" / "Z.iso");
  // This needs a file system that tells case apart, since a.iso already exists as a file beside
  // it.
  fs::create_directories(root / "a" / "b" / "game" / "A.iso");  // a folder is no image

  // The fallback root does not exist, so whatever is found comes from the upward search.
  DetectedPaths found = detect_game_paths(start, dir / "nowhere");
  EXPECT_EQ(found.elf, (root / "a/b/game/SCUS_912.04").string());
  // Z.iso is expected because capitals precede small letters in byte order. A.iso would come
  // earlier still, but it is a folder.
  EXPECT_EQ(found.iso, (root / "a/b/game/Z.iso").string());
  EXPECT_EQ(found.executable, (root / "a/b/c/d/e/f/ps2EntryRunner.exe").string());

  // The preferred runtime name wins even when the other is closer.
  touch(root / "a" / "b" / "Vellmoor" / "native" / "build" / "vrxRuntime" / "Release" / "qor-2005.exe");
  // The preferred name lies at the sixth folder tried and the other at the second, so nearness
  // does not decide between the names.
  EXPECT_EQ(detect_game_paths(start, dir / "nowhere").executable,
            (root / "a/b/Vellmoor/native/build/vrxRuntime/Release/qor-2005.exe").string());

  // Out of reach upward: only the fallback root, where a regular file is required.
  const fs::path low = dir / "low";
  touch(low / "game" / "SCUS_912.04");
  // From here the six tries end at the folder 1, one short of low, where the game is.
  const fs::path deep = low / "1" / "2" / "3" / "4" / "5" / "6";
  fs::create_directories(deep);
  EXPECT_EQ(detect_game_paths(deep, dir / "nowhere").elf, "");
  EXPECT_EQ(detect_game_paths(deep, low).elf, (low / "game/SCUS_912.04").string());
  const fs::path folder_root = dir / "folder-root";
  // A folder under the ELF's name must not pass for the file in the fallback root, yet the
  // executable there is still found: each path is looked up separately.
  fs::create_directories(folder_root / "game" / "SCUS_912.04");
  touch(folder_root / "build" / "vrxRuntime" / "ps2EntryRunner.exe");
  DetectedPaths fallback = detect_game_paths(deep, folder_root);
  EXPECT_EQ(fallback.elf, "");
  EXPECT_EQ(fallback.iso, "");
  EXPECT_EQ(fallback.executable, (folder_root / "build/vrxRuntime/ps2EntryRunner.exe").string());

  // The upward search takes any entry, a folder as well.
  const fs::path beside = dir / "beside";
  fs::create_directories(beside / "SCUS_912.04");
  EXPECT_EQ(detect_game_paths(beside, dir / "nowhere").elf, (beside / "SCUS_912.04").string());
}

TEST(InstallLayout, NormalizePath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/x/./y/../game/SCUS_912.04", "/x/game/SCUS_912.04"},
      {"/x\\.\\y\\..\\game/SCUS_912.04", "/x/game/SCUS_912.04"},
      {"../../a/./b", "a/b"},
      {"/../a", "/a"},
      {"a//b/", "a/b"},
      {"/", "/"},
  };
  // Backslashes separate like slashes, and a ".." with nothing left to remove is dropped:
  // "../../a/./b" gives "a/b" and "/../a" stays at the root.
  for (auto& c : cases) EXPECT_EQ(normalize_path(c.in), fs::path(c.out)) << c.in;
  TempDir dir;
  touch(dir / "x" / "game" / "SCUS_912.04");
  fs::create_directories(dir / "x" / "y");
  // The relative part may itself climb. The hit must come back normalized, because paths are
  // compared component by component and a leftover "." would differ.
  auto hit = find_upward(dir / "x" / "." / "y", fs::path("..") / "game" / "SCUS_912.04");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, dir / "x" / "game" / "SCUS_912.04");
}

TEST(InstallLayout, GameData) {
  TempDir dir;
  const fs::path game = dir / "QorValen-PC" / "game";
  const std::string elf = (game / "SCUS_912.04").string();
  touch(game / "SCUS_912.04");
  struct Expect {
    std::string iso;
    bool ok, extracted, missing;
  };
  // The expected values are the image, then whether the data is usable, extracted, and whether a
  // chosen image is missing. The tree grows between the calls, so their order matters.
  auto check = [&](std::string_view elf_text, std::string_view iso_text, const Expect& e) {
    GameDataLocation got = locate_game_data(elf_text, iso_text);
    EXPECT_EQ(got, (GameDataLocation{e.iso, e.ok, e.extracted, e.missing})) << elf_text << " | " << iso_text;
  };
  check(elf, "", {"", false, false, false});
  // The table of contents alone is not enough; the data counts as extracted once PART1.PAK is
  // there too.
  touch(game / "QORVALEN.TOC");
  check(elf, "", {"", false, false, false});
  fs::create_directories(game / "PART1.PAK");  // any kind of entry counts
  check(elf, "", {"", true, true, false});
  touch(game / "x.iso");
  check(elf, "", {(game / "x.iso").string(), true, true, false});
  // This image in the parent folder is preferred to game/x.iso, which remains in place.
  touch(dir / "QorValen-PC" / "Qor Valen.iso");
  check(elf, "", {(dir / "QorValen-PC" / "Qor Valen.iso").string(), true, true, false});
  // A chosen image that is missing, or a folder: no other place is consulted.
  check(elf, (dir / "missing.iso").string(), {"", true, true, true});
  // The result stays usable because the extracted files are still present, although the chosen
  // image is reported missing.
  check(elf, dir.path().string(), {"", true, true, true});
  touch(dir / "chosen.iso");
  check(elf, (dir / "chosen.iso").string(), {(dir / "chosen.iso").string(), true, true, false});
  // Without an ELF path a chosen image is sufficient by itself, but nothing counts as extracted.
  check("", (dir / "chosen.iso").string(), {(dir / "chosen.iso").string(), true, false, false});
  check("", "", {"", false, false, false});
}

TEST(InstallLayout, ElfCheck) {
  TempDir dir;
  const std::string reference = elf_bytes(reference_elf_word);
  const std::string changed = elf_bytes(0x12345678u);
  touch(dir / "ref.elf", reference);
  touch(dir / "changed.elf", changed);
  // Seven bytes hold only one whole word, so the expected value is that word alone and the last
  // three bytes do not count.
  touch(dir / "seven.elf", std::string("\x7F"
                                       "ELF"
                                       "abc"));
  touch(dir / "text.elf", "not an elf at all");
  const std::string exe = (dir / "build" / "qor-2005.exe").string();
  touch(exe);
  auto digest = [&](const std::string& text) { touch(dir / "build" / "game-elf.sha256", text); };

  GameElfCheck ref = check_game_elf((dir / "ref.elf").string(), "");
  EXPECT_EQ(ref, (GameElfCheck{true, true, false, fmt::format("{:08X}", reference_elf_word)}));
  EXPECT_EQ(check_game_elf((dir / "seven.elf").string(), ""), (GameElfCheck{true, false, false, "464C457F"}));
  // A missing file, an empty path and a folder all give the default result, even with an
  // executable named.
  EXPECT_EQ(check_game_elf((dir / "missing.elf").string(), exe), (GameElfCheck{}));
  EXPECT_EQ(check_game_elf("", exe), (GameElfCheck{}));
  EXPECT_EQ(check_game_elf(dir.path().string(), exe), (GameElfCheck{}));  // a folder cannot be read whole

  const std::string changed_path = (dir / "changed.elf").string();
  std::string upper = sha256_hex(changed);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> file;
    std::string executable;
    bool valid;
  } cases[] = {
      {sha256_hex(changed), exe, true},
      {upper + "\r\n", exe, true},
      {"  " + sha256_hex(changed) + "\xE2\x80\x83", exe, true},
      {sha256_hex(changed).substr(1), exe, false},
      {sha256_hex(changed) + "0", exe, false},
      {sha256_hex(reference), exe, false},
      {std::nullopt, exe, false},
      {sha256_hex(changed), "", false},
  };
  // The digest is accepted in either case and with white space around it, including the three-byte
  // U+2003. One digit fewer or more, or another file's digest, is refused. The last case has a
  // matching digest but no executable to find it beside.
  for (auto& c : cases) {
    // Removes the digest of the previous case, so that the case without a file really has none.
    fs::remove(dir / "build" / "game-elf.sha256");
    if (c.file) digest(*c.file);
    GameElfCheck got = check_game_elf(changed_path, c.executable);
    EXPECT_TRUE(got.exists);
    EXPECT_EQ(got.crc, "12345678");
    EXPECT_EQ(got.valid, c.valid) << (c.file ? *c.file : "(none)");
    // The word of this file is not the reference word, so it can be valid only through the digest,
    // and then it also counts as modified.
    EXPECT_EQ(got.modified, c.valid);
  }
  // A text file is no ELF, whatever the digest says.
  digest(sha256_hex("not an elf at all"));
  // The digest written just before matches this file, so the refusal must come from its contents.
  GameElfCheck text = check_game_elf((dir / "text.elf").string(), exe);
  EXPECT_TRUE(text.exists);
  EXPECT_FALSE(text.valid);
  // With the reference word given, a built "reference" executable is accepted as the known edition.
  EXPECT_TRUE(check_game_elf(changed_path, "", 0x12345678u).valid);
  EXPECT_FALSE(check_game_elf(changed_path, "", 0x12345678u).modified);
}

TEST(InstallLayout, PathsBesideTheElf) {
  struct Case {
    const char* elf;
    std::optional<fs::path> textures;
  } cases[] = {
      {"/g/QorValen-PC/GAME/SCUS_912.04", fs::path("/g/QorValen-PC/textures")},
      {"/g/QorValen-PC/game/SCUS_912.04", fs::path("/g/QorValen-PC/textures")},
      {"/x/SCUS_912.04", fs::path("/x/textures")},
      {"/x/games/SCUS_912.04", fs::path("/x/games/textures")},
      {"SCUS_912.04", std::nullopt},
      {"", std::nullopt},
  };
  // A parent named game in any case is stepped over, so textures lie beside it; games is a
  // different name and is kept. A bare file name or an empty path has no folder to build on.
  for (auto& c : cases) {
    EXPECT_EQ(textures_dir(c.elf), c.textures) << c.elf;
    auto replacements = replacements_dir(c.elf);
    EXPECT_EQ(replacements.has_value(), c.textures.has_value());
    if (replacements) {
      EXPECT_EQ(*replacements, *c.textures / "replacements");
    }
  }
  EXPECT_EQ(memory_card_path(""), "");
  // Unlike the textures, the memory card stays in the ELF's own folder.
  EXPECT_EQ(memory_card_path("/g/game/SCUS_912.04"), "/g/game/Mcd001.ps2");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  // The prefix stays on a network path: without it, UNC\server\x would be a relative path.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\x"), "\\\\?\\UNC\\server\\x");
  EXPECT_EQ(strip_verbatim_prefix("/plain"), "/plain");

  FakeKnownFolders folders;
  folders.folders[KnownFolder::Profile] = "/home/u";
  EXPECT_EQ(default_install_root(folders), fs::path("/home/u/QorValen-PC"));
  // With no profile folder the fake's temporary folder takes its place.
  folders.folders.clear();
  EXPECT_EQ(default_install_root(folders), fs::path("/fake-temp/QorValen-PC"));
}

TEST(InstallLayout, ProgramFilesAndExtensions) {
  TempDir dir;
  for (const char* name : {"run.Bat", "run.exe1", ".exe", "noext", "a.b.CMD", "x.com"}) touch(dir / name);
  fs::create_directories(dir / "x.exe");
  // The link leads to a regular file, so it counts as one, but its extension is taken from its own
  // name.
  fs::create_symlink(dir / "run.Bat", dir / "link.exe");
  struct Case {
    const char* name;
    ProgramFile expected;
  } cases[] = {
      {"run.Bat", {true, true}}, {"run.exe1", {true, false}},     {".exe", {true, false}},
      {"noext", {true, false}},  {"a.b.CMD", {true, true}},       {"x.com", {true, true}},
      {"x.exe", {false, false}}, {"missing.exe", {false, false}}, {"link.exe", {true, true}},
  };
  // The first flag says that a regular file exists, the second that its extension is a program's.
  // The name .exe has no extension, and the folder x.exe fails both.
  for (auto& c : cases) EXPECT_EQ(is_program_file((dir / c.name).string()), c.expected) << c.name;
  EXPECT_EQ(is_program_file(""), (ProgramFile{false, false}));

  std::vector<fs::path> list = {dir / "run.Bat",  dir / "x.exe",    dir / "missing.exe",
                                dir / "run.exe1", dir / "link.exe", dir / ".exe"};
  // The position is carried from call to call: the second search resumes after link.exe and finds
  // nothing, since .exe is only a name. It has to be reset before searching from the start again.
  std::size_t pos = 0;
  EXPECT_EQ(next_file_with_extension(list, pos, "EXE"), dir / "link.exe");
  EXPECT_EQ(next_file_with_extension(list, pos, "EXE"), std::nullopt);
  pos = 0;
  EXPECT_EQ(next_file_with_extension(list, pos, "exe1"), dir / "run.exe1");
  EXPECT_EQ(file_extension("a.tar.gz"), "gz");
  EXPECT_EQ(file_extension(".bashrc"), std::nullopt);
  // A final dot gives an empty extension, which is distinct from having none.
  EXPECT_EQ(file_extension("trailing."), "");
}

/*
 * Checks how a shipped kit is copied into the data folder, how its digest is computed and how the
 * markers decide whether the game must be rebuilt. ensure_kit copies what is missing or different
 * and records the version and the runtime digest. A build keeps the digest of the kit it was made
 * from in .built-from-kit, and compute_rebuild_state compares the two. The tests write these
 * marker files by hand to set up each situation, so their names and contents must match what the
 * launcher reads.
 */
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "disc/hash/sha1.hpp"
#include "disc/hash/sha256.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/tests/fixtures.hpp"

namespace {

using namespace install_test;
using testing_support::read_text;

// Creates the parent folders first, so tests can name deeply nested files directly.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing_support::write_text(path, text);
}

// Each required file holds its own name, which shows whether a copy landed in the right place. The
// last two files are not needed for completeness but do count towards the digest.
void make_shipped_kit(const fs::path& kit) {
  for (const std::string& f : launcher::required_kit_files()) write_text(kit / f, "content of " + f);
  write_text(kit / "Vellmoor/native/src/a.cpp", "int a;");
  write_text(kit / "kit-tools.stamp", "tools 1");
}

TEST(Kit, FreshDataFolderGetsTheWholeKitAndItsMarkers) {
  testing_support::TempDir tmp;
  make_shipped_kit(tmp / "shipped");
  fs::path kit = tmp / "data" / "kit";
  EXPECT_EQ(launcher::missing_kit_files(kit), launcher::required_kit_files());
  auto changed = launcher::ensure_kit(tmp / "shipped", kit, "0.4.0");
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(launcher::missing_kit_files(kit).empty());
  EXPECT_EQ(read_text(kit / ".kit-version"), "0.4.0");
  EXPECT_EQ(read_text(kit / ".kit-runtime-digest"), launcher::kit_runtime_digest(kit).value());
  // There was no kit before, so there is no earlier digest to keep.
  EXPECT_FALSE(fs::exists(kit / ".kit-runtime-prior"));
  // Current now: a second call touches nothing, even with the version marker padded.
  write_text(kit / ".kit-version", "0.4.0 \n");
  auto before = fs::last_write_time(kit / "install.ps1");
  EXPECT_FALSE(launcher::ensure_kit(tmp / "shipped", kit, "0.4.0").value());
  EXPECT_EQ(fs::last_write_time(kit / "install.ps1"), before);
}

TEST(Kit, RefreshRestoresMissingFilesKeepsOwnFilesAndRecordsThePriorDigest) {
  testing_support::TempDir tmp;
  make_shipped_kit(tmp / "shipped");
  fs::path kit = tmp / "kit";
  make_shipped_kit(kit);
  write_text(kit / "Vellmoor/native/src/a.cpp", "int old;");  // an older kit, no markers
  write_text(kit / "mine.txt", "kept");
  fs::remove(kit / "install.ps1");
  fs::create_directories(kit / "Vellmoor/games/scus-91204/funcmap.csv.d");
  // Must be taken before ensure_kit, which replaces a.cpp; afterwards this value is expected in
  // .kit-runtime-prior.
  std::string old_digest = launcher::kit_runtime_digest(kit).value();
  auto same_before = fs::last_write_time(kit / "Vellmoor/native/CMakeLists.txt");
  EXPECT_EQ(launcher::missing_kit_files(kit), (std::vector<std::string>{"install.ps1"}));
  ASSERT_TRUE(launcher::ensure_kit(tmp / "shipped", kit, "0.4.0").value());
  EXPECT_EQ(read_text(kit / "install.ps1"), "content of install.ps1");
  EXPECT_EQ(read_text(kit / "Vellmoor/native/src/a.cpp"), "int a;");
  EXPECT_EQ(read_text(kit / "mine.txt"), "kept");
  // An unchanged modification time shows that a file with the right content is left alone, not
  // copied again.
  EXPECT_EQ(fs::last_write_time(kit / "Vellmoor/native/CMakeLists.txt"), same_before);
  EXPECT_EQ(read_text(kit / ".kit-runtime-prior"), old_digest);
  EXPECT_NE(read_text(kit / ".kit-runtime-digest"), old_digest);
}

TEST(Kit, AFailedCopyLeavesThePreviousFileWhole) {
  testing_support::TempDir tmp;
  make_shipped_kit(tmp / "shipped");
  fs::path kit = tmp / "kit";
  make_shipped_kit(kit);
  write_text(kit / "install.ps1", "previous script");
  write_text(tmp / "shipped" / "install.ps1", "new script");
  // Something in the way of the temporary copy makes the copy fail.
  write_text(kit / "install.ps1.kit-part" / "blocker", "x");
  auto r = launcher::ensure_kit(tmp / "shipped", kit, "0.4.0");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(read_text(kit / "install.ps1"), "previous script");
  // Without the version marker this half-refreshed kit is not taken for a finished 0.4.0.
  EXPECT_FALSE(fs::exists(kit / ".kit-version"));
}

TEST(KitDigest, GeneratedPathsAreLeftOut) {
  struct Case {
    const char* name;
    bool generated;
  } cases[] = {
      {"Vellmoor/native/build/x.o", true},
      {"Vellmoor/native/build-dev/a", true},
      {"Vellmoor/games/g/vu1_generated/a.cpp", true},
      {"Vellmoor/native/runner/a", true},
      {"Vellmoor/native/buildx.cpp", false},
      {"Vellmoor/native/bui/a", false},
      {"Vellmoor/native/vrxIOP/src/native/iopn_a.cpp", true},
      {"Vellmoor/native/iopn_a.cpp", false},
      {"Vellmoor/native/vrxRuntime/include/vrxgen_emitted_a.h", true},
      {"Vellmoor/native/other/vrxgen_emitted_a.h", false},
  };
  // The cases come with near misses: "build" and "build-dev" match as folder names but
  // "buildx.cpp" does not, and the iopn_ and vrxgen_emitted_ prefixes count only inside their own
  // folders.
  for (const Case& c : cases) EXPECT_EQ(launcher::is_generated_path(c.name), c.generated) << c.name;
}

TEST(KitDigest, DigestLayoutAndWhatChangesIt) {
  testing_support::TempDir tmp;
  fs::path kit = tmp / "kit";
  std::vector<std::uint8_t> none;
  // The kit folder does not exist yet, and that gives the digest of zero bytes instead of an
  // error.
  EXPECT_EQ(launcher::kit_runtime_digest(kit).value(), disc::sha256_hex(none));
  write_text(kit / "Vellmoor/native/b.txt", "B");
  write_text(kit / "kit-tools.stamp", "S");
  // Lies under a build folder, so it must not show up in the expected value below.
  write_text(kit / "Vellmoor/native/build/junk.o", "junk");
  // name, NUL, SHA-256 of the content, in byte order of the names
  std::string feed;
  // Byte order puts the capital V (0x56) before the small k (0x6B), so the Vellmoor file comes
  // first although a case-blind sort would reverse them.
  for (auto [name, content] : {std::pair{"Vellmoor/native/b.txt", "B"}, std::pair{"kit-tools.stamp", "S"}}) {
    feed += name;
    feed += '\0';
    // Each content is a single character, hence the length of 1. The 32 raw digest bytes are
    // appended, not their hex text.
    auto d = disc::sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(content), 1));
    feed.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  std::string expected = disc::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(feed.data()), feed.size()));
  EXPECT_EQ(launcher::kit_runtime_digest(kit).value(), expected);
  write_text(kit / "kit-tools.stamp", "T");
  EXPECT_NE(launcher::kit_runtime_digest(kit).value(), expected);
  // A named pipe among the kit's files makes the digest fail at once (the launcher's start computes it).
  testing_support::Fifo pipe(kit / "Vellmoor/native/pipe");
  std::expected<std::string, std::error_code> digest;
  // Opening a pipe for reading normally blocks until a writer appears, so the digest has to notice
  // the file type without waiting for one.
  EXPECT_TRUE(pipe.answers_without_help([&] { digest = launcher::kit_runtime_digest(kit); }));
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error(), common::make_error_code(common::FileError::not_regular));
}

// The starting point for each case: a kit with a digest and a built executable, but no record of
// which kit built it. A case adds only the markers it is about.
struct Game {
  testing_support::TempDir tmp;
  fs::path kit = tmp / "kit", game = tmp / "game", data = tmp / "data";
  Game() {
    fs::create_directories(data);
    write_text(kit / ".kit-runtime-digest", std::string(64, 'a'));
    write_text(game / "build/vrxRuntime/qor-2005.exe", "exe");
  }
};

TEST(RebuildState, MarkersDecide) {
  {
    Game g;
    fs::remove(g.kit / ".kit-runtime-digest");
    // With no kit digest there is nothing to compare, so the result is the default state and no
    // rebuild is asked for.
    EXPECT_EQ(launcher::compute_rebuild_state(g.kit, g.game), launcher::RebuildState{});
  }
  {
    Game g;  // no build marker, no prior: adopted
    // This call has a side effect: it writes the kit's digest as the build's marker. It still
    // reports an empty built value itself; the next call reads the marker back. Digests are
    // shortened to 12 characters in the state.
    auto first = launcher::compute_rebuild_state(g.kit, g.game);
    EXPECT_EQ(first, (launcher::RebuildState{false, "aaaaaaaaaaaa", "", false, false}));
    EXPECT_EQ(launcher::compute_rebuild_state(g.kit, g.game).built, "aaaaaaaaaaaa");
  }
  {
    Game g;  // built from an older kit: announced once
    write_text(g.game / "build/.built-from-kit", std::string(64, 'b'));
    auto s = launcher::announce_rebuild_once(g.data, launcher::compute_rebuild_state(g.kit, g.game));
    EXPECT_EQ(s, (launcher::RebuildState{true, "aaaaaaaaaaaa", "bbbbbbbbbbbb", true, false}));
    // The announced kit digest is stored in the data folder, so the same kit is not announced a
    // second time.
    EXPECT_FALSE(launcher::announce_rebuild_once(g.data, launcher::compute_rebuild_state(g.kit, g.game)).announce);
    EXPECT_EQ(read_text(g.data / "rebuild-announced"), "aaaaaaaaaaaa");
    EXPECT_EQ(launcher::rebuild_digest_line(g.kit, g.game), "[rebuild] kit digest aaaaaaaaaaaa vs built bbbbbbbbbbbb");
  }
  {
    Game g;  // no marker but the kit changed since
    // A prior digest means the kit was refreshed after this build may have been made. The build is
    // then not adopted: a rebuild is needed and no marker is written.
    write_text(g.kit / ".kit-runtime-prior", std::string(64, 'c'));
    EXPECT_TRUE(launcher::compute_rebuild_state(g.kit, g.game).needed);
    EXPECT_FALSE(fs::exists(g.game / "build/.built-from-kit"));
  }
  // The build marker matches the kit in these cases, so only the compiler recorded in
  // CMakeCache.txt can ask for a rebuild. cl.exe does; clang-cl.exe and CLANG++.EXE do not, so
  // letter case is ignored.
  for (auto [compiler, other] : {std::pair{"C:/VS/bin/cl.exe", true}, std::pair{"C:/LLVM/clang-cl.exe", false},
                                 std::pair{"C:/X/CLANG++.EXE", false}}) {
    Game g;
    write_text(g.game / "build/.built-from-kit", std::string(64, 'a'));
    write_text(g.game / "build/CMakeCache.txt",
               std::string("X:STRING=1\nCMAKE_CXX_COMPILER:FILEPATH=") + compiler + "\n");
    auto s = launcher::compute_rebuild_state(g.kit, g.game);
    EXPECT_EQ(s.needed, other) << compiler;
    EXPECT_EQ(s.legacy, other) << compiler;
    if (other) {
      EXPECT_TRUE(launcher::move_build_to_legacy(g.game).value());
      // With the build moved aside its marker is gone too, so built is empty, yet legacy stays
      // true because the old build can still be restored.
      EXPECT_EQ(launcher::compute_rebuild_state(g.kit, g.game),
                (launcher::RebuildState{true, "aaaaaaaaaaaa", "", false, true}));
      EXPECT_TRUE(launcher::restore_legacy_build(g.game).has_value());
      EXPECT_TRUE(launcher::has_built_runtime(g.game));
    }
  }
}

}  // namespace

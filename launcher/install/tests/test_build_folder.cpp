/*
 * Checks how a game folder's build output is examined and carried into its active folder: which
 * executables count as instrumented, which compiler a CMake cache names, and when the built
 * executable replaces the active copy. The tests work on files in temporary folders, because the
 * functions take paths and answer from what is on disk. From the refresh tests on, Built supplies
 * the folder layout. The order of calls inside a test matters there, since one step leaves the
 * contents, sizes and times that the next starts from.
 */
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "launcher/install/build_folder.hpp"
#include "launcher/install/tests/fixtures.hpp"
#include "launcher/install/tests/pe_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace install_test;
using testing_support::TempDir;

// Real linker output shows that the section name alone decides: the four programs differ only in
// where the counters go, and the match is case-sensitive, so .LPRFC does not count.
TEST(BuildFolder, InstrumentedExecutablesByTheirSections) {
  REQUIRE_MINGW();
  TempDir tmp;
  EXPECT_TRUE(launcher::is_instrumented_executable(cross_compile_exe(tmp / "a", "counters", ".lprfc")));
  EXPECT_TRUE(launcher::is_instrumented_executable(cross_compile_exe(tmp / "b", "data", ".lprfd")));
  EXPECT_FALSE(launcher::is_instrumented_executable(cross_compile_exe(tmp / "c", "plain", "")));
  EXPECT_FALSE(launcher::is_instrumented_executable(cross_compile_exe(tmp / "d", "upper", ".LPRFC")));
}

TEST(BuildFolder, HeaderEdgeCases) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool instrumented;
  };
  std::vector<unsigned char> beyond = pe_headers({".text", ".lprfc"}, 8192);  // table past the first 8192 bytes
  std::vector<unsigned char> no_mz = pe_headers({".lprfc"});
  no_mz[0] = 'X';
  // The header offset is a four-byte field at byte 60, so 63 bytes cut off its last byte.
  std::vector<unsigned char> short_file = pe_headers({".lprfc"});
  short_file.resize(63);
  std::vector<unsigned char> truncated_table = pe_headers({".text", ".lprfc"});
  // The full file has 128 + 24 + 240 + 80 = 472 bytes. Cutting it to 436 leaves four bytes of the
  // second entry, ".lpr", which must not be taken for a match.
  truncated_table.resize(truncated_table.size() - 40 + 4);  // the second name is cut
  std::vector<Case> cases = {
      {"padded", pe_headers({".text", std::string(".lprfc\0\0", 8)}), true},
      {"second of three", pe_headers({".text", ".lprfd", ".rdata"}), true},
      {"upper case", pe_headers({".LPRFC"}), false},
      {"longer name", pe_headers({".lprfcx"}), false},
      {"beyond the window", beyond, false},
      {"no MZ", no_mz, false},
      {"63 bytes", short_file, false},
      {"cut section table", truncated_table, false},
  };
  // One file name serves all cases, so each put replaces the previous bytes and only the label
  // tells which case failed.
  for (const Case& c : cases) {
    fs::path file = tmp / "exe";
    put(file, c.bytes);
    EXPECT_EQ(launcher::is_instrumented_executable(file), c.instrumented) << c.name;
  }
  EXPECT_FALSE(launcher::is_instrumented_executable(tmp / "missing.exe"));
  EXPECT_FALSE(launcher::is_instrumented_executable(tmp.path()));  // a folder reads as nothing
  // The game start asks this on the main thread: a named pipe in the executable's place answers at once.
  testing_support::Fifo pipe(tmp / "pipe.exe");
  // Starts as true so that the last check passes only if the call really ran and returned false.
  bool instrumented = true;
  EXPECT_TRUE(pipe.answers_without_help([&] { instrumented = launcher::is_instrumented_executable(pipe.path()); }));
  EXPECT_FALSE(instrumented);
}

TEST(BuildFolder, CompilerFromTheCmakeCache) {
  TempDir tmp;
  struct Case {
    const char* cache;
    bool clang;
  };
  // The name is matched without regard to case, and a last line without a line feed still counts.
  // In the second case the STRING entry naming cl.exe comes first, yet the FILEPATH entry decides.
  // The C compiler's entry and an indented line are not accepted.
  std::vector<Case> cases = {
      {"CMAKE_CXX_COMPILER:FILEPATH=C:/LLVM/bin/Clang-CL.exe\n", true},
      {"X=1\nCMAKE_CXX_COMPILER:STRING=cl.exe\nCMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++", true},
      {"CMAKE_CXX_COMPILER:FILEPATH=C:/VS/cl.exe\n", false},
      {"CMAKE_C_COMPILER:FILEPATH=/usr/bin/clang\n", false},
      {" CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    put(tmp / "build" / "CMakeCache.txt", c.cache);
    EXPECT_EQ(launcher::build_compiler_is_clang(tmp.path()), c.clang) << c.cache;
  }
  fs::remove_all(tmp / "build");
  EXPECT_FALSE(launcher::build_compiler_is_clang(tmp.path()));
}

TEST(BuildFolder, PrepareActiveCopiesUnderTheFixedNameWithItsDigest) {
  TempDir tmp;
  fs::path game = tmp / "game";
  put(tmp / "out" / "ps2EntryRunner.exe", "exe");
  EXPECT_EQ(launcher::prepare_active_executable(tmp / "out" / "ps2EntryRunner.exe", game),
            game / "active" / "qor-2005.exe");
  EXPECT_EQ(testing_support::read_text(game / "active" / "qor-2005.exe"), "exe");
  EXPECT_FALSE(fs::exists(game / "active" / "game-elf.sha256"));
  EXPECT_TRUE(fs::is_directory(game / "vu1_captures"));

  // The digest is looked for beside the built executable. The first call found none and still
  // succeeded; this one also runs over an existing active copy.
  put(tmp / "out" / "game-elf.sha256", "digest");
  launcher::prepare_active_executable(tmp / "out" / "ps2EntryRunner.exe", game);
  EXPECT_EQ(testing_support::read_text(game / "active" / "game-elf.sha256"), "digest");

  // A game folder that is a file: nothing can be copied, the built path is kept.
  put(tmp / "file", "x");
  EXPECT_EQ(launcher::prepare_active_executable(tmp / "out" / "ps2EntryRunner.exe", tmp / "file"),
            tmp / "out" / "ps2EntryRunner.exe");
}

// The members are initialised in the order they are declared, and each path is built from one
// above it, so they must not be reordered.
struct Built {
  TempDir tmp;
  fs::path game = tmp / "game";
  fs::path built = game / "build" / "vrxRuntime" / "qor-2005.exe";
  fs::path active = game / "active" / "qor-2005.exe";
  void build(const std::string& content) {
    put(built, content);
    fs::last_write_time(built, fs::last_write_time(built) + std::chrono::hours(1));  // newer than any copy
  }
};

TEST(BuildFolder, RefreshCopiesOnlyAChangedNormalBuildWhileNoGameRuns) {
  Built b;
  b.build("new build");
  launcher::refresh_active_executable(b.game, true);
  EXPECT_FALSE(fs::exists(b.active));  // the game runs: nothing is copied
  launcher::refresh_active_executable(b.game, false);
  EXPECT_EQ(testing_support::read_text(b.active), "new build");
  // The copy takes over the build's time, which lets a later refresh recognise it as unchanged.
  EXPECT_EQ(fs::last_write_time(b.active), fs::last_write_time(b.built));

  // Same size and time: the content is not looked at.
  put(b.active, "old build");
  // Both texts are nine bytes long, so once the times agree nothing but the content differs. The
  // time has to be set after put, which writes the file anew.
  fs::last_write_time(b.active, fs::last_write_time(b.built));
  launcher::refresh_active_executable(b.game, false);
  EXPECT_EQ(testing_support::read_text(b.active), "old build");

  // An instrumented build never becomes the active copy.
  put(b.built, pe_headers({".lprfc"}));
  // The headers take 432 bytes against the copy's nine, so equal size and time cannot be the
  // reason that nothing is copied here.
  launcher::refresh_active_executable(b.game, false);
  EXPECT_EQ(testing_support::read_text(b.active), "old build");
}

TEST(BuildFolder, ARefreshThatFailsHalfWayLeavesTheOldActiveCopy) {
  Built b;
  // The 1 MiB build must be written before the limit is lowered, because the limit holds for the
  // whole process, this test's own writes included.
  b.build(std::string(1 << 20, 'n'));
  put(b.active, "old build, still runnable");
  // Files may not grow past 64 KiB while the copy runs: it stops half-way with an error.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. While it is ignored, a write past the limit fails with an
  // error that the copy can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  launcher::refresh_active_executable(b.game, false);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testing_support::read_text(b.active), "old build, still runnable");
  // The partial file must be gone as well, not just kept away from the active name.
  EXPECT_FALSE(fs::exists(b.game / "active" / "qor-2005.exe.copy-part"));
  launcher::refresh_active_executable(b.game, false);  // and the next refresh succeeds
  EXPECT_EQ(fs::file_size(b.active), 1u << 20);
}

TEST(BuildFolder, InstrumentedBuildOrActiveCopy) {
  Built b;
  EXPECT_FALSE(launcher::build_is_instrumented(b.game));
  // No build exists at this point, so the active copy alone is enough for a positive answer.
  put(b.active, pe_headers({".lprfd"}));
  EXPECT_TRUE(launcher::build_is_instrumented(b.game));
  EXPECT_EQ(launcher::profile_data_path(b.game), b.game / "build" / "pgo" / "qor.profdata");
}

}  // namespace

/*
 * Checks when output files are written, when they are left untouched and what remains after a
 * failure. write_if_changed decides by content, write_new_file only by whether the name is taken.
 * Both return a bool for "written" and keep the error for real failures, so the tests check the
 * two apart. The error texts shown for a path are pinned as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/testing/testing.hpp"
#include "generators/source_writer.hpp"

using testing_support::TempDir;
namespace fs = std::filesystem;

namespace {

// The file's modification time and inode: an untouched file keeps both.
struct Stamp {
  fs::file_time_type time;
  // Catches a file replaced by renaming another over it, even if the times were equal.
  ino_t inode;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {fs::last_write_time(p), st.st_ino};
}
// Sets an old modification time, so that a rewrite shows whatever the file system's time resolution.
void age(const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24)); }

}  // namespace

TEST(WriteIfChanged, ComparesWithCrLfFolded) {
  struct Case {
    const char* what;
    std::string old_text;
    std::string new_text;
    bool written;
  };
  // Folding applies to the old text only: "a\r\nb\r\n" on disk matches the new "a\nb\n" and keeps
  // its CRs, but a new text with CRs is written even over identical bytes. A CR without a line
  // feed is not folded, and an old file that is not UTF-8 is written again.
  const Case cases[] = {
      {"same text", "a\nb\n", "a\nb\n", false},
      {"CRLF on disk", "a\r\nb\r\n", "a\nb\n", false},
      {"final line feed differs", "a\nb", "a\nb\n", true},
      {"CR in the new text is kept", "a\r\n", "a\r\n", true},
      {"lone CR on disk", "a\rb", "ab", true},
      {"not UTF-8, same bytes", "\xff\xfe", "\xff\xfe", true},
      {"different text", "old", "new", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "out.cpp";
    testing_support::write_text(file, c.old_text);
    age(file);
    // Must come after age(), which changes the time itself.
    const Stamp before = stamp(file);
    auto result = gen::write_if_changed(file, c.new_text);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(*result, c.written) << c.what;
    EXPECT_EQ(stamp(file) == before, !c.written) << c.what;
    EXPECT_EQ(testing_support::read_text(file), c.written ? c.new_text : c.old_text) << c.what;
    // The temporary name must be gone whether or not the file was written.
    EXPECT_FALSE(fs::exists(dir / "out.cpp.part")) << c.what;
  }
}

TEST(WriteIfChanged, CreatesTheFileButNoFolders) {
  TempDir dir;
  // Comparing the whole result with true also fails if it holds an error.
  EXPECT_EQ(gen::write_if_changed(dir / "new.cpp", "x\n"), true);
  EXPECT_EQ(testing_support::read_text(dir / "new.cpp"), "x\n");
  auto missing = gen::write_if_changed(dir / "no" / "such" / "f.cpp", "x\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(WriteIfChanged, FailedWriteLeavesTheOldFile) {
  TempDir dir;
  const fs::path file = dir / "kept.cpp";
  testing_support::write_text(file, "old\n");
  // A folder in the way of the temporary name makes the write fail before the file is touched.
  fs::create_directory(dir / "kept.cpp.part");
  // With an entry inside, the folder cannot simply be removed like an empty one.
  testing_support::write_text(dir / "kept.cpp.part" / "x", "");
  // The result is false only when it holds an error; an unchanged file would give a value and fail
  // this check.
  EXPECT_FALSE(gen::write_if_changed(file, "new\n"));
  EXPECT_EQ(testing_support::read_text(file), "old\n");
}

TEST(PathErrorText, SystemErrorsCarryTheirCode) {
  EXPECT_EQ(gen::path_error_text("dir/a.bin", std::make_error_code(std::errc::no_such_file_or_directory)),
            "dir/a.bin: No such file or directory (os error 2)");
  // The generators' own errors have no system number, so no suffix follows the message.
  EXPECT_EQ(gen::path_error_text("m", gen::make_error_code(gen::GenError::invalid_utf8)),
            "m: stream did not contain valid UTF-8");
  TempDir dir;
  // 0xC3 opens a two-byte sequence, and "(" cannot continue it.
  testing_support::write_text(dir / "bad.txt", "ok\xc3(");
  auto text = gen::read_utf8_file(dir / "bad.txt");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), gen::GenError::invalid_utf8);
}

TEST(WriteNewFile, LeavesExistingFilesAlone) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(gen::write_new_file(dir / "a.bin", bytes), true);
  EXPECT_EQ(testing_support::read_bytes(dir / "a.bin"), (std::vector<unsigned char>{1, 2, 3}));
  const std::vector<std::uint8_t> other = {9};
  // A taken name is reported as false, not as an error, and the three old bytes stay.
  EXPECT_EQ(gen::write_new_file(dir / "a.bin", other), false);
  EXPECT_EQ(testing_support::read_bytes(dir / "a.bin"), (std::vector<unsigned char>{1, 2, 3}));
  fs::create_directory(dir / "d.bin");
  // A folder takes the name just as a file does.
  EXPECT_EQ(gen::write_new_file(dir / "d.bin", other), false);
  // A missing parent is an error, so callers can tell it from a taken name.
  auto failed = gen::write_new_file(dir / "missing" / "b.bin", other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
}

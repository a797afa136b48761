/*
 * Exercises the `File` handle and the `file_stamp` and `file_identity` lookups against real files
 * in a temporary folder made anew for each test. The tests go from the open modes through
 * positioned and sequential reads, then to identity, stamps, closed handles and eight threads
 * sharing one handle. Calls that yield a value give an expected-like result, while `write_at`,
 * `read_exact_at`, `sync` and `replace_file` give an error code, so `ASSERT_FALSE` on one of those
 * means it succeeded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/testing/testing.hpp"

using namespace common;
using testing_support::TempDir;

namespace {

// The span points into the caller's text without copying it, so the text must outlive the span.
// The string literals passed below live as long as the program.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(File, OpenModes) {
  TempDir dir;
  testing_support::write_text(dir / "old", "previous content");
  EXPECT_EQ(File::open(dir / "missing", File::Mode::read).error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(File::open(dir.path(), File::Mode::read).error(), std::make_error_code(std::errc::is_a_directory));
  // A folder is refused with the same error whichever of the two modes asks for it.
  EXPECT_EQ(File::open(dir.path(), File::Mode::read_write).error(), std::make_error_code(std::errc::is_a_directory));

  // read_write truncates an existing file; create_exclusive refuses it and leaves it alone.
  EXPECT_EQ(File::open(dir / "old", File::Mode::create_exclusive).error(),
            std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(testing_support::read_text(dir / "old"), "previous content");
  {
    auto file = File::open(dir / "old", File::Mode::read_write);
    ASSERT_TRUE(file);
    // Size 0 right after opening shows that the truncation comes from the open itself, as nothing
    // has been written yet.
    EXPECT_EQ(file->size().value(), 0u);
  }
  auto fresh = File::open(dir / "new", File::Mode::create_exclusive, File::Access::sequential);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(fresh->write_at(0, bytes_of("abc")));
  EXPECT_EQ(fresh->size().value(), 3u);
  EXPECT_TRUE(fresh->is_regular());

  // A read-only handle refuses writes with the system's error.
  auto reader = File::open(dir / "new", File::Mode::read);
  ASSERT_TRUE(reader);
  // True here means that an error is set, so the write was refused.
  EXPECT_TRUE(reader->write_at(0, bytes_of("x")));
}

TEST(File, ReadsByPositionAndFrontToBack) {
  TempDir dir;
  testing_support::write_text(dir / "f", "0123456789");
  auto file = File::open(dir / "f", File::Mode::read);
  ASSERT_TRUE(file);
  std::uint8_t buf[8] = {};

  // Short reads at the end are counts, not errors; past the end is 0.
  EXPECT_EQ(file->read_at(6, std::span(buf, 8)).value(), 4u);
  // The read starts at offset 6 of 10 bytes, so 4 of the 8 requested bytes exist and the rest of
  // the buffer says nothing.
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 4), "6789");
  EXPECT_EQ(file->read_at(10, std::span(buf, 8)).value(), 0u);
  EXPECT_EQ(file->read_at(1000, std::span(buf, 8)).value(), 0u);
  // Offset 2 plus 8 bytes ends exactly at the file's 10 bytes, the last start that can fill the
  // buffer. From offset 3 one byte is missing, and the exact read turns that short count into an
  // error.
  EXPECT_FALSE(file->read_exact_at(2, std::span(buf, 8)));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 8), "23456789");
  EXPECT_EQ(file->read_exact_at(3, std::span(buf, 8)), std::make_error_code(std::errc::io_error));

  auto seq = File::open(dir / "f", File::Mode::read);
  ASSERT_TRUE(seq);
  std::string all;
  for (;;) {
    auto got = seq->read(std::span(buf, 3));
    ASSERT_TRUE(got);
    // A count of 0 is the one sign of the end. With 3-byte reads the ten digits can come as 3, 3,
    // 3 and 1, so a short count must still be appended.
    if (*got == 0) break;
    all.append(reinterpret_cast<char*>(buf), *got);
  }
  EXPECT_EQ(all, "0123456789");
}

TEST(File, IdentityMatchesThePathsIdentity) {
  TempDir dir;
  testing_support::write_text(dir / "a", "x");
  testing_support::write_text(dir / "b", "x");
  auto file = File::open(dir / "a", File::Mode::read);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->identity());
  EXPECT_EQ(*file->identity(), *file_identity(dir / "a"));
  // Both files hold the same text, so the difference must come from the files themselves and not
  // from their content.
  EXPECT_NE(*file->identity(), *file_identity(dir / "b"));
}

TEST(File, StampTellsSizeTimesAndIdentity) {
  TempDir dir;
  testing_support::write_text(dir / "a", "abc");
  const auto stamp = file_stamp(dir / "a");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 3u);
  EXPECT_EQ(stamp->identity, *file_identity(dir / "a"));
  EXPECT_EQ(file_stamp(dir / "a"), stamp);
  // The times are those the file system reports, since 1970.
  const auto since_1970 = [](fs::file_time_type t) {
    // The epoch of `file_clock` is left to the implementation, so the time is converted to the
    // system clock before it is counted in nanoseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
        .count();
  };
  EXPECT_EQ(stamp->modified_ns, since_1970(fs::last_write_time(dir / "a")));
  EXPECT_GE(stamp->changed_ns, stamp->modified_ns);
  // Setting the modification time back after a change still leaves another change time.
  fs::last_write_time(dir / "a", fs::last_write_time(dir / "a") - std::chrono::hours(1));
  const auto touched = file_stamp(dir / "a");
  // One hour is 3,600 seconds, or 3,600,000,000,000 nanoseconds.
  EXPECT_EQ(touched->modified_ns, stamp->modified_ns - 3'600'000'000'000);
  EXPECT_GT(touched->changed_ns, touched->modified_ns);
  // A file moved over it is another file.
  testing_support::write_text(dir / "b", "xyz");
  ASSERT_FALSE(replace_file(dir / "b", dir / "a"));
  EXPECT_NE(file_stamp(dir / "a")->identity, stamp->identity);
  EXPECT_FALSE(file_stamp(dir / "missing"));
  // A folder gets no stamp, just like a missing name.
  EXPECT_FALSE(file_stamp(dir.path()));
}

TEST(File, ClosedAndMovedFromHandlesFailCleanly) {
  TempDir dir;
  testing_support::write_text(dir / "f", "abc");
  auto file = File::open(dir / "f", File::Mode::read);
  ASSERT_TRUE(file);
  File moved = std::move(*file);
  EXPECT_FALSE(file->is_open());
  // The moved-from object must give up the descriptor, or two handles would own the same one.
  EXPECT_EQ(file->native_handle(), -1);
  EXPECT_TRUE(moved.is_open());
  moved.close();
  std::uint8_t buf[4];
  EXPECT_EQ(moved.read_at(0, std::span(buf, 4)).error(), std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_EQ(moved.read(std::span(buf, 4)).error(), std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_EQ(moved.write_at(0, bytes_of("x")), std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_FALSE(moved.size());
  EXPECT_FALSE(moved.identity());
}

TEST(File, ThreadsWriteAndReadOneHandleAtTheirOwnOffsets) {
  TempDir dir;
  auto file = File::open(dir / "out", File::Mode::read_write);
  ASSERT_TRUE(file);
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<bool> ok(kThreads, false);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::vector<std::uint8_t> block(kBlock, static_cast<std::uint8_t>('a' + t));
      std::vector<std::uint8_t> back(kBlock);
      bool good = true;
      for (int round = 0; round < 4; ++round) {
        // Each round covers eight blocks, one for each thread. Thread 2 in round 1 gets block 1 *
        // 8 + 2 = 10, at byte 655,360. No two pairs of round and thread share a block, so each
        // thread must read back its own letter.
        const std::uint64_t at = (static_cast<std::uint64_t>(round) * kThreads + t) * kBlock;
        good = good && !file->write_at(at, block) && !file->read_exact_at(at, back) && back == block;
      }
      ok[t] = good;
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  ASSERT_FALSE(file->sync());
  file->writeback_hint(0, kBlock);
  // The last block is 3 * 8 + 7 = 31, so the file ends after 32 blocks of 64 KiB, at 2,097,152
  // bytes.
  EXPECT_EQ(file->size().value(), 4u * kThreads * kBlock);
}

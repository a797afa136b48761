// The extractor's own behaviour, beyond what the end-to-end tests of chd-extract show: progress points, stop
// requests, worker counts and the edges of the ISO view.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/testing.hpp"
#include "disc/chd/chd_extract.hpp"
#include "disc/chd/tests/chd_test_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using chd_test::Bytes;

// The product repeats every 256 bytes, so i >> 9 is mixed in to change the picture every 512. Two
// neighbouring 4096-byte hunks therefore differ (the first starts with 0, the second with 8), and
// one written in its neighbour's place shows up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 ^ i >> 9);
  return b;
}

// The file name is fixed, so a second image in the same folder takes the path of the first.
// Extract one before writing the next.
fs::path write_zstd_image(const ts::TempDir& dir, Bytes raw, std::uint32_t hunk_bytes = 4096) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.hunk_bytes = hunk_bytes;
  image.raw = std::move(raw);
  // Needs raw, hunk_bytes and the codec to be set already, because the hunks are made from the
  // image as it stands here.
  image.hunks = chd_test::zstd_hunks(image);
  ts::write_bytes(dir / "x.chd", chd_test::build(image));
  return dir / "x.chd";
}

TEST(ChdExtract, WorkerCounts) {
  // Each pair is processors, then expected workers: one fewer than the processors, held between 1
  // and 16. So 0 and 1 still give one worker, and 17 is the first count that reaches the cap.
  const std::pair<unsigned, unsigned> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {8, 7}, {17, 16}, {64, 16}};
  for (auto [processors, workers] : cases) EXPECT_EQ(disc::chd_worker_count(processors), workers) << processors;
}

TEST(ChdExtract, ProgressPointsInOrder) {
  ts::TempDir dir;
  const Bytes raw = pattern(300 * 4096 + 100);  // ten batches, the last hunk partly beyond the data
  auto chd = write_zstd_image(dir, raw);
  std::vector<std::pair<disc::ChdProgressPoint, std::uint64_t>> seen;
  disc::ChdExtractOptions options;
  options.processors = 8;
  options.report = [&](disc::ChdProgressPoint p, std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, raw.size());
    // Appended without a lock, so the test counts on reports never overlapping, even with several
    // workers.
    seen.emplace_back(p, done);
    return false;
  };
  auto r = disc::extract_chd_to_iso(chd, dir / "out.iso", options);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->iso_bytes, raw.size());
  EXPECT_TRUE(r->verified);
  EXPECT_EQ(ts::read_bytes(dir / "out.iso"), raw);
  // One started point, ten batches and one verified point.
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen.front(), std::pair(disc::ChdProgressPoint::started, std::uint64_t(0)));
  for (std::size_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(seen[i].first, disc::ChdProgressPoint::batch_written);
    // A batch is 32 hunks of 4096 bytes. Nine batches make 1179648 bytes; the tenth would make
    // 1310720 and is capped at the 1228900 bytes of data, so padding in the last hunk is not
    // counted.
    EXPECT_EQ(seen[i].second, std::min<std::uint64_t>(i * 32 * 4096, raw.size()));
  }
  EXPECT_EQ(seen.back(), std::pair(disc::ChdProgressPoint::verified, std::uint64_t(raw.size())));
}

TEST(ChdExtract, StopRequestLeavesNothing) {
  ts::TempDir dir;
  auto chd = write_zstd_image(dir, pattern(600 * 4096));
  // 0 stops at the very first report, before any batch; 3 stops at the fourth, when batches have
  // already been written.
  for (int stop_at : {0, 3}) {
    int calls = 0;
    disc::ChdExtractOptions options;
    // Compares the count before the increment, so exactly one call asks for the stop. The later
    // check of calls against stop_at + 1 proves that nothing is reported after it.
    options.report = [&](disc::ChdProgressPoint, std::uint64_t, std::uint64_t) { return calls++ == stop_at; };
    auto r = disc::extract_chd_to_iso(chd, dir / "out.iso", options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cancelled");
    EXPECT_EQ(r.error().kind, disc::ChdError::Kind::cancelled);
    EXPECT_EQ(calls, stop_at + 1);
    EXPECT_FALSE(fs::exists(dir / "out.iso"));
    EXPECT_FALSE(fs::exists(dir / "out.iso.part"));
  }
}

TEST(ChdExtract, EmptyImageAndLargeHunks) {
  ts::TempDir dir;
  // No data means no hunks at all, which must still succeed and leave an empty file.
  auto empty = write_zstd_image(dir, {});
  auto r = disc::extract_chd_to_iso(empty, dir / "empty.iso", {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->iso_bytes, 0u);
  EXPECT_EQ(fs::file_size(dir / "empty.iso"), 0u);

  // 16 MiB hunks: batches shrink so that the bytes in flight stay bounded.
  const Bytes raw = pattern(3 * 16777216 + 5000);
  // Three whole hunks and 5000 bytes of a fourth.
  auto big = write_zstd_image(dir, raw, 16777216);
  r = disc::extract_chd_to_iso(big, dir / "big.iso", {.report = {}, .processors = 16});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(ts::read_bytes(dir / "big.iso") == raw);
}

TEST(ChdExtract, VerifiedDataStaysWhenTheMoveFails) {
  ts::TempDir dir;
  const Bytes raw = pattern(40 * 4096);
  auto chd = write_zstd_image(dir, raw);
  // A folder that takes the output's name once the data is verified: the move fails, the data stays.
  disc::ChdExtractOptions options;
  options.report = [&](disc::ChdProgressPoint point, std::uint64_t, std::uint64_t) {
    // Runs between the check of the data and the move, so the extractor's start has already passed
    // without a folder in the way.
    if (point == disc::ChdProgressPoint::verified) fs::create_directories(dir / "out.iso" / "taken");
    return false;
  };
  auto r = disc::extract_chd_to_iso(chd, dir / "out.iso", options);
  ASSERT_FALSE(r);
  // Only the path prefix is compared; what follows it is left open.
  EXPECT_TRUE(r.error().text.starts_with((dir / "out.iso").string() + ": ")) << r.error().text;
  EXPECT_EQ(r.error().kind, disc::ChdError::Kind::write);
  EXPECT_EQ(ts::read_bytes(dir / "out.iso.part"), raw);
  // A folder there from the start is refused before any work.
  fs::remove(dir / "out.iso.part");
  // The folder from the first run is still there. The .part file was removed above so that its
  // absence below speaks for this run alone.
  r = disc::extract_chd_to_iso(chd, dir / "out.iso", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, (dir / "out.iso").string() +
                                ": exists and is not a regular file (a folder, a link, a device or a pipe), so it is "
                                "not replaced");
  EXPECT_EQ(r.error().kind, disc::ChdError::Kind::write);
  EXPECT_FALSE(fs::exists(dir / "out.iso.part"));
}

TEST(ChdExtract, BadHunkAmongManyWorkers) {
  ts::TempDir dir;
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.raw = pattern(200 * 4096);
  image.hunks = chd_test::zstd_hunks(image);
  // Only the recorded checksum is wrong; the compressed data still decodes. The error must name
  // this hunk whichever worker meets it.
  image.hunks[150].crc = 1;
  ts::write_bytes(dir / "bad.chd", chd_test::build(image));
  auto r = disc::extract_chd_to_iso(dir / "bad.chd", dir / "out.iso", {.report = {}, .processors = 16});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the CHD is damaged: hunk 150 does not match its checksum");
  EXPECT_EQ(r.error().kind, disc::ChdError::Kind::damaged);
  EXPECT_FALSE(fs::exists(dir / "out.iso.part"));
}

TEST(ChdExtract, ConsoleProgressLines) {
  constexpr std::uint64_t MiB = 1048576, total = 3072 * MiB;
  std::uint64_t threshold = 0;
  auto report = disc::console_chd_progress(threshold);
  ::testing::internal::CaptureStdout();
  report(disc::ChdProgressPoint::started, 0, total);
  // The expected lines fit a step of 512 MiB counted from the last line printed: after 512 MiB +
  // 5, the value 1024 MiB is five bytes short and stays silent, while 1030 MiB prints. Reaching
  // the total prints each time, and sizes are rounded down to whole MiB.
  for (std::uint64_t done : {100 * MiB, 512 * MiB + 5, 1024 * MiB, 1030 * MiB, 3072 * MiB, 3072 * MiB})
    report(disc::ChdProgressPoint::batch_written, done, total);
  report(disc::ChdProgressPoint::verified, total, total);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[chd] 0 / 3072 MiB\n[chd] 512 / 3072 MiB\n[chd] 1030 / 3072 MiB\n[chd] 3072 / 3072 MiB\n"
            "[chd] 3072 / 3072 MiB\n[chd] 3072 / 3072 MiB\n");
}

}  // namespace

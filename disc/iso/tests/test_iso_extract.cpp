// The disc library's ISO extraction on a real xorriso image of a file over 4 GiB, which ISO 9660 records in
// several extents. The file is sparse and so is the image (its zero runs are left as holes while it is saved),
// so the test needs little disk space; the extraction keeps the holes too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>

#include "common/testing/testing.hpp"
#include "disc/iso/iso_extract.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Runs a command and saves its standard output to `path`, leaving a hole wherever a whole block is zero.
void save_sparse(const std::string& command, const fs::path& path) {
  FILE* in = ::popen(command.c_str(), "r");
  ASSERT_NE(in, nullptr);
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  // Blocks small enough to stay in the processor's cache.
  std::vector<char> block(64 << 10);
  static const std::vector<char> zero(64 << 10);
  off_t at = 0;
  for (;;) {
    std::size_t n = 0;
    while (n < block.size()) {
      const ssize_t got = ::read(::fileno(in), block.data() + n, block.size() - n);
      if (got <= 0) break;
      n += static_cast<std::size_t>(got);
    }
    if (n == 0) break;
    if (std::memcmp(block.data(), zero.data(), n) != 0) {
      ASSERT_EQ(::pwrite(out, block.data(), n, at), ssize_t(n));
    }
    at += static_cast<off_t>(n);
  }
  ASSERT_EQ(::ftruncate(out, at), 0);
  ::close(out);
  ASSERT_EQ(::pclose(in), 0) << command;
}

std::uint64_t allocated_bytes(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

struct Mark {
  std::uint64_t offset;
  std::string bytes;
};

TEST(IsoExtractLargeFile, WritesAFileOfSeveralExtentsWhole) {
  QOR_REQUIRE_PROGRAMS("xorriso");
  TempDir dir;
  fs::create_directories(dir / "src");
  // 4 GiB + 100 MiB + 123 bytes: xorriso splits it into an extent of 4 GiB - 2 KiB and one of the rest.
  const std::uint64_t size = (std::uint64_t{4} << 30) + (100 << 20) + 123;
  const std::uint64_t first_extent = 0xFFFFF800;
  const std::vector<Mark> marks = {{0, random_string(70000, 1)},
                                   {first_extent - 3000, random_string(6000, 2)},  // across the extents' seam
                                   {size - 5000, random_string(5000, 3)}};
  {
    std::ofstream big(dir / "src" / "BIG.BIN", std::ios::binary);
    for (const auto& m : marks) {
      big.seekp(static_cast<std::streamoff>(m.offset));
      big.write(m.bytes.data(), static_cast<std::streamsize>(m.bytes.size()));
    }
  }
  fs::resize_file(dir / "src" / "BIG.BIN", size);
  write_text(dir / "src" / "SYSTEM.CNF", "BOOT2 = cdrom0:\\SLUS_000.00;1\r\n");
  save_sparse(
      "xorriso -file_size_limit off -- -as mkisofs -quiet -iso-level 3 '" + (dir / "src").string() + "' 2>/dev/null",
      dir / "big.iso");

  std::vector<disc::IsoEntry> listed;
  disc::IsoExtractOptions options;
  options.output_folder = dir / "out";
  options.layout = true;
  options.listed = [&](const disc::IsoEntry& e) { listed.push_back(e); };
  fs::create_directories(dir / "out");
  auto result = disc::extract_iso(dir / "big.iso", options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->files_written, 2u);

  // One entry of the whole size, its two extents side by side in the image.
  ASSERT_EQ(listed.size(), 2u);
  const disc::IsoEntry& big = listed[0];
  EXPECT_EQ(big.path, "BIG.BIN");
  EXPECT_EQ(big.size, size);
  ASSERT_EQ(big.extents.size(), 2u);
  EXPECT_EQ(big.extents[0].size, first_extent);
  EXPECT_EQ(big.extents[1].first_sector, big.first_sector + first_extent / 2048);

  // The extracted file is the source byte for byte: its data runs hold the marks and nothing else.
  const fs::path out = dir / "out" / "BIG.BIN";
  ASSERT_EQ(fs::file_size(out), size);
  std::string expected_runs, found_runs;
  for (const auto& m : marks) expected_runs += m.bytes;
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0; at = ::lseek(fd, at, SEEK_DATA)) {
    const off_t end = ::lseek(fd, at, SEEK_HOLE);
    std::string run(static_cast<std::size_t>(end - at), '\0');
    ASSERT_EQ(::pread(fd, run.data(), run.size(), at), ssize_t(run.size()));
    for (const auto& m : marks) {
      // Each data run is the block around a mark: zeros, then the mark, then zeros.
      if (m.offset + m.bytes.size() <= std::uint64_t(at) || m.offset >= std::uint64_t(end)) continue;
      ASSERT_GE(m.offset, std::uint64_t(at));
      EXPECT_EQ(run.substr(m.offset - at, m.bytes.size()), m.bytes) << "mark at " << m.offset;
      found_runs += m.bytes;
      run.replace(m.offset - at, m.bytes.size(), m.bytes.size(), '\0');
    }
    EXPECT_EQ(run.find_first_not_of('\0'), std::string::npos) << "stray bytes in the run at " << at;
    at = end;
  }
  ::close(fd);
  EXPECT_EQ(found_runs, expected_runs);
  EXPECT_EQ(read_text(dir / "out" / "SYSTEM.CNF"), "BOOT2 = cdrom0:\\SLUS_000.00;1\r\n");
  EXPECT_LT(allocated_bytes(dir / "big.iso") + allocated_bytes(out), std::uint64_t{64} << 20);

  // The layout describes the file as written: one line, its first sector and its whole size.
  const std::string layout = read_text(dir / "out" / ".disc_layout");
  EXPECT_NE(layout.find(fmt::format("\nfile {} {} BIG.BIN\n", big.first_sector, size)), std::string::npos) << layout;
  ASSERT_TRUE(result->layout);
  EXPECT_EQ(result->layout->files, 2u);
}

// What a launcher job sees: progress after each file, and a stop that ends the run with its text, the files
// written so far kept and nothing half-written left behind.
TEST(IsoExtractJob, ReportsProgressAndStopsWhenAsked) {
  QOR_REQUIRE_PROGRAMS("xorriso");
  TempDir dir;
  fs::create_directories(dir / "src");
  for (int i = 0; i < 5; ++i) write_text(dir / "src" / fmt::format("F{}.BIN", i), random_string(3000 + i, i));
  run({"xorriso", "-as", "mkisofs", "-quiet", "-o", (dir / "disc.iso").string(), (dir / "src").string()});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  disc::IsoExtractOptions options;
  options.output_folder = dir / "out";
  options.after_file = [&](std::uint64_t files, std::uint64_t bytes) -> std::expected<void, std::string> {
    seen.emplace_back(files, bytes);
    if (files == 2) return std::unexpected(std::string("cancelled"));
    return {};
  };
  auto result = disc::extract_iso(dir / "disc.iso", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3000}, {2, 6001}}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"F0.BIN", "F1.BIN"}));
}

}  // namespace

// End-to-end tests of `discwright vu1n-gen`: what it prints, where, and its exit codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::run_discwright;
using testing_support::TempDir;

// A 16 KiB image with a two-pair loop (IBNE vi1, vi0 back to its head, then a no-operation pair) at offset 0.
std::vector<unsigned char> loop_image() {
  // All bytes beyond the 16 copied in below stay zero, so the two pairs are the only content of
  // the image.
  std::vector<unsigned char> bytes(16384, 0);
  const unsigned char pairs[] = {0xff, 0x0f, 0x00, 0x52, 0xff, 0x02, 0x00, 0x00,
                                 0x3c, 0x03, 0x00, 0x80, 0xff, 0x02, 0x00, 0x00};
  std::copy(std::begin(pairs), std::end(pairs), bytes.begin());
  return bytes;
}

}  // namespace

// The runs share one folder and build on each other: the later checks rely on what the first run
// left in `out`.
TEST(Vu1nGenCommand, SummaryOnStandardOutputAndErrorsWithExitTwo) {
  TempDir dir;
  testing_support::write_bytes(dir / "loop.bin", loop_image());
  auto r = run_discwright({"vu1n-gen", "out", "loop.bin", "--parts", "+2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[vu1n_gen] 1 images, 1 distinct blocks, 1 generated, 0 unsupported, 1 loop-folded\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(dir / "out" / "vu1n_part0.cpp"));
  EXPECT_TRUE(fs::exists(dir / "out" / "vu1n_part1.cpp"));
  EXPECT_TRUE(fs::exists(dir / "out" / ".vu1n-cache"));

  // This run writes to a fresh folder because `out` already holds a cache from the first run,
  // where its absence could not be checked.
  r = run_discwright({"vu1n-gen", "out2", "loop.bin", "--no-cache"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "out2" / ".vu1n-cache"));

  r = run_discwright({"vu1n-gen", "out", "missing.bin"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "missing.bin: No such file or directory (os error 2)\n");

  // `out` still has parts 0 and 1 from the first run, so part 2 is the first name that would show
  // a refused run had begun writing.
  r = run_discwright({"vu1n-gen", "out", "loop.bin", "--parts", "1000000"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "vu1n-gen: --parts 1000000 is more than 1024\n");
  EXPECT_FALSE(fs::exists(dir / "out" / "vu1n_part2.cpp"));
}

TEST(Vu1nGenCommand, OutputDoesNotDependOnTheNumberOfThreads) {
  QOR_REQUIRE_PROGRAMS("taskset");  // pins a run to one processor
  if (std::getenv("QOR_DISCWRIGHT")) GTEST_SKIP() << "pins this build's own discwright to one processor";
  TempDir dir;
  fs::create_directories(dir / "in");
  // One buffer of 64 * 16384 = 1048576 bytes is cut into 64 images; image 1, for example, takes
  // bytes 16384 to 32767.
  const auto noise = testing_support::random_bytes(64 * 16384, 5);
  for (int n = 0; n < 64; ++n) {
    std::vector<unsigned char> image(noise.begin() + n * 16384, noise.begin() + (n + 1) * 16384);
    // Works on 8-byte groups and clears those whose first byte is a multiple of 5. That holds for
    // 52 of the 256 byte values, so about one group in five becomes zero. The image size is a
    // multiple of 8, so the fill stays inside it.
    for (std::size_t i = 0; i < image.size(); i += 8)
      if (image[i] % 5 == 0) std::fill(image.begin() + i, image.begin() + i + 8, 0);  // gaps between blocks
    testing_support::write_bytes(dir / "in" / ("img" + std::to_string(n) + ".bin"), image);
  }
  // The binary is named by its path because taskset has to start it itself.
  const std::string discwright = QOR_BINARY_DIR "/tool/discwright";
  const auto one =
      testing_support::run({"taskset", "-c", "0", discwright, "vu1n-gen", "one", "in"}, {.cwd = dir.path()});
  // The cache goes to a file of its own here, which is why the last comparison reads `all.cache`
  // and not a file inside `all`.
  const auto all =
      testing_support::run({discwright, "vu1n-gen", "all", "in", "--cache", "all.cache"}, {.cwd = dir.path()});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(one.out, all.out);
  for (int p = 0; p < 6; ++p) {
    const std::string name = "vu1n_part" + std::to_string(p) + ".cpp";
    EXPECT_EQ(testing_support::read_text(dir / "one" / name), testing_support::read_text(dir / "all" / name)) << name;
  }
  EXPECT_EQ(testing_support::read_text(dir / "one" / ".vu1n-cache"), testing_support::read_text(dir / "all.cache"));
}

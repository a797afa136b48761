// End-to-end tests of `discwright vu1n-gen`: what it prints, where, and its exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::run_discwright;
using testing_support::TempDir;

// A 16 KiB image with a two-pair loop (IBNE vi1, vi0 back to its head, then a no-operation pair) at offset 0.
std::vector<unsigned char> loop_image() {
  std::vector<unsigned char> bytes(16384, 0);
  const unsigned char pairs[] = {0xff, 0x0f, 0x00, 0x52, 0xff, 0x02, 0x00, 0x00,
                                 0x3c, 0x03, 0x00, 0x80, 0xff, 0x02, 0x00, 0x00};
  std::copy(std::begin(pairs), std::end(pairs), bytes.begin());
  return bytes;
}

}  // namespace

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

  r = run_discwright({"vu1n-gen", "out2", "loop.bin", "--no-cache"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir / "out2" / ".vu1n-cache"));

  r = run_discwright({"vu1n-gen", "out", "missing.bin"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "missing.bin: No such file or directory (os error 2)\n");

  r = run_discwright({"vu1n-gen", "out", "loop.bin", "--parts", "1000000"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "vu1n-gen: --parts 1000000 is more than 1024\n");
  EXPECT_FALSE(fs::exists(dir / "out" / "vu1n_part2.cpp"));
}

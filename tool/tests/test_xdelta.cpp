// End-to-end tests of `discwright xdelta-apply` with patches made by xdelta3 and by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/xdelta/tests/patch_fixtures.hpp"

namespace fs = std::filesystem;
using namespace patch_fixtures;
using testing_support::read_bytes;
using testing_support::run_discwright;
using testing_support::sh;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace {

// Compared as a whole with standard error, so the wording and the final newline both count.
const std::string kSecondary =
    "[xdelta] the patch uses secondary compression, which is not supported: rebuild it with `xdelta3 -S none -e -s "
    "<original.iso> <translated.iso> <patch.xdelta>`\n";

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// holding only base.iso and target.iso, and files left by one test cannot affect another.
class XdeltaApplyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2 << 20 is 2097152 bytes, a 2 MiB disc.
    base_ = iso_like(2 << 20, 7);
    target_ = edited(base_, 8, 150);
    write_bytes(dir_ / "base.iso", base_);
    write_bytes(dir_ / "target.iso", target_);
  }
  // A patch by xdelta3, made in the fixture folder.
  void xdelta3(const std::string& options, const std::string& name) {
    // The options are left unquoted so that the shell splits a string such as "-S none -9" into
    // separate words. The folder is in single quotes, so its path must not contain one. -f lets
    // xdelta3 overwrite a patch of the same name, which the loop over option sets needs.
    sh("cd '" + dir_.path().string() + "' && xdelta3 -f -e " + options + " -s base.iso target.iso " + name);
  }
  TempDir dir_;
  // Kept in memory as well as on disk, so that tests can compare results with the exact bytes
  // written in SetUp.
  Bytes base_, target_;
};

}  // namespace

TEST_F(XdeltaApplyCommand, AppliesXdelta3Patches) {
  QOR_REQUIRE_PROGRAMS("xdelta3");
  // Every variant has -S none, since a patch with secondary compression is refused. Each round
  // overwrites p.xdelta, out.iso and theirs.iso.
  for (const std::string options : {"-S none", "-A -S none -9", "-S none -W 32768"}) {
    xdelta3(options, "p.xdelta");
    auto r = run_discwright({"xdelta-apply", "p.xdelta", "base.iso", "out.iso"}, {.cwd = dir_.path()});
    ASSERT_EQ(r.exit_code, 0) << options << ": " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("[xdelta] done: ")) << r.out;
    // Only the start and end of the line are checked because the number of windows varies with the
    // options; the exact count is tested below with a fixed window size.
    EXPECT_TRUE(r.out.ends_with(" windows, " + std::to_string(target_.size()) + " bytes written to out.iso\n"))
        << r.out;
    EXPECT_EQ(read_bytes(dir_ / "out.iso"), target_) << options;
    // xdelta3 decodes the same patch as an independent reference for the result.
    sh("cd '" + dir_.path().string() + "' && xdelta3 -f -d -s base.iso p.xdelta theirs.iso");
    EXPECT_EQ(read_bytes(dir_ / "theirs.iso"), read_bytes(dir_ / "out.iso"));
    EXPECT_FALSE(fs::exists(dir_ / "out.iso.part"));
  }
  xdelta3("-S none -W 16384", "w.xdelta");
  auto r = run_discwright({"xdelta-apply", "w.xdelta", "base.iso", "out.iso"}, {.cwd = dir_.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The division rounds up, because a last, partly filled window counts too: 16384 bytes give 1
  // window, 16385 give 2.
  EXPECT_EQ(r.out, "[xdelta] done: " + std::to_string((target_.size() + 16383) / 16384) + " windows, " +
                       std::to_string(target_.size()) + " bytes written to out.iso\n");
}

// Without -S none, xdelta3 uses secondary compression by default. The refusal must leave neither
// the output nor its .part file.
TEST_F(XdeltaApplyCommand, DefaultXdelta3PatchIsRefused) {
  QOR_REQUIRE_PROGRAMS("xdelta3");
  xdelta3("", "default.xdelta");
  auto r = run_discwright({"xdelta-apply", "default.xdelta", "base.iso", "out.iso"}, {.cwd = dir_.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kSecondary);
  EXPECT_FALSE(fs::exists(dir_ / "out.iso"));
  EXPECT_FALSE(fs::exists(dir_ / "out.iso.part"));
}

TEST_F(XdeltaApplyCommand, RefusesOutputsThatAreInputs) {
  fs::create_directory(dir_ / "iso");
  write_bytes(dir_ / "iso" / "game.iso", base_);
  // A real base under the .part name is needed for the fourth case, where the temporary file of
  // the output iso/game.iso would be the base itself.
  write_bytes(dir_ / "iso" / "game.iso.part", base_);
  write_bytes(dir_ / "p.xdelta", patch({add_window("x")}));
  // Each row is patch, base, output. Rows one and five spell the base's path in another way, and
  // row three names the patch. Row two uses a backslash, which on Linux is an ordinary character
  // in a file name, yet it must be refused as if it were a separator.
  const std::vector<std::vector<std::string>> cases = {
      {"p.xdelta", "iso/game.iso", "iso//./game.iso"},
      {"p.xdelta", "iso/game.iso", "iso\\game.iso"},
      {"p.xdelta", "iso/game.iso", "p.xdelta"},
      {"p.xdelta", "iso/game.iso.part", "iso/game.iso"},  // writing game.iso.part would destroy the base
      {"p.xdelta", "iso/game.iso", "iso/../iso/game.iso"},
  };
  for (const auto& c : cases) {
    auto r = run_discwright({"xdelta-apply", c[0], c[1], c[2]}, {.cwd = dir_.path()});
    EXPECT_EQ(r.exit_code, 1) << c[2];
    EXPECT_EQ(r.err, "[xdelta] the output must be a new file, not the base disc or the patch\n") << c[2];
  }
  // The error text alone does not prove that the inputs were left alone, so both are read back.
  // The last check looks for a file whose name contains a literal backslash.
  EXPECT_EQ(read_bytes(dir_ / "iso" / "game.iso"), base_);
  EXPECT_EQ(read_bytes(dir_ / "iso" / "game.iso.part"), base_);
  EXPECT_FALSE(fs::exists(dir_ / "iso\\game.iso"));
}

TEST_F(XdeltaApplyCommand, FailuresLeaveNothingBehind) {
  // A missing patch: its name and the system's text.
  auto r = run_discwright({"xdelta-apply", "none.xdelta", "base.iso", "out.iso"}, {.cwd = dir_.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("[xdelta] none.xdelta: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.iso.part"));

  // A damaged second window: the old output survives and the .part is gone.
  write_bytes(dir_ / "out.iso", {'o', 'l', 'd'});
  // The wrong checksum sits in the second window so that the failure comes after the first one has
  // been accepted. The message counts windows from 1.
  Window bad = add_window("second");
  bad.checksum = 99;
  bad.with_checksum_of_output = false;
  write_bytes(dir_ / "bad.xdelta", patch({add_window("first"), bad}));
  r = run_discwright({"xdelta-apply", "bad.xdelta", "base.iso", "out.iso"}, {.cwd = dir_.path()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[xdelta] window 2 does not decode: the patch is damaged or was made for a different ISO\n");
  // The old three bytes must still be there, so out.iso may be replaced only after the whole patch
  // has decoded.
  EXPECT_EQ(read_bytes(dir_ / "out.iso"), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(fs::exists(dir_ / "out.iso.part"));

  // An output name that is a folder, empty or not, is never replaced: refused before anything is written.
  fs::create_directories(dir_ / "taken.iso" / "x");
  fs::create_directories(dir_ / "empty.iso");
  // This patch is sound, which leaves the output name as the only reason for refusal.
  write_bytes(dir_ / "good.xdelta", patch({add_window("first"), add_window("second")}));
  for (const std::string out : {"taken.iso", "empty.iso"}) {
    r = run_discwright({"xdelta-apply", "good.xdelta", "base.iso", out}, {.cwd = dir_.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[xdelta] " + out +
                         ": exists and is not a regular file (a folder, a link, a device or a pipe), so it is not "
                         "replaced\n");
    EXPECT_TRUE(fs::is_directory(dir_ / out));
    EXPECT_FALSE(fs::exists(dir_ / (out + ".part")));
  }
}

TEST_F(XdeltaApplyCommand, ProgressLinesCountFromTheCurrentTotal) {
  // Seven windows of 100 MiB, each a single RUN: lines at 300 and 600 MiB.
  Window w;
  // A RUN repeats one data byte, so a patch of a few bytes expands to 100 * 1024 * 1024 =
  // 104857600 bytes per window. The length follows the instruction code as a varint and must equal
  // target_length.
  w.data = {'Q'};
  w.instructions = {kRun};
  put_varint(w.instructions, 104857600);
  w.target_length = 104857600;
  // The total grows by 100 MiB per window. 300 is the first total past 256, so it is printed, and
  // the next line is due 256 later, at 556, which 600 passes. The one after that would need 856,
  // but the output ends at 700.
  write_bytes(dir_ / "big.xdelta", patch(std::vector<Window>(7, w)));
  auto r = run_discwright({"xdelta-apply", "big.xdelta", "base.iso", "big.iso"}, {.cwd = dir_.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[xdelta] 300 MiB\n[xdelta] 600 MiB\n[xdelta] done: 7 windows, 734003200 bytes written to big.iso\n");
  EXPECT_EQ(fs::file_size(dir_ / "big.iso"), 734003200u);
  // Frees 700 MiB of disk space before the next run writes another 200 MiB.
  fs::remove(dir_ / "big.iso");
  // Below 256 MiB in all: no progress line.
  write_bytes(dir_ / "small.xdelta", patch(std::vector<Window>(2, w)));
  r = run_discwright({"xdelta-apply", "small.xdelta", "base.iso", "small.iso"}, {.cwd = dir_.path()});
  EXPECT_EQ(r.out, "[xdelta] done: 2 windows, 209715200 bytes written to small.iso\n");
}

// Patches written by the real xdelta3 between ISO-like file pairs, decoded here and by xdelta3 itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/xdelta/tests/patch_fixtures.hpp"
#include "disc/xdelta/xdelta_apply.hpp"

namespace fs = std::filesystem;
using namespace patch_fixtures;
using testing_support::read_bytes;
using testing_support::run;
using testing_support::sh;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace {

// base.iso and target.iso are written once and shared by the tests below, so a test must leave
// both as they are and pick other names for its own files. The members are static because
// SetUpTestSuite runs before any fixture object exists.
class Xdelta3Patches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    base_ = iso_like(3 << 20, 1);
    target_ = edited(base_, 2);
    write_bytes(*dir_ / "base.iso", base_);
    write_bytes(*dir_ / "target.iso", target_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { QOR_REQUIRE_PROGRAMS("xdelta3"); }
  // Quotes the paths for the shell but leaves `options` bare, so "-S none -9" splits into separate
  // arguments. The -f flag lets a name be reused, since xdelta3 then overwrites an existing file.
  static fs::path make_patch(const std::string& name, const std::string& options) {
    sh("xdelta3 -f -e " + options + " -s '" + (*dir_ / "base.iso").string() + "' '" + (*dir_ / "target.iso").string() +
       "' '" + (*dir_ / name).string() + "'");
    return *dir_ / name;
  }
  // Owned through a raw pointer so that the directory goes away in TearDownTestSuite and not
  // during static destruction.
  static TempDir* dir_;
  static Bytes base_, target_;
};
TempDir* Xdelta3Patches::dir_ = nullptr;
Bytes Xdelta3Patches::base_, Xdelta3Patches::target_;

}  // namespace

// Each option set is encoded once and decoded twice, by this decoder and by xdelta3. All of them
// carry -S none because secondary compression is refused. With -n the patch has no window
// checksums, so only the byte comparison can expose a wrong decode.
TEST_F(Xdelta3Patches, DecodeLikeXdelta3) {
  const std::vector<std::string> options = {
      "-S none",
      "-A -S none",
      "-S none -0",
      "-S none -1",
      "-S none -3",
      "-S none -6",
      "-S none -9",
      "-S none -W 16384",
      "-S none -W 65536 -B 524288",
      "-A -S none -9 -W 16384 -B 524288",
      "-S none -n",
      "-S none -N",
      "-S none -W 16777216",
  };
  int i = 0;
  for (const auto& opt : options) {
    const std::string name = "p" + std::to_string(i++);
    const fs::path p = make_patch(name + ".xd", opt);
    const fs::path ours = *dir_ / (name + ".ours");
    auto r = disc::apply_xdelta_patch(p, *dir_ / "base.iso", ours, {});
    // Must be an ASSERT: the lines below dereference r, which holds no value after a failure.
    ASSERT_TRUE(r) << opt << ": " << r.error().text;
    EXPECT_EQ(r->bytes_written, target_.size()) << opt;
    EXPECT_EQ(read_bytes(ours), target_) << opt;
    sh("xdelta3 -f -d -s '" + (*dir_ / "base.iso").string() + "' '" + p.string() + "' '" +
       (*dir_ / (name + ".theirs")).string() + "'");
    EXPECT_EQ(read_bytes(*dir_ / (name + ".theirs")), read_bytes(ours)) << opt;
    // An image of 3 << 20 bytes cut into 16384-byte windows gives 192 of them, so the bound of 100
    // leaves room for edits that change the size.
    if (opt.find("-W 16384") != std::string::npos) {
      EXPECT_GT(r->windows, 100u) << opt;
    }
  }
}

TEST_F(Xdelta3Patches, DefaultEncodingIsRefused) {
  const fs::path p = make_patch("default.xd", "");
  // Byte 4 follows the signature and version bytes and holds the header flags: 0x01 for secondary
  // compression plus 0x04 for an application header.
  EXPECT_EQ(read_bytes(p).at(4), 0x05);
  auto r = disc::apply_xdelta_patch(p, *dir_ / "base.iso", *dir_ / "default.out", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, disc::XdeltaError::Kind::compressed);
  EXPECT_EQ(r.error().text,
            "the patch uses secondary compression, which is not supported: rebuild it with `xdelta3 -S none -e -s "
            "<original.iso> <translated.iso> <patch.xdelta>`");
  EXPECT_FALSE(fs::exists(*dir_ / "default.out.part"));
}

TEST_F(Xdelta3Patches, DamagedPatchesAndWrongBasesFailCleanly) {
  // Small windows spread the cuts and flips below over many windows, not just the first.
  const fs::path p = make_patch("w.xd", "-S none -W 16384");
  const Bytes good = read_bytes(p);
  // A base of another game: the first window's checksum does not match.
  Bytes other = iso_like(3 << 20, 99);
  write_bytes(*dir_ / "other.iso", other);
  auto r = disc::apply_xdelta_patch(p, *dir_ / "other.iso", *dir_ / "x.out", {});
  ASSERT_FALSE(r);
  // A first window whose instructions fail to decode opens with the same words but has
  // Kind::damaged, so the kind check below is what pins the checksum path.
  EXPECT_TRUE(r.error().text.starts_with("the patch does not match this disc (first window)")) << r.error().text;
  EXPECT_EQ(r.error().kind, disc::XdeltaError::Kind::wrong_base);
  // A base that is too short.
  write_bytes(*dir_ / "short.iso", Bytes(base_.begin(), base_.begin() + 100000));
  // Caught by the range check on a source segment, in whichever window first reaches past the
  // 100000 bytes.
  r = disc::apply_xdelta_patch(p, *dir_ / "short.iso", *dir_ / "x.out", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the patch reads past the end of the base disc: it was made for a different ISO");
  EXPECT_EQ(r.error().kind, disc::XdeltaError::Kind::wrong_base);

  // Cuts at many places, and flipped bytes through the file: a text, never a crash or a leftover.
  std::size_t trials = 0;
  // The step is larger than size / 97, so there are at most 97 cuts, and the + 1 keeps it from
  // being zero for a tiny patch.
  for (std::size_t cut = 1; cut < good.size(); cut += good.size() / 97 + 1, ++trials) {
    write_bytes(*dir_ / "cut.xd", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto c = disc::apply_xdelta_patch(*dir_ / "cut.xd", *dir_ / "base.iso", *dir_ / "x.out", {});
    if (c) {
      // A cut between two windows is itself a valid, shorter patch: the format has no total length.
      EXPECT_LT(c->bytes_written, target_.size()) << cut;
      EXPECT_EQ(read_bytes(*dir_ / "x.out"),
                Bytes(target_.begin(), target_.begin() + static_cast<std::ptrdiff_t>(c->bytes_written)));
      continue;
    }
    EXPECT_NE(c.error().text.find("damaged"), std::string::npos) << cut << ": " << c.error().text;
    EXPECT_EQ(c.error().kind, disc::XdeltaError::Kind::damaged) << cut << ": " << c.error().text;
  }
  // Starts after the signature, version and flag bytes, which is why Kind::not_xdelta is not among
  // the kinds accepted below.
  for (std::size_t at = 5; at < good.size(); at += good.size() / 211 + 1, ++trials) {
    Bytes bad = good;
    bad[at] ^= 0x5A;
    write_bytes(*dir_ / "flip.xd", bad);
    auto c = disc::apply_xdelta_patch(*dir_ / "flip.xd", *dir_ / "base.iso", *dir_ / "x.out", {});
    if (c) continue;  // a flip in an ignored field still decodes
    const bool known = c.error().text.find("damaged") != std::string::npos ||
                       c.error().text.find("different ISO") != std::string::npos ||
                       c.error().text.find("not supported") != std::string::npos;
    EXPECT_TRUE(known) << at << ": " << c.error().text;
    using Kind = disc::XdeltaError::Kind;
    const Kind kind = c.error().kind;
    EXPECT_TRUE(kind == Kind::damaged || kind == Kind::wrong_base || kind == Kind::compressed ||
                kind == Kind::unsupported)
        << at << ": " << c.error().text;
  }
  // The loops give at most 97 + 211 = 308 trials. A very small patch would give far fewer, and
  // this keeps such a run from passing.
  EXPECT_GT(trials, 200u);
  EXPECT_FALSE(fs::exists(*dir_ / "x.out.part"));
}

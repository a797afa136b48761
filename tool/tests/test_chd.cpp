// End-to-end tests of `discwright chd-info` and `discwright chd-extract` on images made by chdman (CD images
// from ISOs and cue/bin sets with each CD codec, raw 2048-byte-unit images with each general codec and several
// hunk sizes, a child image), on zstd/cdzs images written by the test, and on damaged copies of them.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/testing/testing.hpp"
#include "disc/chd/cd_sector.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/tests/chd_test_writer.hpp"

namespace fs = std::filesystem;
namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Packs a number below 100 into two decimal digits, one per nibble: 74 gives 7 << 4 | 4 = 0x74.
// From 100 on the tens no longer fit their nibble and the cast cuts them off.
std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// A bitwise CRC, lowest bit first: it starts at zero, shifts right through the reflected
// polynomial and has no final inversion, so zero bytes at the start leave it at zero. The callers
// store the result little-endian right behind the bytes it covers.
std::uint32_t edc(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (crc & 1 ? 0xD8018001u : 0);
  }
  return crc;
}

enum class Sectors {
  mode1,        // Mode 1 with sync, header, EDC and correct parity (which chdman drops and the reader rebuilds)
  mode2_bare,   // Mode 2 Form 1 with a subheader and neither EDC nor parity (chdman keeps every byte)
  mode2_form1,  // Mode 2 Form 1 as a game disc holds it: EDC over subheader and data, parity over a zero header
};

// 2352-byte sectors around the ISO's 2048-byte ones.
Bytes raw_sectors(const Bytes& iso, Sectors kind) {
  Bytes bin;
  // A partial last block would still get a sector, yet copy_n takes a full 2048 bytes for each, so
  // the ISO's size has to be a multiple of 2048. An empty ISO gives an empty result.
  for (std::size_t i = 0; i * 2048 < iso.size(); ++i) {
    Bytes s(2352, 0);
    // Disc addresses count from two seconds before the first data sector, at 75 sectors a second
    // and 4500 a minute. Sector 0 becomes 150, stored as 00:02:00, and sector 4350 becomes 4500,
    // stored as 01:00:00.
    unsigned a = static_cast<unsigned>(i) + 150;
    s[12] = bcd(a / 4500), s[13] = bcd(a / 75 % 60), s[14] = bcd(a % 75);
    s[15] = kind == Sectors::mode1 ? 1 : 2;
    s[0] = 0;
    // The sync pattern is a zero, ten 0xFF bytes and a zero. The range stops before index 11,
    // which keeps the zero it was created with.
    std::fill(s.begin() + 1, s.begin() + 11, 0xFF);
    if (kind == Sectors::mode1) {
      std::copy_n(iso.begin() + i * 2048, 2048, s.begin() + 16);
      // In Mode 1 the EDC covers everything before it: 12 sync bytes, 4 header bytes and 2048 data
      // bytes, 2064 in all. The header must therefore be complete by now.
      std::uint32_t e = edc(s.data(), 2064);
      common::store_le32(s, 2064, e);
    } else {
      // The four-byte subheader is held twice, at 16 and at 20, so its third byte is set in both
      // copies. This pushes the user data to offset 24, against 16 in Mode 1.
      s[18] = s[22] = 8;  // submode: data, Form 1
      std::copy_n(iso.begin() + i * 2048, 2048, s.begin() + 24);
      if (kind == Sectors::mode2_bare) {
        bin.insert(bin.end(), s.begin(), s.end());
        continue;
      }
      // Form 1 leaves sync and header out of the EDC: it starts at the subheader and covers 8 +
      // 2048 = 2056 bytes, ending at 16 + 2056 = 2072, where the result is stored.
      std::uint32_t e = edc(s.data() + 16, 2056);
      common::store_le32(s, 2072, e);
    }
    // The parity as the disc format defines it, made from the P and Q steps alone so that the rebuild under
    // test does not make its own fixtures: over the header for Mode 1, over four zero bytes in its place for
    // Mode 2.
    const std::array<std::uint8_t, 4> header{s[12], s[13], s[14], s[15]};
    // The real header was saved above and is put back after the parity steps. Without the zeros
    // the parity would depend on the sector's address, and chdman would not recognise it as parity
    // it can drop.
    if (kind == Sectors::mode2_form1) std::fill_n(s.begin() + 12, 4, 0);
    const std::span<std::uint8_t, disc::cd_sector_bytes> sector(s.data(), disc::cd_sector_bytes);
    // P has to come before Q, because the Q code words also run over the P bytes. Both need the
    // EDC in place, as it is part of what they protect.
    disc::write_cd_ecc_p(sector);
    disc::write_cd_ecc_q(sector);
    std::copy(header.begin(), header.end(), s.begin() + 12);
    bin.insert(bin.end(), s.begin(), s.end());
  }
  return bin;
}

// What the suite builds once and the tests share. The tests add files of their own to the same
// folder, so a name reused between tests meets what an earlier one left there. The folder lives as
// long as this object.
struct Fixtures {
  ts::TempDir dir;
  Bytes iso;
  std::vector<std::string> cd_images;  // name.chd
  std::vector<std::string> raw_images;
  std::string error;
};

// Stays null when chdman or xorriso is missing, which is how SetUp tells a skipped build from a
// finished one. The helpers below dereference it without a check.
Fixtures* g_fixtures = nullptr;

// Runs in the fixture folder, so the arguments can be bare file names. Failure is recorded in the
// shared error text, not thrown or asserted: the suite's setup goes on, and SetUp then fails each
// test. A test that calls this itself has to check the text afterwards. The callers pass -f, which
// lets the second try overwrite a half-written file.
void chdman(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"chdman"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = ts::run(argv, {.cwd = g_fixtures->dir.path()});
  // chdman has been seen to end abnormally now and then on a loaded machine while building a child image;
  // one more try tells that apart from a real failure.
  if (r.exit_code != 0) r = ts::run(argv, {.cwd = g_fixtures->dir.path()});
  if (r.exit_code != 0)
    g_fixtures->error += "chdman failed (exit " + std::to_string(r.exit_code) + "): " + r.err + "\n";
}

// The images are costly to make, so they are built once per suite and not per test. Tests must not
// change a fixture in place; they work on copies under other names, since later tests read the
// same files.
class ChdCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ts::have_program("chdman") || !ts::have_program("xorriso")) return;
    // The pointer must be set before the first chdman call below, which takes its working folder
    // from it and writes its errors there.
    g_fixtures = new Fixtures;
    auto& f = *g_fixtures;
    const fs::path d = f.dir.path();
    fs::create_directories(d / "tree/sub");
    // Random bytes, repetitive text and zeros put hunks that hardly shrink next to hunks that
    // shrink a lot, so one image exercises different kinds of map entries.
    ts::write_bytes(d / "tree/random.bin", ts::random_bytes(900000, 1));
    std::string text;
    // The numbers jump about instead of counting up: 0, 919, 838 and so on, repeating after 1000
    // lines because 7919 shares no factor with 1000.
    for (int i = 0; text.size() < 700000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
    ts::write_text(d / "tree/sub/text.txt", text);
    ts::write_bytes(d / "tree/zeros.bin", Bytes(300000, 0));
    ts::sh("cd '" + d.string() + "' && xorriso -as mkisofs -quiet -o game.iso tree 2>/dev/null");
    f.iso = ts::read_bytes(d / "game.iso");
    ts::write_bytes(d / "mode1raw.bin", raw_sectors(f.iso, Sectors::mode1));
    ts::write_bytes(d / "mode2raw.bin", raw_sectors(f.iso, Sectors::mode2_bare));
    // 75 sectors of 2352 bytes are one second of CD audio. The size must be a whole number of
    // sectors to form a track.
    ts::write_bytes(d / "audio.bin", ts::random_bytes(2352 * 75, 2));
    ts::write_text(d / "mode1raw.cue", "FILE \"mode1raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    ts::write_text(d / "mode2raw.cue", "FILE \"mode2raw.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // The audio track comes first here, so the data does not begin at the start of the image and
    // extraction has to find the data track.
    ts::write_text(d / "mixed.cue",
                   "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                   "FILE \"game.iso\" BINARY\n  TRACK 02 MODE1/2048\n    INDEX 01 00:00:00\n");
    struct Cd {
      std::string input, name, codec;
    } cds[] = {{"game.iso", "iso_cdlz", "cdlz"},    {"game.iso", "iso_cdzl", "cdzl"},
               {"game.iso", "iso_cdfl", "cdfl"},    {"game.iso", "iso_default", ""},
               {"mode2raw.cue", "m2_cdlz", "cdlz"}, {"mode2raw.cue", "m2_default", ""},
               {"mode1raw.cue", "m1_cdzl", "cdzl"}, {"mode1raw.cue", "m1_default", ""},
               {"mixed.cue", "mixed_cdfl", "cdfl"}, {"mixed.cue", "mixed_default", ""}};
    for (const auto& c : cds) {
      std::vector<std::string> args{"createcd", "-i", c.input, "-o", c.name + ".chd", "-f"};
      // An empty codec leaves -c out, so chdman picks its own default set, and different hunks of
      // one image may then use different codecs.
      if (!c.codec.empty()) args.insert(args.end(), {"-c", c.codec});
      chdman(args);
      f.cd_images.push_back(c.name + ".chd");
    }
    // With 2048-byte units these hunk sizes hold one, two and eight units. The name carries codec
    // and hunk size, and tests rely on it: the prefix "raw_none_" marks the images without
    // digests.
    for (std::string codec : {"lzma", "zlib", "huff", "flac", "none"})
      for (std::string hunk : {"2048", "4096", "16384"}) {
        std::string name = "raw_" + codec + "_" + hunk + ".chd";
        chdman({"createraw", "-i", "game.iso", "-o", name, "-us", "2048", "-hs", hunk, "-c", codec, "-f"});
        f.raw_images.push_back(name);
      }
    chdman({"createraw", "-i", "game.iso", "-o", "raw_mix_65536.chd", "-us", "2048", "-hs", "65536", "-f"});
    f.raw_images.push_back("raw_mix_65536.chd");
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the setup returned early.
    // Otherwise it ends the fixture folder's lifetime as well.
    delete g_fixtures;
    g_fixtures = nullptr;
  }
  void SetUp() override {
    // The macro has to leave SetUp here, as the next line reads through the pointer.
    if (!g_fixtures) QOR_MISSING_TOOL("chdman or xorriso is not installed");
    ASSERT_EQ(g_fixtures->error, "");
  }
  const fs::path& dir() const { return g_fixtures->dir.path(); }
  ts::RunResult discwright(const std::vector<std::string>& args) { return ts::run_discwright(args, {.cwd = dir()}); }
  // Extracts and checks that nothing but the output is left. An image without digests (chdman's uncompressed
  // ones) is extracted with a warning instead of the claim that it was checked.
  void expect_extracts(const std::string& chd, const Bytes& expected, bool has_digests = true) {
    // A leftover from an earlier extraction could pass for this one's output, so it goes first. On
    // success the new out.iso stays, and callers compare it with chdman's extraction.
    fs::remove(dir() / "out.iso");
    auto r = discwright({"chd-extract", chd, "out.iso"});
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
    // with its next step.
    ASSERT_EQ(r.exit_code, 0) << chd << ": " << r.err;
    const std::string warning = "[chd] warning: " + chd + " carries no digests: nothing in it could be verified\n";
    EXPECT_EQ(r.err, has_digests ? "" : warning);
    EXPECT_TRUE(r.out.starts_with("[chd] 0 / ")) << r.out;
    const std::string done = "[chd] done: " + std::to_string(expected.size()) + " bytes written to out.iso in ";
    // Searching from the end finds the closing line behind the progress lines. The elapsed time
    // between this text and the ending checked below varies, so it is not compared.
    const auto at = r.out.rfind(done);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(has_digests ? " s, every hunk and the SHA-1 checked\n" : " s\n")) << r.out;
    // The last progress line must stand right before the closing line and show the total in whole
    // MiB, rounded down: 2500000 bytes give " / 2 MiB".
    const std::string total = " / " + std::to_string(expected.size() / 1048576) + " MiB\n";
    EXPECT_TRUE(r.out.substr(0, at).ends_with(total)) << r.out;
    EXPECT_TRUE(ts::read_bytes(dir() / "out.iso") == expected) << chd;
    EXPECT_FALSE(fs::exists(dir() / "out.iso.part"));
  }
  // The whole error output must match, so an extra warning fails the check too. Removing out.iso
  // first is what makes its absence afterwards mean something.
  void expect_fails(const std::string& chd, const std::string& error) {
    fs::remove(dir() / "out.iso");
    auto r = discwright({"chd-extract", chd, "out.iso"});
    EXPECT_EQ(r.exit_code, 1) << chd;
    EXPECT_EQ(r.err, "[chd] " + error + "\n") << chd;
    EXPECT_FALSE(fs::exists(dir() / "out.iso")) << chd;
    EXPECT_FALSE(fs::exists(dir() / "out.iso.part")) << chd;
  }
  // A copy of a fixture with a change, under a new name.
  std::string damaged_copy(const std::string& from, const std::string& name, std::function<void(Bytes&)> change) {
    Bytes b = ts::read_bytes(dir() / from);
    change(b);
    ts::write_bytes(dir() / name, b);
    return name;
  }
};

// Reads chdman's report into a map from label to value. Lines without a colon or with leading
// spaces are passed over, and emplace keeps the first value when a label comes twice. The track
// entries are rewritten in the form chd-info prints, so they can be compared as text.
std::map<std::string, std::string> chdman_info(const fs::path& dir, const std::string& chd) {
  auto r = ts::run({"chdman", "info", "-i", chd}, {.cwd = dir});
  std::map<std::string, std::string> fields;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    auto colon = l.find(':');
    if (colon == std::string::npos || l.starts_with(" ")) continue;
    auto value = l.find_first_not_of(' ', colon + 1);
    fields.emplace(l.substr(0, colon), value == std::string::npos ? "" : l.substr(value));
  }
  // Track entries: "TRACK:n TYPE:t SUBTYPE:s FRAMES:f ..." inside the metadata lines.
  std::string tracks;
  // Takes the text from behind the key to the next space or line end, searching from the entry's
  // start so that a second track gets its own values. "TYPE:" also occurs inside "SUBTYPE:", but
  // the real one comes first.
  auto value_of = [](const std::string& text, std::size_t from, const std::string& key) {
    auto k = text.find(key, from) + key.size();
    return text.substr(k, text.find_first_of(" \n", k) - k);
  };
  for (auto at = r.out.find("TRACK:"); at != std::string::npos; at = r.out.find("TRACK:", at + 1))
    tracks += "[chd] track " + value_of(r.out, at, "TRACK:") + ": " + value_of(r.out, at, "TYPE:") + ", " +
              value_of(r.out, at, "FRAMES:") + " frames\n";
  fields["tracks"] = tracks;
  return fields;
}

// Turns a value such as "1,234,944 bytes" into "1234944". Without a space, find returns npos and
// substr keeps the whole text.
std::string digits(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  return s.substr(0, s.find(' '));
}

}  // namespace

TEST_F(ChdCommands, CdImagesExtractLikeChdman) {
  for (const auto& chd : g_fixtures->cd_images) {
    SCOPED_TRACE(chd);
    expect_extracts(chd, g_fixtures->iso);
    // chdman's own extraction of the same image holds the same user data.
    fs::remove(dir() / "theirs.bin");
    auto r = ts::run({"chdman", "extractcd", "-i", chd, "-o", "theirs.cue", "-ob", "theirs.bin", "-f"}, {.cwd = dir()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Bytes theirs = ts::read_bytes(dir() / "theirs.bin");
    const std::size_t n = g_fixtures->iso.size();
    Bytes user;
    if (chd.starts_with("m1_") || chd.starts_with("m2_")) {
      // User data starts behind 12 sync and 4 header bytes in Mode 1, at 16, and behind 8 more
      // subheader bytes in Mode 2, at 24.
      const std::size_t at = chd.starts_with("m1_") ? 16 : 24;
      for (std::size_t i = 0; i * 2352 < theirs.size(); ++i)
        user.insert(user.end(), theirs.begin() + i * 2352 + at, theirs.begin() + i * 2352 + at + 2048);
      EXPECT_TRUE(theirs == ts::read_bytes(dir() / (chd.starts_with("m1_") ? "mode1raw.bin" : "mode2raw.bin")));
    } else {
      ASSERT_GE(theirs.size(), n);
      user.assign(theirs.end() - n, theirs.end());  // the data track follows the audio track, if any
    }
    EXPECT_TRUE(user == ts::read_bytes(dir() / "out.iso"));
  }
}

TEST_F(ChdCommands, ParityIsRebuiltForModeOneFrames) {
  // chdman dropped sync and parity of the Mode 1 frames: the first bitmap byte of a hunk is set, and only a
  // correct rebuild passes the hunk's CRC in the extraction above.
  auto image = disc::open_chd(dir() / "m1_cdzl.chd");
  ASSERT_TRUE(image) << image.error().text;
  // Kind 0 means the hunk is packed with the image's first codec. Such a hunk begins with the
  // bitmap, so the byte at its offset can be read as one; 0xFF marks all eight frames.
  ASSERT_EQ(image->map[5].kind, 0);
  Bytes file = ts::read_bytes(dir() / "m1_cdzl.chd");
  EXPECT_EQ(file[image->map[5].offset], 0xFF);
  expect_extracts("m1_cdzl.chd", g_fixtures->iso);
}

TEST_F(ChdCommands, ModeTwoFormOneImagesExtractLikeChdman) {
  // Sectors with genuine Form 1 parity: chdman drops it and rebuilds it over a zero header, and so must we.
  ts::write_bytes(dir() / "form1.bin", raw_sectors(g_fixtures->iso, Sectors::mode2_form1));
  ts::write_text(dir() / "form1.cue", "FILE \"form1.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  ts::write_text(dir() / "form1_audio.cue",
                 "FILE \"form1.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                 "FILE \"audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
  Bytes with_audio = ts::read_bytes(dir() / "form1.bin");
  const Bytes audio = ts::read_bytes(dir() / "audio.bin");
  with_audio.insert(with_audio.end(), audio.begin(), audio.end());
  // Counts the data sectors alone. The loop over chdman's output below stops there, so the audio
  // sectors behind them never count as user data.
  const std::size_t frames = g_fixtures->iso.size() / 2048;
  for (std::string codec : {"cdlz", "cdzl", "cdfl"})
    for (int hunk_frames : {4, 8, 27})
      for (bool has_audio : {false, true}) {
        const std::string name = "form1_" + codec + "_" + std::to_string(hunk_frames) + (has_audio ? "_audio" : "");
        SCOPED_TRACE(name);
        chdman({"createcd", "-i", has_audio ? "form1_audio.cue" : "form1.cue", "-o", name + ".chd", "-c", codec, "-hs",
                std::to_string(hunk_frames * 2448), "-f"});
        ASSERT_EQ(g_fixtures->error, "");
        // The cdfl codec keeps frames whole and has no such bitmap, so there is nothing to look at
        // in its hunks.
        if (codec != "cdfl") {
          // chdman accepted the parity and dropped it: every frame of a hunk of data sectors is marked for the
          // rebuild in the first byte of the hunk's bitmap.
          auto image = disc::open_chd(dir() / (name + ".chd"));
          ASSERT_TRUE(image) << image.error().text;
          ASSERT_EQ(image->map[3].kind, 0);
          // One bit per frame, at most eight in the first byte: 4 frames give 0x0F, while 8 and 27
          // frames both give 0xFF.
          const int all_marked = (1 << std::min(hunk_frames, 8)) - 1;
          EXPECT_EQ(ts::read_bytes(dir() / (name + ".chd"))[image->map[3].offset], all_marked);
        }
        expect_extracts(name + ".chd", g_fixtures->iso);
        fs::remove(dir() / "theirs.bin");
        auto r = ts::run({"chdman", "extractcd", "-i", name + ".chd", "-o", "theirs.cue", "-ob", "theirs.bin", "-f"},
                         {.cwd = dir()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Bytes theirs = ts::read_bytes(dir() / "theirs.bin");
        // Comparing whole sectors, not just user data, shows that chdman also brings back the
        // parity these fixtures were given.
        EXPECT_TRUE(theirs == (has_audio ? with_audio : ts::read_bytes(dir() / "form1.bin")));
        Bytes user;
        for (std::size_t i = 0; i < frames; ++i)
          user.insert(user.end(), theirs.begin() + i * 2352 + 24, theirs.begin() + i * 2352 + 24 + 2048);
        EXPECT_TRUE(user == ts::read_bytes(dir() / "out.iso"));
        fs::remove(dir() / (name + ".chd"));
      }
}

TEST_F(ChdCommands, ImageWithoutDigestsIsNotClaimedChecked) {
  // chdman's uncompressed image carries no digests and its map no hunk CRCs: a flipped byte goes through, so
  // the tool says that nothing was verified.
  auto image = disc::open_chd(dir() / "raw_none_4096.chd");
  ASSERT_TRUE(image) << image.error().text;
  const std::size_t hunk = image->map.size() / 2;
  ASSERT_EQ(image->map[hunk].kind, disc::chd_kind_stored);
  // A stored hunk lies in the file as it is, so byte 100 of it is byte hunk * 4096 + 100 of the
  // ISO. The same flip there gives the expected output.
  const std::uint64_t at = image->map[hunk].offset + 100;
  auto flipped = damaged_copy("raw_none_4096.chd", "none_flipped.chd", [&](Bytes& b) { b[at] ^= 0x40; });
  Bytes expected = g_fixtures->iso;
  expected[hunk * 4096 + 100] ^= 0x40;
  expect_extracts(flipped, expected, false);
}

TEST_F(ChdCommands, RawImagesExtractLikeChdman) {
  for (const auto& chd : g_fixtures->raw_images) {
    SCOPED_TRACE(chd);
    expect_extracts(chd, g_fixtures->iso, !chd.starts_with("raw_none_"));
    auto r = ts::run({"chdman", "extractraw", "-i", chd, "-o", "theirs.iso", "-f"}, {.cwd = dir()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ts::read_bytes(dir() / "theirs.iso") == ts::read_bytes(dir() / "out.iso"));
  }
}

TEST_F(ChdCommands, InfoAgreesWithChdman) {
  std::vector<std::string> all = g_fixtures->cd_images;
  all.insert(all.end(), g_fixtures->raw_images.begin(), g_fixtures->raw_images.end());
  for (const auto& chd : all) {
    SCOPED_TRACE(chd);
    auto theirs = chdman_info(dir(), chd);
    auto r = discwright({"chd-info", chd});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // "cdlz (CD LZMA), cdzl (CD Deflate)", or "none".
    std::string codecs;
    const std::string compression = theirs["Compression"];
    // Each codec's short name ends at " (" and begins after the ", " before it, or at the start of
    // the text. In "cdlz (CD LZMA), cdzl (CD Deflate)" the second " (" is at 20 and the separator
    // at 14, so the name is the four characters from 16. Text without " (" leaves the list empty.
    for (auto open = compression.find(" ("); open != std::string::npos; open = compression.find(" (", open + 1)) {
      auto start = compression.rfind(", ", open);
      start = start == std::string::npos ? 0 : start + 2;
      codecs += (codecs.empty() ? "" : ", ") + compression.substr(start, open - start);
    }
    // Track entries appear for CD images alone, so an empty list stands for a DVD image in the
    // expected text.
    const bool cd = !theirs["tracks"].empty();
    const std::uint64_t logical = std::stoull(digits(theirs["Logical size"]));
    std::string expected = "[chd] " + chd + "\n[chd] version 5, " + (cd ? "CD" : "DVD") + " image, codecs " + codecs +
                           "\n[chd] " + std::to_string(logical) + " raw bytes in " + digits(theirs["Total Hunks"]) +
                           " hunks of " + digits(theirs["Hunk Size"]) + " bytes; ISO " +
                           std::to_string(g_fixtures->iso.size()) + " bytes\n" + theirs["tracks"] + "[chd] raw SHA-1 " +
                           (theirs.count("Data SHA1") ? theirs["Data SHA1"] : std::string(40, '0')) + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ChdCommands, ChildImageIsRefused) {
  Bytes edited = g_fixtures->iso;
  // One changed byte is enough: it falls in hunk 40000 / 4096 = 9, and the other hunks can refer
  // to the parent.
  edited[40000] ^= 0xFF;
  ts::write_bytes(dir() / "edited.iso", edited);
  chdman({"createraw", "-i", "edited.iso", "-o", "child.chd", "-us", "2048", "-hs", "4096", "-op", "raw_lzma_4096.chd",
          "-f"});
  ASSERT_EQ(g_fixtures->error, "");
  const std::string text = "this CHD needs a parent CHD (a delta image); use a complete CHD";
  auto info = discwright({"chd-info", "child.chd"});
  EXPECT_EQ(info.exit_code, 1);
  EXPECT_EQ(info.out, "");
  EXPECT_EQ(info.err, "[chd] " + text + "\n");
  expect_fails("child.chd", text);
}

TEST_F(ChdCommands, ZstdImagesWrittenHere) {
  chd_test::Image dvd;
  dvd.codecs[0] = disc::chd_codec_zstd;
  dvd.raw = g_fixtures->iso;
  // The hunks are packed from the codec and raw data already set, so those come first and build
  // last.
  dvd.hunks = chd_test::zstd_hunks(dvd);
  ts::write_bytes(dir() / "zstd.chd", chd_test::build(dvd));
  expect_extracts("zstd.chd", g_fixtures->iso);

  // A CD image of MODE1 frames (2048 data bytes at the frame's start) with an audio track after it.
  chd_test::Image cd;
  cd.codecs[0] = disc::chd_codec_cdzs;
  cd.hunk_bytes = 8 * 2448;
  cd.unit_bytes = 2448;
  const std::size_t frames = g_fixtures->iso.size() / 2048;
  // A CHD pads each track to a multiple of four frames: 929 becomes 932. The audio starts after
  // the padding, while the metadata states the unpadded count, so a reader must do the same
  // rounding.
  const std::size_t padded = (frames + 3) / 4 * 4;
  cd.raw.assign((padded + 40) * 2448, 0);
  for (std::size_t i = 0; i < frames; ++i)
    std::copy_n(g_fixtures->iso.begin() + i * 2048, 2048, cd.raw.begin() + i * 2448);
  Bytes audio = ts::random_bytes(40 * 2448, 5);
  std::copy(audio.begin(), audio.end(), cd.raw.begin() + padded * 2448);
  cd.metadata = {chd_test::cd_track(1, "MODE1", frames), chd_test::cd_track(2, "AUDIO", 40)};
  cd.hunks = chd_test::cdzs_hunks(cd);
  ts::write_bytes(dir() / "cdzs.chd", chd_test::build(cd));
  expect_extracts("cdzs.chd", g_fixtures->iso);
  auto info = discwright({"chd-info", "cdzs.chd"});
  EXPECT_TRUE(info.out.find("[chd] version 5, CD image, codecs cdzs\n") != std::string::npos) << info.out;
  EXPECT_TRUE(info.out.find("[chd] track 1: MODE1, " + std::to_string(frames) +
                            " frames\n[chd] track 2: AUDIO, 40 frames\n") != std::string::npos)
      << info.out;
}

TEST_F(ChdCommands, DamagedImagesLeaveNothingBehind) {
  auto image = disc::open_chd(dir() / "iso_cdlz.chd");
  ASSERT_TRUE(image) << image.error().text;
  const auto& e = image->map[40];
  // Kinds below 4 are the codec slots, so the hunk is really compressed and a flipped bit in its
  // packed bytes has to be noticed.
  ASSERT_LT(e.kind, 4);
  std::uint64_t map = 0, meta = 0;
  Bytes original = ts::read_bytes(dir() / "iso_cdlz.chd");
  // The header holds the map's offset at byte 40 and the metadata's at byte 48, both as eight
  // bytes, highest first. The damage cases below aim with them.
  for (int i = 0; i < 8; ++i) map = map << 8 | original[40 + i], meta = meta << 8 | original[48 + i];

  fs::remove(dir() / "out.iso");
  auto flipped = damaged_copy("iso_cdlz.chd", "flipped.chd", [&](Bytes& b) { b[e.offset + e.length / 2] ^= 0x10; });
  auto r = discwright({"chd-extract", flipped, "out.iso"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("[chd] the CHD is damaged: ")) << r.err;
  EXPECT_TRUE(r.err.find("hunk 40") != std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir() / "out.iso"));
  EXPECT_FALSE(fs::exists(dir() / "out.iso.part"));

  // Each case harms one field or the length of a fresh copy, so the message is tied to a single
  // cause. The loop case makes the first metadata entry's link to the next point back at itself.
  struct Case {
    std::string name;
    std::function<void(Bytes&)> change;
    std::string error;
  } cases[] = {
      {"cut.chd", [](Bytes& b) { b.resize(b.size() * 6 / 10); },
       "the CHD is damaged: it ends too soon: its map lies at offset " + std::to_string(map) + ", past its end"},
      {"mapcrc.chd", [&](Bytes& b) { b[map + 10] ^= 0x01; }, "the CHD is damaged: its map does not match its checksum"},
      {"loop.chd", [&](Bytes& b) { chd_test::put_be(b, meta + 8, meta, 8); }, "the CHD is damaged: its metadata loops"},
      {"hunks.chd", [](Bytes& b) { chd_test::put_be(b, 32, 1ull << 40, 8); },
       "the CHD is damaged: it has too many hunks"},
      {"hunksize.chd", [](Bytes& b) { chd_test::put_be(b, 56, 0x7FFFFFFF, 4); },
       "the CHD is damaged: its hunk size is invalid"},
      {"tooshort.chd", [](Bytes& b) { b.resize(10); }, "not a CHD file (too short)"},
      {"notchd.chd", [](Bytes& b) { b[3] = 'x'; }, "not a CHD file"},
  };
  for (const auto& c : cases) expect_fails(damaged_copy("iso_cdlz.chd", c.name, c.change), c.error);

  // A digest mismatch with every hunk sound: an existing output is left as it was.
  auto sha = damaged_copy("iso_cdlz.chd", "sha.chd", [](Bytes& b) { b[70] ^= 1; });
  ts::write_text(dir() / "out.iso", "keep me");
  r = discwright({"chd-extract", sha, "out.iso"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[chd] the CHD is damaged: its data does not match its SHA-1\n");
  EXPECT_EQ(ts::read_text(dir() / "out.iso"), "keep me");
  EXPECT_FALSE(fs::exists(dir() / "out.iso.part"));
  fs::remove(dir() / "out.iso");
  // The overall digest covers the metadata.
  auto overall = damaged_copy("iso_cdlz.chd", "overall.chd", [](Bytes& b) { b[90] ^= 1; });
  expect_fails(overall, "the CHD is damaged: its metadata does not match its SHA-1");
}

TEST_F(ChdCommands, OutputNeverReplacesTheChd) {
  fs::copy_file(dir() / "iso_cdzl.chd", dir() / "same.chd", fs::copy_options::overwrite_existing);
  fs::copy_file(dir() / "iso_cdzl.chd", dir() / "x.iso.part", fs::copy_options::overwrite_existing);
  // Creating a hard link fails when the name exists, so one from an earlier run is removed first.
  fs::remove(dir() / "hard.iso");
  fs::create_hard_link(dir() / "same.chd", dir() / "hard.iso");
  // One digest serves both files, as same.chd and x.iso.part are copies of the same image.
  const std::string before = ts::sha1sum(dir() / "same.chd");
  const std::string refusal = "[chd] the output must be a new file, not the CHD\n";
  // Comparing path texts would catch just the first pair. The second spells the path differently,
  // the third reaches the same file through a hard link, and in the fourth the temporary file for
  // x.iso would be the CHD itself.
  for (std::vector<std::string> args : {std::vector<std::string>{"same.chd", "same.chd"},
                                        {"./same.chd", "same.chd"},
                                        {"same.chd", "hard.iso"},
                                        {"x.iso.part", "x.iso"}}) {
    auto r = discwright({"chd-extract", args[0], args[1]});
    EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, refusal);
  }
  EXPECT_EQ(ts::sha1sum(dir() / "same.chd"), before);
  EXPECT_EQ(ts::sha1sum(dir() / "x.iso.part"), before);
  EXPECT_FALSE(fs::exists(dir() / "x.iso"));

  // An existing output that is another file is replaced.
  ts::write_text(dir() / "out.iso", "old");
  auto r = discwright({"chd-extract", "same.chd", "out.iso"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ts::read_bytes(dir() / "out.iso") == g_fixtures->iso);

  // An output folder that does not exist.
  r = discwright({"chd-extract", "same.chd", "missing/out.iso"});
  EXPECT_EQ(r.exit_code, 1);
  // The message names the .part file because the output is written under that name first.
  EXPECT_EQ(r.err, "[chd] missing/out.iso.part: No such file or directory\n");
}

TEST_F(ChdCommands, MissingFile) {
  auto r = discwright({"chd-info", "nothing.chd"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[chd] nothing.chd: No such file or directory\n");
  // The input is opened before any output is created, so a missing CHD leaves no .part file.
  r = discwright({"chd-extract", "nothing.chd", "out.iso"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[chd] nothing.chd: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir() / "out.iso.part"));
}

// Opening CHD images: header checks, the compressed and uncompressed maps, metadata and the CD track table.
// Images come from the test writer so that each fault can be placed exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "common/testing/testing.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/chd_codecs.hpp"
#include "disc/chd/tests/chd_test_writer.hpp"

namespace {

namespace ts = testing_support;
using chd_test::Bytes;
using chd_test::put_be;

// Makes a complete image without metadata, so it has no track table. The writer's defaults of
// 4096-byte hunks and 2048-byte units apply: 10000 bytes give three hunks, the last one
// zero-padded. The raw data must be set before zstd_hunks runs, because that derives both the hunk
// count and the contents from it.
chd_test::Image zstd_dvd(std::size_t bytes) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.raw = ts::random_bytes(bytes, 7);
  image.hunks = chd_test::zstd_hunks(image);
  return image;
}

// Returns "opened" on success, so one string comparison covers both outcomes and a wrongly
// accepted image shows up in the failure message. The temporary directory has to outlive the open
// call, hence the local variable.
std::string open_error(const Bytes& file) {
  ts::TempDir dir;
  ts::write_bytes(dir / "x.chd", file);
  auto r = disc::open_chd(dir / "x.chd");
  return r ? std::string("opened") : r.error().text;
}

// The error's kind, or nullopt if the image opens. An empty optional compares unequal to every
// kind, so an accepted image fails a refusal check here as well.
std::optional<disc::ChdError::Kind> open_kind(const Bytes& file) {
  ts::TempDir dir;
  ts::write_bytes(dir / "x.chd", file);
  auto r = disc::open_chd(dir / "x.chd");
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(ChdHelpers, CrcTagsAndSizes) {
  const char* check = "123456789";
  // 0x29B1 is the well-known check value of the CRC-16 that starts at 0xFFFF and does not invert
  // its result. The empty input below returns that start value unchanged.
  EXPECT_EQ(disc::crc16_ccitt(std::span(reinterpret_cast<const std::uint8_t*>(check), 9)), 0x29B1);
  EXPECT_EQ(disc::crc16_ccitt({}), 0xFFFF);
  const std::pair<std::uint32_t, std::string> tags[] = {
      {0, "none"}, {disc::chd_codec_cdlz, "cdlz"}, {0x61620163, "0x61620163"}};
  // A tag with a control byte among its letters is shown in hexadecimal, so error messages stay
  // printable; a zero tag reads "none".
  for (const auto& [tag, text] : tags) EXPECT_EQ(disc::codec_tag_text(tag), text) << tag;
  // Hunk bytes -> LZMA dictionary size, and -> FLAC block size.
  const std::pair<std::uint32_t, std::uint32_t> dictionaries[] = {
      {4096, 4096}, {18816, 24576}, {16384, 16384}, {50331649, 67108864}};
  // The expected sizes are the smallest 2^n or 3 * 2^n that holds the hunk: 18816 is above 2^14
  // and gets 3 * 2^13 = 24576, while 50331649 is one more than 3 * 2^24 and so moves up to 2^26.
  for (const auto& [hunk, size] : dictionaries) EXPECT_EQ(disc::chd_lzma_dictionary_size(hunk), size) << hunk;
  const std::pair<std::uint32_t, std::uint32_t> blocks[] = {{4704, 1176}, {1024, 1024}};
  // 4704 comes out halved twice, as 1176, but 1024 stays whole, so a plain division by four would
  // not pass.
  for (const auto& [hunk, size] : blocks) EXPECT_EQ(disc::chd_flac_block_size(hunk), size) << hunk;
}

TEST(ChdOpen, HeaderRefusals) {
  const Bytes good = chd_test::build(zstd_dvd(10000));
  // The unchanged image has to open first; otherwise the refusals below could come from something
  // other than the one edit under test.
  ASSERT_EQ(open_error(good), "opened");
  // Each edit works on its own copy of the good image, so faults do not add up from case to case.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes b = good;
    change(b);
    return b;
  };
  using Kind = disc::ChdError::Kind;
  // Offsets are those the writer uses: version at 12, codecs from 16, logical size at 32, hunk
  // size at 56, unit size at 60. The 16 MiB + 1 case also sets the unit to 1, so that divisibility
  // holds and only the size limit can refuse it. The codec cases edit slots 3 and 2, which no hunk
  // uses: every slot is checked at opening. 4096 << 32 logical bytes make 2^32 hunks, one more
  // than 32 bits can count.
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
    Kind kind = Kind::damaged;
  } cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 15), "not a CHD file (too short)", Kind::not_chd},
      {"magic", with([](Bytes& b) { b[0] = 'X'; }), "not a CHD file", Kind::not_chd},
      {"version", with([](Bytes& b) { put_be(b, 12, 4, 4); }),
       "CHD version 4 is not supported (only version 5; convert it with `chdman copy` first)", Kind::unsupported},
      {"cut header", Bytes(good.begin(), good.begin() + 100), "the CHD is damaged: its header is cut"},
      {"parent", with([](Bytes& b) { b[110] = 1; }), "this CHD needs a parent CHD (a delta image); use a complete CHD",
       Kind::needs_parent},
      {"hunk 0", with([](Bytes& b) { put_be(b, 56, 0, 4); }), "the CHD is damaged: its hunk size is invalid"},
      {"unit 0", with([](Bytes& b) { put_be(b, 60, 0, 4); }), "the CHD is damaged: its hunk size is invalid"},
      {"hunk 16 MiB + 1", with([](Bytes& b) { put_be(b, 56, 16777217, 4), put_be(b, 60, 1, 4); }),
       "the CHD is damaged: its hunk size is invalid"},
      {"not units", with([](Bytes& b) { put_be(b, 56, 3000, 4); }), "the CHD is damaged: its hunk size is invalid"},
      {"2^32 hunks", with([](Bytes& b) { put_be(b, 32, 4096ull << 32, 8); }),
       "the CHD is damaged: it has too many hunks"},
      // 2^28 hunks declared in a file of a few KiB: refused before the map is sized from it.
      {"absurd hunks", with([](Bytes& b) { put_be(b, 32, 4096ull << 28, 8); }),
       "the CHD is damaged: it has too many hunks"},
      {"codec slot 3", with([](Bytes& b) { put_be(b, 28, disc::chd_tag("abcd"), 4); }),
       "this CHD uses the codec \"abcd\", which is not supported", Kind::unsupported},
      {"codec control byte", with([](Bytes& b) { put_be(b, 24, 0x61620163, 4); }),
       "this CHD uses the codec \"0x61620163\", which is not supported", Kind::unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(c.file), c.error) << c.name;
    EXPECT_EQ(open_kind(c.file), c.kind) << c.name;
  }
}

// The limit is inclusive, as the counterpart of the 16 MiB + 1 refusal above. The 100 raw bytes
// are padded to one full hunk, which compresses to a small file.
TEST(ChdOpen, HunkSizeOfSixteenMiBIsAccepted) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.hunk_bytes = 16777216;
  image.raw = Bytes(100, 1);
  image.hunks = chd_test::zstd_hunks(image);
  EXPECT_EQ(open_error(chd_test::build(image)), "opened");
}

TEST(ChdOpen, MapFaults) {
  // No hunks: an empty raw map, whose CRC is 0xFFFF.
  chd_test::Image empty;
  // With no raw data the logical size is 0 and the hunk count too, so the map consists of its
  // 16-byte header and the sixteen code lengths, with no entries after them.
  empty.codecs[0] = disc::chd_codec_zstd;
  ts::TempDir dir;
  ts::write_bytes(dir / "e.chd", chd_test::build(empty));
  auto opened = disc::open_chd(dir / "e.chd");
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->summary.hunk_count, 0u);

  const Bytes file = chd_test::build(zstd_dvd(10000));
  std::uint64_t map = 0;
  // Reads the map's offset back from the big-endian header field at 40, since it depends on how
  // well the hunks compressed.
  for (int i = 0; i < 8; ++i) map = map << 8 | file[40 + i];
  // Relative to the map, the CRC is at 10 and the first field width at 12. Three zstd hunks need
  // 64 + 3 * 4 + 3 * 40 = 196 bits, or 25 bytes after the 16-byte header; cutting at 20 leaves
  // only 4 of them, while the header still declares 25.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string error;
  } cases[] = {
      {"checksum", [&](Bytes& b) { b[map + 10] ^= 1; }, "the CHD is damaged: its map does not match its checksum"},
      {"offset width", [&](Bytes& b) { b[map + 12] = 33; }, "the CHD is damaged: its map header is invalid"},
      {"cut", [&](Bytes& b) { b.resize(map + 20); }, "the CHD is damaged: it ends too soon"},
  };
  for (const auto& c : cases) {
    Bytes changed = file;
    c.change(changed);
    EXPECT_EQ(open_error(changed), c.error) << c.name;
  }
}

TEST(ChdOpen, SelfReferenceKindsFollowTheFormat) {
  // Kind 10 as the first symbol: hunk 0 copies hunk last-self + 1 = 1.
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.raw = Bytes(8192, 0);
  // The writer stores kind 10 as a bare symbol without an offset, so the ref of 0 has no effect.
  // It computes the map CRC over the resolved form, kind 5 with offset 0 + 1; a reader that
  // resolves the kind differently fails the checksum. The target is a later hunk, and opening must
  // accept that.
  image.hunks = {chd_test::Hunk{10, {}, 0, {}}, chd_test::Hunk{0, chd_test::zstd(Bytes(4096).data(), 4096), 0, {}}};
  ts::TempDir dir;
  ts::write_bytes(dir / "k.chd", chd_test::build(image));
  auto opened = disc::open_chd(dir / "k.chd");
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->map[0].kind, disc::chd_kind_self);
  EXPECT_EQ(opened->map[0].offset, 1u);
}

// Makes a CD image with 8 frames of 2448 bytes (2352 of sector, 96 of subcode) per hunk. The
// amount of data comes from the frames argument and not from the track entries, so a test can
// declare tracks that do not fit. Hunk size and raw data must be set before cdzs_hunks reads them.
chd_test::Image cd_image(std::vector<chd_test::Metadata> tracks, std::size_t frames) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_cdzs;
  image.hunk_bytes = 8 * 2448;
  image.unit_bytes = 2448;
  image.raw = ts::random_bytes(frames * 2448, 3);
  image.metadata = std::move(tracks);
  image.hunks = chd_test::cdzs_hunks(image);
  return image;
}

TEST(ChdOpen, AudioBeforeDataTrack) {
  ts::TempDir dir;
  ts::write_bytes(
      dir / "cd.chd",
      chd_test::build(cd_image({chd_test::cd_track(1, "AUDIO", 10), chd_test::cd_track(2, "MODE2_RAW", 30)}, 48)));
  auto image = disc::open_chd(dir / "cd.chd");
  ASSERT_TRUE(image) << image.error().text;
  ASSERT_TRUE(image->summary.tracks);
  ASSERT_EQ(image->summary.tracks->size(), 2u);
  // Tracks are padded to a multiple of 4 frames in the data: the 10 audio frames take up 12. The
  // padding does not count towards the ISO size, which stays at 30 sectors.
  EXPECT_EQ((*image->summary.tracks)[1].start_frame, 12u);
  EXPECT_TRUE(image->is_cd);
  // In a raw Mode 2 Form 1 sector the user data follows 12 bytes of sync, 4 of header and 8 of
  // subheader.
  EXPECT_EQ(image->data_offset, 24u);
  EXPECT_EQ(image->data_first_frame, 12u);
  EXPECT_EQ(image->summary.iso_bytes, 30u * 2048);
}

TEST(ChdOpen, TrackRefusals) {
  using chd_test::cd_track;
  // Taking an array of exactly five characters, four letters and the terminator, makes a tag of
  // another length fail to compile.
  auto tag = [](const char(&t)[5], std::string data) { return chd_test::Metadata{disc::chd_tag(t), data, true}; };
  using Kind = disc::ChdError::Kind;
  // Every case is built over 16 frames. In "huge frames" the second track starts at frame 8, and 8
  // + (2^64 - 1) wraps to 7 in 64 bits, which would seem to fit; the end check must not rely on
  // that sum.
  struct Case {
    const char* name;
    std::vector<chd_test::Metadata> tracks;
    std::string error;
    Kind kind = Kind::damaged;
  } cases[] = {
      {"audio only",
       {cd_track(1, "AUDIO", 16)},
       "this CHD has no data track an ISO can be made of (audio only?)",
       Kind::no_iso},
      {"old format",
       {tag("CHCD", "x")},
       "this CHD uses the old binary CD track format; convert it with `chdman copy`",
       Kind::no_iso},
      {"gd-rom", {tag("CHGD", "x")}, "this CHD is a Dreamcast GD-ROM, not a PS2 disc", Kind::no_iso},
      {"no type",
       {tag("CHT2", "TRACK:1 FRAMES:16")},
       "the CHD is damaged: a track entry has no type: TRACK:1 FRAMES:16"},
      {"bad number",
       {tag("CHT2", "TRACK:x TYPE:MODE1 FRAMES:16")},
       "the CHD is damaged: a track entry is unreadable: TRACK:x TYPE:MODE1 FRAMES:16"},
      {"no frames",
       {tag("CHT2", "TRACK:1 TYPE:MODE1")},
       "the CHD is damaged: a track entry has no frame count: TRACK:1 TYPE:MODE1"},
      {"past the end", {cd_track(1, "MODE1", 17)}, "the CHD is damaged: a track goes past the end of the data"},
      {"huge frames",
       {cd_track(1, "AUDIO", 5), tag("CHT2", "TRACK:2 TYPE:MODE1 FRAMES:18446744073709551615")},
       "the CHD is damaged: a track goes past the end of the data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(chd_test::build(cd_image(c.tracks, 16))), c.error) << c.name;
    EXPECT_EQ(open_kind(chd_test::build(cd_image(c.tracks, 16))), c.kind) << c.name;
  }

  // A pregap held in the data ("V" type) is left out of the ISO view, down to nothing.
  ts::TempDir dir;
  // The 150-frame pregap is longer than the track, so it is limited to the track's 100 frames: the
  // data starts at frame 0 + 100 and nothing is left. A plain unsigned 100 - 150 would wrap to a
  // huge size.
  ts::write_bytes(dir / "p.chd", chd_test::build(cd_image({cd_track(1, "MODE1_RAW", 100, 150, "VMODE1")}, 104)));
  auto image = disc::open_chd(dir / "p.chd");
  ASSERT_TRUE(image) << image.error().text;
  EXPECT_EQ(image->summary.iso_bytes, 0u);
  EXPECT_EQ(image->data_first_frame, 100u);
}

TEST(ChdOpen, MetadataLoopAndCutEntry) {
  chd_test::Image image = zstd_dvd(5000);
  image.metadata = {{disc::chd_tag("ABCD"), "one", true}, {disc::chd_tag("EFGH"), "two", false}};
  const Bytes file = chd_test::build(image);
  // The whole chain is read before its tracks are judged: a refused track entry followed by a loop or a cut
  // entry reports the chain's fault.
  chd_test::Image old = zstd_dvd(5000);
  old.metadata = {{disc::chd_tag("CHCD"), "one", true}, {disc::chd_tag("CHT2"), "TRACK:x", true}};
  const Bytes old_file = chd_test::build(old);
  // Shows that the old track entry is refused when its chain is intact, so the chain errors
  // expected below prove which check comes first.
  EXPECT_EQ(open_error(old_file), "this CHD uses the old binary CD track format; convert it with `chdman copy`");
  // Entries start after the 124-byte header; the first is 19 bytes long. An entry's length is at its offset
  // 5, its next entry's offset at 8.
  struct Chain {
    const char* name;
    const Bytes* file;
    std::size_t at;
    std::uint64_t value;
    int bytes;
    std::string error;
  } chains[] = {
      {"second entry pointing back", &file, 124 + 19 + 8, 124, 8, "the CHD is damaged: its metadata loops"},
      {"a 16 MiB entry in a small file", &file, 124 + 5, 0xFFFFFF, 3, "the CHD is damaged: it ends too soon"},
      {"refused track, then a loop", &old_file, 124 + 19 + 8, 124, 8, "the CHD is damaged: its metadata loops"},
      {"refused track, then a cut entry", &old_file, 124 + 19 + 5, 0xFFFFFF, 3, "the CHD is damaged: it ends too soon"},
  };
  // The second entry starts at 124 + 19 = 143 and its next field is at 151; writing 124 there
  // leads back to the first entry.
  for (const Chain& c : chains) {
    Bytes changed = *c.file;
    put_be(changed, c.at, c.value, c.bytes);
    EXPECT_EQ(open_error(changed), c.error) << c.name;
  }
  // Offsets that no file of this size can hold, up to the last ones below 2^64: damage, said where.
  const std::string chain_past = "the CHD is damaged: it ends too soon: its metadata chain points to offset ";
  struct Offset {
    const char* name;
    std::size_t at;
    std::string error;
  } offsets[] = {
      {"the first entry's next", 124 + 8, chain_past},
      {"the header's metadata offset", 48, chain_past},
      {"the map offset", 40, "the CHD is damaged: it ends too soon: its map lies at offset "},
  };
  // One offset lies just past the end, the other 16 below 2^64, where adding a 16-byte entry or
  // map header wraps to 0. A bounds check that adds before it compares would let the second one
  // through.
  for (const std::uint64_t far : {std::uint64_t{file.size() + 1}, std::uint64_t{0xFFFFFFFFFFFFFFF0}}) {
    for (const Offset& o : offsets) {
      Bytes past = file;
      put_be(past, o.at, far, 8);
      EXPECT_EQ(open_error(past), o.error + std::to_string(far) + ", past its end") << o.name;
    }
  }

  ts::TempDir dir;
  ts::write_bytes(dir / "m.chd", file);
  auto opened = disc::open_chd(dir / "m.chd");
  ASSERT_TRUE(opened) << opened.error().text;
  ASSERT_EQ(opened->metadata_hashes.size(), 1u);  // only the entry flagged for the overall SHA-1
  // Neither tag names a track, so the image has no track table and opens as plain data.
  EXPECT_FALSE(opened->summary.tracks);
}

TEST(ChdOpen, DvdWithoutWholeSectors) {
  chd_test::Image image = zstd_dvd(5000);  // not a multiple of 2048
  ts::TempDir dir;
  ts::write_bytes(dir / "d.chd", chd_test::build(image));
  auto s = disc::probe_chd(dir / "d.chd");
  ASSERT_TRUE(s) << s.error().text;
  // The size is the exact logical length, not rounded to 2048-byte sectors or to the 8192 bytes of
  // its two hunks. The empty codec slots are left out of the names below.
  EXPECT_EQ(s->iso_bytes, 5000u);
  EXPECT_EQ(s->hunk_count, 2u);
  EXPECT_EQ(s->codec_names, std::vector<std::string>{"zstd"});
}

TEST(ChdOpen, MissingFile) {
  auto r = disc::open_chd("/nonexistent/dir/x.chd");
  ASSERT_FALSE(r);
  // A file that cannot be opened is reported with its path in front of the system's text, under
  // the same kind as a failed read.
  EXPECT_EQ(r.error().text, "/nonexistent/dir/x.chd: No such file or directory");
  EXPECT_EQ(r.error().kind, disc::ChdError::Kind::read);
}

}  // namespace

namespace {

// A read that fails is reported with the system's error, not taken for a file that ends too soon: reading the
// process's own memory file at address 0 (never mapped) fails with EIO.
TEST(ChdOpen, AReadErrorIsTheSystemsError) {
  // This path opens normally on Linux, so the failure comes from the first read. The system
  // reports its size as 0, and a length check made before reading would hide the real error behind
  // "too short".
  auto r = disc::open_chd("/proc/self/mem");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "reading the CHD: Input/output error");
  EXPECT_EQ(r.error().kind, disc::ChdError::Kind::read);
}

}  // namespace

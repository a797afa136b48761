// Decoding single hunks: self references, never-written and stored hunks, CRC checks and the codec framing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "common/testing/testing.hpp"
#include "disc/chd/chd_iso_view.hpp"
#include "disc/chd/chd_reader.hpp"
#include "disc/chd/tests/chd_test_writer.hpp"

namespace {

namespace ts = testing_support;
using chd_test::Bytes;
using chd_test::Hunk;

// The seed shifts the values so that tests use different data. Across one 4096-byte hunk i >> 5
// grows by 128, so neighbouring hunks differ.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) ^ (i >> 5));
  return b;
}

Bytes raw_deflate(const Bytes& data) {
  // Negative window bits make zlib write a bare deflate stream, with no zlib header and no
  // trailing checksum.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room for
  // the whole stream. The buffer is cut to the real length afterwards.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// "huff" coding with every byte value at 8 bits: a 28-bit tree, then the bytes themselves.
Bytes huff_identity(const Bytes& data) {
  // The small tree has two one-bit codes, 0 for symbol 0 and 1 for symbol 9. With all 256 main
  // lengths equal to 8, the canonical code of each byte is the byte itself, which is why the data
  // can be written unchanged after the tree. The data starts at bit 28, so each byte straddles two
  // bytes of the output.
  chd_test::BitWriter bits;
  bits.write(1, 3);  // small tree: symbol 0 has length 1
  bits.write(7, 3);  // lengths are read from symbol 8 on
  bits.write(0, 3);  // symbol 8: no code
  bits.write(1, 3);  // symbol 9: length 1
  bits.write(7, 3);  // symbol 10: 7 ends the small tree
  bits.write(1, 1);  // symbol 9: main length 8
  bits.write(0, 1);  // symbol 0: a run of the last length...
  bits.write(7, 3);
  bits.write(255, 8);  // ...of 9 + 255 lengths, cut at 256
  for (auto b : data) bits.write(b, 8);
  return bits.bytes();
}

// Members are destroyed in reverse order: the reader goes first, then the image, then the folder
// that holds their file. Keep dir at the top.
struct Opened {
  ts::TempDir dir;
  std::shared_ptr<const disc::ChdImage> image;
  std::optional<disc::ChdReader> reader;
};

// Builds the image, lets patch alter the finished file bytes, then writes and opens them. A
// failure is recorded but the object still comes back, with no reader in it, so callers must
// assert on reader before using it.
std::unique_ptr<Opened> open(const chd_test::Image& image, std::function<void(Bytes&)> patch = {}) {
  auto o = std::make_unique<Opened>();
  Bytes file = chd_test::build(image);
  if (patch) patch(file);
  ts::write_bytes(o->dir / "t.chd", file);
  auto opened = disc::open_chd(o->dir / "t.chd");
  EXPECT_TRUE(opened) << opened.error().text;
  if (!opened) return o;
  o->image = std::make_shared<const disc::ChdImage>(std::move(*opened));
  auto reader = disc::new_chd_reader(o->image);
  EXPECT_TRUE(reader) << reader.error().text;
  if (reader) o->reader.emplace(std::move(*reader));
  return o;
}

// Gives "read" on success, so one string comparison covers both outcomes. The reader must be
// present.
std::string read_error(Opened& o, std::uint32_t n) {
  Bytes out(o.image->summary.hunk_bytes);
  auto r = disc::read_hunk(*o.reader, n, out);
  return r ? std::string("read") : r.error().text;
}

TEST(ChdReader, SelfReferenceChains) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zlib;
  Bytes first = pattern(4096, 1);
  image.raw = first;
  for (int i = 1; i <= 12; ++i) image.raw.insert(image.raw.end(), first.begin(), first.end());
  // Kind 4 holds its bytes as they are; kind 5 copies the hunk whose number is in the third field.
  // Hunks 1 to 10 each point one back, so reading hunk n takes n steps to reach hunk 0.
  image.hunks.push_back(Hunk{4, first, 0, {}});
  for (std::uint64_t i = 1; i <= 10; ++i) image.hunks.push_back(Hunk{5, {}, i - 1, {}});
  image.hunks.push_back(Hunk{5, {}, 11, {}});  // 11: itself
  image.hunks.push_back(Hunk{5, {}, 99, {}});  // 12: beyond the hunk count
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  Bytes out(4096);
  ASSERT_TRUE(disc::read_hunk(*o->reader, 9, out));  // nine steps
  EXPECT_EQ(out, first);
  // Nine steps are allowed. From hunk 10 they lead to hunk 1, which would need a tenth, so the
  // error names hunk 1 and not the hunk asked for.
  EXPECT_EQ(read_error(*o, 10), "the CHD is damaged: hunk 1 copies an invalid hunk");
  EXPECT_EQ(read_error(*o, 11), "the CHD is damaged: hunk 11 copies an invalid hunk");
  EXPECT_EQ(read_error(*o, 12), "the CHD is damaged: hunk 12 copies an invalid hunk");
  // The image has 13 hunks, 0 to 12, so 13 is the first number out of range.
  EXPECT_EQ(read_error(*o, 13), "the CHD is damaged: a hunk number is out of range");
}

TEST(ChdReader, ChecksumNamesTheHunkReached) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zlib;
  image.raw = pattern(8192, 2);
  // The data decodes correctly but carries a made-up checksum. Hunk 1 is only a copy of it, so
  // reading hunk 1 must fail with the number of the hunk that holds the data.
  image.hunks = {Hunk{0, raw_deflate(chd_test::hunk_data(image, 0)), 0, std::uint16_t(0x1234)}, Hunk{5, {}, 0, {}}};
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  EXPECT_EQ(read_error(*o, 1), "the CHD is damaged: hunk 0 does not match its checksum");
}

TEST(ChdReader, DeflateFraming) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zlib;
  image.raw = pattern(13 * 4096, 3);
  for (std::size_t i = 0; i < 12; ++i)
    image.hunks.push_back(Hunk{0, raw_deflate(chd_test::hunk_data(image, i)), 0, {}});
  // The low three bits of 0xFF announce a final block of the reserved type 3, so inflation fails
  // at once.
  image.hunks.push_back(Hunk{0, Bytes(40, 0xFF), 0, {}});
  // Valid streams of the wrong length: one byte too few here, one byte too many in the next line.
  // The texts expected below are about decoding, so the length is judged before the checksum.
  image.hunks[1].stored = raw_deflate(pattern(4095, 9));
  image.hunks[2].stored = raw_deflate(pattern(4097, 9));
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  EXPECT_EQ(read_error(*o, 0), "read");
  EXPECT_EQ(read_error(*o, 1), "the CHD is damaged: a deflate hunk is short (hunk 1, zlib)");
  EXPECT_EQ(read_error(*o, 2), "the CHD is damaged: a deflate hunk does not decode (hunk 2, zlib)");
  EXPECT_EQ(read_error(*o, 12), "the CHD is damaged: a deflate hunk does not decode (hunk 12, zlib)");
  EXPECT_EQ(read_error(*o, 3), "read");  // the reader stays usable after errors
}

TEST(ChdReader, HuffmanAndFlacFraming) {
  chd_test::Image image;
  image.codecs = {disc::chd_codec_huff, disc::chd_codec_flac, 0, 0};
  image.raw = pattern(3 * 4096, 4);
  Bytes h0 = huff_identity(chd_test::hunk_data(image, 0));
  Bytes h1 = h0;
  // The tree and the data take 28 + 4096 * 8 = 32796 bits, or 4100 bytes with four bits of
  // padding. Without the last byte, 32792 bits remain and the final code is four bits short.
  h1.pop_back();  // the last code needs bits beyond the input
  // The byte order mark must be a capital letter, as the 'L' in the next test; a small one is
  // refused before any frame is read.
  Bytes f2 = {'l', 0, 0, 0};
  // The first field picks the codec slot: 0 is huff and 1 is flac here.
  image.hunks = {Hunk{0, h0, 0, {}}, Hunk{0, h1, 0, {}}, Hunk{1, f2, 0, {}}};
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  Bytes out(4096);
  ASSERT_TRUE(disc::read_hunk(*o->reader, 0, out));
  EXPECT_EQ(out, chd_test::hunk_data(image, 0));
  EXPECT_EQ(read_error(*o, 1), "the CHD is damaged: a Huffman hunk is cut (hunk 1, huff)");
  EXPECT_EQ(read_error(*o, 2), "the CHD is damaged: a FLAC hunk has no byte order (hunk 2, flac)");
}

TEST(ChdReader, FlacHunkOfPartialPairsClearsTheTail) {
  // One frame of 1024 constant pairs (left 0x1234, right 0x5678) fills 4096 of a 4098-byte hunk.
  chd_test::BitWriter bits;
  bits.write('L', 8);
  bits.write(0xFFF8, 16);  // sync, reserved bit, fixed blocking
  bits.write(0x00, 8);     // block size from the caller, sample rate unused
  bits.write(0x18, 8);     // left/right, 16 bits per sample
  bits.write(0, 16);       // frame number, CRC-8
  for (std::uint32_t v : {0x1234u, 0x5678u}) {
    bits.write(0, 8);  // padding bit, constant subframe, no wasted bits
    bits.write(v, 16);
  }
  bits.write(0, 16);  // CRC-16
  disc::ChdCodecState state;
  // Filled with 0xAA so that the two zero bytes expected at the end can only come from the
  // decoder. 4098 bytes hold 1024 whole pairs and half of another.
  Bytes out(4098, 0xAA);
  ASSERT_TRUE(disc::decode_general_hunk(disc::chd_codec_flac, state, bits.bytes(), out));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x34, 0x12, 0x78, 0x56}));
  EXPECT_EQ(Bytes(out.begin() + 4092, out.end()), (Bytes{0x34, 0x12, 0x78, 0x56, 0, 0}));
}

TEST(ChdReader, UncompressedMap) {
  chd_test::Image image;
  image.uncompressed_map = true;
  image.raw = pattern(3 * 4096, 5);
  // With this map a hunk of zeros takes no space in the file, and the reader has to produce the
  // zeros itself.
  std::fill(image.raw.begin() + 4096, image.raw.begin() + 8192, 0);  // hunk 1 is never written
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  EXPECT_EQ(o->image->map[1].kind, disc::chd_kind_zero);
  Bytes out(4096, 0xAA);
  ASSERT_TRUE(disc::read_hunk(*o->reader, 1, out));
  EXPECT_EQ(out, Bytes(4096, 0));
  ASSERT_TRUE(disc::read_hunk(*o->reader, 2, out));
  EXPECT_EQ(out, chd_test::hunk_data(image, 2));

  // A block number beyond the file's end.
  auto cut = open(image, [](Bytes& f) {
    // Bytes 40 to 47 of the header hold the map's offset, big-endian. Map entries are four bytes
    // each, so hunk 2's entry lies 8 bytes in.
    std::uint64_t map = 0;
    for (int i = 0; i < 8; ++i) map = map << 8 | f[40 + i];
    chd_test::put_be(f, map + 8, 1000, 4);
  });
  // Opening still succeeds; the bad block number only matters once its hunk is read.
  ASSERT_TRUE(cut->reader);
  EXPECT_EQ(read_error(*cut, 2), "the CHD is damaged: it ends too soon");
}

TEST(ChdReader, CdCodecOnPartialFramesClearsTheTail) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_cdzs;
  image.raw = pattern(4096, 6);
  image.hunks = chd_test::cdzs_hunks(image);  // one whole frame; the last 1648 bytes are not coded
  Bytes expected = chd_test::hunk_data(image, 0);
  std::fill(expected.begin() + 2448, expected.end(), 0);
  // The checksum covers the whole hunk as the reader returns it, cleared tail included. With the
  // one for the original data the read would fail.
  image.hunks[0].crc = disc::crc16_ccitt(expected);
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  Bytes out(4096, 0xAA);
  ASSERT_TRUE(disc::read_hunk(*o->reader, 0, out));
  EXPECT_EQ(out, expected);
}

TEST(ChdReader, CdHunkCut) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_cdzs;
  // Eight frames a hunk and two hunks give the 16 frames that the track metadata declares.
  image.hunk_bytes = 8 * 2448;
  image.unit_bytes = 2448;
  image.raw = pattern(2 * 8 * 2448, 7);
  image.metadata = {chd_test::cd_track(1, "MODE1", 16)};
  image.hunks = chd_test::cdzs_hunks(image);
  // Eight frames need one bitmap byte and a two-byte base length, so two bytes end inside this
  // prefix.
  image.hunks[1].stored.resize(2);  // shorter than bitmap and base length
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  EXPECT_EQ(read_error(*o, 0), "read");
  EXPECT_EQ(read_error(*o, 1), "the CHD is damaged: a CD hunk is cut (hunk 1, cdzs)");
}

TEST(ChdReader, ReadersOnTwoThreadsAgree) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.raw = pattern(64 * 4096, 8);
  image.hunks = chd_test::zstd_hunks(image);
  auto o = open(image);
  ASSERT_TRUE(o->reader);
  Bytes serial;
  Bytes out(4096);
  for (std::uint32_t h = 0; h < 64; ++h) {
    ASSERT_TRUE(disc::read_hunk(*o->reader, h, out));
    serial.insert(serial.end(), out.begin(), out.end());
  }
  Bytes a(serial.size()), b(serial.size());
  // Each thread makes its own reader, and the two share only the const image. Read results are
  // dropped inside the threads; the comparison with the serial pass judges them after the joins.
  auto run = [&](Bytes& dest) {
    auto reader = disc::new_chd_reader(o->image);
    for (std::uint32_t h = 0; h < 64; ++h) (void)disc::read_hunk(*reader, h, std::span(dest).subspan(h * 4096, 4096));
  };
  // std::thread copies its arguments, so std::ref is needed for the threads to fill a and b
  // themselves.
  std::thread t1(run, std::ref(a)), t2(run, std::ref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(a, serial);
  EXPECT_EQ(b, serial);
  EXPECT_EQ(serial, image.raw);
}

// The ISO view reads through hunk boundaries, stops at its end and fails a read that reaches a damaged hunk,
// saying why, while reads elsewhere go on.
TEST(ChdIsoView, ReadsAcrossHunksToItsEnd) {
  chd_test::Image image;
  image.codecs[0] = disc::chd_codec_zstd;
  image.raw = pattern(4 * 4096 + 2048, 9);
  image.hunks = chd_test::zstd_hunks(image);
  // The right checksum with one bit flipped is certain to be wrong, whatever the data.
  image.hunks[2].crc = static_cast<std::uint16_t>(disc::crc16_ccitt(chd_test::hunk_data(image, 2)) ^ 1);
  ts::TempDir dir;
  ts::write_bytes(dir / "t.chd", chd_test::build(image));
  auto view = disc::ChdIsoView::open(dir / "t.chd");
  ASSERT_TRUE(view) << view.error().text;
  ASSERT_EQ(view->size(), image.raw.size());
  Bytes out(8192);
  auto read = [&](std::uint64_t offset, std::uint64_t count) {
    return view->read_at(offset, std::span(out).first(static_cast<std::size_t>(count)));
  };
  // None of these reads touches the damaged hunk 2. The second ends at byte 8000, before hunk 2
  // starts at 8192. A read past the end is shortened, and one that starts at the end gives 0 bytes
  // and no error.
  struct Case {
    std::uint64_t offset, count, got;
  } cases[] = {
      {0, 100, 100},
      {4000, 4000, 4000},  // from hunk 0 into hunk 1
      {image.raw.size() - 100, 300, 100},
      {image.raw.size(), 10, 0},
  };
  for (const Case& c : cases) {
    auto n = read(c.offset, c.count);
    ASSERT_TRUE(n) << c.offset;
    ASSERT_EQ(*n, c.got) << c.offset;
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + *n, image.raw.begin() + c.offset)) << c.offset;
  }
  auto damaged = read(2 * 4096 + 5, 10);
  ASSERT_FALSE(damaged);
  // The error code only says that the data is bad; the text with the hunk number comes from
  // failure().
  EXPECT_EQ(damaged.error(), std::errc::illegal_byte_sequence);
  EXPECT_EQ(view->failure().text, "the CHD is damaged: hunk 2 does not match its checksum");
  auto after = read(3 * 4096, 4096);
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4096, image.raw.begin() + 3 * 4096));
}

}  // namespace

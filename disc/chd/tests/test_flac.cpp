// The FLAC frame decoder against streams made by the reference `flac` encoder (stream header stripped), and
// against small frames written bit by bit here for the cases the encoder never produces.
#include "disc/chd/flac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"

namespace {

namespace ts = testing_support;
using Bytes = std::vector<std::uint8_t>;

// ---- fixtures from the reference encoder ----------------------------------------------------------------

// Interleaved 16-bit stereo samples.
using Pcm = std::vector<std::int16_t>;

// The fixed seed gives the same samples on every run. A kind that matches no branch yields
// silence, so a misspelt name would pass unnoticed as zeros.
Pcm make_pcm(const std::string& kind, std::size_t pairs) {
  Pcm pcm(pairs * 2);
  std::mt19937 rng(12345);
  for (std::size_t i = 0; i < pairs; ++i) {
    double t = static_cast<double>(i);
    std::int32_t l = 0, r = 0;
    if (kind == "random") {
      // Keeps the low 16 bits of the random number, which covers the full sample range.
      l = static_cast<std::int16_t>(rng());
      r = static_cast<std::int16_t>(rng());
    } else if (kind == "sine") {
      l = static_cast<std::int32_t>(12000 * std::sin(t * 0.031) + 3000 * std::sin(t * 0.27));
      r = static_cast<std::int32_t>(9000 * std::sin(t * 0.017 + 1.0)) + static_cast<std::int32_t>(rng() % 64) - 32;
    } else if (kind == "loud") {
      // Clipped at both rails, so long runs sit at -32768 and 32767.
      l = static_cast<std::int32_t>(90000 * std::sin(t * 0.003));
      r = static_cast<std::int32_t>(-70000 * std::sin(t * 0.0045));
      // Without the clamp the cast to 16 bits below would wrap the peaks around instead of holding
      // them at the rails.
      l = std::clamp(l, -32768, 32767);
      r = std::clamp(r, -32768, 32767);
    } else if (kind == "coarse") {
      // Every sample a multiple of 8: the encoder marks three wasted bits.
      l = (static_cast<std::int32_t>(2000 * std::sin(t * 0.05)) / 8) * 8;
      r = (static_cast<std::int32_t>(rng() % 4096) - 2048) * 8;
    } else if (kind == "quiet") {
      l = static_cast<std::int32_t>(rng() % 5) - 2;
      // The right channel alternates between small noise and pure zeros every 700 pairs: noise in
      // pairs 0 to 699, zeros in 700 to 1399.
      r = (i / 700) % 2 ? 0 : static_cast<std::int32_t>(rng() % 3) - 1;
    }  // "silence": zeros
    pcm[2 * i] = static_cast<std::int16_t>(l);
    pcm[2 * i + 1] = static_cast<std::int16_t>(r);
  }
  return pcm;
}

Bytes pcm_bytes(const Pcm& pcm, bool big_endian) {
  Bytes out;
  out.reserve(pcm.size() * 2);
  for (std::int16_t s : pcm) {
    // Made unsigned first so that both bytes are plain parts of the two's complement pattern: -2
    // is 0xFFFE and gives FE FF in little-endian order.
    auto u = static_cast<std::uint16_t>(s);
    if (big_endian) {
      out.push_back(static_cast<std::uint8_t>(u >> 8));
      out.push_back(static_cast<std::uint8_t>(u));
    } else {
      out.push_back(static_cast<std::uint8_t>(u));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

// The frames of a .flac file: everything after "fLaC" and the metadata blocks.
Bytes strip_stream_header(const Bytes& file) {
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_GE(file.size(), 8u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "fLaC");
  std::size_t at = 4;
  for (;;) {
    EXPECT_LE(at + 4, file.size());
    // A metadata block starts with one byte whose top bit marks the last block, then a 24-bit
    // big-endian length that leaves out these four bytes. A 34-byte stream info block at offset 4
    // moves the position to 4 + 4 + 34 = 42, and the first frame follows the last block.
    const bool last = file[at] & 0x80;
    const std::size_t length = (std::size_t{file[at + 1]} << 16) | (std::size_t{file[at + 2]} << 8) | file[at + 3];
    at += 4 + length;
    if (last) break;
  }
  return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
}

// Encodes raw little-endian signed samples with the reference encoder and returns its frames.
Bytes encode(const ts::TempDir& dir, const Bytes& raw, const std::vector<std::string>& options, int bps = 16) {
  ts::write_bytes(dir / "in.raw", raw);
  // The file names are fixed, so --force is needed when a test encodes more than once in its
  // folder. --lax permits settings outside the streamable subset, such as predictor order 32 or
  // blocks of 16384 at this sample rate.
  std::vector<std::string> argv = {"flac",
                                   "--silent",
                                   "--force",
                                   "--force-raw-format",
                                   "--endian=little",
                                   "--sign=signed",
                                   "--channels=2",
                                   "--bps=" + std::to_string(bps),
                                   "--sample-rate=44100",
                                   "--lax"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-o", "out.flac", "in.raw"});
  ts::RunResult result = ts::run(argv, {.cwd = dir.path()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return strip_stream_header(ts::read_bytes(dir / "out.flac"));
}

// Halves the pair count until it is at most 2048, rounding down: 40000 goes through 20000, 10000,
// 5000 and 2500 to 1250. Only frames with block size code 0 make use of the result.
std::uint32_t caller_block_size(std::size_t pairs) {
  std::size_t b = pairs;
  while (b > 2048) b /= 2;
  return static_cast<std::uint32_t>(b);
}

struct Decoded {
  std::expected<std::size_t, std::string> used;
  Bytes out;
};

Decoded decode(disc::FlacDecoder& decoder, const Bytes& frames, std::size_t pairs, bool big_endian = false,
               std::uint32_t code0 = 0) {
  Decoded d;
  // 0xEE marks bytes the decoder did not write. Zeros would pass for silence.
  d.out.assign(pairs * 4, 0xEE);
  // A code0 of 0 stands for the size derived from the pair count.
  d.used = decoder.decode_flac_samples(frames, code0 ? code0 : caller_block_size(pairs), pairs, big_endian, d.out);
  return d;
}

// GoogleTest builds a new fixture for each test, so folder and decoder start fresh there. Within a
// test, one decoder handles all the cases in turn, which also shows that nothing left over from
// one stream disturbs the next.
class FlacStreams : public ::testing::Test {
 protected:
  void SetUp() override { QOR_REQUIRE_PROGRAMS("flac"); }
  ts::TempDir dir_;
  disc::FlacDecoder decoder_;
};

TEST_F(FlacStreams, EncoderOutputDecodesToItsInput) {
  struct Case {
    std::string kind;
    std::vector<std::string> options;
  };
  std::vector<Case> cases;
  for (const char* kind : {"random", "silence", "sine", "loud", "coarse", "quiet"})
    for (int level : {0, 3, 5, 8}) cases.push_back({kind, {"-" + std::to_string(level)}});
  // Block sizes of every coding: table sizes (192, 576 × 2^n, 256 × 2^n), an 8-bit field (100), a 16-bit
  // field (1000, 4700); LPC orders up to 32, partition orders up to 8, fixed and adaptive stereo.
  for (const char* b : {"192", "576", "2304", "4608", "256", "16384", "32768", "100", "1000", "4700"})
    cases.push_back({"sine", {"-5", "-b", b}});
  cases.push_back({"sine", {"-8", "-l", "32", "-b", "4096"}});
  cases.push_back({"sine", {"-l", "1", "-b", "1152"}});
  cases.push_back({"random", {"-l", "7", "-r", "8", "-b", "4096"}});
  cases.push_back({"quiet", {"-l", "12", "-r", "0,8", "-e", "-p"}});
  cases.push_back({"sine", {"-m", "-e"}});
  cases.push_back({"loud", {"-M"}});
  cases.push_back({"sine", {"-l", "0", "-r", "3"}});  // fixed predictors only

  // Not a multiple of every block size, so short last blocks are covered too: at 4608 there are
  // eight full blocks and one of 3136 pairs.
  const std::size_t pairs = 40000;
  for (const Case& c : cases) {
    std::string label = c.kind;
    for (const auto& o : c.options) label += " " + o;
    SCOPED_TRACE(label);
    const Pcm pcm = make_pcm(c.kind, pairs);
    const Bytes frames = encode(dir_, pcm_bytes(pcm, false), c.options);
    // The byte order concerns only the output; the same frames must give both forms.
    for (bool big : {false, true}) {
      Decoded d = decode(decoder_, frames, pairs, big);
      ASSERT_TRUE(d.used.has_value()) << d.used.error();
      // The count must take in the checksum of the last frame, so that whatever follows the audio
      // can be found.
      EXPECT_EQ(*d.used, frames.size());
      EXPECT_TRUE(d.out == pcm_bytes(pcm, big));
    }
  }
}

TEST_F(FlacStreams, OtherSampleSizesKeepTheLow16Bits) {
  const std::size_t pairs = 5000;
  std::mt19937 rng(7);
  for (int bps : {8, 24}) {
    SCOPED_TRACE(bps);
    const int bytes = bps / 8;
    Bytes raw;
    Bytes expected;
    for (std::size_t i = 0; i < pairs * 2; ++i) {
      // i / 2 is the pair and i % 2 the channel, each channel with its own frequency. The
      // amplitudes leave room for the noise within 8 and 24 bits.
      std::int32_t v = static_cast<std::int32_t>((bps == 8 ? 100 : 6000000) *
                                                 std::sin(static_cast<double>(i / 2) * (i % 2 ? 0.01 : 0.023)));
      v += static_cast<std::int32_t>(rng() % 7) - 3;
      for (int k = 0; k < bytes; ++k)
        raw.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
      // The expected output is the low 16 bits of the sign-extended value. An 8-bit -3 becomes FD
      // FF, and a 24-bit 0x123456 becomes 56 34, losing its top byte.
      expected.push_back(static_cast<std::uint8_t>(v));
      expected.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> 8));
    }
    const Bytes frames = encode(dir_, raw, {"-5"}, bps);
    Decoded d = decode(decoder_, frames, pairs);
    ASSERT_TRUE(d.used.has_value()) << d.used.error();
    EXPECT_TRUE(d.out == expected);
  }
}

TEST_F(FlacStreams, StopsAfterTheFrameThatCompletesThePairs) {
  const std::size_t pairs = 1152 * 5;
  const Pcm pcm = make_pcm("sine", pairs);
  const Bytes all = pcm_bytes(pcm, false);
  const Bytes frames = encode(dir_, all, {"-5", "-b", "1152"});
  // 2305 pairs need three frames; the output holds only the pairs asked for.
  for (std::size_t first : {std::size_t{1152}, std::size_t{2304}, std::size_t{2305}}) {
    SCOPED_TRACE(first);
    Decoded head = decode(decoder_, frames, first);
    ASSERT_TRUE(head.used.has_value()) << head.used.error();
    EXPECT_TRUE(std::equal(head.out.begin(), head.out.end(), all.begin()));
    // The bytes used end exactly at a frame boundary: the rest decodes on its own.
    const std::size_t whole = (first + 1151) / 1152 * 1152;
    const Bytes rest(frames.begin() + static_cast<std::ptrdiff_t>(*head.used), frames.end());
    Decoded tail = decode(decoder_, rest, pairs - whole);
    ASSERT_TRUE(tail.used.has_value()) << tail.used.error();
    EXPECT_EQ(*head.used + *tail.used, frames.size());
    EXPECT_TRUE(std::equal(tail.out.begin(), tail.out.end(), all.begin() + static_cast<std::ptrdiff_t>(whole * 4)));
  }
}

TEST_F(FlacStreams, DamagedStreamsGiveTheirTexts) {
  const std::size_t pairs = 4608;
  // Pairs and block size are equal, so the stream is a single frame. 4608 has its own code in the
  // header and needs no separate size field, which keeps the byte positions used below fixed.
  const Bytes frames = encode(dir_, pcm_bytes(make_pcm("sine", pairs), false), {"-5", "-b", "4608"});
  ASSERT_EQ(frames[4], 0x00);  // one-byte frame number: the CRC-8 is byte 5 and the first subframe byte 6
  using Edits = std::vector<std::pair<std::size_t, std::uint8_t>>;
  struct Case {
    const char* name;
    Edits edits;
    std::string text;
  };
  const auto b2 = frames[2], b3 = frames[3], b6 = frames[6];
  // Byte 2 ends in the sample rate code. Byte 3 holds the channel assignment in its upper half,
  // then three bits of sample size. Byte 6 is a padding bit, six bits of subframe type and the
  // wasted-bits flag. Masks keep the neighbouring fields as encoded, so each edit breaks one rule.
  // 0xC2 promises one continuation byte, and the 0x00 after it is none.
  const Case cases[] = {
      {"no sync", {{0, 0xFE}}, "a FLAC frame does not start with its sync code"},
      {"reserved sample size", {{3, (b3 & 0xF1) | (3 << 1)}}, "a FLAC frame uses a reserved sample size"},
      {"continuation byte as number", {{4, 0x80}}, "a FLAC frame number is malformed"},
      {"number 0xFF", {{4, 0xFF}}, "a FLAC frame number is malformed"},
      {"number without continuation", {{4, 0xC2}, {5, 0x00}}, "a FLAC frame number is malformed"},
      {"sample rate 15", {{2, b2 | 0x0F}}, "a FLAC frame uses an invalid sample rate"},
      {"mono", {{3, b3 & 0x0F}}, "a CHD FLAC frame must be stereo"},
      {"three channels", {{3, (b3 & 0x0F) | 0x20}}, "a CHD FLAC frame must be stereo"},
      {"assignment 11", {{3, (b3 & 0x0F) | 0xB0}}, "a CHD FLAC frame must be stereo"},
      {"padding bit", {{6, b6 | 0x80}}, "a FLAC subframe starts with a set padding bit"},
      {"reserved type 2", {{6, 2 << 1}}, "a FLAC subframe has the reserved type 2"},
      {"reserved type 13", {{6, 13 << 1}}, "a FLAC subframe has the reserved type 13"},
      {"reserved type 31", {{6, 31 << 1}}, "a FLAC subframe has the reserved type 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = frames;
    for (auto [at, value] : c.edits) bad[at] = value;
    Decoded d = decode(decoder_, bad, pairs);
    ASSERT_FALSE(d.used.has_value());
    EXPECT_EQ(d.used.error(), c.text);
  }
  // Wrong checksums are not looked at.
  Bytes crc = frames;
  // Byte 5 is the header's CRC-8, and the last two bytes are the frame's CRC-16. This is also why
  // the edits above need no new checksums to reach the check they aim at.
  crc[5] ^= 0x5A;
  crc[crc.size() - 1] ^= 0xFF;
  crc[crc.size() - 2] ^= 0x01;
  EXPECT_TRUE(decode(decoder_, crc, pairs).used.has_value());
  // Cut anywhere, down to half of the CRC-16, or asked for more pairs than the data holds.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, frames.size() / 2, frames.size() - 6, frames.size() - 1}) {
    SCOPED_TRACE(cut);
    Decoded d = decode(decoder_, Bytes(frames.begin(), frames.end() - static_cast<std::ptrdiff_t>(cut)), pairs);
    ASSERT_FALSE(d.used.has_value());
    EXPECT_EQ(d.used.error(), "the FLAC data ends inside a frame");
  }
  // The only frame ends one pair too early, so the decoder looks for another and finds no data.
  Decoded more = decode(decoder_, frames, pairs + 1);
  ASSERT_FALSE(more.used.has_value());
  EXPECT_EQ(more.used.error(), "the FLAC data ends inside a frame");
  // The output must hold four bytes per pair.
  Bytes small(pairs * 4 - 1);
  auto r = decoder_.decode_flac_samples(frames, 1024, pairs, false, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the FLAC output buffer is too small");
}

// Frames of block size code 0 take the caller's block size. The encoder never writes code 0, so frames with a
// 16-bit block size field are rewritten to code 0 without the field.
TEST_F(FlacStreams, BlockSizeCodeZeroUsesTheCallersSize) {
  const std::size_t block = 1176;  // a CD hunk of 8 frames: 4704 pairs, halved twice
  const std::size_t pairs = 4 * block;
  ASSERT_EQ(caller_block_size(pairs), block);
  const Pcm pcm = make_pcm("sine", pairs);
  Bytes frames;
  for (std::size_t f = 0; f < 4; ++f) {
    const Pcm part(pcm.begin() + static_cast<std::ptrdiff_t>(f * block * 2),
                   pcm.begin() + static_cast<std::ptrdiff_t>((f + 1) * block * 2));
    // Each block is encoded on its own, so all four frames carry number 0. The decoder has to
    // accept repeated numbers for the joined stream to work.
    Bytes one = encode(dir_, pcm_bytes(part, false), {"-5", "-b", std::to_string(block)});
    // These checks pin down the layout that the rewrite relies on. The size field holds the block
    // size minus one: 1176 is stored as 1175, bytes 04 97.
    ASSERT_EQ(one[2] >> 4, 7);  // 16-bit block size field after the one-byte frame number
    ASSERT_EQ(one[4], 0x00);
    ASSERT_EQ((std::size_t{one[5]} << 8 | one[6]) + 1, block);
    // Clears the block size code and keeps the sample rate code. Removing the two size bytes next
    // leaves both checksums stale, which the decoder does not mind.
    one[2] &= 0x0F;
    one.erase(one.begin() + 5, one.begin() + 7);
    frames.insert(frames.end(), one.begin(), one.end());
  }
  Decoded d = decode(decoder_, frames, pairs, true);
  ASSERT_TRUE(d.used.has_value()) << d.used.error();
  EXPECT_EQ(*d.used, frames.size());
  EXPECT_TRUE(d.out == pcm_bytes(pcm, true));
  // The caller's size also counts for the size limit.
  Decoded big = decode(decoder_, frames, pairs, false, 65537);
  ASSERT_FALSE(big.used.has_value());
  EXPECT_EQ(big.used.error(), "a FLAC block is too big");
}

// Mutated encoder output must decode or fail with one of the decoder's texts, never crash; the sanitizer
// stage runs this loop under ASan and UBSan.
TEST_F(FlacStreams, RandomMutationsNeverCrash) {
  const std::size_t pairs = 3000;
  const Bytes frames = encode(dir_, pcm_bytes(make_pcm("sine", pairs), false), {"-8", "-b", "576", "-l", "32"});
  const Bytes noisy = encode(dir_, pcm_bytes(make_pcm("random", pairs), false), {"-0", "-b", "1000"});
  std::mt19937 rng(99);
  std::vector<std::uint8_t> out(pairs * 4);
  int failures = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    // Every third round starts from the noise stream, the others from the one with high predictor
    // orders. Each round takes a fresh copy, so damage does not pile up.
    Bytes bad = iteration % 3 == 0 ? noisy : frames;
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % bad.size();
      switch (rng() % 4) {
        case 0: bad[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: bad[at] = static_cast<std::uint8_t>(rng()); break;
        // At least one byte stays, because the next edit takes a remainder by the size.
        case 2: bad.resize(std::max<std::size_t>(at, 1)); break;
        default: bad.insert(bad.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      }
    }
    // Caller sizes run from 0 to 69999, so both zero and sizes over the block limit occur.
    auto r = decoder_.decode_flac_samples(bad, static_cast<std::uint32_t>(rng() % 70000), pairs, rng() % 2, out);
    // Success is a valid outcome, for instance when an edit only hits a checksum or sample bits.
    // Then the count of bytes used must stay within the input.
    if (r) {
      EXPECT_LE(*r, bad.size());
    } else {
      ++failures;
      EXPECT_TRUE(r.error().starts_with("a FLAC ") || r.error().starts_with("the FLAC ") ||
                  r.error() == "a CHD FLAC frame must be stereo")
          << r.error();
    }
  }
  // Guards against a loop that never damages anything.
  EXPECT_GT(failures, 0);
}

// ---- frames written bit by bit -------------------------------------------------------------------------

class BitWriter {
 public:
  // Writes the highest bit first. n may exceed 64, as in bits(0, 80): positions above 63 are
  // written as zeros, because shifting a 64-bit value that far is undefined.
  BitWriter& bits(std::uint64_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit(i < 64 ? (value >> i) & 1 : 0);
    return *this;
  }
  BitWriter& zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bit(0);
    return *this;
  }
  BitWriter& align() {
    while (fill_ != 0) bit(0);
    return *this;
  }
  // Pads the last byte with zero bits and returns a copy of everything written.
  Bytes done() {
    align();
    return bytes_;
  }

 private:
  // fill_ is the number of bits used in the last byte, and 0 means that the next bit opens a new
  // one. After bits(5, 3) there is one byte, 0xA0, and fill_ is 3.
  void bit(unsigned b) {
    if (fill_ == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> fill_);
    fill_ = (fill_ + 1) % 8;
  }
  Bytes bytes_;
  unsigned fill_ = 0;
};

// A frame header with an 8-bit block size field (blocks of 1 to 256), 44.1 kHz and a one-byte frame number,
// CRC-8 left zero. Subframes follow; end_frame aligns and adds a zero CRC-16.
BitWriter frame_header(unsigned block, unsigned assignment, unsigned size_code = 4) {
  BitWriter w;
  w.bits(0x3FFE, 14).bits(0, 2).bits(6, 4).bits(9, 4).bits(assignment, 4).bits(size_code, 3).bits(0, 1);
  // Frame number, block size minus one, CRC-8. Storing the size minus one is how eight bits reach
  // a block of 256; a block of 0 cannot be expressed.
  w.bits(0, 8).bits(block - 1, 8).bits(0, 8);
  return w;
}

Bytes end_frame(BitWriter& w) { return w.align().bits(0, 16).done(); }

void verbatim(BitWriter& w, const std::vector<std::int32_t>& samples, unsigned bits) {
  // Padding bit, type 1 for verbatim, no wasted bits.
  w.bits(0, 1).bits(1, 6).bits(0, 1);
  // Masks each sample to its two's complement form in the given width: -1 in 17 bits is 0x1FFFF.
  // Samples are 32-bit here, so a 33-bit side channel has to be written by other means.
  for (std::int32_t s : samples) w.bits(static_cast<std::uint32_t>(s) & ((1ull << bits) - 1), bits);
}

// Expects little-endian output; the casts bring back the sign.
std::pair<std::int16_t, std::int16_t> pair_at(const Bytes& out, std::size_t n) {
  return {static_cast<std::int16_t>(out[4 * n] | out[4 * n + 1] << 8),
          static_cast<std::int16_t>(out[4 * n + 2] | out[4 * n + 3] << 8)};
}

TEST(FlacFrames, AllStereoAssignmentsGiveTheSamePairs) {
  const std::vector<std::int32_t> left = {0, 1, -1, 32767, -32768, 32767, -32768, 1234, -4321, 7};
  const std::vector<std::int32_t> right = {0, -1, 1, -32768, 32767, 32767, -32768, -1234, 99, 8};
  std::vector<std::int32_t> side, mid;
  for (std::size_t i = 0; i < left.size(); ++i) {
    // The difference of two 16-bit samples needs 17 bits: 32767 - (-32768) = 65535.
    side.push_back(left[i] - right[i]);
    // The shift drops the lowest bit of the sum. The side channel has the same parity and gives it
    // back: for 7 and 8, mid is 7 and side is -1, so the sum is 2 * 7 + 1 = 15, left (15 - 1) / 2
    // = 7 and right (15 + 1) / 2 = 8.
    mid.push_back((left[i] + right[i]) >> 1);
  }
  struct Case {
    unsigned assignment;
    const std::vector<std::int32_t>& a;
    unsigned a_bits;
    const std::vector<std::int32_t>& b;
    unsigned b_bits;
  };
  // Assignment 1 codes both channels independently, 8 is left and side, 9 side and right, 10 mid
  // and side. The side channel comes first in 9, so the wider channel changes places.
  const Case cases[] = {
      {1, left, 16, right, 16}, {8, left, 16, side, 17}, {9, side, 17, right, 16}, {10, mid, 16, side, 17}};
  disc::FlacDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    BitWriter w = frame_header(static_cast<unsigned>(left.size()), c.assignment);
    verbatim(w, c.a, c.a_bits);
    verbatim(w, c.b, c.b_bits);
    const Bytes frame = end_frame(w);
    Bytes out(left.size() * 4);
    // The frame carries its own block size, so the caller's can be 0.
    auto r = decoder.decode_flac_samples(frame, 0, left.size(), false, out);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, frame.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      EXPECT_EQ(pair_at(out, i).first, left[i]) << i;
      EXPECT_EQ(pair_at(out, i).second, right[i]) << i;
    }
  }
  // Mid 3, side 1: m = 7, left 4, right 3.
  BitWriter w = frame_header(1, 10);
  verbatim(w, {3}, 16);
  verbatim(w, {1}, 17);
  Bytes out(4);
  ASSERT_TRUE(decoder.decode_flac_samples(end_frame(w), 0, 1, false, out).has_value());
  EXPECT_EQ(pair_at(out, 0), std::make_pair(std::int16_t{4}, std::int16_t{3}));
}

// A 32-bit left/side frame: the side channel needs 33 bits, which the decoder reads whole.
TEST(FlacFrames, ThirtyTwoBitSideChannel) {
  // Held in 64 bits so that the subtraction below cannot overflow. INT32_MIN - INT32_MAX is
  // -4294967295, which needs all 33 bits.
  const std::vector<std::int64_t> left = {INT32_MIN, INT32_MAX, 0x12345678, -0x1234};
  const std::vector<std::int64_t> right = {INT32_MAX, INT32_MIN, -0x7654321, 0x4321};
  BitWriter w = frame_header(static_cast<unsigned>(left.size()), 8, 7);
  w.bits(0, 1).bits(1, 6).bits(0, 1);
  for (std::int64_t v : left) w.bits(static_cast<std::uint64_t>(v), 32);
  w.bits(0, 1).bits(1, 6).bits(0, 1);
  for (std::size_t i = 0; i < left.size(); ++i) w.bits(static_cast<std::uint64_t>(left[i] - right[i]), 33);
  Bytes out(left.size() * 4);
  disc::FlacDecoder decoder;
  auto r = decoder.decode_flac_samples(end_frame(w), 0, left.size(), false, out);
  ASSERT_TRUE(r.has_value()) << r.error();
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Only the low 16 bits reach the output: 0x12345678 gives 0x5678, INT32_MIN gives 0 and
    // INT32_MAX gives -1.
    EXPECT_EQ(pair_at(out, i).first, static_cast<std::int16_t>(left[i])) << i;
    EXPECT_EQ(pair_at(out, i).second, static_cast<std::int16_t>(right[i])) << i;
  }
}

TEST(FlacFrames, SubframeCodings) {
  disc::FlacDecoder decoder;
  // Constant with wasted bits: width 1 (value -1), shifted left by 15 → -32768.
  BitWriter w = frame_header(4, 1);
  // Wasted bits are coded in unary as the count minus one: 14 zeros and a 1 mean 15, which leaves
  // one bit of the 16 for the value.
  w.bits(0, 1).bits(0, 6).bits(1, 1).zeros(14).bits(1, 1).bits(1, 1);
  // Fixed order 2 with warm-up 10, 20 and an escaped partition of 4-bit values 0, -3.
  w.bits(0, 1).bits(10, 6).bits(0, 1).bits(10, 16).bits(20, 16);
  // Residual method 0, partition order 0, then parameter 15, the escape that announces plain
  // values, and their width of 4 in five bits. Only two values follow, as the block of 4 already
  // has two warm-up samples; 13 is -3 in four bits.
  w.bits(0, 2).bits(0, 4).bits(15, 4).bits(4, 5).bits(0, 4).bits(13, 4);
  Bytes out(16);
  auto r = decoder.decode_flac_samples(end_frame(w), 0, 4, false, out);
  ASSERT_TRUE(r.has_value()) << r.error();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pair_at(out, i).first, -32768);
  EXPECT_EQ(pair_at(out, 2).second, 30);  // 2 × 20 − 10 + 0
  EXPECT_EQ(pair_at(out, 3).second, 37);  // 2 × 30 − 20 − 3

  // LPC order 1, precision 2 (coefficient 1), shift 0, Rice method 1 with parameter 0: x[t] = x[t−1] + r.
  BitWriter l = frame_header(3, 1);
  l.bits(0, 1).bits(32, 6).bits(0, 1).bits(static_cast<std::uint32_t>(-5) & 0xFFFF, 16);
  // The precision is stored minus one, so 1 means two bits. Five bits of shift come next, then the
  // coefficient.
  l.bits(1, 4).bits(0, 5).bits(1, 2);
  // Method 1 has a five-bit Rice parameter where method 0 has four. With parameter 0 a value is
  // its unary part alone: two zeros and a 1 are 2, one zero and a 1 are 1.
  l.bits(1, 2).bits(0, 4).bits(0, 5).bits(0b001, 3).bits(0b01, 2);  // zig-zag 2 → 1, 1 → −1
  verbatim(l, {0, 0, 0}, 16);
  Bytes lout(12);
  r = decoder.decode_flac_samples(end_frame(l), 0, 3, false, lout);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(pair_at(lout, 0).first, -5);
  EXPECT_EQ(pair_at(lout, 1).first, -4);
  EXPECT_EQ(pair_at(lout, 2).first, -5);
}

TEST(FlacFrames, DamagedSubframesGiveTheirTexts) {
  auto header = [](unsigned block) { return frame_header(block, 1); };
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::size_t pairs;
    std::string text;
  };
  // Most frames go on with zero bits after the field they break, so that the decoder meets the bad
  // field before it can run out of data.
  const Case cases[] = {
      {"wastes every bit",
       [&] {
         BitWriter w = header(4);
         // 15 zeros and a 1 mean 16 wasted bits, all that a 16-bit sample has.
         w.bits(0, 1).bits(0, 6).bits(1, 1).zeros(15).bits(1, 1).bits(0, 32);
         return end_frame(w);
       },
       4, "a FLAC subframe wastes every bit"},
      {"fixed predictor longer than its block",
       [&] {
         BitWriter w = header(2);
         // Types 8 to 12 are fixed predictors of order 0 to 4, so 11 needs three warm-up samples
         // in a block of two.
         w.bits(0, 1).bits(11, 6).bits(0, 1).bits(0, 64);
         return end_frame(w);
       },
       2, "a FLAC predictor is longer than its block"},
      {"LPC predictor longer than its block",
       [&] {
         BitWriter w = header(3);
         // LPC types are 31 plus the order, so 35 is order 4 in a block of three.
         w.bits(0, 1).bits(35, 6).bits(0, 1).bits(0, 80);
         return end_frame(w);
       },
       3, "a FLAC predictor is longer than its block"},
      {"precision 15",
       [&] {
         BitWriter w = header(8);
         // The 16 zero bits are the single warm-up sample; the precision field comes right after
         // it.
         w.bits(0, 1).bits(32, 6).bits(0, 1).bits(0, 16).bits(15, 4).bits(0, 40);
         return end_frame(w);
       },
       8, "a FLAC predictor has an invalid precision"},
      {"negative shift",
       [&] {
         BitWriter w = header(8);
         // The shift is a signed five-bit number, so 0x1F is -1.
         w.bits(0, 1).bits(32, 6).bits(0, 1).bits(0, 16).bits(0, 4).bits(0x1F, 5).bits(0, 40);
         return end_frame(w);
       },
       8, "a FLAC predictor has a negative shift"},
      {"residual coding 2",
       [&] {
         BitWriter w = header(8);
         // Type 8 has order 0 and no warm-up, so the coding method follows the subframe header
         // directly.
         w.bits(0, 1).bits(8, 6).bits(0, 1).bits(2, 2).bits(0, 40);
         return end_frame(w);
       },
       8, "a FLAC residual uses a reserved coding"},
      {"residual coding 3",
       [&] {
         BitWriter w = header(8);
         w.bits(0, 1).bits(8, 6).bits(0, 1).bits(3, 2).bits(0, 40);
         return end_frame(w);
       },
       8, "a FLAC residual uses a reserved coding"},
      {"partitions do not divide a block of 4600",
       [&] {
         BitWriter w;
         // Written out by hand because 4600 does not fit the 8-bit size field of frame_header;
         // code 7 selects a 16-bit field.
         w.bits(0x3FFE, 14).bits(0, 2).bits(7, 4).bits(9, 4).bits(1, 4).bits(4, 3).bits(0, 1);
         w.bits(0, 8).bits(4599, 16).bits(0, 8);
         // Partition order 4 makes 16 partitions, and 4600 / 16 = 287.5 is not whole.
         w.bits(0, 1).bits(12, 6).bits(0, 1).bits(0, 64).bits(0, 2).bits(4, 4).bits(0, 40);
         return end_frame(w);
       },
       4600, "a FLAC residual partition does not fit its block"},
      {"first partition shorter than the order",
       [&] {
         BitWriter w = header(8);
         // Partition order 2 splits eight samples into four partitions of two, but four warm-up
         // samples must come out of the first.
         w.bits(0, 1).bits(12, 6).bits(0, 1).bits(0, 64).bits(0, 2).bits(2, 4).bits(0, 40);
         return end_frame(w);
       },
       8, "a FLAC residual partition does not fit its block"},
      {"unary code of more than 2^20 zeros",
       [&] {
         BitWriter w = header(1);
         // One zero over the limit, so the run is refused although a 1 does end it.
         w.bits(0, 1).bits(8, 6).bits(0, 1).bits(0, 2).bits(0, 4).bits(0, 4).zeros((1u << 20) + 1).bits(1, 1);
         return end_frame(w);
       },
       1, "a FLAC unary code never ends"},
      {"unary code running to the end",
       [&] {
         BitWriter w = header(1);
         // 5000 zeros stay far below the limit, so here the end of the data is what stops the run.
         // No 1 bit may follow, or the code would be complete.
         w.bits(0, 1).bits(8, 6).bits(0, 1).bits(0, 2).bits(0, 4).bits(0, 4).zeros(5000);
         return w.done();
       },
       1, "the FLAC data ends inside a frame"},
  };
  disc::FlacDecoder decoder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.pairs * 4);
    auto r = decoder.decode_flac_samples(c.make(), 0, c.pairs, false, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
  }
}

TEST(FlacBitReader, ReadsAndLimits) {
  const Bytes bytes = {0b1011'0010, 0xFF, 0x01};
  disc::FlacBitReader r(bytes);
  EXPECT_EQ(r.read_unsigned(3).value(), 0b101u);
  // A read of zero bits gives 0 and does not move the position.
  EXPECT_EQ(r.read_signed(0).value(), 0);
  EXPECT_EQ(r.read_signed(3).value(), -4);  // 100
  EXPECT_EQ(r.read_unary().value(), 0u);    // the next bit is already the 1
  EXPECT_EQ(r.bit_position(), 7u);
  // Crosses a byte boundary: the last bit of the first byte, a 0, then the eight ones of the
  // second.
  EXPECT_EQ(r.read_unsigned(9).value(), 0b0'1111'1111u);
  // Takes four bits when its argument is false, which leaves 0001 for the unary read: three zeros,
  // then the 1 that ends both the code and the data.
  EXPECT_EQ(r.read_rice_parameter(false).value(), 0u);
  EXPECT_EQ(r.read_unary().value(), 3u);
  EXPECT_EQ(r.read_unsigned(1).error(), "the FLAC data ends inside a frame");

  // A run of exactly 2^20 zeros is a value; one more zero never ends; zeros to the end are cut data.
  Bytes zeros((1u << 20) / 8, 0);
  zeros.push_back(0x80);
  EXPECT_EQ(disc::FlacBitReader(zeros).read_unary().value(), 1u << 20);
  zeros.back() = 0x40;
  EXPECT_EQ(disc::FlacBitReader(zeros).read_unary().error(), "a FLAC unary code never ends");
  const Bytes short_zeros(1000, 0);
  EXPECT_EQ(disc::FlacBitReader(short_zeros).read_unary().error(), "the FLAC data ends inside a frame");
  const Bytes one = {0x7F};
  disc::FlacBitReader s(one);
  // The top bit of 0x7F is clear, so the signed value stays positive; the next read finds nothing
  // left.
  EXPECT_EQ(s.read_signed(8).value(), 127);
  EXPECT_FALSE(s.read_signed(1).has_value());
}

}  // namespace

/*
 * Checks the reading, writing and use of the text manifest that cuts an ELF into hashed pieces and
 * builds VU1 images from them. The reader is tested first, line by line for its errors and then
 * for the records it returns, and after it the file wrapper that adds the path to a message. The
 * writer is held to an exact text and to a round trip through the reader. The last test takes
 * pieces and images built by hand past the parser, so that ranges and digests no sensible manifest
 * holds reach the validity check and the image builder. Expected digests are computed from the
 * same bytes that are passed to the code under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"
#include "generators/vu1/vu1_manifest.hpp"

using namespace gen;
using testing_support::TempDir;

namespace {

// The bytes have no ELF structure; these tests use them only as a buffer of known length to slice
// and hash.
std::vector<std::uint8_t> some_elf(std::size_t n = 4096, unsigned seed = 7) {
  auto r = testing_support::random_bytes(n, seed);
  return {r.begin(), r.end()};
}
// The range must lie inside the buffer, because subspan does no checking of its own.
std::string digest(std::span<const std::uint8_t> elf, std::size_t offset, std::size_t length) {
  return blake2b64_hex(elf.subspan(offset, length));
}

}  // namespace

TEST(Vu1ManifestReader, MalformedLinesGiveTheirMessageAndLine) {
  const auto elf = some_elf();
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // Offsets are hexadecimal and lengths decimal. The large numbers sit on type limits: 4294967297
  // is 2^32 + 1 and would pass as version 1 if cut to 32 bits, while 10000000000000000 in hex and
  // 18446744073709551616 in decimal are both 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n\n   \n", ""},
      {"r 0 1 x\nRR 0 1\nX 1 2 3\nI0:0\n", ""},  // lower-case letter, long first token, other letters: skipped
      {"V 1\nV +1\nV 0001 ignored tokens\n", ""},
      {"\n\nV 2\n", "line 3: unsupported version: 2"},
      {"V\n", "line 1: unsupported version: "},
      {"V 4294967297\n", "line 1: unsupported version: 4294967297"},
      {"R 0 16\n", "line 1: bad R line"},
      {"R 0\n", "line 1: bad R line"},
      {"R 0x10 16 abc\n", "line 1: bad number in manifest: 0x10"},
      {"R 10 -16 abc\n", "line 1: bad R line"},
      {"R zz 1x abc\n", "line 1: bad R line"},  // the length is tested before the offset
      {"R 10000000000000000 1 abc\n", "line 1: bad number in manifest: 10000000000000000"},
      {"R 10 18446744073709551616 abc\n", "line 1: bad R line"},
      {"R ffffffffffffffff 18446744073709551615 abc more\n", ""},
      {"I 0:0 # comment\n", "line 1: bad I line"},
      {"I 0:\n", "line 1: bad I line"},
      {"I 0:+\n", "line 1: bad I line"},
      {"I 0:-1\n", "line 1: bad I line"},
      {"I 0:1:2\n", "line 1: bad I line"},
      {"I g:1\n", "line 1: bad number in manifest: g"},
      {"I :1\n", "line 1: bad number in manifest: "},
      {"I\nI +10:+0 FFF:99999\n", ""},
      {"R 0 1 d\r\nI 0:0\r\nR\r\n", "line 3: bad R line"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_vu1_manifest_text(c.text, elf);
    // An accepted text has no error to read, so the other branch puts an empty string in its
    // place; a wrongly accepted line then fails the comparison with its expected message.
    if (*c.error == 0)
      EXPECT_TRUE(parsed) << testing::PrintToString(c.text) << " -> " << parsed.error();
    else
      EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << testing::PrintToString(c.text);
  }
}

TEST(Vu1ManifestReader, RecordsAndIdentity) {
  const auto elf = some_elf();
  const std::string identity = vu1_elf_identity(elf);
  EXPECT_EQ(identity, "4096 " + blake2b64_hex(elf));

  // The identity is "4096", a space and the digest, so substr(0, 4) and substr(5) split it around
  // that space and the text can join the halves with other blanks. The offset 1F in capitals, the
  // plus sign in +3f00 and the extra token after a digest must be accepted too.
  const std::string text =
      "  V 1 \n"
      "E   " +
      identity.substr(0, 4) + " \t " + identity.substr(5) +
      "\n"
      "R 1F 16 " +
      digest(elf, 0x1F, 16) +
      " extra\n"
      "I 0:0 +3f00:1\n"
      "R 0 0 " +
      blake2b64_hex(std::string_view()) +
      "\n"
      "I\n";
  const auto m = parse_vu1_manifest_text(text, elf);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->identity, ElfIdentityState::matches);
  EXPECT_EQ(m->pieces,
            (std::vector<ManifestPiece>{{0x1F, 16, digest(elf, 0x1F, 16)}, {0, 0, blake2b64_hex(std::string_view())}}));
  EXPECT_EQ(m->images, (std::vector<ManifestImage>{{{0, 0}, {0x3F00, 1}}, {}}));

  // An E line without values counts as a mismatch, and of several E lines the last one decides,
  // whichever way the earlier ones went.
  EXPECT_EQ(parse_vu1_manifest_text("E\n", elf)->identity, ElfIdentityState::differs);
  EXPECT_EQ(parse_vu1_manifest_text("E " + identity + "\nE 1 x\n", elf)->identity, ElfIdentityState::differs);
  EXPECT_EQ(parse_vu1_manifest_text("E 1 x\nE " + identity + "\n", elf)->identity, ElfIdentityState::matches);
  EXPECT_EQ(parse_vu1_manifest_text("# E 1 x\n", elf)->identity, ElfIdentityState::none);
}

TEST(Vu1ManifestReader, FileErrors) {
  TempDir dir;
  const auto elf = some_elf();
  EXPECT_EQ(parse_vu1_manifest(dir / "missing", elf).error(),
            (dir / "missing").string() + ": No such file or directory (os error 2)");
  // The byte 0xFF occurs nowhere in valid UTF-8, so the file is refused as a whole although its
  // first line is good.
  testing_support::write_text(dir / "bad", "V 1\n\xff\n");
  EXPECT_EQ(parse_vu1_manifest(dir / "bad", elf).error(),
            (dir / "bad").string() + ": stream did not contain valid UTF-8");
}

TEST(Vu1ManifestWriter, WritesCanonicalTextThatReadsBackTheSame) {
  const auto elf = some_elf();
  const std::vector<ManifestPiece> pieces = {{0, 8, digest(elf, 0, 8)}, {0xABC, 100, digest(elf, 0xABC, 100)}};
  const std::vector<ManifestImage> images = {{{0, 0}, {0x3FF8, 0}, {0x10, 1}}, {}};
  const std::string text = format_vu1_manifest(vu1_elf_identity(elf), pieces, images);
  // Offsets come out in lower-case hex without a prefix and lengths in decimal, so 0xABC and 100
  // give "abc 100"; an image without entries is a bare I.
  EXPECT_EQ(text, "V 1\nE " + vu1_elf_identity(elf) + "\nR 0 8 " + digest(elf, 0, 8) + "\nR abc 100 " +
                      digest(elf, 0xABC, 100) + "\nI 0:0 3ff8:0 10:1\nI\n");
  const auto back = parse_vu1_manifest_text(text, elf);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->identity, ElfIdentityState::matches);
  EXPECT_EQ(back->pieces, pieces);
  EXPECT_EQ(back->images, images);
  EXPECT_EQ(format_vu1_manifest(vu1_elf_identity(elf), back->pieces, back->images), text);
}

TEST(Vu1ManifestImages, ValidityEdges) {
  // The size is spelled out because the piece offsets below are counted back from 4096.
  const auto elf = some_elf(4096);
  std::string upper = digest(elf, 0, 16);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Piece 1 would end at 4096 - 63 + 64 = 4097. For piece 2 the sum of offset and length wraps to
  // 5, so a plain test of the end against the size would let it through.
  const std::vector<ManifestPiece> pieces = {
      {4096 - 64, 64, digest(elf, 4096 - 64, 64)},  // 0: ends at the ELF's end
      {4096 - 63, 64, digest(elf, 4096 - 64, 64)},  // 1: one byte past the end
      {UINT64_MAX - 2, 8, "0000000000000000"},      // 2: would wrap round
      {0, 16, upper},                               // 3: an upper-case digest never matches
      {100, 0, blake2b64_hex(std::string_view())},  // 4: an empty piece inside the ELF
      {0, 16, "0123456789abcdef"},                  // 5: wrong digest
      {8, 16, digest(elf, 8, 16)},                  // 6
  };
  // Entry 3 is compared rather than written as false: a digest made of decimal digits alone is
  // unchanged by upper-casing and would rightly match.
  EXPECT_EQ(vu1_piece_validity(elf, pieces),
            (std::vector<bool>{true, false, false, upper == digest(elf, 0, 16), true, false, true}));

  Vu1Manifest m;
  m.pieces = pieces;
  m.images = {
      {{16384 - 64, 0}},         // ends exactly at the image's end: valid
      {{16384 - 63, 0}},         // one byte more: invalid
      {{0, 6}, {8, 0}, {4, 6}},  // overlapping entries: the later one wins
      {},                        // empty: all zeros, valid
      {{0, 7}},                  // no such piece
      {{UINT64_MAX, 4}},         // offset past the image, even for an empty piece
      {{0, 1}},                  // invalid piece
      {},                        // the same bytes again: listed twice
  };
  const auto result = vu1_manifest_images_by_hash(elf, m);
  // The refused images are the second, fifth, sixth and seventh; the other four keep their
  // manifest order in the result.
  EXPECT_EQ(result.invalid, 4u);
  ASSERT_EQ(result.images.size(), 4u);
  std::vector<std::uint8_t> expected(16384, 0);
  std::copy_n(elf.begin() + 4096 - 64, 64, expected.begin() + 16384 - 64);
  EXPECT_EQ(result.images[0].bytes, expected);
  // The copies repeat the entries in order: bytes 0 to 3 stay from the first, 4 to 19 come from
  // the third and 20 to 71 from the second.
  expected.assign(16384, 0);
  std::copy_n(elf.begin() + 8, 16, expected.begin());
  std::copy_n(elf.begin() + 4096 - 64, 64, expected.begin() + 8);
  std::copy_n(elf.begin() + 8, 16, expected.begin() + 4);
  EXPECT_EQ(result.images[1].bytes, expected);
  EXPECT_EQ(result.images[2].bytes, std::vector<std::uint8_t>(16384, 0));
  EXPECT_EQ(result.images[2].name, content_hash_name(content_hash64(result.images[2].bytes)));
  EXPECT_EQ(result.images[3].name, result.images[2].name);
}

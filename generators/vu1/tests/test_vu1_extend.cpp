#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "generators/hashes.hpp"
#include "generators/vu1/vu1_extend.hpp"

using namespace gen;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_word(Bytes& b, std::size_t at, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
}
std::uint64_t word_value(std::size_t i) { return 0x1000000000000001ull + 0x9E3779B97F4A7C15ull * i; }

// Applying the result rebuilds exactly these captures, from the ELF alone.
void expect_rebuilds(const Bytes& elf, const ExtendResult& r, std::size_t first_new, const std::vector<Bytes>& want) {
  Vu1Manifest m;
  m.pieces = r.pieces;
  m.images = r.images;
  const auto images = vu1_manifest_images_by_hash(elf, m);
  EXPECT_EQ(images.invalid, 0u);
  ASSERT_EQ(images.images.size(), first_new + want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(images.images[first_new + i].bytes, want[i]) << i;
}

}  // namespace

TEST(Vu1Extend, LongestRunWinsAndTiesKeepTheLowestOffset) {
  for (const bool later_longer : {false, true}) {
    Bytes elf(0x400, 0xAA);  // filler that matches no capture word, zero words included
    // The same three words at 0x100 and 0x200; at 0x200 a fourth word continues the match when later_longer.
    for (std::size_t i = 0; i < 3; ++i) {
      put_word(elf, 0x100 + 8 * i, word_value(i));
      put_word(elf, 0x200 + 8 * i, word_value(i));
    }
    put_word(elf, 0x218, later_longer ? word_value(3) : word_value(9));
    Bytes capture(VU1_IMAGE_BYTES, 0);
    for (std::size_t i = 0; i < 4; ++i) put_word(capture, 0x40 + 8 * i, word_value(i));
    put_word(elf, 0x300, word_value(3));  // the fourth word alone, for the tie case

    const auto r = extend_vu1_manifest(elf, {}, std::vector<Vu1Image>{capture});
    ASSERT_EQ(r.rebuilt, 1u);
    if (later_longer) {
      EXPECT_EQ(r.pieces, (std::vector<ManifestPiece>{{0x200, 32, blake2b64_hex(std::span(elf).subspan(0x200, 32))}}));
    } else {
      EXPECT_EQ(r.pieces[0].offset, 0x100u);
      EXPECT_EQ(r.pieces[0].length, 24u);
      EXPECT_EQ(r.pieces[1].offset, 0x300u);
    }
    expect_rebuilds(elf, r, 0, {capture});
  }
}

TEST(Vu1Extend, CoversWhatTheElfHoldsAndDropsTheRest) {
  // The ELF's length is not a multiple of 8: its last 5 bytes hold no whole word.
  Bytes elf(8 * 4001 + 5, 0);
  for (std::size_t i = 0; i < 4001; ++i) put_word(elf, 8 * i, word_value(i));

  Bytes whole(VU1_IMAGE_BYTES, 0), mixed(VU1_IMAGE_BYTES, 0), foreign(VU1_IMAGE_BYTES, 0), zeros(VU1_IMAGE_BYTES, 0);
  for (std::size_t i = 0; i < 100; ++i) put_word(whole, 0x100 + 8 * i, word_value(50 + i));
  // Runs stop at the capture's last word and at the ELF's last whole word.
  for (std::size_t i = 0; i < 6; ++i) put_word(whole, VU1_IMAGE_BYTES - 48 + 8 * i, word_value(3995 + i));
  for (std::size_t i = 0; i < 3; ++i) put_word(whole, 0x3000 + 8 * i, word_value(3998 + i));
  put_word(whole, 0x3018, word_value(5));
  put_word(whole, 0x2000, word_value(7));
  mixed = whole;
  put_word(mixed, 0x3000, 0xDEADBEEFDEADBEEFull);  // nowhere in the ELF
  // A word that the ELF holds only at an offset that is not a multiple of 8 is not found.
  std::uint8_t straddling[8];
  std::memcpy(straddling, elf.data() + 4, 8);
  std::memcpy(foreign.data() + 0x10, straddling, 8);

  const std::vector<Vu1Image> captures = {mixed, whole, zeros, whole, foreign};
  const auto r = extend_vu1_manifest(elf, {}, captures);
  EXPECT_EQ(r.not_covered, 4u);  // the two equal captures count once
  EXPECT_EQ(r.rebuilt, 2u);      // whole and zeros; mixed and foreign cannot be cut
  // New images come in ascending order of their content names.
  std::vector<Bytes> want = {whole, zeros};
  if (content_hash64(zeros) < content_hash64(whole)) std::swap(want[0], want[1]);
  expect_rebuilds(elf, r, 0, want);
  // The capture of zeros is an image without entries; the other one uses pieces that end inside the ELF.
  EXPECT_TRUE(r.images[want[0] == zeros ? 0 : 1].empty());
  for (const auto& p : r.pieces) EXPECT_LE(p.offset + p.length, 8u * 4001);
}

TEST(Vu1Extend, MergesDuplicatePiecesAndReusesKnownOnes) {
  Bytes elf(0x1000, 0);
  for (std::size_t i = 0; i < 0x200; ++i) put_word(elf, 8 * i, word_value(i));
  const auto d = [&](std::size_t o, std::size_t n) { return blake2b64_hex(std::span(elf).subspan(o, n)); };
  Vu1Manifest old;
  old.pieces = {
      {0, 16, d(0, 16)}, {0x80, 32, d(0x80, 32)}, {0, 16, d(0, 16)}, {0x80, 32, d(0x80, 32)}, {8, 8, d(8, 8)}};
  old.images = {{{0, 2}, {0x20, 3}}, {{0, 0}}, {{0, 2}}};
  // The capture holds exactly the words of the piece at 0x80 (32 bytes), so that piece is reused.
  Bytes capture(VU1_IMAGE_BYTES, 0);
  for (std::size_t i = 0; i < 4; ++i) put_word(capture, 0x800 + 8 * i, word_value(0x10 + i));
  const auto r = extend_vu1_manifest(elf, old, std::vector<Vu1Image>{capture});
  EXPECT_EQ(r.duplicates_removed, 2u);
  EXPECT_EQ(r.pieces, (std::vector<ManifestPiece>{old.pieces[0], old.pieces[1], old.pieces[4]}));
  EXPECT_EQ(r.images, (std::vector<ManifestImage>{{{0, 0}, {0x20, 1}}, {{0, 0}}, {{0, 0}}, {{0x800, 1}}}));
  EXPECT_EQ(r.rebuilt, 1u);

  // A piece of the right place and length but a wrong digest, used by no image, is not reused.
  Vu1Manifest stale;
  stale.pieces = {{0x80, 32, "0123456789abcdef"}};
  const auto fresh = extend_vu1_manifest(elf, stale, std::vector<Vu1Image>{capture});
  EXPECT_EQ(fresh.pieces, (std::vector<ManifestPiece>{stale.pieces[0], {0x80, 32, d(0x80, 32)}}));
  expect_rebuilds(elf, fresh, 0, {capture});

  // A capture that the manifest already rebuilds is not new.
  Bytes covered(VU1_IMAGE_BYTES, 0);
  std::memcpy(covered.data(), elf.data(), 16);
  const auto again = extend_vu1_manifest(elf, old, std::vector<Vu1Image>{covered});
  EXPECT_EQ(again.not_covered, 0u);
  EXPECT_EQ(again.rebuilt, 0u);
}

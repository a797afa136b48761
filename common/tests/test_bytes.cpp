/*
 * Checks little-endian storing and loading at odd offsets, and appending to a string or a byte
 * vector under a size limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"

TEST(Bytes, StoredIntegersReadBackAtTheirPlaces) {
  // The 0xEE filler exposes stray writes: the values take bytes 1 to 2 and 3 to 6, so bytes 0 and
  // 7 must keep it.
  std::vector<std::uint8_t> b(8, 0xEE);
  common::store_le16(b, 1, 0xA1B2);
  common::store_le32(b, 3, 0xC1D2E3F4);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0xEE, 0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1, 0xEE}));
  EXPECT_EQ(common::le16(b, 1), 0xA1B2);
  EXPECT_EQ(common::le32(b, 3), 0xC1D2E3F4u);
}

TEST(Bytes, ABufferGrowsUpToItsLimitAndRefusesAChunkThatWouldPassIt) {
  const std::vector<std::uint8_t> chunk{'a', 'b', 'c'};
  std::string text;
  std::vector<std::uint8_t> bytes;
  const bool expected[] = {true, true, false, false};  // a limit of 7: 3, 6, then 9 would pass it
  for (bool fits : expected) {
    EXPECT_EQ(common::append_within(text, chunk, 7), fits);
    EXPECT_EQ(common::append_within(bytes, chunk, 7), fits);
  }
  EXPECT_EQ(text, "abcabc");  // nothing of a refused chunk is kept
  EXPECT_EQ(bytes.size(), 6u);
  // The refusals left 6 bytes, so one more reaches 7 and still fits.
  EXPECT_TRUE(common::append_within(text, std::span<const std::uint8_t>(chunk).first(1), 7));  // exactly the limit
  EXPECT_EQ(text, "abcabca");
}

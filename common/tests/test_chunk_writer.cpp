#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "common/chunk_writer.hpp"

using common::ChunkWriter;

namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

}  // namespace

// Writes of every size, across chunk boundaries, reach the sink whole and in order, in full chunks but the
// last; with the thread and without it.
TEST(ChunkWriter, BytesArriveWholeAndInOrder) {
  const std::vector<std::uint8_t> data = counting(10000);
  for (bool threaded : {true, false}) {
    for (std::size_t piece : {1u, 7u, 64u, 1000u, 10000u}) {
      std::vector<std::uint8_t> got;
      std::vector<std::size_t> sizes;
      ChunkWriter writer(
          [&](std::span<const std::uint8_t> chunk) {
            got.insert(got.end(), chunk.begin(), chunk.end());
            sizes.push_back(chunk.size());
            return std::error_code();
          },
          64, 3);
      if (threaded) writer.start();
      for (std::size_t at = 0; at < data.size(); at += piece)
        ASSERT_FALSE(writer.write(std::span(data).subspan(at, std::min(piece, data.size() - at))));
      EXPECT_FALSE(writer.finish());
      EXPECT_EQ(got, data) << "threaded " << threaded << ", pieces of " << piece;
      ASSERT_EQ(sizes.size(), 157u);  // 156 chunks of 64 bytes and 16 bytes
      EXPECT_EQ(sizes.back(), 16u);
      EXPECT_FALSE(writer.finish());  // a second finish has nothing left to do
    }
  }
}

// The sink's first error comes back from the writes that follow and from finish(); nothing more is written.
TEST(ChunkWriter, FirstErrorStopsTheWriting) {
  const std::vector<std::uint8_t> data = counting(64);
  for (bool threaded : {true, false}) {
    int calls = 0;
    ChunkWriter writer(
        [&](std::span<const std::uint8_t>) {
          ++calls;
          return calls == 2 ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
        },
        64, 2);
    if (threaded) writer.start();
    std::error_code first;
    for (int i = 0; i < 50 && !first; ++i) first = writer.write(data);
    EXPECT_EQ(first, std::errc::no_space_on_device) << "threaded " << threaded;
    EXPECT_EQ(writer.write(data), std::errc::no_space_on_device);
    EXPECT_EQ(writer.finish(), std::errc::no_space_on_device);
    EXPECT_EQ(calls, 2);
  }
}

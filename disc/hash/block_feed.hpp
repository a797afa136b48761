#pragma once
// The buffering shared by the 64-byte-block hashes: whole blocks are compressed straight from the caller's
// bytes, so a long stream copies at most 63 bytes per call into the state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace disc {

// State has block[64], fill, total and h; compress(h, data, block_count) compresses whole blocks.
template <class State, class Compress>
void feed_blocks(State& s, std::span<const std::uint8_t> bytes, Compress&& compress) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  s.total += n;
  // An empty range may come without storage (a null pointer), which memcpy must never see.
  if (n == 0) return;
  if (s.fill != 0) {
    const std::size_t take = std::min(64 - s.fill, n);
    std::memcpy(s.block + s.fill, p, take);
    s.fill += take;
    p += take;
    n -= take;
    if (s.fill < 64) return;
    compress(s.h, s.block, 1);
    s.fill = 0;
  }
  if (n >= 64) {
    compress(s.h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n) std::memcpy(s.block, p, n);
  s.fill = n;
}

}  // namespace disc

#include "generators/hashes.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace gen {

namespace {

constexpr std::size_t BLOCK_BYTES = 128;
constexpr std::size_t DIGEST_BYTES = 8;
constexpr int ROUNDS = 12;

constexpr std::array<std::uint64_t, 8> IV = {
    0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
    0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull,
};

constexpr std::uint8_t SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 63);
}

}  // namespace

void blake2b_compress(std::array<std::uint64_t, 8>& state, std::span<const std::uint8_t, 128> block,
                      std::uint64_t counter, bool last_block) {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le64(block.data() + 8 * i);
  std::uint64_t v[16];
  for (int i = 0; i < 8; ++i) {
    v[i] = state[i];
    v[i + 8] = IV[i];
  }
  v[12] ^= counter;  // the high half of the counter (v[13]) stays as it is: 0
  if (last_block) v[14] = ~v[14];
  for (int r = 0; r < ROUNDS; ++r) {
    const std::uint8_t* s = SIGMA[r % 10];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) state[i] ^= v[i] ^ v[i + 8];
}

std::string blake2b64_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint64_t, 8> state = IV;
  // Parameter block: digest length 8, key length 0, fanout 1, depth 1; everything else 0.
  state[0] ^= 0x01010000ull | DIGEST_BYTES;

  std::size_t done = 0;
  // Every block but the last is compressed without the last-block flag; the last one may be full.
  while (bytes.size() - done > BLOCK_BYTES) {
    done += BLOCK_BYTES;
    blake2b_compress(state, std::span<const std::uint8_t, 128>(bytes.data() + done - BLOCK_BYTES, BLOCK_BYTES),
                     done, false);
  }
  std::array<std::uint8_t, BLOCK_BYTES> last{};
  const std::size_t rest = bytes.size() - done;
  if (rest > 0) std::memcpy(last.data(), bytes.data() + done, rest);
  blake2b_compress(state, last, bytes.size(), true);

  std::string text;
  text.reserve(2 * DIGEST_BYTES);
  for (std::size_t i = 0; i < DIGEST_BYTES; ++i)
    fmt::format_to(std::back_inserter(text), "{:02x}", static_cast<unsigned>((state[0] >> (8 * i)) & 0xFF));
  return text;
}

std::string blake2b64_hex(std::string_view bytes) {
  return blake2b64_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string content_hash_name(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

}  // namespace gen

/*
 * Computes unkeyed BLAKE2b with an 8-byte digest, written as 16 lowercase hex digits, and formats
 * 64-bit hashes as names. The one-shot functions run the same Blake2b64 object that callers can
 * feed piece by piece, so how the message is split does not change the digest. Between calls the
 * object carries the chaining state, the count of bytes already compressed and a buffer of at most
 * one block; finish_hex compresses that buffer as the final block.
 */
#include "generators/hashes.hpp"

#include <algorithm>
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

// The order in which each round takes the sixteen message words. There are ten rows for twelve
// rounds, so rounds 10 and 11 use rows 0 and 1 again through R % 10.
constexpr std::uint8_t SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The block may lie anywhere in the caller's bytes, so the word is copied rather than read through
// a cast pointer, which could be misaligned. The other branch starts at p[7] so that p[0] ends up
// as the low byte.
std::uint64_t load_le64(const std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
}

// The quarter-round G; the message word indexes are constants, so the whole compression is unrolled.
#define QOR_BLAKE2B_G(a, b, c, d, x, y) \
  do {                                  \
    a = a + b + (x);                    \
    d = std::rotr(d ^ a, 32);           \
    c = c + d;                          \
    b = std::rotr(b ^ c, 24);           \
    a = a + b + (y);                    \
    d = std::rotr(d ^ a, 16);           \
    c = c + d;                          \
    b = std::rotr(b ^ c, 63);           \
  } while (0)

template <int R>
[[gnu::always_inline]] inline void blake2b_round(std::uint64_t (&v)[16], const std::uint64_t (&m)[16]) {
  constexpr const std::uint8_t* s = SIGMA[R % 10];
  // The first four steps mix the columns of the 4x4 state, the last four its diagonals. The
  // diagonals read what the columns wrote, so the two groups cannot be swapped.
  QOR_BLAKE2B_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  QOR_BLAKE2B_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  QOR_BLAKE2B_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  QOR_BLAKE2B_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  QOR_BLAKE2B_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  QOR_BLAKE2B_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  QOR_BLAKE2B_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  QOR_BLAKE2B_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

#undef QOR_BLAKE2B_G

// The digest length is part of the starting state, so this 8-byte digest is not the beginning of a
// longer BLAKE2b digest of the same bytes.
std::array<std::uint64_t, 8> initial_state() {
  std::array<std::uint64_t, 8> state = IV;
  // Parameter block: digest length 8, key length 0, fanout 1, depth 1; everything else 0.
  state[0] ^= 0x01010000ull | DIGEST_BYTES;
  return state;
}

// The whole digest lies in state[0] and is written low byte first: 0x0123456789abcdef gives
// "efcdab8967452301".
std::string digest_hex(const std::array<std::uint64_t, 8>& state) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(2 * DIGEST_BYTES, '0');
  for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
    const auto byte = static_cast<unsigned>((state[0] >> (8 * i)) & 0xFF);
    text[2 * i] = DIGITS[byte >> 4];
    text[2 * i + 1] = DIGITS[byte & 0xF];
  }
  return text;
}

// The compression function F of BLAKE2b (12 rounds), on one 128-byte block. counter is the number of message
// bytes up to the end of this block (the high half of the 128-bit counter is always 0 here).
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
  blake2b_round<0>(v, m);
  blake2b_round<1>(v, m);
  blake2b_round<2>(v, m);
  blake2b_round<3>(v, m);
  blake2b_round<4>(v, m);
  blake2b_round<5>(v, m);
  blake2b_round<6>(v, m);
  blake2b_round<7>(v, m);
  blake2b_round<8>(v, m);
  blake2b_round<9>(v, m);
  blake2b_round<10>(v, m);
  blake2b_round<11>(v, m);
  static_assert(ROUNDS == 12);
  // Both halves of the working vector are folded into the old state, which chains this block to
  // those before it.
  for (int i = 0; i < 8; ++i) state[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::string blake2b64_hex(std::span<const std::uint8_t> bytes) {
  Blake2b64 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::string blake2b64_hex(std::string_view bytes) {
  return blake2b64_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Blake2b64::Blake2b64() : state_(initial_state()) {}

void Blake2b64::update(std::span<const std::uint8_t> bytes) {
  // Every block but the last is compressed without the last-block flag, so a full block is compressed only
  // once more bytes follow it.
  if (buffered_ > 0) {
    // A buffer that is already full takes 0 bytes here and is compressed below if more input
    // waits.
    const std::size_t take = std::min(bytes.size(), BLOCK_BYTES - buffered_);
    std::memcpy(buffer_.data() + buffered_, bytes.data(), take);
    buffered_ += take;
    bytes = bytes.subspan(take);
    // Without this return an empty rest would reach the end of the function and set buffered_ to
    // 0, dropping the bytes just gathered.
    if (bytes.empty()) return;
    counter_ += BLOCK_BYTES;
    blake2b_compress(state_, buffer_, counter_, false);
    buffered_ = 0;
  }
  // Strictly greater, so 1 to 128 bytes stay behind for the buffer. On a fresh object, 256 bytes
  // compress one block and keep 128; 300 bytes compress two and keep 44.
  while (bytes.size() > BLOCK_BYTES) {
    counter_ += BLOCK_BYTES;
    blake2b_compress(state_, bytes.first<BLOCK_BYTES>(), counter_, false);
    bytes = bytes.subspan(BLOCK_BYTES);
  }
  if (!bytes.empty()) std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  buffered_ = bytes.size();
}

void Blake2b64::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Ends the message and changes the state, so call it once, after the last update. The padding
// zeros overwrite leftovers of earlier blocks and are not counted: a 300-byte message ends with
// counter 300. An empty message is one zero block with counter 0.
std::string Blake2b64::finish_hex() {
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), std::uint8_t{0});
  blake2b_compress(state_, buffer_, counter_ + buffered_, true);
  return digest_hex(state_);
}

// Writes the number high digit first, zero-padded to 16 digits: 0x2A gives "000000000000002a".
// This is not the byte order of digest_hex.
std::string content_hash_name(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

}  // namespace gen

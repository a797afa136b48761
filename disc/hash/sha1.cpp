#include "disc/hash/sha1.hpp"

#include <cstring>

namespace disc {

namespace {

inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Compresses `blocks` whole 64-byte blocks.
void compress_portable(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(data[4 * i]) << 24) | (std::uint32_t(data[4 * i + 1]) << 16) |
             (std::uint32_t(data[4 * i + 2]) << 8) | std::uint32_t(data[4 * i + 3]);
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

}  // namespace

void sha1_update(Sha1& s, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  s.total += n;
  if (s.fill != 0) {
    std::size_t take = std::min(64 - s.fill, n);
    std::memcpy(s.block + s.fill, p, take);
    s.fill += take;
    p += take;
    n -= take;
    if (s.fill < 64) return;
    compress_portable(s.h, s.block, 1);
    s.fill = 0;
  }
  if (n >= 64) {
    compress_portable(s.h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  if (n) std::memcpy(s.block, p, n);
  s.fill = n;
}

Sha1Digest sha1_finish(Sha1& s) {
  const std::uint64_t bits = s.total * 8;
  const std::uint8_t one = 0x80, zero = 0;
  sha1_update(s, {&one, 1});
  while (s.fill != 56) sha1_update(s, {&zero, 1});
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  sha1_update(s, length);
  Sha1Digest out;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * j));
  return out;
}

Sha1Digest sha1_digest(std::span<const std::uint8_t> bytes) {
  Sha1 s;
  sha1_update(s, bytes);
  return sha1_finish(s);
}

std::string lower_hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha1_hex(std::span<const std::uint8_t> bytes) { return lower_hex(sha1_digest(bytes)); }

}  // namespace disc

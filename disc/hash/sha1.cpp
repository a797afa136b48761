/*
 * Computes SHA-1 with one of two interchangeable block compressors, a scalar one and one built on
 * the x86 SHA instructions. The public functions select a compressor and hand it to update or
 * finish; feed_blocks does the buffering in the Sha1 state and calls the compressor with whole
 * blocks only. Both compressors keep the five words of h in the same order, so the state means the
 * same to either. A stream is any number of updates followed by one finish, which pads through the
 * same update path and so uses up the state.
 */
#include "disc/hash/block_feed.hpp"
#include "disc/hash/sha1.hpp"

#include <algorithm>
#include <cstring>

#include "disc/hash/sha1_engines.hpp"

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
// The SHA path relies on GNU-style target attributes and <cpuid.h>; builds without this macro have
// the portable compressor alone.
#define QOR_SHA1_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace disc {

namespace {

using Compress = void (*)(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks);

// n must lie in 1..31, since n = 0 would shift by 32, which is undefined. The callers use 1, 5 and
// 30.
inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One step of group F; the caller rotates the roles of the five words instead of moving them.
template <int F>
inline void step(std::uint32_t a, std::uint32_t& b, std::uint32_t c, std::uint32_t d, std::uint32_t& e,
                 std::uint32_t w) {
  std::uint32_t f, k;
  if constexpr (F == 0) {
    // Each bit of b selects the matching bit of c when set and of d when clear.
    f = (b & c) | (~b & d);
    k = 0x5A827999u;
  } else if constexpr (F == 1) {
    f = b ^ c ^ d;
    k = 0x6ED9EBA1u;
  } else if constexpr (F == 2) {
    // Majority: a result bit is set when at least two of the three inputs have it set.
    f = (b & c) | (b & d) | (c & d);
    k = 0x8F1BBCDCu;
  } else {
    f = b ^ c ^ d;
    k = 0xCA62C1D6u;
  }
  // Only e and b are written. e becomes the new first word, which is why the next call in group
  // passes it in the place of a.
  e += rol(a, 5) + f + k + w;
  b = rol(b, 30);
}

// Message word t, kept in a ring of sixteen: expanding the schedule as the steps go keeps the compiler from
// vectorising the expansion, which is far slower than the scalar form.
inline std::uint32_t word(std::uint32_t w[16], int t) {
  if (t < 16) return w[t];
  // Modulo 16 these slots are t-3, t-8, t-14 and t-16; for t = 16 they are 13, 8, 2 and 0. The
  // result replaces the oldest word, so t must rise by one per call with no repeats.
  const std::uint32_t x = rol(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
  w[t & 15] = x;
  return x;
}

template <int F>
inline void group(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, std::uint32_t& e,
                  std::uint32_t w[16]) {
  // Five steps bring the roles back to their starting names, so the body can repeat without moving
  // words. Group 1, for example, covers steps 20 to 39.
  for (int i = 20 * F; i < 20 * F + 20; i += 5) {
    step<F>(a, b, c, d, e, word(w, i));
    step<F>(e, a, b, c, d, word(w, i + 1));
    step<F>(d, e, a, b, c, word(w, i + 2));
    step<F>(c, d, e, a, b, word(w, i + 3));
    step<F>(b, c, d, e, a, word(w, i + 4));
  }
}

// Compresses `blocks` whole 64-byte blocks.
void compress_portable(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(data[4 * i]) << 24) | (std::uint32_t(data[4 * i + 1]) << 16) |
             (std::uint32_t(data[4 * i + 2]) << 8) | std::uint32_t(data[4 * i + 3]);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    group<0>(a, b, c, d, e, w);
    group<1>(a, b, c, d, e, w);
    group<2>(a, b, c, d, e, w);
    group<3>(a, b, c, d, e, w);
    // Adding to the words from before the block chains it to the previous ones.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

#ifdef QOR_SHA1_X86

// Enables these instructions for single functions, so the rest of the build needs no special
// flags. Such a function may run only after cpu_has_sha_ni has returned true.
#define QOR_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds of group F (0..3) on message group g (0..19). msg[g % 4] holds the message words of the group
// once scheduled; `previous` is the state before the last group, whose A word yields this group's E.
template <int F>
QOR_SHA_TARGET inline void sha_ni_rounds(int g, __m128i& abcd, __m128i& previous, __m128i msg[4], __m128i e0) {
  // Groups 0 to 3 use the loaded words as they are. At g = 4, msg[0] still holds words 0..3 and is
  // replaced by words 16..19.
  if (g >= 4) {
    // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) for the four words of the group.
    __m128i m = _mm_sha1msg1_epu32(msg[g & 3], msg[(g + 1) & 3]);
    m = _mm_xor_si128(m, msg[(g + 2) & 3]);
    // This last step also handles the dependency inside the group: word 19 needs word 16, which is
    // produced here.
    msg[g & 3] = _mm_sha1msg2_epu32(m, msg[(g + 3) & 3]);
  }
  // Group 0 has no earlier A word, so E is added directly. Later groups get E by rotating the A in
  // previous, which must therefore be read before the next line overwrites it.
  const __m128i e = g == 0 ? _mm_add_epi32(e0, msg[0]) : _mm_sha1nexte_epu32(previous, msg[g & 3]);
  previous = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, F);
}

QOR_SHA_TARGET void compress_sha_ni(std::uint32_t h[5], const std::uint8_t* data, std::size_t blocks) {
  // Big-endian words: reverse all sixteen bytes, which also puts word 0 in the top lane.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // The SHA instructions expect A in the top lane, while h[0] loads into the lowest, so the lanes
  // are reversed here and again on storing.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcd_start = abcd, e_start = e0;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i)
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), reverse);
    __m128i previous = abcd;
#pragma GCC unroll 5
    // The round function number is an immediate operand of the instruction, so it has to be a
    // template argument, with one loop for each value.
    for (int g = 0; g < 5; ++g) sha_ni_rounds<0>(g, abcd, previous, msg, e0);
#pragma GCC unroll 5
    for (int g = 5; g < 10; ++g) sha_ni_rounds<1>(g, abcd, previous, msg, e0);
#pragma GCC unroll 5
    for (int g = 10; g < 15; ++g) sha_ni_rounds<2>(g, abcd, previous, msg, e0);
#pragma GCC unroll 5
    for (int g = 15; g < 20; ++g) sha_ni_rounds<3>(g, abcd, previous, msg, e0);
    // One instruction derives the final E from the A word before the last group and adds the E
    // from the start of the block.
    e0 = _mm_sha1nexte_epu32(previous, e_start);
    abcd = _mm_add_epi32(abcd, abcd_start);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

bool cpu_has_sha_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // A processor that lacks the queried leaf makes the call return 0, which counts as no support.
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
}

#endif

// Does not ask whether the processor has the engine; callers settle that first.
Compress compress_for(Sha1Engine engine) {
#ifdef QOR_SHA1_X86
  if (engine == Sha1Engine::x86_sha) return compress_sha_ni;
#else
  (void)engine;
#endif
  return compress_portable;
}

Compress default_compress() {
  // The choice is made once, on first use, and then kept for the whole process.
  static const Compress chosen = compress_for(sha1_default_engine());
  return chosen;
}

void update(Compress compress, Sha1& s, std::span<const std::uint8_t> bytes) { feed_blocks(s, bytes, compress); }

Sha1Digest finish(Compress compress, Sha1& s) {
  // Must be read before padding, because update also counts the padding bytes in total.
  const std::uint64_t bits = s.total * 8;
  const std::uint8_t one = 0x80, zero = 0;
  // With 55 bytes buffered, the marker brings fill to 56 and no zeros are needed. With 56, the
  // zeros run through the end of the block and on to 56 in the next.
  update(compress, s, {&one, 1});
  while (s.fill != 56) update(compress, s, {&zero, 1});
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  // These eight bytes fill the block from 56 to 64, which triggers the last compression.
  update(compress, s, length);
  Sha1Digest out;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * j));
  return out;
}

}  // namespace

bool sha1_engine_available(Sha1Engine engine) {
  switch (engine) {
    case Sha1Engine::portable: return true;
    case Sha1Engine::x86_sha:
#ifdef QOR_SHA1_X86
    {
      static const bool has = cpu_has_sha_ni();
      return has;
    }
#else
      return false;
#endif
  }
  return false;
}

Sha1Engine sha1_default_engine() {
  return sha1_engine_available(Sha1Engine::x86_sha) ? Sha1Engine::x86_sha : Sha1Engine::portable;
}

void sha1_update_with(Sha1Engine engine, Sha1& state, std::span<const std::uint8_t> bytes) {
  // An unavailable engine falls back to the portable code, so the digest stays correct.
  update(sha1_engine_available(engine) ? compress_for(engine) : compress_portable, state, bytes);
}

void sha1_update(Sha1& s, std::span<const std::uint8_t> bytes) { update(default_compress(), s, bytes); }

Sha1Digest sha1_finish(Sha1& s) { return finish(default_compress(), s); }

Sha1Digest sha1_finish_with(Sha1Engine engine, Sha1& state) {
  return finish(sha1_engine_available(engine) ? compress_for(engine) : compress_portable, state);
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

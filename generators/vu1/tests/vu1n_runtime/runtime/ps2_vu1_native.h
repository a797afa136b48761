// A test-only runtime for the code that vu1n-gen writes: the names and shapes the generated blocks rely on,
// with the plainest numeric rules that the execution test's reference interpreter states again on its own.
// Interpreter calls, GIF kicks and flag pushes are only recorded.
#pragma once
#include <smmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

#include "vu1n_test_record.hpp"

// Generated blocks name every flag value a pair produces, whether or not a later pair reads it.
#pragma GCC diagnostic ignored "-Wunused-variable"

constexpr uint32_t kVu1nEnded = vu1n_test::ENDED;

// The __m128 members give this struct 16-byte alignment, which any storage that holds one must
// respect.
struct VU1State {
  int32_t vi[32];
  __m128 vf[32];
  __m128 acc;
  float i, q, p;
  uint32_t top, itop;
  bool dBitEnabled, tBitEnabled, stoppedByD, stoppedByT;
};

struct VU1TailStorage {
  __m128 q[3];
  uint32_t c[3];
};

// The helpers below reach memory and the call log through record without a null check, so it must
// be set before generated code runs. The context only points at the state and the record;
// tailStorage lives inside it.
struct VU1NativeCtx {
  uint32_t pc;
  VU1State* s;
  uint32_t cyc[vu1n_test::MAX_PAIRS];
  VU1TailStorage* tail;
  uint32_t start, loopLen;
  vu1n_test::Record* record;
  VU1TailStorage tailStorage;
};

struct VU1TailDesc {
  uint32_t macCount, clipCount;
  uint32_t macIndex[3], macMask[3], clipIndex[3];
};

using Vu1BlockFn = uint32_t (*)(VU1NativeCtx&);
using Vu1LoopFn = uint64_t (*)(VU1NativeCtx&, uint32_t);
// loop is null unless a registration supplies one, so test it before calling.
struct Vu1Registered {
  Vu1BlockFn fn;
  uint32_t flags;
  const VU1TailDesc* tail;
  Vu1LoopFn loop;
};
// The map is a function-local static, so it is built on first use and can take registrations made
// during static initialisation of other translation units.
inline std::map<uint64_t, Vu1Registered>& vu1nBlocks() {
  static std::map<uint64_t, Vu1Registered> blocks;
  return blocks;
}
// Registering a key again replaces the whole earlier entry, including its loop function.
inline void vu1nRegisterBlock(uint64_t key, Vu1BlockFn fn, uint32_t flags, const VU1TailDesc* tail,
                              Vu1LoopFn loop = nullptr) {
  vu1nBlocks()[key] = {fn, flags, tail, loop};
}

namespace vu1n {

// Going through an array allows c to be a run-time value; it must be 0 to 3.
inline float lane(__m128 v, int c) {
  float f[4];
  _mm_storeu_ps(f, v);
  return f[c];
}
// memcpy reads the bit pattern without breaking the strict aliasing rules.
inline uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
inline float floatOf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

inline __m128 ld(const VU1State& s, uint32_t r) { return s.vf[r]; }
inline __m128 ldn(const VU1State& s, uint32_t r) { return s.vf[r]; }
inline __m128 ldAcc(const VU1State& s) { return s.acc; }
// The shuffle needs a compile-time selector, hence the template parameter.
template <int C>
__m128 bc(__m128 v) {
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(C, C, C, C));
}
// Bit c of Mask selects lane c, so bit 0 is the first lane. Unselected lanes keep their old value.
// stWords numbers its mask the other way round.
template <int Mask>
void stf(__m128& dst, __m128 v) {
  float d[4], x[4];
  _mm_storeu_ps(d, dst);
  _mm_storeu_ps(x, v);
  for (int c = 0; c < 4; ++c)
    if (Mask & (1 << c)) d[c] = x[c];
  dst = _mm_loadu_ps(d);
}
// Sub yields acc - a * b, not a * b - acc.
template <bool Sub>
__m128 madd(__m128 acc, __m128 a, __m128 b) {
  const __m128 product = _mm_mul_ps(a, b);
  return Sub ? _mm_sub_ps(acc, product) : _mm_add_ps(acc, product);
}
// Lane c sets bit 3 - c when zero and bit 7 - c when its sign bit is set. With Mask 1, a first
// lane of -0.0 passes both tests and gives 0x88. Lanes outside Mask leave their bits clear.
template <int Mask>
uint32_t macVal(__m128 r) {
  uint32_t flags = 0;
  for (int c = 0; c < 4; ++c) {
    if (!(Mask & (1 << c))) continue;
    const float x = lane(r, c);
    if (x == 0.0f) flags |= 1u << (3 - c);
    if (std::signbit(x)) flags |= 1u << (7 - c);
  }
  return flags;
}
// Infinities become the largest finite float of the same sign; NaN passes through unchanged.
inline __m128 clampv(__m128 r) {
  float f[4];
  _mm_storeu_ps(f, r);
  for (float& x : f)
    if (std::isinf(x)) x = std::copysign(3.40282347e38f, x);
  return _mm_loadu_ps(f);
}
// Shifts the history up six bits and adds the newest result, keeping the last four in 24 bits.
// With w = 1 and lanes 2, -3, 0 the new bits are 1 | 8 = 9, so a previous value of 1 becomes 0x49.
inline uint32_t clipVal(const VU1State& s, uint32_t fs, uint32_t ft, uint32_t previous) {
  const float w = std::fabs(lane(s.vf[ft], 3));
  uint32_t bits = 0;
  for (int c = 0; c < 3; ++c) {
    const float x = lane(s.vf[fs], c);
    if (x > w) bits |= 1u << (2 * c);
    if (x < -w) bits |= 2u << (2 * c);
  }
  return ((previous << 6) | bits) & 0xFFFFFFu;
}
// NaN and out-of-range values are handled first because casting them to int32_t is undefined. The
// upper test uses 2^31, since INT32_MAX has no exact float form.
inline int32_t saturate(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return INT32_MAX;
  if (x < -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(x);
}
// Reads the lane's bits as a signed integer, then scales down: with Shift 4, integer 24 becomes
// 1.5. Starting from ft's old lanes preserves those outside Mask.
template <int Shift, int Mask>
void itof(VU1State& s, uint32_t fs, uint32_t ft) {
  float out[4];
  _mm_storeu_ps(out, s.vf[ft]);
  for (int c = 0; c < 4; ++c)
    if (Mask & (1 << c))
      out[c] = static_cast<float>(static_cast<int32_t>(bitsOf(lane(s.vf[fs], c)))) / static_cast<float>(1 << Shift);
  s.vf[ft] = _mm_loadu_ps(out);
}
// The inverse scaling: with Shift 4, 1.5 becomes 24, stored as raw integer bits in the float lane.
template <int Shift, int Mask>
void ftoi(VU1State& s, uint32_t fs, uint32_t ft) {
  float out[4];
  _mm_storeu_ps(out, s.vf[ft]);
  for (int c = 0; c < 4; ++c)
    if (Mask & (1 << c))
      out[c] = floatOf(static_cast<uint32_t>(saturate(lane(s.vf[fs], c) * static_cast<float>(1 << Shift))));
  s.vf[ft] = _mm_loadu_ps(out);
}
template <int Mask>
void absOp(VU1State& s, uint32_t fs, uint32_t ft) {
  float out[4];
  _mm_storeu_ps(out, s.vf[ft]);
  for (int c = 0; c < 4; ++c)
    if (Mask & (1 << c)) out[c] = std::fabs(lane(s.vf[fs], c));
  s.vf[ft] = _mm_loadu_ps(out);
}
// Returns a byte address, which the load and store helpers divide by 4 to index words. Converting
// to unsigned before the modulo keeps a negative quadword from producing a negative offset.
inline uint32_t qaddr(VU1NativeCtx&, int32_t quadword) {
  return (static_cast<uint32_t>(quadword) % vu1n_test::MEMORY_QUADWORDS) * 16u;
}
inline __m128 ldq(VU1NativeCtx& n, uint32_t a) {
  float f[4];
  std::memcpy(f, &n.record->memory[a / 4], 16);
  return _mm_loadu_ps(f);
}
template <int Mask>
void stq(VU1NativeCtx& n, uint32_t a, __m128 v) {
  for (int c = 0; c < 4; ++c)
    if (Mask & (1 << c)) n.record->memory[a / 4 + c] = bitsOf(lane(v, c));
}
// Only the low 16 bits count and they are sign-extended, so a stored 0xFFFF reads back as -1.
inline int32_t ldWord(VU1NativeCtx& n, uint32_t a, int c) {
  return static_cast<int16_t>(n.record->memory[a / 4 + c] & 0xFFFFu);
}
// Here bit 3 of dest selects word 0 and bit 0 selects word 3. The value is zero-extended, so -1 is
// stored as 0x0000FFFF, overwriting the upper half of the word.
inline void stWords(VU1NativeCtx& n, uint32_t a, int32_t v, uint32_t dest) {
  for (int c = 0; c < 4; ++c)
    if (dest & (8u >> c)) n.record->memory[a / 4 + c] = static_cast<uint16_t>(v);
}
inline int32_t sx16(int32_t v) { return static_cast<int16_t>(static_cast<uint32_t>(v) & 0xFFFFu); }
// Copies the integer's bit pattern into all four lanes; no numeric conversion takes place.
inline __m128 fromInt(int32_t v) { return _mm_set1_ps(floatOf(static_cast<uint32_t>(v))); }
inline int32_t compBits(const VU1State& s, uint32_t fs, int c) {
  return static_cast<int16_t>(bitsOf(lane(s.vf[fs], c)) & 0xFFFFu);
}
// Plain float division, so a zero divisor puts an infinity or NaN in q.
inline void divOp(VU1State& s, uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
  s.q = lane(s.vf[fs], fsf) / lane(s.vf[ft], ftf);
}
inline void sqrtOp(VU1State& s, uint32_t ft, uint32_t ftf) { s.q = std::sqrt(std::fabs(lane(s.vf[ft], ftf))); }
inline void rsqrtOp(VU1State& s, uint32_t fs, uint32_t fsf, uint32_t ft, uint32_t ftf) {
  s.q = lane(s.vf[fs], fsf) / std::sqrt(std::fabs(lane(s.vf[ft], ftf)));
}
inline float qnorm(float f) { return f; }

}  // namespace vu1n

struct VU1NativeAccess {
  // The count keeps rising after the array is full, so call_count can exceed the number of stored
  // entries; readers must cap it at MAX_CALLS.
  static void log(VU1NativeCtx& n, uint32_t kind, uint32_t a, uint32_t b) {
    vu1n_test::Record& r = *n.record;
    if (r.call_count < vu1n_test::MAX_CALLS) {
      r.calls[r.call_count][0] = kind;
      r.calls[r.call_count][1] = a;
      r.calls[r.call_count][2] = b;
    }
    ++r.call_count;
  }
  // Kinds 1, 2 and 3 mark lower, upper and kick entries. Order is preserved because all three
  // share one log.
  static void callLower(VU1NativeCtx& n, uint32_t pc, uint32_t lower, uint32_t) { log(n, 1, pc & 0x3FFFu, lower); }
  static void callUpper(VU1NativeCtx& n, uint32_t pc, uint32_t upper) { log(n, 2, pc & 0x3FFFu, upper); }
  static void xgkick(VU1NativeCtx& n, uint32_t address) { log(n, 3, address, 0); }
  // Flag reads are computed from the record's seed and the cycle, independent of what the block
  // pushed; the push functions below do nothing.
  static uint32_t macAt(VU1NativeCtx& n, uint32_t cycle) {
    return vu1n_test::mac_history(n.record->history_seed, cycle);
  }
  static uint32_t clipAt(VU1NativeCtx& n, uint32_t cycle) {
    return vu1n_test::clip_history(n.record->history_seed, cycle);
  }
  static uint32_t clipChain(VU1NativeCtx& n) { return n.record->clip_chain; }
  static void pushMacRaw(VU1NativeCtx&, uint32_t, __m128, uint32_t, VU1TailStorage*) {}
  static void pushClip(VU1NativeCtx&, uint32_t, uint32_t) {}
  static void pushClipTail(VU1NativeCtx&, uint32_t, uint32_t, VU1TailStorage*) {}
  // Every call returns the same storage inside the context, so the pointer is valid only while the
  // context lives.
  static VU1TailStorage* loopTail(VU1NativeCtx& n, uint32_t) { return &n.tailStorage; }
};

// Runs the code that vu1n-gen writes. Synthetic blocks are translated, compiled against the small test runtime
// (generators/vu1/tests/vu1n_runtime) with warnings as errors and the undefined-behaviour sanitizer, and run from
// many random starting states; every result is compared bit for bit with a reference interpreter below that
// executes one pair at a time: both halves read the old state, then both write, with the flag pipeline kept
// as an explicit list of values and the cycles at which they were produced.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"
#include "generators/tests/gen_test_support.hpp"
#include "generators/vu1/tests/vu1n_runtime/vu1n_test_record.hpp"
#include "generators/vu1/vu1n_gen.hpp"

using testing_support::TempDir;
using vu1n_test::Record;

namespace {

// One instruction pair. words_of writes the lower word before the upper one, and the hash and the
// generator both take the words in that order.
struct Pair {
  std::uint32_t lower, upper;
};

// ---- The reference interpreter ----------------------------------------------------------------------------

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
// Wraps to 16 bits and sign-extends, the form in which integer registers are kept: 32767 + 1
// becomes -32768.
std::int32_t low16(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v & 0xFFFF)); }
// The cast to unsigned comes before the remainder, so a negative address also gives an index
// inside the test memory.
std::uint32_t quad(std::int64_t v) { return static_cast<std::uint32_t>(v) % vu1n_test::MEMORY_QUADWORDS; }
bool component(std::uint32_t dest, int c) { return (dest >> (3 - c)) & 1; }  // dest bit 3 is x

// A flag result with the index of the pair that made it and that pair's cycle, from which
// visible() works out when it can be read.
struct FlagValue {
  std::uint32_t pair, cycle, value;
};

// What one pair changes, gathered from the old state before anything is written.
struct Effects {
  // An entry holds all four lanes; vf_mask has the dest mask at the same position, so the two
  // vectors must be pushed to together.
  std::vector<std::pair<int, std::array<float, 4>>> vf;  // (register, value), written lane by lane with masks
  std::vector<std::uint32_t> vf_mask;
  std::optional<std::array<float, 4>> acc;
  std::uint32_t acc_mask = 0;
  std::vector<std::pair<int, std::int32_t>> vi;
  std::optional<float> q, i;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> memory;  // (word index, value)
  // Left empty when the pair does not write the flag, so that apply() adds nothing to the pipeline
  // and older values stay readable.
  std::optional<std::uint32_t> mac, clip;
  // Each call is a kind and two arguments: kind 1 is a lower word and kind 2 an upper word, both
  // with their address, and kind 3 carries a 16-bit register value and a zero.
  std::vector<std::array<std::uint32_t, 3>> calls;
};

// Works directly on the caller's record. For each pair upper() and lower() only read it and fill
// an Effects, then apply() writes, which is what lets both halves see the old state. The exception
// is the link register of a branch, which run() writes itself.
struct Reference {
  Record& r;
  std::uint32_t pc;
  std::vector<FlagValue> macs, clips;
  // The newest clip value without any delay. CLIP shifts its result into this one, while
  // instructions that read the flags go through visible().
  std::uint32_t clip_now;

  std::array<float, 4> vf(int reg) const { return {r.vf[reg][0], r.vf[reg][1], r.vf[reg][2], r.vf[reg][3]}; }

  // A flag value produced at pair b is seen from pair k once four cycles have passed.
  std::uint32_t visible(const std::vector<FlagValue>& written, std::uint32_t k, bool mac) const {
    // Searches from the newest value back. With writes at cycles 10 and 11, a reader at cycle 14
    // gets the first, since only 3 cycles have passed since the second.
    for (auto it = written.rbegin(); it != written.rend(); ++it)
      if (it->pair < k && r.cyc[k] - it->cycle >= 4) return it->value;
    // Nothing in the block is old enough, so the value dates from before it; the runtime's history
    // functions supply one from the seed and the reader's cycle.
    return mac ? vu1n_test::mac_history(r.history_seed, r.cyc[k]) : vu1n_test::clip_history(r.history_seed, r.cyc[k]);
  }

  // Decodes the upper word to an operation, a source for the second operand and a destination,
  // then computes the four lanes in one loop. CLIP, the conversions and ABS do not fit that scheme
  // and return early.
  void upper(std::uint32_t u, std::uint32_t k, Effects& e) {
    const std::uint32_t dest = (u >> 21) & 0xF, ft = (u >> 16) & 31, fs = (u >> 11) & 31, fd = (u >> 6) & 31;
    const std::uint32_t funct = u & 0x3F, bc = u & 3;
    // From funct 0x3C on, the fd field and the low two bits form a second operation number: fd 7
    // with funct 0x3F gives 31, CLIP. The 1000 matches none of those numbers.
    const std::uint32_t x = funct >= 0x3C ? fd * 4 + bc : 1000;
    // The order of the operations is part of the decoding: funct >> 2 is cast straight to this
    // enum, so 0x18 to 0x1B give 6, MUL.
    enum { ADD, SUB, MADD, MSUB, MAX, MIN, MUL, NONE } op = NONE;
    enum { BC, Q, I, VEC } src = VEC;
    bool to_acc = false;
    if (funct >= 0x3C && x == 31) {  // CLIP, whatever dest holds
      // Each axis takes two bits, above +|w| and below -|w|, with x lowest. A y of 3 against a w
      // of -2 sets bit 2. A NaN fails both comparisons and sets neither.
      const float w = std::fabs(r.vf[ft][3]);
      std::uint32_t judged = 0;
      for (int c = 0; c < 3; ++c) {
        if (r.vf[fs][c] > w) judged |= 1u << (2 * c);
        if (r.vf[fs][c] < -w) judged |= 2u << (2 * c);
      }
      // Six new bits push the older ones up, and the mask keeps the last four results.
      e.clip = ((clip_now << 6) | judged) & 0xFFFFFF;
      return;
    }
    // With no lane selected the pair has no effect, not even on the MAC flags. The test must come
    // after CLIP, which works without a dest.
    if (dest == 0) return;
    // Number 47 is the NOP that the blocks below use (fd 11, funct 0x3F); 48 has no effect either.
    if (funct >= 0x3C && (x == 47 || x == 48)) return;
    if (funct < 0x1C) {
      op = static_cast<decltype(op)>(funct >> 2);
      src = BC;
    } else if (funct < 0x30) {
      // Both tables are indexed by funct - 0x1C. For example 0x29 is entry 13, MADD with a vector
      // operand, and 0x2E is entry 18, which stays NONE and goes to the interpreter.
      static const int OPS[20] = {MUL, MAX,  MUL, MIN,  ADD, MADD, ADD, MADD, SUB,  MSUB,
                                  SUB, MSUB, ADD, MADD, MUL, MAX,  SUB, MSUB, NONE, MIN};
      static const int SRC[20] = {Q, I, I, I, Q, Q, I, I, Q, Q, I, I, VEC, VEC, VEC, VEC, VEC, VEC, VEC, VEC};
      op = static_cast<decltype(op)>(OPS[funct - 0x1C]);
      src = static_cast<decltype(src)>(SRC[funct - 0x1C]);
    } else if (funct >= 0x3C) {
      // Holds for the arithmetic in this group; the conversions and ABS write ft and return before
      // the flag is looked at.
      to_acc = true;
      if (x < 16) {
        op = static_cast<decltype(op)>(x >> 2);
        src = BC;
      } else if (x < 24) {  // ITOF / FTOI
        // The number of fraction bits of the fixed-point side. With 4 bits the integer 24 converts
        // to 1.5 and 1.5 converts back to 24.
        static const int SHIFT[4] = {0, 4, 12, 15};
        const float scale = static_cast<float>(1 << SHIFT[x & 3]);
        std::array<float, 4> out{};
        for (int c = 0; c < 4; ++c) {
          const float in = r.vf[fs][c];
          if (x < 20) {
            out[c] = static_cast<float>(static_cast<std::int32_t>(bits(in))) / scale;
          } else {
            const float scaled = in * scale;
            // A float outside the int32 range may not be cast in C++, so it is clamped first and
            // NaN becomes 0. The lower test is strict because -2^31 itself fits.
            std::int32_t v = std::isnan(scaled)        ? 0
                             : scaled >= 2147483648.0f ? INT32_MAX
                             : scaled < -2147483648.0f ? INT32_MIN
                                                       : static_cast<std::int32_t>(scaled);
            out[c] = from_bits(static_cast<std::uint32_t>(v));
          }
        }
        if (ft) e.vf.push_back({ft, out}), e.vf_mask.push_back(dest);
        return;
      } else if (x < 28) {
        op = MUL;
        src = BC;
      } else if (x == 28 || x == 30) {
        op = MUL;
        src = x == 28 ? Q : I;
      } else if (x == 29) {  // ABS
        std::array<float, 4> out{};
        for (int c = 0; c < 4; ++c) out[c] = std::fabs(r.vf[fs][c]);
        if (ft) e.vf.push_back({ft, out}), e.vf_mask.push_back(dest);
        return;
      } else if (x >= 32 && x <= 39) {
        static const int OPS[8] = {ADD, MADD, ADD, MADD, SUB, MSUB, SUB, MSUB};
        op = static_cast<decltype(op)>(OPS[x - 32]);
        src = (x == 32 || x == 33 || x == 36 || x == 37) ? Q : I;
      } else if (x == 40 || x == 41 || x == 42 || x == 44 || x == 45) {
        // The numbers missing here, such as 43 and 46, leave op at NONE.
        op = x == 40 ? ADD : x == 41 ? MADD : x == 42 ? MUL : x == 44 ? SUB : MSUB;
        src = VEC;
      }
    }
    if (op == NONE) {  // no native form: the interpreter runs it
      // Instruction addresses wrap at 16 KiB: the pair after 0x3FF8 is at 0.
      e.calls.push_back({2, (pc + 8 * k) & 0x3FFF, u});
      return;
    }
    std::array<float, 4> out{};
    std::uint32_t mac = 0;
    for (int c = 0; c < 4; ++c) {
      const float a = r.vf[fs][c];
      const float b = src == BC ? r.vf[ft][bc] : src == Q ? r.q : src == I ? r.i : r.vf[ft][c];
      float v = 0;
      switch (op) {
        case ADD: v = a + b; break;
        case SUB: v = a - b; break;
        case MUL: v = a * b; break;
        // When the operands compare equal or one is NaN the second is taken, here and in MIN. That
        // decides between 0.0 and -0.0, which the bitwise comparison tells apart.
        case MAX: v = a > b ? a : b; break;
        case MIN: v = a < b ? a : b; break;
        // Product and sum are separate operations with a rounding each; a fused multiply-add could
        // differ in the last bit.
        case MADD: {
          const float p = a * b;
          v = r.acc[c] + p;
          break;
        }
        // Only MSUB gets here, since NONE has returned above.
        default: {
          const float p = a * b;
          v = r.acc[c] - p;
          break;
        }
      }
      // Zero flags sit in bits 3 to 0 and sign flags in bits 7 to 4, x highest in each group. A
      // -0.0 in x sets both, 0x88; unselected lanes stay clear.
      if (component(dest, c)) {
        if (v == 0.0f) mac |= 1u << (3 - c);
        if (std::signbit(v)) mac |= 1u << (7 - c);
      }
      // Only the accumulating operations replace an infinity by the largest finite float; a plain
      // ADD or MUL keeps it. The flags are unchanged by this, as sign and non-zero state stay the
      // same.
      if ((op == MADD || op == MSUB) && std::isinf(v)) v = std::copysign(3.40282347e38f, v);
      out[c] = v;
    }
    // MAX and MIN put nothing in the flag pipeline. For the others the flags are set even if fd is
    // 0 and the result itself is dropped.
    if (op != MAX && op != MIN) e.mac = mac;
    if (to_acc) {
      e.acc = out;
      e.acc_mask = dest;
    } else if (fd != 0) {
      e.vf.push_back({fd, out});
      e.vf_mask.push_back(dest);
    }
  }

  // Decodes the lower word by its opcode, then by funct for opcode 0x40, then by the number made
  // from id and the low two bits. What has no case at its level becomes an interpreter call.
  void lower(std::uint32_t w, std::uint32_t upper_word, std::uint32_t k, Effects& e) {
    if (w == 0 || w == 0x8000033C) return;
    const std::uint32_t opcode = w >> 25, dest = (w >> 21) & 0xF, it = (w >> 16) & 31, is = (w >> 11) & 31,
                        id = (w >> 6) & 31;
    // Shifting up and back sign-extends the 11-bit field, so 0x7FF gives -1.
    const std::int32_t imm11 = static_cast<std::int32_t>(w << 21) >> 21;
    // The dest field supplies the top four bits of the unsigned 15-bit immediate: dest 15 with low
    // bits 0x7FF is 32767.
    const std::uint32_t imm24 = w & 0xFFFFFF, imm15 = dest * 2048 + (w & 0x7FF);
    // Integer loads take a single lane, the first one selected in the order x, y, z, w; an empty
    // dest falls through to w.
    const int first = component(dest, 0) ? 0 : component(dest, 1) ? 1 : component(dest, 2) ? 2 : 3;
    const auto vi = [&](std::uint32_t reg) -> std::int64_t { return r.vi[reg]; };
    // Writes to vi0 are dropped, which keeps it constant.
    const auto set_vi = [&](std::uint32_t reg, std::int32_t v) {
      if (reg) e.vi.push_back({static_cast<int>(reg), v});
    };
    // Reads the whole quadword; the mask pushed with it decides which lanes reach the register.
    const auto load = [&](std::uint32_t reg, std::uint32_t q) {
      std::array<float, 4> v{};
      for (int c = 0; c < 4; ++c) v[c] = from_bits(r.memory[q * 4 + c]);
      if (reg) e.vf.push_back({static_cast<int>(reg), v}), e.vf_mask.push_back(dest);
    };
    const auto store = [&](std::uint32_t reg, std::uint32_t q) {
      for (int c = 0; c < 4; ++c)
        if (component(dest, c)) e.memory.push_back({q * 4 + c, bits(r.vf[reg][c])});
    };
    // Stores the low 16 bits zero-extended to a word, so -1 is written as 0x0000FFFF.
    const auto store_int = [&](std::int64_t v, std::uint32_t q) {
      for (int c = 0; c < 4; ++c)
        if (component(dest, c)) e.memory.push_back({q * 4 + c, static_cast<std::uint16_t>(v)});
    };
    // The flags as this pair may see them, not the newest ones written.
    const std::uint32_t M = visible(macs, k, true), C = visible(clips, k, false);
    switch (opcode) {
      case 0x00: load(it, quad(vi(is) + imm11)); return;
      case 0x01: store(is, quad(vi(it) + imm11)); return;
      case 0x04: set_vi(it, low16(r.memory[quad(vi(is) + imm11) * 4 + first])); return;
      case 0x05: store_int(vi(it), quad(vi(is) + imm11)); return;
      case 0x08: set_vi(it, low16(vi(is) + imm15)); return;
      case 0x09: set_vi(it, low16(vi(is) - imm15)); return;
      case 0x10: set_vi(1, (C & 0xFFFFFF) == imm24); return;
      // Enters the pipeline like a CLIP result. It would replace one from the upper half, a
      // combination that Maker::pair() rejects.
      case 0x11: e.clip = imm24; return;
      case 0x12: set_vi(1, (C & imm24) != 0); return;
      case 0x13: set_vi(1, (C | imm24) == 0xFFFFFF); return;
      case 0x18: set_vi(it, (M & 0xFFFF) == static_cast<std::uint16_t>(vi(is))); return;
      case 0x1A: set_vi(it, static_cast<std::int32_t>(M & static_cast<std::uint16_t>(vi(is)))); return;
      case 0x1B: set_vi(it, static_cast<std::int32_t>(M | static_cast<std::uint16_t>(vi(is)))); return;
      case 0x1C: set_vi(it, static_cast<std::int32_t>(C & 0xFFF)); return;
      case 0x40: break;
      default: e.calls.push_back({1, (pc + 8 * k) & 0x3FFF, w}); return;
    }
    const std::uint32_t funct = w & 0x3F;
    switch (funct) {
      case 0x30: set_vi(id, low16(vi(is) + vi(it))); return;
      case 0x31: set_vi(id, low16(vi(is) - vi(it))); return;
      // Here the id field is a signed 5-bit immediate: 31 means -1.
      case 0x32: set_vi(it, low16(vi(is) + (static_cast<std::int32_t>(id << 27) >> 27))); return;
      case 0x34: set_vi(id, static_cast<std::int32_t>(vi(is) & vi(it))); return;
      case 0x35: set_vi(id, static_cast<std::int32_t>(vi(is) | vi(it))); return;
      default: break;
    }
    if (funct < 0x3C) {
      e.calls.push_back({1, (pc + 8 * k) & 0x3FFF, w});
      return;
    }
    // The divide, root and register-move cases read single lanes, and their two selectors occupy
    // the same bits as dest.
    const std::uint32_t fsf = (w >> 21) & 3, ftf = (w >> 23) & 3;
    switch (id * 4 + (w & 3)) {
      case 48:
        if (it) e.vf.push_back({static_cast<int>(it), vf(is)}), e.vf_mask.push_back(dest);
        return;
      case 49: {
        const auto v = vf(is);
        if (it) e.vf.push_back({static_cast<int>(it), {v[1], v[2], v[3], v[0]}}), e.vf_mask.push_back(dest);
        return;
      }
      // Cases 52 and 53 use the address and then count it up; 54 and 55 count down first. The
      // register still holds its old value in this phase, so the decrement is written out twice.
      // The address counts as unsigned: counting down from 0 accesses quadword 65535, reduced to
      // the memory size.
      case 52:
        load(it, quad(static_cast<std::uint16_t>(vi(is))));
        set_vi(is, low16(vi(is) + 1));
        return;
      case 53:
        store(is, quad(static_cast<std::uint16_t>(vi(it))));
        set_vi(it, low16(vi(it) + 1));
        return;
      case 54:
        set_vi(is, low16(vi(is) - 1));
        load(it, quad(static_cast<std::uint16_t>(low16(vi(is) - 1))));
        return;
      case 55:
        set_vi(it, low16(vi(it) - 1));
        store(is, quad(static_cast<std::uint16_t>(low16(vi(it) - 1))));
        return;
      // Ordinary float division, so a zero divisor gives an infinity or NaN that stays in q.
      case 56: e.q = r.vf[is][fsf] / r.vf[it][ftf]; return;
      case 57: e.q = std::sqrt(std::fabs(r.vf[it][ftf])); return;
      case 58: e.q = r.vf[is][fsf] / std::sqrt(std::fabs(r.vf[it][ftf])); return;
      // The new q is in place as soon as its pair has been applied, so there is nothing to wait
      // for.
      case 59: return;
      case 60: set_vi(it, low16(bits(r.vf[is][fsf]))); return;
      case 61: {
        // The 16-bit integer is sign-extended and taken as the bit pattern of a float, with no
        // numeric conversion.
        const float v = from_bits(static_cast<std::uint32_t>(low16(vi(is))));
        if (it) e.vf.push_back({static_cast<int>(it), {v, v, v, v}}), e.vf_mask.push_back(dest);
        return;
      }
      case 62: set_vi(it, low16(r.memory[quad(static_cast<std::uint16_t>(vi(is))) * 4 + first])); return;
      case 63: store_int(vi(it), quad(static_cast<std::uint16_t>(vi(is)))); return;
      case 100:
        if (it) e.vf.push_back({static_cast<int>(it), {r.p, r.p, r.p, r.p}}), e.vf_mask.push_back(dest);
        return;
      case 104: set_vi(it, static_cast<std::int32_t>(r.top & 0x3FF)); return;
      case 105: set_vi(it, static_cast<std::int32_t>(r.itop & 0x3FF)); return;
      case 108: e.calls.push_back({3, static_cast<std::uint16_t>(vi(is)), 0}); return;
      default: e.calls.push_back({1, (pc + 8 * k) & 0x3FFF, w}); return;
    }
    (void)upper_word;
  }

  // Writes what both halves gathered, in the order it was pushed: if two entries name the same
  // lane or register, the later one stays.
  void apply(const Effects& e, std::uint32_t k) {
    for (std::size_t j = 0; j < e.vf.size(); ++j)
      for (int c = 0; c < 4; ++c)
        if (component(e.vf_mask[j], c)) r.vf[e.vf[j].first][c] = e.vf[j].second[c];
    if (e.acc)
      for (int c = 0; c < 4; ++c)
        if (component(e.acc_mask, c)) r.acc[c] = (*e.acc)[c];
    for (const auto& [reg, v] : e.vi) r.vi[reg] = v;
    if (e.q) r.q = *e.q;
    if (e.i) r.i = *e.i;
    for (const auto& [index, v] : e.memory) r.memory[index] = v;
    if (e.mac) macs.push_back({k, r.cyc[k], *e.mac});
    if (e.clip) {
      clips.push_back({k, r.cyc[k], *e.clip});
      clip_now = *e.clip;
    }
    for (const auto& call : e.calls) {
      // Calls beyond the array are counted but not kept, so a difference in their number still
      // shows.
      if (r.call_count < vu1n_test::MAX_CALLS) std::copy(call.begin(), call.end(), r.calls[r.call_count]);
      ++r.call_count;
    }
  }

  static bool is_branch(Pair p) {
    const std::uint32_t op = p.lower >> 25;
    return !(p.upper >> 31) && (op == 0x20 || op == 0x21 || op == 0x24 || op == 0x25 || op == 0x28 || op == 0x29 ||
                                (op >= 0x2C && op <= 0x2F));
  }
  // Integer results that a conditional branch in the next pair does not see yet: (register written).
  static std::uint32_t late_vi_write(std::uint32_t w, bool immediate) {
    // Returns 0 for no late write. Arithmetic, address updates and number 60 are late; integer
    // loads and flag reads are not listed, so a branch right behind them sees the new value.
    if (immediate) return 0;
    const std::uint32_t op = w >> 25, it = (w >> 16) & 31, is = (w >> 11) & 31, id = (w >> 6) & 31;
    if (op == 0x08 || op == 0x09) return it;
    if (op != 0x40) return 0;
    const std::uint32_t funct = w & 0x3F;
    if (funct == 0x30 || funct == 0x31 || funct == 0x34 || funct == 0x35) return id;
    if (funct == 0x32) return it;
    if (funct < 0x3C) return 0;
    const std::uint32_t x = id * 4 + (w & 3);
    if (x == 52 || x == 54) return is;
    if (x == 53 || x == 55 || x == 60) return it;
    return 0;
  }

  // Runs the block once; the pc it continues at (marked when the program ended or stopped).
  std::uint32_t run(const std::vector<Pair>& pairs) {
    // Only the flag lists start afresh; clip_now goes on. In a loop each iteration therefore sees
    // the history functions' flags again, not those of the iteration before.
    macs.clear();
    clips.clear();
    bool taken = false, branched = false, ended = false;
    std::uint32_t target = 0;
    // The register that the previous pair wrote late and its value before that write, for the use
    // of seen() alone.
    std::uint32_t late_reg = 0;
    std::int32_t late_old = 0;
    for (std::uint32_t k = 0; k < pairs.size(); ++k) {
      const Pair p = pairs[k];
      const bool immediate = p.upper >> 31;
      // Once set it stays set: an E bit lets the remaining pairs of the block run and only marks
      // the result.
      ended = ended || ((p.upper >> 30) & 1);
      Effects e;
      const std::int32_t before[32] = {};
      (void)before;
      std::int32_t old_vi[32];
      // Taken before the pair writes, so that late_old can be picked from it afterwards.
      std::copy(std::begin(r.vi), std::end(r.vi), old_vi);
      if (is_branch(p)) {
        const std::uint32_t op = p.lower >> 25, it = (p.lower >> 16) & 31, is = (p.lower >> 11) & 31;
        const std::int32_t imm = static_cast<std::int32_t>(p.lower << 21) >> 21;
        const auto seen = [&](std::uint32_t reg) -> std::int16_t {
          // Register 0 is excluded because a late_reg of 0 means that there is none.
          return static_cast<std::int16_t>(reg != 0 && reg == late_reg ? late_old : r.vi[reg]);
        };
        // Branches count from the pair after them: at address 0 an immediate of -1 leads back to
        // 0.
        const std::uint32_t relative = (pc + 8 * k + 8 + 8 * imm) & 0x3FFF;
        // The link is the address behind the delay slot in units of pairs: pc 0x100 and k 2 give
        // (256 + 16 + 16) / 8 = 36.
        const std::int32_t link = static_cast<std::int32_t>((pc + 8 * k + 16) / 8);
        branched = true;
        switch (op) {
          case 0x20:
            taken = true;
            target = relative;
            break;
          case 0x21:
            taken = true;
            target = relative;
            if (it) r.vi[it] = link;
            break;
          case 0x24:
            taken = true;
            target = (static_cast<std::uint16_t>(r.vi[is]) * 8u) & 0x3FFF;
            break;
          case 0x25:
            taken = true;
            // The target is read before the link is written, so one register can serve as both.
            // Register jumps read the current value and not the late one.
            target = (static_cast<std::uint16_t>(r.vi[is]) * 8u) & 0x3FFF;
            if (it) r.vi[it] = link;
            break;
          case 0x28:
            taken = seen(is) == seen(it);
            target = relative;
            break;
          case 0x29:
            taken = seen(is) != seen(it);
            target = relative;
            break;
          case 0x2C:
            taken = seen(is) < 0;
            target = relative;
            break;
          case 0x2D:
            taken = seen(is) > 0;
            target = relative;
            break;
          case 0x2E:
            taken = seen(is) <= 0;
            target = relative;
            break;
          // Only 0x2F is left, as is_branch() admits no other opcode.
          default:
            taken = seen(is) >= 0;
            target = relative;
            break;
        }
        // The branch took the place of the lower half, but the upper half still runs. The loop
        // then goes on to the delay slot, with target and taken remembered.
        upper(p.upper, k, e);
        apply(e, k);
        late_reg = 0;
        continue;
      }
      upper(p.upper, k, e);
      // The constant goes through Effects like any other result, so the upper half of the same
      // pair still computes with the old I.
      if (immediate)
        e.i = from_bits(p.lower);
      else
        lower(p.lower, p.upper, k, e);
      apply(e, k);
      late_reg = late_vi_write(p.lower, immediate);
      late_old = late_reg ? old_vi[late_reg] : 0;
      const std::uint32_t next = (pc + 8 * k + 8) & 0x3FFF;
      // Tested after apply(), so the stopping pair has its full effect and the later ones have
      // none. If both bits are set and enabled, only the D stop is recorded.
      if (((p.upper >> 28) & 1) && r.d_enabled) {
        r.stopped_d = 1;
        return vu1n_test::ENDED | next;
      }
      if (((p.upper >> 27) & 1) && r.t_enabled) {
        r.stopped_t = 1;
        return vu1n_test::ENDED | next;
      }
    }
    const std::uint32_t continuation = (pc + 8 * static_cast<std::uint32_t>(pairs.size())) & 0x3FFF;
    // The branch decides where execution goes on; the ENDED mark is given only to blocks without
    // one.
    if (branched) return taken ? target : continuation;
    return ended ? (vu1n_test::ENDED | continuation) : continuation;
  }
};

// A plain run returns just the pc. A looped run packs the number of iterations into the upper
// half, so three rounds leaving for 0x118 give 0x300000118. The record's cycle numbers are the
// same in every round.
std::uint64_t reference_run(Record& r, const std::vector<Pair>& pairs) {
  Reference ref{r, r.pc, {}, {}, r.clip_chain};
  if (r.loop_max == 0) return ref.run(pairs);
  std::uint32_t iterations = 0;
  for (;;) {
    const std::uint32_t next = ref.run(pairs);
    ++iterations;
    // A set ENDED mark also makes next differ from the pc, so a stopped program leaves the loop as
    // well.
    if (next != r.pc || iterations >= r.loop_max) return (static_cast<std::uint64_t>(iterations) << 32) | next;
  }
}

// ---- Synthetic blocks ---------------------------------------------------------------------------------------

struct Maker {
  // All random choices draw from this one generator, so adding a draw anywhere changes the blocks
  // and states that follow.
  std::mt19937 rng;
  // The distribution includes both bounds, hence n - 1; n must not be 0.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }
  // Few registers are used so that pairs often read what earlier ones wrote, and 0 is among them
  // to test the constant register.
  std::uint32_t vf() { return pick(9); }
  std::uint32_t vi() { return pick(8); }
  std::uint32_t dest() { return pick(4) == 0 ? 15 : 1 + pick(15); }

  // The inverse of the reference's decoding: 52 splits into id 13 and low bits 0.
  std::uint32_t extended(std::uint32_t x) { return (0x40u << 25) | ((x >> 2) << 6) | 0x3C | (x & 3); }
  std::uint32_t regs(std::uint32_t ft, std::uint32_t fs) { return (ft << 16) | (fs << 11); }

  std::uint32_t lower_word() {
    const std::uint32_t d = dest() << 21, imm = pick(2048);
    // Fifteen of the 34 values choose a particular form; the other 19 go to lower_word_common().
    switch (pick(34)) {
      case 0: return 0x00u << 25 | d | regs(vf(), vi()) | imm;
      case 1: return 0x01u << 25 | d | regs(vi(), vf()) | imm;
      case 2: return 0x04u << 25 | d | regs(vi(), vi()) | imm;
      case 3: return 0x05u << 25 | d | regs(vi(), vi()) | imm;
      case 4: return 0x08u << 25 | d | regs(vi(), vi()) | imm;
      case 5: return 0x09u << 25 | d | regs(vi(), vi()) | imm;
      case 6: return (0x10u + pick(4)) << 25 | (rng() & 0xFFFFFF);
      case 7: return (pick(3) == 0 ? 0x18u : 0x1Au + pick(2)) << 25 | regs(vi(), vi());
      case 8: return 0x1Cu << 25 | regs(vi(), 0);
      case 9: {
        static const std::uint32_t F[] = {0x30, 0x31, 0x32, 0x34, 0x35};
        // The middle field takes all 32 values because for 0x32 it is an immediate, not a
        // register.
        return 0x40u << 25 | regs(vi(), vi()) | (pick(32) << 6) | F[pick(5)];
      }
      case 10: {
        static const std::uint32_t X[] = {48, 49, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 100, 104, 105, 108};
        const std::uint32_t x = X[pick(sizeof X / sizeof X[0])];
        std::uint32_t dd = d;
        // These read the dest bits as lane selectors, where 0 is a valid choice that dest() would
        // never give.
        if (x == 56 || x == 57 || x == 58 || x == 60) dd = pick(16) << 21;
        // The two register fields are drawn from vf() or vi() according to the register file that
        // the instruction reads or writes through each.
        return extended(x) | dd |
               regs(
                   x == 52 || x == 54 || x == 61                         ? vf()
                   : x >= 52 && x <= 63 && x != 56 && x != 57 && x != 58 ? vi()
                                                                         : vf(),
                   x == 53 || x == 55 || x == 63 || x == 62 || x == 61 || x == 108 || x == 52 || x == 54 ? vi() : vf());
      }
      case 11: return 0x16u << 25 | (rng() & 0xFFF);               // FSAND: interpreter
      case 12: return extended(64 + pick(40)) | regs(vf(), vf());  // EFU and random-number group
      case 13: return 0x40u << 25 | regs(vi(), vi());              // group 0x40, funct 0
      case 14: return 0x8000033Cu;
      default: return lower_word_common(d, imm);
    }
  }
  // The instructions most blocks are made of, given more weight.
  std::uint32_t lower_word_common(std::uint32_t d, std::uint32_t imm) {
    switch (pick(6)) {
      case 0: return 0x40u << 25 | regs(vi(), vi()) | (vi() << 6) | 0x30;
      case 1: return 0x08u << 25 | regs(vi(), vi()) | (pick(4) << 21) | pick(64);
      case 2: return 0x01u << 25 | d | regs(vi(), vf()) | imm;
      case 3: return 0x00u << 25 | d | regs(vf(), vi()) | imm;
      case 4: return (0x18u + pick(4)) << 25 | regs(vi(), vi());
      default: return (0x10u + pick(4)) << 25 | (rng() & 0xFFFFFF);
    }
  }

  std::uint32_t upper_word() {
    const std::uint32_t d = dest() << 21;
    const std::uint32_t r = regs(vf(), vf()) | (vf() << 6);
    switch (pick(12)) {
      case 0:
      case 1:
      case 2: return d | r | pick(0x1C);  // broadcast family
      case 3:
      case 4: return d | r | (0x1C + pick(0x14));  // Q, I, vector, OPMSUB
      case 5: return d | r | (0x30 + pick(12));    // undefined
      case 6: {
        // Stops below the NOP at 47. The numbers without an operation, such as 43, are kept in to
        // test the interpreter call.
        const std::uint32_t x = pick(47);
        return d | regs(vf(), vf()) | ((x >> 2) << 6) | 0x3C | (x & 3);
      }
      case 7: return (pick(2) ? d : 0) | regs(vf(), vf()) | ((31u >> 2) << 6) | 0x3C | 3;  // CLIP
      case 8: return regs(0, 0) | (11u << 6) | 0x3F;                                       // NOP
      case 9: return d | r | 0x28;                                                         // ADD
      case 10: return d | r | 0x2A;                                                        // MUL
      default: return d | r | (pick(2) ? 0x29 : 0x2D);                                     // MADD / MSUB
    }
  }

  // Draws pairs until one fits the limits below, judging it by the generator's own analysis of the
  // finished words.
  Pair pair() {
    for (;;) {
      Pair p{lower_word(), upper_word()};
      // The lower word becomes a float between -100 and 149.875, in steps of an eighth.
      if (pick(12) == 0) p.upper |= 1u << 31, p.lower = bits(static_cast<float>(pick(2000)) / 8.0f - 100.0f);
      const auto lu = gen::analyse_vu1_lower(p.lower);
      const auto uu = gen::vu1_upper_use(p.upper);
      const bool immediate = p.upper >> 31;
      // Both halves writing one register is left to the hardware's own rules; the blocks avoid it.
      if (!immediate && std::any_of(lu.vf_written.begin(), lu.vf_written.end(),
                                    [&](auto v) { return v != 0 && uu.vf_written.contains(v); }))
        continue;
      // Both halves writing the clip flag in one pair is refused as a whole block; tested on its own.
      if (!immediate && (p.lower >> 25) == 0x11 && gen::decode_vu1_upper(p.upper).op == gen::UpperOpKind::Clip)
        continue;
      // Branches are added by block() alone, which puts a delay slot behind each.
      if (gen::is_vu1_branch_pair({p.lower, p.upper})) continue;
      return p;
    }
  }

  std::uint32_t branch_word() {
    static const std::uint32_t OPS[] = {0x20, 0x21, 0x24, 0x25, 0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
    const std::uint32_t op = OPS[pick(10)];
    return op << 25 | regs(vi(), vi()) | pick(2048);
  }

  std::vector<Pair> block() {
    const std::uint32_t n = 1 + pick(10);
    std::vector<Pair> pairs;
    for (std::uint32_t k = 0; k < n; ++k) pairs.push_back(pair());
    switch (pick(6)) {
      case 0:
      case 1:  // a branch and its delay slot
        pairs.push_back({branch_word(), upper_word() & ~(1u << 31)});
        pairs.push_back(pair());
        break;
      // Stop and end bits go on the last pair only. Whether D and T take effect depends on the
      // enable bits of the starting state.
      case 2: pairs.back().upper |= 1u << 28; break;
      case 3: pairs.back().upper |= 1u << 27; break;
      case 4: pairs.back().upper |= (pick(2) ? 1u << 28 : 0) | 1u << 30; break;
      default: break;
    }
    for (Pair& p : pairs)
      if (!p.lower && !p.upper) p.upper = (11u << 6) | 0x3F;  // an all-zero pair would end a real block
    return pairs;
  }

  float value() {
    switch (pick(8)) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return static_cast<float>(static_cast<int>(pick(200)) - 100);
      case 3: return from_bits(rng());  // anything, NaN and denormals included
      // Two such values multiply past the float range, which brings the infinity clamp of MADD and
      // MSUB into play.
      case 4: return 1e30f * (pick(2) ? 1.0f : -1.0f);
      default: return std::uniform_real_distribution<float>(-50.0f, 50.0f)(rng);
    }
  }

  Record state(std::uint64_t key, std::uint32_t pairs) {
    Record r;
    r.key = key;
    r.pc = pick(2048) * 8;
    // The shift leaves room above the start, so that the rising cycle numbers do not wrap.
    r.cyc[0] = rng() >> 4;
    // Cycles rise by 1 and now and then by up to 5, as if a pair had waited, so a flag can become
    // visible fewer than four pairs after its writer.
    for (std::uint32_t k = 1; k < vu1n_test::MAX_PAIRS; ++k) r.cyc[k] = r.cyc[k - 1] + 1 + (pick(4) == 0 ? pick(5) : 0);
    (void)pairs;
    r.history_seed = rng();
    r.clip_chain = rng() & 0xFFFFFF;
    // Two thirds of the values lie between -4 and 4, so that equality and sign tests of branches
    // go both ways. vi0 is left alone.
    for (int k = 1; k < 32; ++k)
      r.vi[k] = pick(3) == 0 ? static_cast<std::int16_t>(rng()) : static_cast<int>(pick(9)) - 4;
    for (int k = 1; k < 32; ++k)
      for (float& f : r.vf[k]) f = value();
    r.vf[0][3] = 1.0f;
    for (float& f : r.acc) f = value();
    r.i = value();
    r.q = value();
    r.p = value();
    // All 32 bits are random so that the 10-bit masks on reading have something to remove.
    r.top = rng();
    r.itop = rng();
    r.d_enabled = pick(2);
    r.t_enabled = pick(2);
    for (auto& w : r.memory) w = pick(3) == 0 ? rng() : bits(value());
    return r;
  }
};

std::vector<std::uint32_t> words_of(const std::vector<Pair>& pairs) {
  std::vector<std::uint32_t> words;
  for (const Pair& p : pairs) {
    words.push_back(p.lower);
    words.push_back(p.upper);
  }
  return words;
}

// Flag readers at every distance from their writers: MUL writes the MAC flags, FCSET and CLIP the clip flags,
// and FMAND / FCGET read them 1 to 5 pairs later.
std::vector<std::vector<Pair>> flag_distance_blocks() {
  std::vector<std::vector<Pair>> out;
  const Pair nop{0x8000033Cu, (11u << 6) | 0x3F};
  const Pair mul{0x8000033Cu, (15u << 21) | (2u << 16) | (1u << 11) | (3u << 6) | 0x2A};
  const Pair clip{0x8000033Cu, (15u << 21) | (2u << 16) | (1u << 11) | (7u << 6) | 0x3F};
  const Pair fcset{0x11u << 25 | 0x123456, (11u << 6) | 0x3F};
  const Pair fmand{0x1Au << 25 | (4u << 16) | (5u << 11), (11u << 6) | 0x3F};
  const Pair fcget{0x1Cu << 25 | (6u << 16), (11u << 6) | 0x3F};
  for (std::uint32_t distance = 1; distance <= 5; ++distance) {
    for (const Pair writer : {mul, clip, fcset}) {
      std::vector<Pair> b{writer};
      // Distance 3 gives writer, writer, nop, reader, reader: at one cycle a pair the first reader
      // is three cycles behind the first write and two behind the second.
      if (distance >= 3) b.push_back(writer);  // a second writer between
      while (b.size() < distance) b.push_back(nop);
      // Only the MUL writer shares this upper word; CLIP and FCSET both go to the clip reader.
      // Reading twice also covers the next distance.
      b.push_back(writer.upper == mul.upper ? fmand : fcget);
      b.push_back(writer.upper == mul.upper ? fmand : fcget);
      out.push_back(b);
    }
  }
  return out;
}

// Loops back to their own head: ISUBIU counts vi1 down, IBNE/IBGTZ branches while it is not zero.
std::vector<std::vector<Pair>> loop_blocks() {
  const Pair dec{0x09u << 25 | (1u << 16) | (1u << 11) | 1, (15u << 21) | (4u << 16) | (4u << 11) | (4u << 6) | 0x28};
  const Pair mul{0x01u << 25 | (15u << 21) | (2u << 16) | (4u << 11),
                 (15u << 21) | (3u << 16) | (3u << 11) | (5u << 6) | 0x2A};
  const Pair fm{0x1Au << 25 | (6u << 16) | (7u << 11), (11u << 6) | 0x3F};
  std::vector<std::vector<Pair>> out;
  for (std::uint32_t op : {0x29u, 0x2Du}) {
    // With no body pair the branch directly follows the decrement and still sees the old vi1:
    // starting from 1 it is taken once more. With one or two pairs between, it sees the new value.
    for (std::uint32_t body = 0; body < 3; ++body) {
      std::vector<Pair> b{dec};
      for (std::uint32_t j = 0; j < body; ++j) b.push_back(j % 2 ? fm : mul);
      const std::uint32_t k = static_cast<std::uint32_t>(b.size());
      // The branch is pair k and counts from pair k + 1, so -(k + 1) reaches the head; for k = 1
      // that is -2, or 0x7FE in 11 bits.
      const std::int32_t imm = -static_cast<std::int32_t>(k) - 1;  // back to the head
      b.push_back({op << 25 | (0u << 16) | (1u << 11) | (static_cast<std::uint32_t>(imm) & 0x7FF), (11u << 6) | 0x3F});
      b.push_back(mul);
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace

TEST(Vu1nExec, GeneratedBlocksMatchTheReferenceInterpreterBitForBit) {
  GEN_REQUIRE_PROGRAM("g++");
  Maker maker{std::mt19937(20261226)};
  std::vector<std::vector<Pair>> blocks = flag_distance_blocks();
  const auto loops = loop_blocks();
  blocks.insert(blocks.end(), loops.begin(), loops.end());
  for (int b = 0; b < 400; ++b) blocks.push_back(maker.block());

  gen::GeneratedVu1Blocks generated;
  std::map<std::uint64_t, std::vector<Pair>> by_key;
  for (const auto& pairs : blocks) {
    // The content hash is the key under which a record finds its block again; equal blocks share
    // one entry.
    const auto words = words_of(pairs);
    const std::uint64_t key = gen::content_hash64_words(words);
    by_key[key] = pairs;
    generated[key] = gen::generate_vu1_block({.words = words, .input_index = 0, .path_text = "x", .head = 0});
  }
  std::size_t supported = 0, looped = 0;
  for (const auto& [key, block] : generated) supported += block.body.has_value(), looped += block.loop_body.has_value();
  // Refused blocks are skipped below, so without this floor a generator that refused nearly
  // everything would still pass. The next line does the same for the six loop blocks.
  ASSERT_GT(supported, blocks.size() * 3 / 4);
  ASSERT_GE(looped, 4u);

  TempDir dir;
  const auto texts = gen::vu1n_part_texts(generated, 3);
  // Any warning in the generated code fails the compilation, and undefined behaviour ends the
  // program with an error instead of a message alone, which the exit code check after the run
  // catches.
  std::vector<std::string> command{"g++",
                                   "-std=c++20",
                                   "-O1",
                                   "-msse4.1",
                                   "-Wall",
                                   "-Wextra",
                                   "-Werror",
                                   "-fsanitize=undefined",
                                   "-fno-sanitize-recover=undefined",
                                   "-I" QOR_SOURCE_DIR "/generators/vu1/tests/vu1n_runtime",
                                   QOR_SOURCE_DIR "/generators/vu1/tests/vu1n_runtime/vu1n_exec_main.cpp"};
  for (std::size_t p = 0; p < texts.texts.size(); ++p) {
    const auto path = dir / ("vu1n_part" + std::to_string(p) + ".cpp");
    testing_support::write_text(path, texts.texts[p]);
    command.push_back(path.string());
  }
  command.insert(command.end(), {"-o", (dir / "vu1n_exec").string()});
  const auto compiled = testing_support::run(command);
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err.substr(0, 4000);

  std::vector<Record> inputs;
  for (const auto& [key, block] : generated) {
    if (!block.body) continue;
    for (int s = 0; s < 40; ++s) {
      Record r = maker.state(key, static_cast<std::uint32_t>(block.pair_count));
      // Odd states of a block with a loop form run it as a loop, with a small vi1 so that some
      // loops count out and others reach the limit. Even states run the plain body.
      if (block.loop_body && s % 2) r.loop_max = 1 + maker.pick(6), r.vi[1] = maker.pick(8);
      inputs.push_back(r);
    }
  }
  {
    // Records travel as raw bytes, which works because both programs compile the same record
    // header. The enclosing scope closes the file before the program reads it.
    std::ofstream out(dir / "in.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(inputs.data()),
              static_cast<std::streamsize>(inputs.size() * sizeof(Record)));
  }
  const auto ran =
      testing_support::run({(dir / "vu1n_exec").string(), (dir / "in.bin").string(), (dir / "out.bin").string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err.substr(0, 4000);
  const auto bytes = testing_support::read_bytes(dir / "out.bin");
  ASSERT_EQ(bytes.size(), inputs.size() * sizeof(Record));

  // Reporting stops after five differing states, since one wrong instruction can spoil thousands.
  std::size_t mismatches = 0;
  for (std::size_t n = 0; n < inputs.size() && mismatches < 5; ++n) {
    Record got;
    std::memcpy(&got, bytes.data() + n * sizeof(Record), sizeof(Record));
    Record want = inputs[n];
    // The reference changes want in place and returns the packed pc, which is then stored where
    // the program stores its own.
    want.result = reference_run(want, by_key.at(want.key));
    // The order of interpreter calls inside one pair follows the emission order, which the reference does not
    // model: compare them as sets.
    const auto sorted_calls = [](Record& r) {
      // The counter may exceed the array, so only the stored calls are read.
      const std::uint32_t n = std::min(r.call_count, vu1n_test::MAX_CALLS);
      std::vector<std::array<std::uint32_t, 3>> calls(n);
      for (std::uint32_t i = 0; i < n; ++i) std::copy(r.calls[i], r.calls[i] + 3, calls[i].begin());
      std::sort(calls.begin(), calls.end());
      return calls;
    };
    const bool same_calls = sorted_calls(got) == sorted_calls(want) && got.call_count == want.call_count;
    // The calls have been compared already; clearing them lets the memcmp below cover the whole
    // record without regard to their order. Being bitwise, it also tells -0.0 from 0.0 and one NaN
    // from another.
    std::memset(got.calls, 0, sizeof got.calls);
    std::memset(want.calls, 0, sizeof want.calls);
    if (!same_calls || std::memcmp(&got, &want, sizeof(Record)) != 0) {
      ++mismatches;
      // Names the differing parts for the message only; a difference in a field not looked at here
      // still counts as a failure.
      std::string what;
      for (int k = 0; k < 32; ++k) {
        if (got.vi[k] != want.vi[k]) what += " vi" + std::to_string(k);
        if (std::memcmp(got.vf[k], want.vf[k], 16)) what += " vf" + std::to_string(k);
      }
      if (std::memcmp(got.acc, want.acc, 16)) what += " acc";
      if (bits(got.q) != bits(want.q)) what += " q";
      if (bits(got.i) != bits(want.i)) what += " i";
      if (std::memcmp(got.memory, want.memory, sizeof got.memory)) what += " memory";
      if (got.result != want.result) what += " result";
      if (got.stopped_d != want.stopped_d || got.stopped_t != want.stopped_t) what += " stopped";
      if (!same_calls) what += " calls";
      ADD_FAILURE() << "block " << std::hex << want.key << " state " << std::dec << n << " differs in" << what << "\n"
                    << fmt::format("{}", fmt::join(*generated.at(want.key).body, "\n"));
    }
  }
}

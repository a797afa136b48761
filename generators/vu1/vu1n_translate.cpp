/*
 * Turns a block of VU1 instruction pairs into lines of C++ text, with SSE intrinsics for the
 * vector work. translate_vu1_block drives it: a first pass analyses both halves of each pair and
 * lists the pairs that write MAC or clip flags, and a second pass emits the text, choosing which
 * half goes first. Flag results become block-local constants, m and q for MAC and c for clip,
 * named after their pair, so readers, early stops and the block's end must use the same writer
 * lists. vu1_loop_variant works on the finished text and wraps a block that branches to its own
 * start in a loop. Several later decisions search the generated text for runtime call names, so
 * those spellings are part of the contract.
 */
#include "generators/vu1/vu1n_translate.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace gen {

namespace {

// The latency after which a flag value is certainly visible, and the window of pairs at a block's end whose
// values may still be in flight.
constexpr std::uint64_t FLAG_LATENCY = 4;
// One less than FLAG_LATENCY, because the next block's first pair is one further on. A flag
// written three pairs before the last pair is four pairs old there and has settled; one written
// two pairs before it is three old and may not have.
constexpr std::uint64_t IN_FLIGHT_PAIRS = 3;

// Lower opcodes (bits 25..31) that branch, as bit positions.
constexpr std::uint64_t BRANCH_OPCODES = 0xF333'0000'0000ull;
// These ten values must match the set bits of BRANCH_OPCODES: 32 and 33, 36 and 37, 40 and 41, 44
// to 47. The bit set decides whether a pair is a branch, these names decide which code it gets.
constexpr std::uint32_t OP_B = 0x20, OP_BAL = 0x21, OP_JR = 0x24, OP_JALR = 0x25, OP_IBEQ = 0x28, OP_IBNE = 0x29,
                        OP_IBLTZ = 0x2C, OP_IBGTZ = 0x2D, OP_IBLEZ = 0x2E, OP_IBGEZ = 0x2F;
// Under this opcode the instruction is selected by funct, and by extended_index when funct is 0x3C
// or more.
constexpr std::uint32_t OP_REGISTER_GROUP = 0x40;
// Compares the top seven bits, so it matches opcode 0x11, the one lower_lines turns into a clip
// constant.
constexpr std::uint32_t FCSET_MASK = 0xFE00'0000u, FCSET_BITS = 0x2200'0000u;

// Fields of an instruction word.
struct Fields {
  std::uint32_t word;
  std::uint32_t opcode() const { return word >> 25; }
  std::uint32_t dest() const { return (word >> 21) & 0xF; }
  // fsf and ftf overlay the low and high two bits of dest, so an instruction that uses them as
  // component selectors has no field mask of its own.
  std::uint32_t fsf() const { return (word >> 21) & 3; }
  std::uint32_t ftf() const { return (word >> 23) & 3; }
  std::uint32_t ft() const { return (word >> 16) & 31; }
  std::uint32_t fs() const { return (word >> 11) & 31; }
  std::uint32_t fd() const { return (word >> 6) & 31; }
  std::uint32_t funct() const { return word & 0x3F; }
  // Moves bit 10 up to the sign bit and shifts back arithmetically, giving -1024 to 1023; 0x7FF
  // becomes -1.
  std::int32_t imm11() const { return static_cast<std::int32_t>(word << 21) >> 21; }
  // The immediate sits where fd otherwise is, and is signed from -16 to 15: 31 becomes -1.
  std::int32_t imm5() const { return static_cast<std::int32_t>(fd() << 27) >> 27; }
  // The immediate is split: dest supplies bits 11 to 14 and the low eleven bits the rest. It is
  // unsigned, from 0 to 32767, which is why adding and subtracting are separate opcodes.
  std::uint32_t imm15() const { return dest() * 2048u + (word & 0x7FF); }
  std::uint32_t imm24() const { return word & 0xFFFFFF; }
  bool extended() const { return funct() >= 0x3C; }
  // Joins fd and the two low bits into an index from 0 to 127; fd 12 with low bits 1 gives 49. It
  // has meaning only when extended() holds.
  std::uint32_t extended_index() const { return fd() * 4u + (word & 3); }
  std::uint32_t mask() const { return vu1_field_mask(dest()); }
  // The first selected of x, y, z, w.
  std::uint32_t word_field() const {
    const std::uint32_t d = dest();
    // The dest bits run from x at 8 down to w at 1. With no bit set the result is 3, the same as
    // for w.
    return (d & 8) ? 0 : (d & 4) ? 1 : (d & 2) ? 2 : 3;
  }
};

bool is_fcset(std::uint32_t lower) { return (lower & FCSET_MASK) == FCSET_BITS; }

// Relies on the declaration order of UpperOpKind: a kind placed before Mul counts as arithmetic
// here and can mark its destination as fresh.
bool is_arithmetic(UpperOpKind op) { return op <= UpperOpKind::Mul; }
// Max and Mini are left out because they produce no MAC flags. A kind added here also gets an m
// and a q constant, which the flag lists then refer to.
bool writes_mac_kind(UpperOpKind op) {
  return op == UpperOpKind::Add || op == UpperOpKind::Sub || op == UpperOpKind::Madd || op == UpperOpKind::Msub ||
         op == UpperOpKind::Mul;
}

// A plain substring search over generated lines, so renaming a runtime function in the emitted
// text silently changes the answer of its callers.
bool contains(const Lines& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
}

bool intersects(const Vu1RegisterSet& a, const Vu1RegisterSet& b) {
  return std::any_of(a.begin(), a.end(), [&](std::uint32_t r) { return b.contains(r); });
}

// "s.vi[r] = X;", or nothing for vi0, which always reads zero.
void assign_vi(Lines& out, std::uint32_t r, const std::string& expression) {
  // For vi0 the whole expression is dropped, including any memory read inside it.
  if (r != 0) out.push_back(fmt::format("s.vi[{0}] = {1};", r, expression));
}

// The pc text of pair k, unmasked.
std::string pair_pc(std::uint64_t k) { return fmt::format("(n.pc + {0}u)", 8 * k); }
// Wraps the address within 16384 bytes, so an offset past the end continues at 0.
std::string masked_pc(std::uint64_t offset) { return fmt::format("((n.pc + {0}u) & 0x3FFFu)", offset); }

// The lines of one lower instruction (not a branch, not an immediate). M and C are the MAC and clip operands
// of the pair, clip_name the name of its own clip value.
Lines lower_lines(InstructionPair pair, std::uint64_t k, const std::string& M, const std::string& C,
                  const std::string& clip_name) {
  Lines out;
  const std::uint32_t lower = pair.lower;
  // Both a zero word and the NOP encoding yield no text.
  if (lower == 0 || lower == VU1_LOWER_NOP) return out;
  const Fields f{lower};
  // A load into vf0 is dropped completely, address calculation included. The braces keep the local
  // a from clashing with the same name in other lines.
  const auto load_line = [&](std::uint32_t base, std::int32_t offset, std::uint32_t ft) {
    if (ft != 0)
      out.push_back(
          fmt::format("{{ uint32_t a = vu1n::qaddr(n, s.vi[{0}] + {1}); vu1n::stf<{2}>(s.vf[{3}], "
                      "vu1n::ldq(n, a)); }}",
                      base, offset, f.mask(), ft));
  };
  // The register is taken as unsigned 16 bits here, with no offset. The caller places step before
  // or after this line to get pre-decrement or post-increment.
  const auto post_load_line = [&](std::uint32_t is, std::uint32_t ft) {
    if (ft != 0)
      out.push_back(
          fmt::format("{{ uint32_t a = vu1n::qaddr(n, (uint16_t)s.vi[{0}]); vu1n::stf<{1}>(s.vf[{2}], "
                      "vu1n::ldq(n, a)); }}",
                      is, f.mask(), ft));
  };
  const auto post_store_line = [&](std::uint32_t it, std::uint32_t fs) {
    out.push_back(
        fmt::format("{{ uint32_t a = vu1n::qaddr(n, (uint16_t)s.vi[{0}]); vu1n::stq<{1}>(n, a, "
                    "vu1n::ld(s, {2})); }}",
                    it, f.mask(), fs));
  };
  // The result goes back through sx16 so that the register keeps its 16-bit form after passing
  // either end of the range. vi0 is not stepped.
  const auto step = [&](std::uint32_t r, char sign) {
    if (r != 0) out.push_back(fmt::format("s.vi[{0}] = vu1n::sx16(s.vi[{0}] {1} 1);", r, sign));
  };
  // Hands the instruction to the runtime with the pair's address and both words. The call prefix
  // is what translate_vu1_block looks for to drop its cached operands, and what keeps a block from
  // becoming a loop.
  const auto interpreter = [&] {
    out.push_back(
        fmt::format("VU1NativeAccess::callLower(n, {0}, 0x{1:08x}u, 0x{2:08x}u);", pair_pc(k), lower, pair.upper));
  };

  switch (f.opcode()) {
    case 0x00: load_line(f.fs(), f.imm11(), f.ft()); return out;
    case 0x01:
      out.push_back(
          fmt::format("{{ uint32_t a = vu1n::qaddr(n, s.vi[{0}] + {1}); vu1n::stq<{2}>(n, a, "
                      "vu1n::ld(s, {3})); }}",
                      f.ft(), f.imm11(), f.mask(), f.fs()));
      return out;
    case 0x04:
      assign_vi(
          out, f.ft(),
          fmt::format("vu1n::ldWord(n, vu1n::qaddr(n, s.vi[{0}] + {1}), {2})", f.fs(), f.imm11(), f.word_field()));
      return out;
    case 0x05:
      out.push_back(fmt::format("vu1n::stWords(n, vu1n::qaddr(n, s.vi[{0}] + {1}), s.vi[{2}], {3});", f.fs(), f.imm11(),
                                f.ft(), f.dest()));
      return out;
    case 0x08: assign_vi(out, f.ft(), fmt::format("vu1n::sx16(s.vi[{0}] + {1})", f.fs(), f.imm15())); return out;
    case 0x09: assign_vi(out, f.ft(), fmt::format("vu1n::sx16(s.vi[{0}] - {1})", f.fs(), f.imm15())); return out;
    case 0x10: assign_vi(out, 1, fmt::format("(({0} & 0xFFFFFFu) == 0x{1:x}u) ? 1 : 0", C, f.imm24())); return out;
    // Declares a constant instead of storing to the state. The name must be the c name of this
    // pair, since is_fcset has already put the pair on the clip writer list and later readers and
    // pushes use that name.
    case 0x11: out.push_back(fmt::format("const uint32_t {0} = 0x{1:x}u;", clip_name, f.imm24())); return out;
    case 0x12: assign_vi(out, 1, fmt::format("(({0} & 0x{1:x}u) != 0u) ? 1 : 0", C, f.imm24())); return out;
    case 0x13: assign_vi(out, 1, fmt::format("(({0} | 0x{1:x}u) == 0xFFFFFFu) ? 1 : 0", C, f.imm24())); return out;
    case 0x18:
      // The cast through uint16_t matters for negative registers: -1 must compare as 0xFFFF,
      // whereas a direct conversion to 32 bits would give 0xFFFFFFFF and could not match the
      // masked flags.
      assign_vi(out, f.ft(), fmt::format("(({0} & 0xFFFFu) == (uint32_t)(uint16_t)s.vi[{1}]) ? 1 : 0", M, f.fs()));
      return out;
    case 0x1A:
      assign_vi(out, f.ft(), fmt::format("(int32_t)({0} & (uint32_t)(uint16_t)s.vi[{1}])", M, f.fs()));
      return out;
    case 0x1B:
      assign_vi(out, f.ft(), fmt::format("(int32_t)({0} | (uint32_t)(uint16_t)s.vi[{1}])", M, f.fs()));
      return out;
    case 0x1C: assign_vi(out, f.ft(), fmt::format("(int32_t)({0} & 0x0FFFu)", C)); return out;
    case OP_REGISTER_GROUP: break;
    default: interpreter(); return out;
  }

  const std::uint32_t is = f.fs(), it = f.ft();
  switch (f.funct()) {
    case 0x30: assign_vi(out, f.fd(), fmt::format("vu1n::sx16(s.vi[{0}] + s.vi[{1}])", is, it)); return out;
    case 0x31: assign_vi(out, f.fd(), fmt::format("vu1n::sx16(s.vi[{0}] - s.vi[{1}])", is, it)); return out;
    // The destination is it, because the bits of fd hold the immediate.
    case 0x32: assign_vi(out, it, fmt::format("vu1n::sx16(s.vi[{0}] + {1})", is, f.imm5())); return out;
    case 0x34: assign_vi(out, f.fd(), fmt::format("s.vi[{0}] & s.vi[{1}]", is, it)); return out;
    case 0x35: assign_vi(out, f.fd(), fmt::format("s.vi[{0}] | s.vi[{1}]", is, it)); return out;
    default:
      if (!f.extended()) {
        interpreter();
        return out;
      }
  }

  const std::uint32_t fs = f.fs(), ft = f.ft();
  switch (f.extended_index()) {
    case 48:
      if (ft != 0) out.push_back(fmt::format("vu1n::stf<{0}>(s.vf[{1}], vu1n::ld(s, {2}));", f.mask(), ft, fs));
      break;
    case 49:
      // Rotates the components by one: x receives y, y receives z, z receives w and w receives x.
      // The copy v holds the source before the masked store, so fs and ft may be the same
      // register.
      if (ft != 0)
        out.push_back(
            fmt::format("{{ __m128 v = vu1n::ld(s, {0}); vu1n::stf<{1}>(s.vf[{2}], _mm_shuffle_ps(v, v, "
                        "_MM_SHUFFLE(0, 3, 2, 1))); }}",
                        fs, f.mask(), ft));
      break;
    // Indexes 52 and 53 use the address first and then increment it; 54 and 55 decrement first and
    // use the new address. Swapping the two calls in a case would shift the access by one.
    case 52:
      post_load_line(is, ft);
      step(is, '+');
      break;
    case 53:
      post_store_line(it, fs);
      step(it, '+');
      break;
    case 54:
      step(is, '-');
      post_load_line(is, ft);
      break;
    case 55:
      step(it, '-');
      post_store_line(it, fs);
      break;
    case 56: out.push_back(fmt::format("vu1n::divOp(s, {0}, {1}, {2}, {3});", fs, f.fsf(), ft, f.ftf())); break;
    case 57: out.push_back(fmt::format("vu1n::sqrtOp(s, {0}, {1});", ft, f.ftf())); break;
    case 58: out.push_back(fmt::format("vu1n::rsqrtOp(s, {0}, {1}, {2}, {3});", fs, f.fsf(), ft, f.ftf())); break;
    // Emits nothing; the division lines for indexes 56 to 58 run in place, so there is no text to
    // add here.
    case 59: break;
    case 60: assign_vi(out, it, fmt::format("vu1n::compBits(s, {0}, {1})", fs, f.fsf())); break;
    case 61:
      if (ft != 0)
        out.push_back(
            fmt::format("vu1n::stf<{0}>(s.vf[{1}], vu1n::fromInt(vu1n::sx16(s.vi[{2}])));", f.mask(), ft, is));
      break;
    case 62:
      assign_vi(out, it, fmt::format("vu1n::ldWord(n, vu1n::qaddr(n, (uint16_t)s.vi[{0}]), {1})", is, f.word_field()));
      break;
    case 63:
      out.push_back(
          fmt::format("vu1n::stWords(n, vu1n::qaddr(n, (uint16_t)s.vi[{0}]), s.vi[{1}], {2});", is, it, f.dest()));
      break;
    case 100:
      if (ft != 0) out.push_back(fmt::format("vu1n::stf<{0}>(s.vf[{1}], _mm_set1_ps(s.p));", f.mask(), ft));
      break;
    case 104: assign_vi(out, it, "(int32_t)(s.top & 0x3FFu)"); break;
    case 105: assign_vi(out, it, "(int32_t)(s.itop & 0x3FFu)"); break;
    // vu1_loop_variant searches for this call by name and refuses to loop a block that has it.
    case 108: out.push_back(fmt::format("VU1NativeAccess::xgkick(n, (uint32_t)(uint16_t)s.vi[{0}]);", is)); break;
    default: interpreter(); break;
  }
  return out;
}

// The upper lines of pair k.
struct UpperContext {
  std::uint64_t k;
  // Set when the pair writes MAC flags; empty means that neither the m nor the q constant is
  // declared.
  std::optional<std::string> mac_name;
  std::string clip_name;
  // Text for the clip value that this pair's clip result builds on. It is filled in for Clip pairs
  // and left empty otherwise.
  std::string previous_clip;
};

// Builds the operands, computes into a local r, takes flags from it and then stores it. Operand
// declarations are appended to the same lines ahead of their use, and the cache lets later pairs
// reuse them, which requires all pairs to be emitted in order into one scope.
Lines emit_vu1_upper(std::uint32_t upper, const UpperContext& c, const Vu1RegisterSet& fresh, Vu1OperandCache& cache) {
  Lines out;
  const UpperOp op = decode_vu1_upper(upper);
  const Fields f{upper};
  const std::uint32_t fs = f.fs(), ft = f.ft(), fd = f.fd(), mask = f.mask();
  // Tested before dest, since a Clip takes effect whatever its dest bits are.
  if (op.op == UpperOpKind::Clip) {
    out.push_back(
        fmt::format("const uint32_t {0} = vu1n::clipVal(s, {1}, {2}, {3});", c.clip_name, fs, ft, c.previous_clip));
    return out;
  }
  // With no component selected there is no result and no flag constant. vu1_upper_use leaves such
  // a pair off the MAC writer list by the same test; if the two disagreed, later text would name
  // an undeclared constant.
  if (op.op == UpperOpKind::Nop || f.dest() == 0) return out;
  switch (op.op) {
    case UpperOpKind::Itof:
    case UpperOpKind::Ftoi:
      if (ft != 0)
        out.push_back(fmt::format("vu1n::{0}<{1}, {2}>(s, {3}, {4});", op.op == UpperOpKind::Itof ? "itof" : "ftoi",
                                  op.shift, mask, fs, ft));
      return out;
    case UpperOpKind::Abs:
      if (ft != 0) out.push_back(fmt::format("vu1n::absOp<{0}>(s, {1}, {2});", mask, fs, ft));
      return out;
    case UpperOpKind::Opmsub:
    case UpperOpKind::Opmula:
    case UpperOpKind::Undefined:
      out.push_back(fmt::format("VU1NativeAccess::callUpper(n, {0}, 0x{1:08x}u);", pair_pc(c.k), upper));
      return out;
    default: break;
  }
  // The first operand is resolved before the second, so when fs and ft are the same cacheable
  // register the second lookup finds the name just declared.
  const std::string a = vu1_vector_operand(fresh, cache, c.k, out, fs);
  std::string b;
  switch (op.source) {
    // One component of ft, chosen by the two low opcode bits, is spread over the whole vector.
    case UpperSource::Broadcast:
      b = fmt::format("vu1n::bc<{0}>({1})", op.bc_field, vu1_vector_operand(fresh, cache, c.k, out, ft));
      break;
    case UpperSource::QReg: b = "_mm_set1_ps(s.q)"; break;
    case UpperSource::IReg: b = "_mm_set1_ps(s.i)"; break;
    default: b = vu1_vector_operand(fresh, cache, c.k, out, ft); break;
  }
  std::string expression;
  switch (op.op) {
    case UpperOpKind::Add: expression = fmt::format("_mm_add_ps({0}, {1})", a, b); break;
    case UpperOpKind::Sub: expression = fmt::format("_mm_sub_ps({0}, {1})", a, b); break;
    case UpperOpKind::Max: expression = fmt::format("_mm_max_ps({0}, {1})", a, b); break;
    case UpperOpKind::Mini: expression = fmt::format("_mm_min_ps({0}, {1})", a, b); break;
    case UpperOpKind::Mul: expression = fmt::format("_mm_mul_ps({0}, {1})", a, b); break;
    case UpperOpKind::Madd: expression = fmt::format("vu1n::madd<false>({0}, {1}, {2})", "vu1n::ldAcc(s)", a, b); break;
    default: expression = fmt::format("vu1n::madd<true>({0}, {1}, {2})", "vu1n::ldAcc(s)", a, b); break;
  }
  out.push_back(fmt::format("__m128 r{0} = {1};", c.k, expression));
  // Flags are taken from the raw result, so this must precede the clamp below. The q copy keeps
  // that raw value because r is changed in place by Madd and Msub, and both mac_push_line and the
  // tail store read q.
  if (writes_mac_kind(op.op) && c.mac_name) {
    out.push_back(fmt::format("const uint32_t {0} = vu1n::macVal<{1}>(r{2});", *c.mac_name, mask, c.k));
    out.push_back(
        fmt::format("const __m128 q{0} = r{0};  // unclamped: flags computed later if it outlives the block", c.k));
  }
  if (op.op == UpperOpKind::Madd || op.op == UpperOpKind::Msub)
    out.push_back(fmt::format("r{0} = vu1n::clampv(r{0});", c.k));
  // A result aimed at vf0 is not stored, yet its MAC flags have been computed above and still
  // count.
  if (op.to_acc || fd != 0)
    out.push_back(fmt::format("vu1n::stf<{0}>({1}, r{2});", mask,
                              op.to_acc ? std::string("s.acc") : fmt::format("s.vf[{0}]", fd), c.k));
  return out;
}

// Pair d must be on the MAC writer list, because the line refers to the q constant that
// emit_vu1_upper declares for such pairs. The mask tells the runtime which components were
// selected.
std::string mac_push_line(std::span<const InstructionPair> pairs, std::uint64_t d, std::string_view tail) {
  return fmt::format("VU1NativeAccess::pushMacRaw(n, n.cyc[{0}], q{0}, {1}u, {2});", d,
                     vu1_field_mask((pairs[d].upper >> 21) & 0xF), tail);
}

// The branch condition's operand for register r at pair k: the copy taken before pair k-1 changed it, or the
// register itself.
std::string branch_operand(const std::vector<LowerUse>& lower, std::uint64_t k, std::uint32_t r) {
  // The test mirrors the one in translate_vu1_block that declares the vib copy before pair k-1.
  // Changing one without the other would either name a missing copy or read the new value.
  if (k > 0 && r != 0 && r == lower[k - 1].vi_branch_write) return fmt::format("vib{0}", k);
  return fmt::format("s.vi[{0}]", r);
}

// Leaves the outcome in the locals taken and target rather than returning, because the pair after
// the branch still has to run. The block's last line reads both.
Lines branch_lines(std::span<const InstructionPair> pairs, const std::vector<LowerUse>& lower, std::uint64_t k) {
  const Fields f{pairs[k].lower};
  const std::uint32_t is = f.fs(), it = f.ft();
  // The offset counts from the pair after the branch. Pair 3 with immediate -4 gives 24 + 8 - 32 =
  // 0, the block's start. A negative offset becomes a large unsigned number, and the unsigned
  // addition and mask in masked_pc bring it back into range.
  const auto U = static_cast<std::uint32_t>(8 * k + 8 + 8 * static_cast<std::int64_t>(f.imm11()));
  const std::string T = masked_pc(U);
  // The link skips the branch and the pair after it and counts in pairs, not bytes: a branch at
  // pair 0 of a block at address 0 links to 2.
  const std::string L = fmt::format("((n.pc + {0}u) / 8u)", 8 * k + 16);
  // Registers hold addresses in pairs, the counterpart of the link value, so the byte address is
  // eight times that, wrapped to 14 bits.
  const std::string register_target =
      fmt::format("uint32_t target = (((uint32_t)(uint16_t)s.vi[{0}]) * 8u) & 0x3FFFu;", is);
  Lines out;
  const auto link = [&] {
    if (it != 0) out.push_back(fmt::format("s.vi[{0}] = {1};", it, L));
  };
  const auto taken = [&](const std::string& condition) { out.push_back(fmt::format("bool taken = {0};", condition)); };
  const auto target = [&] { out.push_back(fmt::format("uint32_t target = {0};", T)); };
  const std::string Ris = branch_operand(lower, k, is), Rit = branch_operand(lower, k, it);
  switch (f.opcode()) {
    case OP_B:
      taken("true");
      target();
      break;
    case OP_BAL:
      link();
      taken("true");
      target();
      break;
    case OP_JR:
      taken("true");
      out.push_back(register_target);
      break;
    case OP_JALR:
      // The target is taken before the link is written, so JALR with is = it jumps to the old value.
      out.push_back(register_target);
      link();
      taken("true");
      break;
    case OP_IBEQ:
      taken(fmt::format("(int16_t){0} == (int16_t){1}", Ris, Rit));
      target();
      break;
    case OP_IBNE:
      taken(fmt::format("(int16_t){0} != (int16_t){1}", Ris, Rit));
      target();
      break;
    case OP_IBLTZ:
      taken(fmt::format("(int16_t){0} < 0", Ris));
      target();
      break;
    case OP_IBGTZ:
      taken(fmt::format("(int16_t){0} > 0", Ris));
      target();
      break;
    case OP_IBLEZ:
      taken(fmt::format("(int16_t){0} <= 0", Ris));
      target();
      break;
    default:
      taken(fmt::format("(int16_t){0} >= 0", Ris));
      target();
      break;
  }
  return out;
}

// Puts several statements on one line so that they fit inside the braces of a single emitted if.
std::string join_blank(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ' ';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool is_vu1_branch_pair(InstructionPair pair) {
  const std::uint32_t opcode = pair.lower >> 25;
  return (pair.upper & VU1_I_BIT) == 0 && opcode < 64 && ((BRANCH_OPCODES >> opcode) & 1) != 0;
}

// Reports which registers a lower word touches, so that the two halves of a pair can be ordered.
// vi_branch_write names an integer register whose old value a branch in the next pair must see;
// integer loads and flag readers leave it unset, so no copy is made for them.
LowerUse analyse_vu1_lower(std::uint32_t lower) {
  LowerUse u;
  if (lower == 0 || lower == VU1_LOWER_NOP) return u;
  const Fields f{lower};
  const std::uint32_t is = f.fs(), it = f.ft(), fs = f.fs(), ft = f.ft();
  // Assumption for encodings not listed: ft is both read and written and fs is read. This lets a
  // call to the runtime take part in the ordering checks.
  const auto general = [&] {
    u.vf_written = {ft};
    u.vf_read = {fs, ft};
  };
  switch (f.opcode()) {
    case 0x00:
      u.vf_written = {ft};
      u.vi_read = {is};
      return u;
    case 0x01:
      u.vf_read = {fs};
      u.vi_read = {it};
      return u;
    case 0x04: u.vi_read = {is}; return u;
    case 0x05: u.vi_read = {is, it}; return u;
    case 0x08:
    case 0x09:
      u.vi_read = {is};
      u.vi_branch_write = it;
      return u;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x1C:
    case OP_B:
    case OP_BAL: return u;
    case 0x18:
    case 0x1A:
    case 0x1B: u.vi_read = {is}; return u;
    case OP_JR:
    case OP_JALR:
    case OP_IBLTZ:
    case OP_IBGTZ:
    case OP_IBLEZ:
    case OP_IBGEZ: u.vi_read = {is}; return u;
    case OP_IBEQ:
    case OP_IBNE: u.vi_read = {is, it}; return u;
    case OP_REGISTER_GROUP: break;
    default: general(); return u;
  }
  switch (f.funct()) {
    case 0x30:
    case 0x31:
    case 0x34:
    case 0x35:
      u.vi_read = {is, it};
      u.vi_branch_write = f.fd();
      return u;
    case 0x32:
      u.vi_read = {is};
      u.vi_branch_write = it;
      return u;
    default:
      if (!f.extended()) return u;
  }
  switch (f.extended_index()) {
    case 48:
    case 49:
      u.vf_written = {ft};
      u.vf_read = {fs};
      break;
    case 52:
    case 54:
      u.vf_written = {ft};
      u.vi_read = {is};
      u.vi_branch_write = is;
      break;
    case 53:
    case 55:
      u.vf_read = {fs};
      u.vi_read = {it};
      u.vi_branch_write = it;
      break;
    // The Q write is recorded because the upper half of the same pair may read Q and must get the
    // old value.
    case 56:
    case 58:
      u.vf_read = {fs, ft};
      u.writes_q = true;
      break;
    case 57:
      u.vf_read = {ft};
      u.writes_q = true;
      break;
    case 59:
    case 104:
    case 105: break;
    case 60:
      u.vf_read = {fs};
      u.vi_branch_write = it;
      break;
    case 61:
      u.vf_written = {ft};
      u.vi_read = {is};
      break;
    case 62:
    case 63: u.vi_read = {is, it}; break;
    case 100: u.vf_written = {ft}; break;
    case 108: u.vi_read = {is}; break;
    default: general(); break;
  }
  return u;
}

UpperOp decode_vu1_upper(std::uint32_t upper) {
  using K = UpperOpKind;
  using S = UpperSource;
  const Fields f{upper};
  const std::uint32_t funct = f.funct(), bc = upper & 3;
  const auto make = [](K op, S source, std::uint32_t bc_field = 0, bool to_acc = false, std::uint32_t shift = 0) {
    return UpperOp{.op = op, .source = source, .bc_field = bc_field, .shift = shift, .to_acc = to_acc};
  };
  // Indexed by the opcode bits above the two component bits: funct 0x0D gives entry 3, Msub, with
  // component 1. The extended accumulator forms reuse entries 0 to 3; their Mul form has separate
  // indexes, 24 to 27.
  static constexpr K BROADCAST_OPS[] = {K::Add, K::Sub, K::Madd, K::Msub, K::Max, K::Mini, K::Mul};
  // Binary places of the fixed-point formats, chosen by the two low bits of the extended index:
  // index 18 is Itof with 12.
  static constexpr std::uint32_t SHIFTS[] = {0, 4, 12, 15};
  if (funct < 0x1C) return make(BROADCAST_OPS[funct >> 2], S::Broadcast, bc);
  switch (funct) {
    case 0x1C: return make(K::Mul, S::QReg);
    case 0x1D: return make(K::Max, S::IReg);
    case 0x1E: return make(K::Mul, S::IReg);
    case 0x1F: return make(K::Mini, S::IReg);
    case 0x20: return make(K::Add, S::QReg);
    case 0x21: return make(K::Madd, S::QReg);
    case 0x22: return make(K::Add, S::IReg);
    case 0x23: return make(K::Madd, S::IReg);
    case 0x24: return make(K::Sub, S::QReg);
    case 0x25: return make(K::Msub, S::QReg);
    case 0x26: return make(K::Sub, S::IReg);
    case 0x27: return make(K::Msub, S::IReg);
    case 0x28: return make(K::Add, S::Vector);
    case 0x29: return make(K::Madd, S::Vector);
    case 0x2A: return make(K::Mul, S::Vector);
    case 0x2B: return make(K::Max, S::Vector);
    case 0x2C: return make(K::Sub, S::Vector);
    case 0x2D: return make(K::Msub, S::Vector);
    case 0x2E: return make(K::Opmsub, S::Vector);
    case 0x2F: return make(K::Mini, S::Vector);
    default: break;
  }
  // What remains between 0x30 and 0x3B has no entry and goes to the runtime as Undefined; from
  // 0x3C on the extended index decides.
  if (funct < 0x3C) return make(K::Undefined, S::Vector);
  const std::uint32_t x = f.extended_index();
  if (x < 16) return make(BROADCAST_OPS[x >> 2], S::Broadcast, bc, true);
  if (x < 20) return make(K::Itof, S::FixedShift, 0, false, SHIFTS[x & 3]);
  if (x < 24) return make(K::Ftoi, S::FixedShift, 0, false, SHIFTS[x & 3]);
  if (x < 28) return make(K::Mul, S::Broadcast, bc, true);
  switch (x) {
    case 28: return make(K::Mul, S::QReg, 0, true);
    case 29: return make(K::Abs, S::NoOperand);
    case 30: return make(K::Mul, S::IReg, 0, true);
    case 31: return make(K::Clip, S::NoOperand);
    case 32: return make(K::Add, S::QReg, 0, true);
    case 33: return make(K::Madd, S::QReg, 0, true);
    case 34: return make(K::Add, S::IReg, 0, true);
    case 35: return make(K::Madd, S::IReg, 0, true);
    case 36: return make(K::Sub, S::QReg, 0, true);
    case 37: return make(K::Msub, S::QReg, 0, true);
    case 38: return make(K::Sub, S::IReg, 0, true);
    case 39: return make(K::Msub, S::IReg, 0, true);
    case 40: return make(K::Add, S::Vector, 0, true);
    case 41: return make(K::Madd, S::Vector, 0, true);
    case 42: return make(K::Mul, S::Vector, 0, true);
    case 44: return make(K::Sub, S::Vector, 0, true);
    case 45: return make(K::Msub, S::Vector, 0, true);
    case 46: return make(K::Opmula, S::Vector, 0, true);
    case 47:
    case 48: return make(K::Nop, S::NoOperand);
    default: return make(K::Undefined, S::Vector);
  }
}

UpperUse vu1_upper_use(std::uint32_t upper) {
  UpperUse u;
  const UpperOp op = decode_vu1_upper(upper);
  const Fields f{upper};
  // Must stay in step with the early returns of emit_vu1_upper. A Clip is let through with dest 0
  // because it still reads both registers.
  if (op.op == UpperOpKind::Nop || (op.op != UpperOpKind::Clip && f.dest() == 0)) return u;
  const std::uint32_t fs = f.fs(), ft = f.ft(), fd = f.fd();
  // vf0 is kept out of the written set, so a write to it forces no order between the halves.
  const auto write = [&](std::uint32_t r) {
    if (r != 0) u.vf_written.insert(r);
  };
  switch (op.op) {
    case UpperOpKind::Itof:
    case UpperOpKind::Ftoi:
    case UpperOpKind::Abs:
      u.vf_read = {fs};
      write(ft);
      break;
    case UpperOpKind::Clip: u.vf_read = {fs, ft}; break;
    case UpperOpKind::Opmsub:
    case UpperOpKind::Opmula:
    case UpperOpKind::Undefined:
      u.vf_read = {fs, ft};
      if (!op.to_acc) write(fd);
      break;
    default:
      u.vf_read = {fs};
      if (op.source == UpperSource::Broadcast || op.source == UpperSource::Vector) u.vf_read.insert(ft);
      if (!op.to_acc) write(fd);
      break;
  }
  u.writes_mac = writes_mac_kind(op.op);  // dest is not 0 here
  u.reads_q = op.source == UpperSource::QReg;
  return u;
}

std::string vu1_vector_operand(const Vu1RegisterSet& fresh, Vu1OperandCache& cache, std::uint64_t k,
                               Lines& declarations, std::uint32_t r) {
  // vf0 and registers marked fresh are read directly with ld. Other registers go through ldn once
  // and are then named from the cache.
  if (r == 0 || fresh.contains(r)) return fmt::format("vu1n::ld(s, {0})", r);
  if (auto it = cache.find(r); it != cache.end()) return it->second;
  // The pair number in the name keeps declarations apart when a register is written and loaded
  // again: v5_2 and v5_7 can stand in the same scope.
  std::string name = fmt::format("v{0}_{1}", r, k);
  declarations.push_back(fmt::format("const __m128 {0} = vu1n::ldn(s, {1});", name, r));
  cache.emplace(r, name);
  return name;
}

// Builds a nested choice from the oldest writer to the newest, so writers must be in ascending
// order. For k = 5 and writers 1 and 3, pair 1 is four pairs back and replaces the fallback with
// m1; pair 3 is two back, so the text tests the cycle difference and picks m3 or else m1.
std::string vu1_flag_operand(std::uint64_t k, std::span<const std::uint64_t> writers, std::string_view prefix,
                             std::string fallback) {
  std::string result = std::move(fallback);
  for (const std::uint64_t b : writers) {
    // A pair does not see flags written by itself or by later pairs.
    if (b >= k) continue;
    if (k - b >= FLAG_LATENCY)
      result = fmt::format("{0}{1}", prefix, b);
    else
      result = fmt::format("((n.cyc[{0}] - n.cyc[{1}] >= {2}) ? {3}{1} : {4})", k, b, FLAG_LATENCY, prefix, result);
  }
  return result;
}

// Hands flag values to the runtime when the block stops after pair k. The newest is pushed
// unconditionally. An older one is pushed under a cycle test while its successor may still be in
// flight, and dropped otherwise. With k = 6 and writers 1, 3 and 5, pair 1 is dropped because 3
// has settled, 3 is guarded by the cycle of 5, and 5 is pushed.
Lines vu1_flag_flush(std::span<const std::uint64_t> mac_writers, std::span<const std::uint64_t> clip_writers,
                     std::span<const InstructionPair> pairs, std::uint64_t k) {
  Lines out;
  const std::string cycle = fmt::format("n.cyc[{0}] + 1u", k);
  const auto flush = [&](std::span<const std::uint64_t> writers, bool mac) {
    std::vector<std::uint64_t> taken;
    for (const std::uint64_t d : writers)
      if (d <= k) taken.push_back(d);
    for (std::size_t j = 0; j < taken.size(); ++j) {
      const std::uint64_t d = taken[j];
      const std::string line = mac ? mac_push_line(pairs, d, "nullptr")
                                   : fmt::format("VU1NativeAccess::{0}(n, n.cyc[{1}], {2}{1});", "pushClip", d, "c");
      if (j + 1 == taken.size()) {
        out.push_back(line);
      } else if (const std::uint64_t e = taken[j + 1]; k - e < IN_FLIGHT_PAIRS) {
        out.push_back(fmt::format("if (n.cyc[{0}] + {1}u > {2}) {3}", e, FLAG_LATENCY, cycle, line));
      }
    }
  };
  flush(mac_writers, true);
  flush(clip_writers, false);
  return out;
}

namespace {

// Appends every line of `range` to `lines` with four spaces in front.
void indent_loop_body(Lines& lines, std::span<const std::string> range) {
  for (const std::string& line : range) lines.push_back(fmt::format("    {}", line));
}

}  // namespace

// These two calls come from the fallback operands in translate_vu1_block, so finding one means
// that the block reads a flag value that may predate it.
bool vu1_body_reads_flag_history(const Lines& body) { return contains(body, "macAt(") || contains(body, "clipAt("); }

// Returns nothing when the block is empty, when a branch is not the last pair but one or carries
// an E, D or T bit, when both halves of a pair define a clip value, or when they need opposite
// orders. A record is added to tails only on success, and only if some value needs tail storage.
std::optional<Lines> translate_vu1_block(std::span<const InstructionPair> pairs, std::vector<TailRecord>& tails) {
  const std::size_t count = pairs.size();
  if (count == 0) return std::nullopt;

  // Admission of the block's structure.
  bool branch_flag = false;
  for (std::size_t k = 0; k < count; ++k) {
    if (!is_vu1_branch_pair(pairs[k])) continue;
    // The pair after the branch must be the block's last. The size is tested first because count -
    // 2 wraps around for a single pair.
    if (count < 2 || k != count - 2) return std::nullopt;
    if (pairs[k].upper & VU1_EDT_BITS) return std::nullopt;
    branch_flag = true;
  }

  std::vector<LowerUse> lower(count);
  std::vector<UpperUse> upper(count);
  std::vector<UpperOp> upper_op(count);
  std::vector<std::uint64_t> mac_writers, clip_writers;
  for (std::size_t k = 0; k < count; ++k) {
    const bool immediate = pairs[k].upper & VU1_I_BIT;
    // An immediate pair keeps the default, empty use, since its lower word is data.
    if (!immediate) lower[k] = analyse_vu1_lower(pairs[k].lower);
    upper[k] = vu1_upper_use(pairs[k].upper);
    upper_op[k] = decode_vu1_upper(pairs[k].upper);
    const bool fcset = !immediate && is_fcset(pairs[k].lower);
    // Both halves would declare the same c constant.
    if (upper_op[k].op == UpperOpKind::Clip && fcset) return std::nullopt;
    // Pairs are visited in order, so both lists are ascending, which vu1_flag_operand and the tail
    // logic depend on.
    if (upper[k].writes_mac) mac_writers.push_back(k);
    if (upper_op[k].op == UpperOpKind::Clip || fcset) clip_writers.push_back(k);
  }

  Lines body;
  // Both sets carry over from pair to pair: fresh holds registers that a full-width arithmetic
  // result was stored in, cache maps registers to the names of values already loaded.
  Vu1RegisterSet fresh;
  Vu1OperandCache cache;
  bool any_e = false;
  for (std::size_t k = 0; k < count; ++k) {
    const InstructionPair pair = pairs[k];
    const bool immediate = pair.upper & VU1_I_BIT;
    const bool branch = is_vu1_branch_pair(pair);
    any_e = any_e || (pair.upper & VU1_E_BIT);
    body.push_back(fmt::format("// pair {0} +0x{1:04x} lower={2:08x} upper={3:08x}", k, 8 * k, pair.lower, pair.upper));
    // A conditional branch sees an integer register as it was before the previous pair changed it.
    if (k + 1 < count && lower[k].vi_branch_write != 0 && is_vu1_branch_pair(pairs[k + 1]) &&
        lower[k + 1].vi_read.contains(lower[k].vi_branch_write))
      body.push_back(fmt::format("const int32_t vib{0} = s.vi[{1}];", k + 1, lower[k].vi_branch_write));

    // A register written by the lower half loses its fresh mark before the upper text is built,
    // whichever half ends up first.
    Vu1RegisterSet pair_fresh = fresh;
    for (std::uint32_t r : lower[k].vf_written) pair_fresh.erase(r);

    UpperContext context{.k = k, .mac_name = {}, .clip_name = fmt::format("c{0}", k), .previous_clip = {}};
    if (upper[k].writes_mac) context.mac_name = fmt::format("m{0}", k);
    if (upper_op[k].op == UpperOpKind::Clip) {
      // Takes the nearest earlier clip writer without any latency test, unlike flag readers: a
      // clip result builds on the newest value even before readers can see it. Without one in the
      // block, the runtime supplies the start.
      const auto previous = std::find_if(clip_writers.rbegin(), clip_writers.rend(), [&](auto j) { return j < k; });
      context.previous_clip = previous == clip_writers.rend() ? std::string("VU1NativeAccess::clipChain(n)")
                                                              : fmt::format("c{0}", *previous);
    }
    const Lines upper_lines = emit_vu1_upper(pair.upper, context, pair_fresh, cache);

    Lines lower_text;
    if (branch) {
      // The branch is evaluated before its own upper half and before the following pair, so
      // neither can alter the registers that it tests.
      lower_text = branch_lines(pairs, lower, k);
      body.insert(body.end(), lower_text.begin(), lower_text.end());
      body.insert(body.end(), upper_lines.begin(), upper_lines.end());
    } else if (immediate) {
      body.insert(body.end(), upper_lines.begin(), upper_lines.end());
      lower_text.push_back(fmt::format(
          "{{ const uint32_t bits = 0x{0:08x}u; float imm; std::memcpy(&imm, &bits, 4); s.i = vu1n::qnorm(imm); }}",
          pair.lower));
      body.insert(body.end(), lower_text.begin(), lower_text.end());
    } else {
      // Both halves must see registers as they were before the pair. If the upper writes vf3 and
      // the lower stores vf3, the store goes first; if the lower loads vf3 and the upper reads it,
      // the upper goes first. A pair that needs both orders is refused.
      const bool lower_first = intersects(upper[k].vf_written, lower[k].vf_read);
      const bool upper_first_required =
          intersects(lower[k].vf_written, upper[k].vf_read) || (lower[k].writes_q && upper[k].reads_q);
      if (lower_first && upper_first_required) return std::nullopt;
      const std::string M =
          vu1_flag_operand(k, mac_writers, "m", fmt::format("VU1NativeAccess::macAt(n, n.cyc[{0}])", k));
      const std::string C =
          vu1_flag_operand(k, clip_writers, "c", fmt::format("VU1NativeAccess::clipAt(n, n.cyc[{0}])", k));
      // The operands are only built into text by the instructions that read flags.
      const std::uint32_t opcode = pair.lower >> 25;
      // These opcode lists must cover each case of lower_lines that uses M or C; one left out
      // would get an empty operand.
      const bool reads_mac = opcode == 0x18 || opcode == 0x1A || opcode == 0x1B;
      const bool reads_clip = opcode == 0x10 || opcode == 0x12 || opcode == 0x13 || opcode == 0x1C;
      lower_text =
          lower_lines(pair, k, reads_mac ? M : std::string(), reads_clip ? C : std::string(), context.clip_name);
      if (lower_first) {
        body.insert(body.end(), lower_text.begin(), lower_text.end());
        body.insert(body.end(), upper_lines.begin(), upper_lines.end());
      } else {
        body.insert(body.end(), upper_lines.begin(), upper_lines.end());
        body.insert(body.end(), lower_text.begin(), lower_text.end());
      }
    }

    // Branch pairs cannot carry these bits here, as they were refused at the start. The stop comes
    // after both halves, so the pair has taken full effect, and the flags so far are flushed
    // before returning. With both bits set, D is tested first.
    if (!branch) {
      const std::string next_pc = masked_pc(8 * k + 8);
      if (pair.upper & (VU1_D_BIT | VU1_T_BIT)) {
        const std::string flush = join_blank(vu1_flag_flush(mac_writers, clip_writers, pairs, k));
        if (pair.upper & VU1_D_BIT)
          body.push_back(fmt::format("if (s.dBitEnabled) {{ {0} s.stoppedByD = true; return kVu1nEnded | {1}; }}",
                                     flush, next_pc));
        if (pair.upper & VU1_T_BIT)
          body.push_back(fmt::format("if (s.tBitEnabled) {{ {0} s.stoppedByT = true; return kVu1nEnded | {1}; }}",
                                     flush, next_pc));
      }
    }

    // Upkeep of the fresh set and the operand cache.
    if (!branch) {
      fresh = pair_fresh;
      // A partial write would leave older components in the register, so all four must be
      // selected. Accumulator results are excluded because they do not reach a vf register.
      if (is_arithmetic(upper_op[k].op) && ((pair.upper >> 21) & 0xF) == 15 && !upper_op[k].to_acc)
        fresh.insert(upper[k].vf_written.begin(), upper[k].vf_written.end());
    }
    const bool calls =
        contains(upper_lines, "VU1NativeAccess::call") || (!branch && contains(lower_text, "VU1NativeAccess::call"));
    // A runtime call may change registers that the sets do not describe, so all cached values are
    // forgotten, not just those of the listed registers.
    if (calls) {
      cache.clear();
    } else {
      if (!branch)
        for (std::uint32_t r : lower[k].vf_written) cache.erase(r);
      // A cached name holds the value from before this write; later pairs must load the register
      // again.
      for (std::uint32_t r : upper[k].vf_written) cache.erase(r);
    }
  }

  // The block's end: values still in flight go to the runtime's tail storage, the newest of each kind is pushed.
  const std::uint64_t last = count - 1;
  TailRecord tail;
  // Keeps the predecessor of each writer still in flight, since that older value is what readers
  // see until the newer one settles. With last pair 8 and writers 2, 6 and 8, the entries are 2
  // and 6, while 8 is pushed separately.
  const auto tail_entries = [&](const std::vector<std::uint64_t>& writers) {
    std::vector<std::uint64_t> entries;
    for (std::size_t j = 1; j < writers.size(); ++j)
      if (last - writers[j] < IN_FLIGHT_PAIRS) entries.push_back(writers[j - 1]);
    return entries;
  };
  tail.mac_tail = tail_entries(mac_writers);
  tail.clip_tail = tail_entries(clip_writers);
  // The slot number is the position in mac_tail, and mac_masks runs parallel to it. The slots are
  // filled before the pushes below, which pass the tail pointer along.
  for (std::size_t i = 0; i < tail.mac_tail.size(); ++i) {
    tail.mac_masks.push_back(vu1_field_mask((pairs[tail.mac_tail[i]].upper >> 21) & 0xF));
    body.push_back(fmt::format("n.tail->q[{0}] = q{1};", i, tail.mac_tail[i]));
  }
  for (std::size_t i = 0; i < tail.clip_tail.size(); ++i)
    body.push_back(fmt::format("n.tail->c[{0}] = c{1};", i, tail.clip_tail[i]));
  const bool has_tail = !tail.mac_tail.empty() || !tail.clip_tail.empty();
  const std::string tail_text = has_tail ? "n.tail" : "nullptr";
  if (!mac_writers.empty()) body.push_back(mac_push_line(pairs, mac_writers.back(), tail_text));
  if (!clip_writers.empty())
    body.push_back(
        fmt::format("VU1NativeAccess::pushClipTail(n, n.cyc[{0}], c{0}, {1});", clip_writers.back(), tail_text));

  // The address just past the block, used when no branch is taken.
  const std::string continuation = masked_pc(8 * count);
  if (branch_flag)
    body.push_back(fmt::format("return taken ? target : {0};", continuation));
  else if (!any_e)
    body.push_back(fmt::format("return {0};", continuation));
  else
    body.push_back(fmt::format("return kVu1nEnded | {0};", continuation));
  if (has_tail) tails.push_back(std::move(tail));
  return body;
}

// Rewrites a translated block as a loop if its branch leads back to its own start. It returns
// nothing for a body that stops early, calls the interpreter, kicks a transfer or reads earlier
// flags. The body must come from translate_vu1_block, since its last line is matched as text.
std::optional<Lines> vu1_loop_variant(std::span<const InstructionPair> pairs, const Lines& body, bool has_tail) {
  const std::size_t count = pairs.size();
  if (count < 2 || body.empty()) return std::nullopt;
  const InstructionPair branch = pairs[count - 2];
  if (!is_vu1_branch_pair(branch)) return std::nullopt;
  const Fields f{branch.lower};
  const std::uint32_t opcode = f.opcode();
  // An unconditional B is accepted and runs until loopMax; the linking and register forms are not.
  if (opcode == OP_BAL || opcode == OP_JR || opcode == OP_JALR) return std::nullopt;
  const std::int64_t target = 8 * static_cast<std::int64_t>(count - 2) + 8 + 8 * static_cast<std::int64_t>(f.imm11());
  // The remainder keeps the sign of the target, so it is moved into 0 to 16383 before the test.
  // With six pairs the branch is pair 4, and immediate -5 gives 32 + 8 - 40 = 0.
  if (((target % 16384) + 16384) % 16384 != 0) return std::nullopt;
  for (const InstructionPair& p : pairs)
    if (p.upper & VU1_EDT_BITS) return std::nullopt;
  if (contains(body, "VU1NativeAccess::call") || contains(body, "VU1NativeAccess::xgkick") ||
      vu1_body_reads_flag_history(body))
    return std::nullopt;
  constexpr std::string_view prefix = "return taken ? target : ";
  const std::string& last = body.back();
  // The number 24 is the length of prefix, so this also demands some text after it. Change both
  // together.
  if (last.size() <= 24 || !last.starts_with(prefix) || !last.ends_with(';')) return std::nullopt;
  const std::string X = last.substr(prefix.size(), last.size() - prefix.size() - 1);

  Lines out{"uint32_t loopIt = 0;", "for (;;)", "{"};
  // Chosen anew for each pass, before the body stores into its tail slots.
  if (has_tail) out.push_back("    n.tail = VU1NativeAccess::loopTail(n, loopIt);");
  // All but the final return is copied. The constants are declared inside the loop's braces, so
  // each pass gets its own.
  indent_loop_body(out, std::span(body).first(body.size() - 1));
  out.push_back(fmt::format("    const uint32_t loopResult = taken ? target : {0};", X));
  out.push_back("    ++loopIt;");
  // The counter has already been raised, so it includes the pass just finished. The body therefore
  // runs at least once, even with a loopMax of 0.
  out.push_back("    if (loopResult != n.pc || loopIt >= loopMax)");
  // The pass count goes in the upper 32 bits and the next address in the lower: three passes
  // ending at 0x40 return 0x300000040.
  out.push_back("        return (static_cast<uint64_t>(loopIt) << 32) | loopResult;");
  // Reached only when another pass follows, so the start moves forward between passes and not
  // after the last.
  out.push_back("    n.start += n.loopLen;");
  out.push_back("}");
  return out;
}

}  // namespace gen

#pragma once
// The translator of vu1n-gen: one VU1 code block (the instruction pairs from a head to the block's end) becomes
// the statement lines of one C++ function over the native runtime's block context `n` and register state `s`.
//
// A pair holds a lower instruction (integer, load/store, flags, branches, the division unit) and an upper FMAC
// instruction that the VU runs at the same time. Each half is analysed once for the registers it reads and
// writes; the order in which the two halves are emitted is chosen per pair so that each still reads its operands
// as they were before the pair, and a pair that allows neither order makes the block unsupported. MAC and clip
// flag values get names by pair index and are read through expressions over the runtime's cycle stamps, since
// a flag becomes visible only four cycles after its writer. Instructions without a native form become calls
// into the runtime's interpreter; only a block whose structure cannot be expressed is refused.
//
// Everything here is a pure function of its arguments: equal pairs always give equal text, so blocks can be
// translated in any order and on any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gen {

struct InstructionPair {
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  bool operator==(const InstructionPair&) const = default;
};

using Vu1RegisterSet = std::set<std::uint32_t>;
using Vu1OperandCache = std::map<std::uint32_t, std::string>;
using Lines = std::vector<std::string>;

// The flag values still in flight when a block ends, which the runtime keeps in its tail storage.
struct TailRecord {
  std::vector<std::uint64_t> mac_tail;   // pair indices, at most 3
  std::vector<std::uint32_t> mac_masks;  // field mask of each mac_tail entry's upper word
  std::vector<std::uint64_t> clip_tail;  // pair indices, at most 3
  bool operator==(const TailRecord&) const = default;
};

// Upper-word bits that concern the block as a whole.
inline constexpr std::uint32_t VU1_I_BIT = 1u << 31;  // the lower word is a float immediate for I
inline constexpr std::uint32_t VU1_E_BIT = 1u << 30;  // the program ends after the next pair
inline constexpr std::uint32_t VU1_D_BIT = 1u << 28;
inline constexpr std::uint32_t VU1_T_BIT = 1u << 27;
inline constexpr std::uint32_t VU1_EDT_BITS = VU1_E_BIT | VU1_D_BIT | VU1_T_BIT;
// The no-operation lower word.
inline constexpr std::uint32_t VU1_LOWER_NOP = 0x8000033Cu;

// A dest nibble (x = 8, y = 4, z = 2, w = 1) in xyzw order (x = 1, y = 2, z = 4, w = 8).
constexpr std::uint32_t vu1_field_mask(std::uint32_t dest) {
  return ((dest & 8u) >> 3) | ((dest & 4u) >> 1) | ((dest & 2u) << 1) | ((dest & 1u) << 3);
}

// True for a pair whose lower word is a branch (B, BAL, JR, JALR, IBEQ, IBNE, IBLTZ, IBGTZ, IBLEZ, IBGEZ).
bool is_vu1_branch_pair(InstructionPair pair);

// Register use of one lower instruction.
struct LowerUse {
  Vu1RegisterSet vf_written;
  Vu1RegisterSet vf_read;
  Vu1RegisterSet vi_read;
  std::uint32_t vi_branch_write = 0;  // the integer register a following conditional branch must see unchanged
  bool writes_q = false;
  bool operator==(const LowerUse&) const = default;
};
LowerUse analyse_vu1_lower(std::uint32_t lower);

enum class UpperOpKind { Add, Sub, Madd, Msub, Max, Mini, Mul, Itof, Ftoi, Abs, Clip, Nop, Opmsub, Opmula, Undefined };
enum class UpperSource { Broadcast, QReg, IReg, Vector, NoOperand, FixedShift };
struct UpperOp {
  UpperOpKind op = UpperOpKind::Undefined;
  UpperSource source = UpperSource::Vector;
  std::uint32_t bc_field = 0;
  std::uint32_t shift = 0;
  bool to_acc = false;
  bool operator==(const UpperOp&) const = default;
};
UpperOp decode_vu1_upper(std::uint32_t upper);

struct UpperUse {
  Vu1RegisterSet vf_read;
  Vu1RegisterSet vf_written;
  bool writes_mac = false;
  bool reads_q = false;
  bool operator==(const UpperUse&) const = default;
};
UpperUse vu1_upper_use(std::uint32_t upper);

// The operand text of vector register r for pair k: a direct read for vf0 and for registers fresh in this pair,
// else a copy taken once and reused from the cache; a new copy appends its declaration to `declarations`.
std::string vu1_vector_operand(const Vu1RegisterSet& fresh, Vu1OperandCache& cache, std::uint64_t k,
                               Lines& declarations, std::uint32_t r);
// The flag value that pair k sees, given the ascending writer pair indices: the newest writer that may already
// be visible is tested first, a writer four or more pairs back ends the chain, and the fallback reads the
// runtime's history.
std::string vu1_flag_operand(std::uint64_t k, std::span<const std::uint64_t> writers, std::string_view prefix,
                             std::string fallback);
// The lines that hand the flag values in flight to the runtime before a D or T exit after pair k.
Lines vu1_flag_flush(std::span<const std::uint64_t> mac_writers, std::span<const std::uint64_t> clip_writers,
                     std::span<const InstructionPair> pairs, std::uint64_t k);

// The body lines of the block's function, or none when the block is unsupported. At most one TailRecord is
// appended to `tails`.
std::optional<Lines> translate_vu1_block(std::span<const InstructionPair> pairs, std::vector<TailRecord>& tails);

// The lines of the block's loop function, when the block is a loop back to its own head that can be repeated
// without leaving native code; none otherwise.
std::optional<Lines> vu1_loop_variant(std::span<const InstructionPair> pairs, const Lines& body, bool has_tail);

// True when the body reads MAC or clip flag values from before the block's start.
bool vu1_body_reads_flag_history(const Lines& body);

}  // namespace gen

/*
 * Translates one R3000 instruction word into lines of C++ and also holds, as text, a generated
 * function that runs one word at run time to the same effect. emit_iop_instruction builds a
 * Translation, which chooses the lines by opcode and, for opcode 0, by function code; the iop_emit
 * builders add the commit of a waiting load. The translation and the step text describe the same
 * instruction set twice, so a change to one must be matched in the other. Neither runs branches or
 * jumps: is_iop_branch picks those out, and a word that reaches the translation anyway raises the
 * reserved-instruction exception.
 */
#include "generators/iop/iop_instruction.hpp"

#include <fmt/format.h>

#include "generators/iop/iop_emit.hpp"

namespace gen {

namespace {

// R3000 exception codes raised directly by translated instructions.
constexpr unsigned kAddressErrorLoad = 4;
// A misaligned LW at address 2 raises code 4, while a misaligned SW there raises code 5.
constexpr unsigned kAddressErrorStore = 5;
constexpr unsigned kSystemCall = 8;
constexpr unsigned kBreakpoint = 9;
constexpr unsigned kReservedInstruction = 10;

// Opcodes (bits 26..31) and, for op 0, function codes (bits 0..5).
enum Op : unsigned {
  kSpecial = 0,
  kRegImm = 1,
  // is_iop_branch tests the range kJ to kBgtz, so every value from 2 to 7 counts as a branch or
  // jump.
  kJ = 2,
  kJal = 3,
  kBeq = 4,
  kBne = 5,
  kBlez = 6,
  kBgtz = 7,
  kAddi = 8,
  kAddiu = 9,
  kSlti = 10,
  kSltiu = 11,
  kAndi = 12,
  kOri = 13,
  kXori = 14,
  kLui = 15,
  kCop0 = 16,
  // iop_leaves_load_pending takes the whole range kLb to kLwr (32 to 38) as loads; an opcode that
  // is not a load must not be given a value in it.
  kLb = 32,
  kLh = 33,
  kLwl = 34,
  kLw = 35,
  kLbu = 36,
  kLhu = 37,
  kLwr = 38,
  kSb = 40,
  kSh = 41,
  kSwl = 42,
  kSw = 43,
  kSwr = 46,
};
enum Funct : unsigned {
  kSll = 0,
  kSrl = 2,
  kSra = 3,
  kSllv = 4,
  kSrlv = 6,
  kSrav = 7,
  kJr = 8,
  kJalr = 9,
  kSyscall = 12,
  kBreak = 13,
  kMfhi = 16,
  kMthi = 17,
  kMflo = 18,
  kMtlo = 19,
  kMult = 24,
  kMultu = 25,
  kDiv = 26,
  kDivu = 27,
  kAdd = 32,
  kAddu = 33,
  kSub = 34,
  kSubu = 35,
  kAnd = 36,
  kOr = 37,
  kXor = 38,
  kNor = 39,
  kSlt = 42,
  kSltu = 43,
};
// Coprocessor 0 operations, chosen by rs (and for RFE by funct).
constexpr unsigned kMfc0 = 0, kMtc0 = 4, kCop0Operation = 16, kRfeFunct = 16;

// The cast to int16_t copies bit 15 upward: 0xFFFC becomes 0xFFFFFFFC, and adding that modulo 2^32
// subtracts 4.
std::uint32_t sign_extend16(std::uint32_t imm) { return static_cast<std::uint32_t>(static_cast<int16_t>(imm)); }

// Builds one instruction's lines; the renderings of its fields are worked out once.
class Translation {
 public:
  // The address comes without segment bits; pc_ is an expression text that joins them in from the
  // generated code's seg when it runs.
  Translation(std::uint32_t word, std::uint32_t address, bool in_delay_slot, IopWaitingLoad waiting)
      : i_(decode_iop_instruction(word)),
        pc_(fmt::format("seg | 0x{:x}u", address)),
        bd_(in_delay_slot),
        waiting_(waiting) {
    // The count comes before the instruction's own work, so an instruction that raises an
    // exception and returns n is counted too.
    lines_.emplace_back("    ++n;");
  }

  // Hands out lines_ by move and so runs on an expiring object; a Translation serves for one call.
  std::vector<std::string> run() && {
    switch (i_.op) {
      case kSpecial: special(); break;
      case kAddi:
        // The sum is formed exactly in 64 bits: 0x7FFFFFFF + 1 gives r = 2147483648, above the
        // limit, and raises. The raise returns before the lines that commit a waiting load and
        // write rt, so rt keeps its old value. The parentheses around the immediate keep a
        // negative one readable, as in "+ (-4)".
        emit_overflow_check(
            pc_, bd_, lines_,
            fmt::format("    {{ const int64_t r = static_cast<int64_t>(static_cast<int32_t>({})) + ({});", reg(i_.rs),
                        sdec()));
        // Past the overflow test, the wrapping unsigned sum has the same low 32 bits as r, whose
        // block is already closed.
        write(i_.rt, fmt::format("{} + 0x{}u", reg(i_.rs), simm()));
        break;
      case kAddiu: write(i_.rt, fmt::format("{} + 0x{}u", reg(i_.rs), simm())); break;
      case kSlti: write(i_.rt, fmt::format("static_cast<int32_t>({}) < {} ? 1u : 0u", reg(i_.rs), sdec())); break;
      // The immediate is sign-extended first and then compared unsigned: 0xFFFF stands for
      // 0xFFFFFFFF, so every value but that one is below it.
      case kSltiu:
        // Nothing is below 0: the constant keeps compilers from warning about an always-false comparison.
        write(i_.rt, i_.imm == 0 ? std::string("0u") : fmt::format("{} < 0x{}u ? 1u : 0u", reg(i_.rs), simm()));
        break;
      // The three logical immediates are zero-extended, hence i_.imm and not simm(): ANDI with
      // 0xFFFF keeps the low half and clears the high one.
      case kAndi: write(i_.rt, fmt::format("{} & 0x{:x}u", reg(i_.rs), i_.imm)); break;
      case kOri: write(i_.rt, fmt::format("{} | 0x{:x}u", reg(i_.rs), i_.imm)); break;
      case kXori: write(i_.rt, fmt::format("{} ^ 0x{:x}u", reg(i_.rs), i_.imm)); break;
      case kLui: write(i_.rt, fmt::format("0x{:x}u", i_.imm << 16)); break;
      case kCop0: cop0(); break;
      // The casts through int8_t and int32_t copy the sign bit upward: a byte 0x80 is loaded as
      // 0xFFFFFF80.
      case kLb: load("static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(memory.load8(addr))))", 0); break;
      case kLh:
        load("static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(memory.load16(addr))))", 1);
        break;
      // Mask 0 leaves out the alignment test, since any address is valid here. The aligned word
      // around it is read and the low two address bits choose the mask and shift: address 0x1002
      // reads the word at 0x1000 with table entry 2. The bits kept under the mask come from
      // current(), not from the plain register.
      case kLwl:
        load(fmt::format("({} & kLwlMask[addr & 3u]) | (memory.load32(addr & ~3u) << kLwlShift[addr & 3u])",
                         current(i_.rt)),
             0);
        break;
      case kLw: load("memory.load32(addr)", 3); break;
      case kLbu: load("memory.load8(addr)", 0); break;
      case kLhu: load("memory.load16(addr)", 1); break;
      case kLwr:
        load(fmt::format("({} & kLwrMask[addr & 3u]) | (memory.load32(addr & ~3u) >> kLwrShift[addr & 3u])",
                         current(i_.rt)),
             0);
        break;
      case kSb: statement(fmt::format("memory.store8({}, static_cast<uint8_t>({}));", ea(), reg(i_.rt))); break;
      case kSh:
        // The address needs the local name addr because the raise text passes it on. A misaligned
        // address returns before both the store and the commit. The value of rt is read before the
        // commit, so a store right after a load of the same register stores the old value.
        lines_.push_back(fmt::format(
            "    {{ const uint32_t addr = {}; if (addr & 1u) {} memory.store16(addr, static_cast<uint16_t>({})); }}",
            ea(), iop_address_exception(kAddressErrorStore, pc_, bd_), reg(i_.rt)));
        commit();
        break;
      // The address goes in whole, without an alignment test; its low two bits matter to the
      // partial store.
      case kSwl: statement(fmt::format("iopSwl(memory, {}, {});", ea(), reg(i_.rt))); break;
      case kSw:
        lines_.push_back(fmt::format("    {{ const uint32_t addr = {}; if (addr & 3u) {} memory.store32(addr, {}); }}",
                                     ea(), iop_address_exception(kAddressErrorStore, pc_, bd_), reg(i_.rt)));
        commit();
        break;
      case kSwr: statement(fmt::format("iopSwr(memory, {}, {});", ea(), reg(i_.rt))); break;
      // Opcodes 1 to 7 land here as well, so the caller must lay out branches and jumps itself
      // instead of passing them in.
      default: raise(kReservedInstruction); break;
    }
    return std::move(lines_);
  }

 private:
  // Register 0 is rendered as "0u", so operands need no special case. Word 0, the usual NOP, is a
  // shift with rd 0: it yields the count line and whatever commit is due, and nothing else.
  void special() {
    const std::string rs = reg(i_.rs), rt = reg(i_.rt);
    switch (i_.funct) {
      case kSll: write(i_.rd, fmt::format("{} << {}u", rt, i_.sa)); break;
      case kSrl: write(i_.rd, fmt::format("{} >> {}u", rt, i_.sa)); break;
      // The signed cast makes the shift arithmetic: 0x80000000 shifted by 4 gives 0xF8000000.
      case kSra: write(i_.rd, fmt::format("static_cast<uint32_t>(static_cast<int32_t>({}) >> {})", rt, i_.sa)); break;
      // The shift amount is the low five bits of rs, so 33 shifts by 1; without the mask a shift
      // by 32 or more would be undefined in C++.
      case kSllv: write(i_.rd, fmt::format("{} << ({} & 31u)", rt, rs)); break;
      case kSrlv: write(i_.rd, fmt::format("{} >> ({} & 31u)", rt, rs)); break;
      case kSrav:
        write(i_.rd, fmt::format("static_cast<uint32_t>(static_cast<int32_t>({}) >> ({} & 31u))", rt, rs));
        break;
      case kSyscall: raise(kSystemCall); break;
      case kBreak: raise(kBreakpoint); break;
      case kMfhi: write(i_.rd, "cpu.hi"); break;
      case kMthi: statement(fmt::format("cpu.hi = {};", rs)); break;
      case kMflo: write(i_.rd, "cpu.lo"); break;
      case kMtlo: statement(fmt::format("cpu.lo = {};", rs)); break;
      // The operands are widened as signed values, and the product is split into lo and hi: -1
      // times 2 gives lo 0xFFFFFFFE and hi 0xFFFFFFFF.
      case kMult:
        statement(
            fmt::format("{{ const int64_t r = static_cast<int64_t>(static_cast<int32_t>({})) * "
                        "static_cast<int64_t>(static_cast<int32_t>({})); cpu.lo = static_cast<uint32_t>(r); cpu.hi = "
                        "static_cast<uint32_t>(static_cast<uint64_t>(r) >> 32u); }}",
                        rs, rt));
        break;
      // Widening the first operand makes the whole product 64 bits wide: 0xFFFFFFFF times 2 gives
      // hi 1 and lo 0xFFFFFFFE. Without it the high half would be lost.
      case kMultu:
        statement(fmt::format(
            "{{ const uint64_t r = static_cast<uint64_t>({}) * {}; cpu.lo = static_cast<uint32_t>(r); cpu.hi = "
            "static_cast<uint32_t>(r >> 32u); }}",
            rs, rt));
        break;
      // The result for a zero divisor is settled in iopDiv and iopDivu, not in the text built
      // here.
      case kDiv: statement(fmt::format("iopDiv(cpu, {}, {});", rs, rt)); break;
      case kDivu: statement(fmt::format("iopDivu(cpu, {}, {});", rs, rt)); break;
      // Both trap on signed overflow, with the test ahead of the write: 0x80000000 minus 1 gives r
      // = -2147483649, below the limit, so rd stays unwritten.
      case kAdd:
      case kSub: {
        const char sign = i_.funct == kAdd ? '+' : '-';
        emit_overflow_check(
            pc_, bd_, lines_,
            fmt::format(
                "    {{ const int64_t r = static_cast<int64_t>(static_cast<int32_t>({})) {} static_cast<int32_t>({});",
                rs, sign, rt));
        write(i_.rd, fmt::format("{} {} {}", rs, sign, rt));
        break;
      }
      case kAddu: write(i_.rd, fmt::format("{} + {}", rs, rt)); break;
      case kSubu: write(i_.rd, fmt::format("{} - {}", rs, rt)); break;
      case kAnd: write(i_.rd, fmt::format("{} & {}", rs, rt)); break;
      case kOr: write(i_.rd, fmt::format("{} | {}", rs, rt)); break;
      case kXor: write(i_.rd, fmt::format("{} ^ {}", rs, rt)); break;
      case kNor: write(i_.rd, fmt::format("~({} | {})", rs, rt)); break;
      case kSlt:
        write(i_.rd, fmt::format("static_cast<int32_t>({}) < static_cast<int32_t>({}) ? 1u : 0u", rs, rt));
        break;
      // Register 0 as rt is the same always-false comparison as SLTIU with 0. As rs it needs no
      // special case: "0u < cpu.gpr[N]" is the test for non-zero.
      case kSltu: write(i_.rd, i_.rt == 0 ? std::string("0u") : fmt::format("{} < {} ? 1u : 0u", rs, rt)); break;
      default: raise(kReservedInstruction); break;  // JR and JALR included: the module translation lays them out
    }
  }

  // MFC0 takes the delayed-load path, so its value lands one instruction later like a memory load,
  // and iop_leaves_load_pending has to agree with that. MTC0 and RFE write no general register and
  // just commit. In the RFE text bits 4 and 5 stay as they are while being copied down: a status
  // of 0x14 becomes 0x15.
  void cop0() {
    if (i_.rs == kMfc0) {
      emit_delayed_load(lines_, i_.rt, fmt::format("cpu.cop0[{}]", i_.rd), {}, waiting_);
    } else if (i_.rs == kMtc0) {
      statement(fmt::format("cpu.cop0[{}] = {};", i_.rd, reg(i_.rt)));
    } else if (i_.rs == kCop0Operation && i_.funct == kRfeFunct) {
      // RFE pops the status register's interrupt/mode stack: bits 0..3 take bits 2..5.
      statement("{ const uint32_t s = cpu.cop0[12]; cpu.cop0[12] = (s & ~0x0Fu) | ((s >> 2u) & 0x0Fu); }");
    } else {
      raise(kReservedInstruction);
    }
  }

  // A load with the address line and, for halfword (mask 1) and word (mask 3) accesses, the alignment test.
  void load(const std::string& value, unsigned alignment_mask) {
    // Both the value text and the raise text refer to addr, so its definition must come first in
    // the block.
    std::vector<std::string> prelude{fmt::format("const uint32_t addr = {};", ea())};
    // LH at 0x1001 gives addr & 1 = 1 and raises code 4 before memory is read and before an older
    // waiting load is committed.
    if (alignment_mask != 0)
      prelude.push_back(
          fmt::format("if (addr & {}u) {}", alignment_mask, iop_address_exception(kAddressErrorLoad, pc_, bd_)));
    emit_delayed_load(lines_, i_.rt, value, prelude, waiting_);
  }

  // For register 0 the value text is dropped altogether. That loses nothing as long as the
  // expressions passed here have no side effects; a memory read belongs in load(), which keeps the
  // access.
  void write(unsigned reg_number, const std::string& value) {
    emit_register_write(lines_, reg_number, value, waiting_);
  }
  // The statement runs ahead of the commit, so its operands are the register values from before an
  // older load lands.
  void statement(const std::string& text) { emit_statement_and_commit(lines_, text, waiting_); }
  void commit() { emit_commit(lines_, 0, waiting_); }
  // No commit follows, because the raised line leaves the chunk.
  void raise(unsigned code) { lines_.push_back(exception_line(pc_, bd_, code)); }

  static std::string reg(unsigned r) { return iop_gpr_expr(r); }
  // Bare hexadecimal digits, so callers add "0x" and "u": an immediate of 0xFFFC gives "fffffffc".
  std::string simm() const { return fmt::format("{:x}", sign_extend16(i_.imm)); }
  // Signed decimal, for signed comparisons and the 64-bit sum: 0xFFFC gives "-4".
  std::string sdec() const { return fmt::format("{}", static_cast<int16_t>(i_.imm)); }
  // Unsigned addition that wraps: base 0x1000 with immediate 0xFFFC addresses 0xFFC.
  std::string ea() const { return fmt::format("{} + 0x{}u", reg(i_.rs), simm()); }
  // The value rt holds once a load still in flight has landed: LWL and LWR merge into it.
  static std::string current(unsigned rt) {
    // In an LWL and LWR pair on one register, the second runs while the first one's result is
    // still waiting. Merging into cpu.gpr would lose the bytes the first one fetched. The test is
    // made at run time whatever waiting_ says.
    return fmt::format("(cpu.pendingLoad && cpu.pendingLoadReg == {}u ? cpu.pendingLoadValue : {})", rt, reg(rt));
  }

  IopInstruction i_;
  // C++ expression text for the full address, not a number.
  std::string pc_;
  bool bd_;
  IopWaitingLoad waiting_;
  // Starts with the count line; the order of the lines is the order of execution.
  std::vector<std::string> lines_;
};

}  // namespace

// Cuts out every field whatever the format; imm overlaps rd, sa and funct, and the opcode decides
// which of them mean anything. For example, 0x8FBF0010 gives op 35 (LW), rs 29, rt 31 and imm
// 0x10.
IopInstruction decode_iop_instruction(std::uint32_t word) {
  IopInstruction i;
  i.word = word;
  i.op = word >> 26;
  i.rs = (word >> 21) & 31u;
  i.rt = (word >> 16) & 31u;
  i.rd = (word >> 11) & 31u;
  i.sa = (word >> 6) & 31u;
  i.funct = word & 63u;
  i.imm = word & 0xFFFFu;
  return i;
}

bool is_iop_branch(std::uint32_t word) {
  const IopInstruction i = decode_iop_instruction(word);
  if (i.op == kSpecial) return i.funct == kJr || i.funct == kJalr;
  // Under opcode 1, rt chooses the operation. Other rt values are not branches here, and
  // translating them raises the reserved-instruction exception.
  if (i.op == kRegImm) return i.rt == 0 || i.rt == 1 || i.rt == 16 || i.rt == 17;
  return i.op >= kJ && i.op <= kBgtz;
}

// waiting must be true on every path that reaches the word, because the generated text does not
// check it: "nothing" leaves an actual waiting load uncommitted, and "known" writes its register
// without testing cpu.pendingLoad.
std::vector<std::string> emit_iop_instruction(std::uint32_t word, std::uint32_t address, bool in_delay_slot,
                                              IopWaitingLoad waiting) {
  return Translation(word, address, in_delay_slot, waiting).run();
}

// Mirrors the two users of emit_delayed_load, the memory loads and MFC0, and answers for a word
// that completes. With rt 0 no pending load is set, hence false. A load wrongly answered with
// false would be false ground for IopWaitingLoad::Kind::nothing.
bool iop_leaves_load_pending(std::uint32_t word) {
  const IopInstruction i = decode_iop_instruction(word);
  if (i.rt == 0) return false;
  if (i.op == kCop0) return i.rs == kMfc0;
  return i.op >= kLb && i.op <= kLwr;
}

namespace {

// Generated text: runs one word with the full load-delay protocol, exactly as that word's own translation
// (emit_iop_instruction with the general commit) does. Branch and jump words are not run here:
// like every encoding that is not an R3000 instruction, they raise the reserved-instruction exception.
constexpr std::string_view kStepFunction =
    R"(// Runs the word at address (without segment bits) as its translation does with the commit of a waiting load,
// as a delay slot when slot is set, except for counting it; false after raising an exception.
bool iopnStep(IopCpuState &cpu, IopMemory &memory, const uint32_t seg, const uint32_t word, const uint32_t address,
              const bool slot)
{
    const uint32_t op = word >> 26u, rs = (word >> 21u) & 31u, rt = (word >> 16u) & 31u, rd = (word >> 11u) & 31u;
    const uint32_t sa = (word >> 6u) & 31u, funct = word & 63u, uimm = word & 0xFFFFu;
    const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(uimm)));
    const uint32_t pc = seg | address;
    const uint32_t s = rs != 0u ? cpu.gpr[rs] : 0u, t = rt != 0u ? cpu.gpr[rt] : 0u;
    // After its operands are read the word writes dest (nothing for register 0), leaves a load into dest
    // waiting, or does neither; between the two the load an earlier word left waiting lands.
    bool writes = false, loads = false;
    uint32_t dest = 0u, value = 0u, addr = 0u;
    switch (op)
    {
    case 0u:
        dest = rd;
        writes = true;
        switch (funct)
        {
        case 0u: value = t << sa; break;
        case 2u: value = t >> sa; break;
        case 3u: value = static_cast<uint32_t>(static_cast<int32_t>(t) >> sa); break;
        case 4u: value = t << (s & 31u); break;
        case 6u: value = t >> (s & 31u); break;
        case 7u: value = static_cast<uint32_t>(static_cast<int32_t>(t) >> (s & 31u)); break;
        case 12u: iopRaiseException(cpu, 8u, pc, slot); return false;
        case 13u: iopRaiseException(cpu, 9u, pc, slot); return false;
        case 16u: value = cpu.hi; break;
        case 17u: cpu.hi = s; writes = false; break;
        case 18u: value = cpu.lo; break;
        case 19u: cpu.lo = s; writes = false; break;
        case 24u:
        {
            const int64_t r = static_cast<int64_t>(static_cast<int32_t>(s)) * static_cast<int64_t>(static_cast<int32_t>(t));
            cpu.lo = static_cast<uint32_t>(r);
            cpu.hi = static_cast<uint32_t>(static_cast<uint64_t>(r) >> 32u);
            writes = false;
            break;
        }
        case 25u:
        {
            const uint64_t r = static_cast<uint64_t>(s) * t;
            cpu.lo = static_cast<uint32_t>(r);
            cpu.hi = static_cast<uint32_t>(r >> 32u);
            writes = false;
            break;
        }
        case 26u: iopDiv(cpu, s, t); writes = false; break;
        case 27u: iopDivu(cpu, s, t); writes = false; break;
        case 32u:
        case 34u:
        {
            const int64_t a = static_cast<int64_t>(static_cast<int32_t>(s)), b = static_cast<int32_t>(t);
            const int64_t r = funct == 32u ? a + b : a - b;
            if (r > 0x7FFFFFFFll || r < -0x80000000ll) { iopRaiseException(cpu, 12u, pc, slot); return false; }
            value = funct == 32u ? s + t : s - t;
            break;
        }
        case 33u: value = s + t; break;
        case 35u: value = s - t; break;
        case 36u: value = s & t; break;
        case 37u: value = s | t; break;
        case 38u: value = s ^ t; break;
        case 39u: value = ~(s | t); break;
        case 42u: value = static_cast<int32_t>(s) < static_cast<int32_t>(t) ? 1u : 0u; break;
        case 43u: value = s < t ? 1u : 0u; break;
        default: iopRaiseException(cpu, 10u, pc, slot); return false;
        }
        break;
    case 8u:
    {
        const int64_t r = static_cast<int64_t>(static_cast<int32_t>(s)) + static_cast<int32_t>(simm);
        if (r > 0x7FFFFFFFll || r < -0x80000000ll) { iopRaiseException(cpu, 12u, pc, slot); return false; }
        dest = rt; writes = true; value = s + simm;
        break;
    }
    case 9u: dest = rt; writes = true; value = s + simm; break;
    case 10u: dest = rt; writes = true; value = static_cast<int32_t>(s) < static_cast<int32_t>(simm) ? 1u : 0u; break;
    case 11u: dest = rt; writes = true; value = s < simm ? 1u : 0u; break;
    case 12u: dest = rt; writes = true; value = s & uimm; break;
    case 13u: dest = rt; writes = true; value = s | uimm; break;
    case 14u: dest = rt; writes = true; value = s ^ uimm; break;
    case 15u: dest = rt; writes = true; value = uimm << 16u; break;
    case 16u:
        if (rs == 0u) { dest = rt; loads = true; value = cpu.cop0[rd]; break; }
        if (rs == 4u) { cpu.cop0[rd] = t; break; }
        if (rs == 16u && funct == 16u) { const uint32_t st = cpu.cop0[12]; cpu.cop0[12] = (st & ~0x0Fu) | ((st >> 2u) & 0x0Fu); break; }
        iopRaiseException(cpu, 10u, pc, slot);
        return false;
    case 32u:
    case 33u:
    case 34u:
    case 35u:
    case 36u:
    case 37u:
    case 38u:
    {
        addr = s + simm;
        dest = rt;
        loads = true;
        const uint32_t mask = op == 33u || op == 37u ? 1u : op == 35u ? 3u : 0u;
        if (addr & mask) { iopRaiseException(cpu, 4u, pc, slot, addr); return false; }
        const uint32_t current = cpu.pendingLoad && cpu.pendingLoadReg == rt ? cpu.pendingLoadValue : t;
        switch (op)
        {
        case 32u: value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(memory.load8(addr)))); break;
        case 33u: value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(memory.load16(addr)))); break;
        case 34u: value = (current & kLwlMask[addr & 3u]) | (memory.load32(addr & ~3u) << kLwlShift[addr & 3u]); break;
        case 35u: value = memory.load32(addr); break;
        case 36u: value = memory.load8(addr); break;
        case 37u: value = memory.load16(addr); break;
        default: value = (current & kLwrMask[addr & 3u]) | (memory.load32(addr & ~3u) >> kLwrShift[addr & 3u]); break;
        }
        break;
    }
    case 40u: memory.store8(s + simm, static_cast<uint8_t>(t)); break;
    case 41u:
        addr = s + simm;
        if (addr & 1u) { iopRaiseException(cpu, 5u, pc, slot, addr); return false; }
        memory.store16(addr, static_cast<uint16_t>(t));
        break;
    case 42u: iopSwl(memory, s + simm, t); break;
    case 43u:
        addr = s + simm;
        if (addr & 3u) { iopRaiseException(cpu, 5u, pc, slot, addr); return false; }
        memory.store32(addr, t);
        break;
    case 46u: iopSwr(memory, s + simm, t); break;
    default: iopRaiseException(cpu, 10u, pc, slot); return false;
    }
    if (cpu.pendingLoad)
    {
        if (!writes || dest == 0u || cpu.pendingLoadReg != dest)
            cpu.gpr[cpu.pendingLoadReg] = cpu.pendingLoadValue;
        cpu.pendingLoad = false;
    }
    if (writes && dest != 0u)
        cpu.gpr[dest] = value;
    if (loads && dest != 0u)
    {
        cpu.pendingLoad = true;
        cpu.pendingLoadReg = dest;
        cpu.pendingLoadValue = value;
    }
    cpu.pc = seg | (address + 4u);
    return true;
}
)";

}  // namespace

// The view is of a literal and stays valid for the whole run. The text relies on names that must
// be declared ahead of it, such as iopRaiseException, kLwlMask and iopSwl. In it operands are read
// first and an older load lands after the word's own work: if a load into r4 waits and the word
// writes r4, the loaded value is dropped. An exception returns before that commit and before
// cpu.pc is moved to the next word. Opcodes and exception codes are plain numbers there, so
// changing the constants above does not change it.
std::string_view iop_step_function() { return kStepFunction; }

}  // namespace gen

/*
 * Translates one R3000 instruction word into lines of C++ source text, which act on cpu and memory
 * when the generated code runs. emit_iop_instruction builds a Translation, whose constructor
 * decodes the word and whose run() picks a case by opcode, passing opcode 0 on to special() and
 * opcode 16 to cop0(). The cases append to one shared list of lines, so the order of the calls is
 * the order of execution in the generated code. Encodings without a case become a reserved
 * instruction exception, and that includes jumps and branches, which is_iop_branch recognises for
 * callers.
 */
#include "generators/iop_instruction.hpp"

#include <fmt/format.h>

#include "generators/iop_emit.hpp"

namespace gen {

namespace {

// R3000 exception codes raised directly by translated instructions.
constexpr unsigned kAddressErrorLoad = 4;
constexpr unsigned kAddressErrorStore = 5;
constexpr unsigned kSystemCall = 8;
constexpr unsigned kBreakpoint = 9;
constexpr unsigned kReservedInstruction = 10;

// Opcodes (bits 26..31) and, for op 0, function codes (bits 0..5).
enum Op : unsigned {
  kSpecial = 0, kRegImm = 1, kJ = 2, kJal = 3, kBeq = 4, kBne = 5, kBlez = 6, kBgtz = 7,
  kAddi = 8, kAddiu = 9, kSlti = 10, kSltiu = 11, kAndi = 12, kOri = 13, kXori = 14, kLui = 15, kCop0 = 16,
  kLb = 32, kLh = 33, kLwl = 34, kLw = 35, kLbu = 36, kLhu = 37, kLwr = 38,
  kSb = 40, kSh = 41, kSwl = 42, kSw = 43, kSwr = 46,
};
enum Funct : unsigned {
  kSll = 0, kSrl = 2, kSra = 3, kSllv = 4, kSrlv = 6, kSrav = 7, kJr = 8, kJalr = 9, kSyscall = 12, kBreak = 13,
  kMfhi = 16, kMthi = 17, kMflo = 18, kMtlo = 19, kMult = 24, kMultu = 25, kDiv = 26, kDivu = 27,
  kAdd = 32, kAddu = 33, kSub = 34, kSubu = 35, kAnd = 36, kOr = 37, kXor = 38, kNor = 39, kSlt = 42, kSltu = 43,
};
// Coprocessor 0 operations, chosen by rs (and for RFE by funct).
constexpr unsigned kMfc0 = 0, kMtc0 = 4, kCop0Operation = 16, kRfeFunct = 16;

// The cast to int16_t makes bit 15 the sign: 0x7FFF stays 0x7FFF, while 0x8000 becomes 0xFFFF8000.
std::uint32_t sign_extend16(std::uint32_t imm) { return static_cast<std::uint32_t>(static_cast<int16_t>(imm)); }

// Builds one instruction's lines; the renderings of its fields are worked out once.
class Translation {
 public:
  // pc_ holds the text of an expression, not a number. For address 0x1000 it reads "seg |
  // 0x1000u", so the generated code needs a variable seg in scope wherever an exception line uses
  // it.
  Translation(std::uint32_t word, std::uint32_t address, bool in_delay_slot)
      : i_(decode_iop_instruction(word)), pc_(fmt::format("seg | 0x{:x}u", address)), bd_(in_delay_slot) {
    // The count comes first, so an instruction is counted even when one of its later lines raises
    // an exception.
    lines_.emplace_back("    ++n;");
  }

  // Moves the lines out of the object, hence the && qualifier: a Translation can be run once, as a
  // temporary.
  std::vector<std::string> run() && {
    switch (i_.op) {
      case kSpecial: special(); break;
      case kAddi:
        // The sum is formed in 64 bits, where it cannot wrap: 0x7FFFFFFF + 1 gives 2147483648,
        // which no int32_t holds. The text opens a block that it does not close, leaving the rest
        // to emit_overflow_check. The check is emitted ahead of the register write.
        emit_overflow_check(pc_, bd_, lines_,
                            fmt::format("    {{ const int64_t r = static_cast<int64_t>(static_cast<int32_t>({})) + ({});",
                                        reg(i_.rs), sdec()));
        write(i_.rt, fmt::format("{} + 0x{}u", reg(i_.rs), simm()));
        break;
      case kAddiu: write(i_.rt, fmt::format("{} + 0x{}u", reg(i_.rs), simm())); break;
      case kSlti: write(i_.rt, fmt::format("static_cast<int32_t>({}) < {} ? 1u : 0u", reg(i_.rs), sdec())); break;
      case kSltiu:
        // Nothing is below 0: the constant keeps compilers from warning about an always-false comparison.
        write(i_.rt, i_.imm == 0 ? std::string("0u") : fmt::format("{} < 0x{}u ? 1u : 0u", reg(i_.rs), simm()));
        break;
      case kAndi: write(i_.rt, fmt::format("{} & 0x{:x}u", reg(i_.rs), i_.imm)); break;
      case kOri: write(i_.rt, fmt::format("{} | 0x{:x}u", reg(i_.rs), i_.imm)); break;
      case kXori: write(i_.rt, fmt::format("{} ^ 0x{:x}u", reg(i_.rs), i_.imm)); break;
      case kLui: write(i_.rt, fmt::format("0x{:x}u", i_.imm << 16)); break;
      case kCop0: cop0(); break;
      case kLb:
        load("static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(memory.load8(addr))))", 0);
        break;
      case kLh:
        load("static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(memory.load16(addr))))", 1);
        break;
      // LWL and LWR accept any address, so they pass alignment mask 0 and read the aligned word
      // around it with addr & ~3u. The low two address bits select the mask for the bytes of rt
      // that stay and the shift for the loaded ones.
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
        // The alignment test stands before the store in the same block. rt is read before the
        // flush line that follows, so a store right after a load of rt still sees the old register
        // value, as the load delay demands.
        lines_.push_back(fmt::format(
            "    {{ const uint32_t addr = {}; if (addr & 1u) {} memory.store16(addr, static_cast<uint16_t>({})); }}",
            ea(), iop_address_exception(kAddressErrorStore, pc_, bd_), reg(i_.rt)));
        lines_.push_back(iop_pending_load_flush(0));
        break;
      case kSwl: statement(fmt::format("iopSwl(memory, {}, {});", ea(), reg(i_.rt))); break;
      case kSw:
        lines_.push_back(fmt::format("    {{ const uint32_t addr = {}; if (addr & 3u) {} memory.store32(addr, {}); }}",
                                     ea(), iop_address_exception(kAddressErrorStore, pc_, bd_), reg(i_.rt)));
        lines_.push_back(iop_pending_load_flush(0));
        break;
      case kSwr: statement(fmt::format("iopSwr(memory, {}, {});", ea(), reg(i_.rt))); break;
      // Opcodes 1 to 7 have no case above, so a branch passed in by mistake ends here too.
      default: raise(kReservedInstruction); break;
    }
    return std::move(lines_);
  }

 private:
  void special() {
    const std::string rs = reg(i_.rs), rt = reg(i_.rt);
    switch (i_.funct) {
      case kSll: write(i_.rd, fmt::format("{} << {}u", rt, i_.sa)); break;
      case kSrl: write(i_.rd, fmt::format("{} >> {}u", rt, i_.sa)); break;
      case kSra: write(i_.rd, fmt::format("static_cast<uint32_t>(static_cast<int32_t>({}) >> {})", rt, i_.sa)); break;
      // The hardware uses only the low five bits of rs. The mask also keeps the generated shift
      // defined, since C++ leaves a 32-bit shift by 32 or more undefined.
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
      // The signed product fills both registers: -1 * 2 gives lo 0xFFFFFFFE and hi 0xFFFFFFFF.
      // MULTU on the same bits gives hi 1, so the two cannot share a text.
      case kMult:
        statement(fmt::format(
            "{{ const int64_t r = static_cast<int64_t>(static_cast<int32_t>({})) * "
            "static_cast<int64_t>(static_cast<int32_t>({})); cpu.lo = static_cast<uint32_t>(r); cpu.hi = "
            "static_cast<uint32_t>(static_cast<uint64_t>(r) >> 32u); }}",
            rs, rt));
        break;
      case kMultu:
        statement(fmt::format(
            "{{ const uint64_t r = static_cast<uint64_t>({}) * {}; cpu.lo = static_cast<uint32_t>(r); cpu.hi = "
            "static_cast<uint32_t>(r >> 32u); }}",
            rs, rt));
        break;
      case kDiv: statement(fmt::format("iopDiv(cpu, {}, {});", rs, rt)); break;
      case kDivu: statement(fmt::format("iopDivu(cpu, {}, {});", rs, rt)); break;
      case kAdd:
      case kSub: {
        const char sign = i_.funct == kAdd ? '+' : '-';
        emit_overflow_check(
            pc_, bd_, lines_,
            fmt::format("    {{ const int64_t r = static_cast<int64_t>(static_cast<int32_t>({})) {} static_cast<int32_t>({});",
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
      // Register 0 reads as zero and nothing unsigned is below it, so the result is constant, as
      // for SLTIU with 0.
      case kSltu: write(i_.rd, i_.rt == 0 ? std::string("0u") : fmt::format("{} < {} ? 1u : 0u", rs, rt)); break;
      default: raise(kReservedInstruction); break;  // JR and JALR included: the module translation lays them out
    }
  }

  // MFC0 goes through the delayed load path because its result, like that of a memory load,
  // reaches rt one instruction late. In RFE, bits 4 and 5 keep their value: a status of 0x14
  // becomes 0x15.
  void cop0() {
    if (i_.rs == kMfc0) {
      emit_delayed_load(lines_, i_.rt, fmt::format("cpu.cop0[{}]", i_.rd), {});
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
    // addr must be declared first, because both the alignment test and the value expression passed
    // in refer to it by name.
    std::vector<std::string> prelude{fmt::format("const uint32_t addr = {};", ea())};
    if (alignment_mask != 0)
      prelude.push_back(
          fmt::format("if (addr & {}u) {}", alignment_mask, iop_address_exception(kAddressErrorLoad, pc_, bd_)));
    emit_delayed_load(lines_, i_.rt, value, prelude);
  }

  void write(unsigned reg_number, const std::string& value) { emit_register_write(lines_, reg_number, value); }
  void statement(const std::string& text) { emit_statement_and_commit(lines_, text); }
  void raise(unsigned code) { lines_.push_back(exception_line(pc_, bd_, code)); }

  static std::string reg(unsigned r) { return iop_gpr_expr(r); }
  // Hex digits without a prefix; callers add "0x" and "u". An offset of -4 (0xFFFC) becomes
  // fffffffc, and the unsigned addition wraps to the right address.
  std::string simm() const { return fmt::format("{:x}", sign_extend16(i_.imm)); }
  // Signed decimal for signed comparisons and 64-bit sums, where the unsigned form would give a
  // wrong result: 0xFFFF becomes -1.
  std::string sdec() const { return fmt::format("{}", static_cast<int16_t>(i_.imm)); }
  std::string ea() const { return fmt::format("{} + 0x{}u", reg(i_.rs), simm()); }
  // The value rt holds once a load still in flight has landed: LWL and LWR merge into it.
  static std::string current(unsigned rt) {
    // With the plain register value, the second of an LWL and LWR pair would merge into the old rt
    // and lose the bytes the first one loaded. The register number is compared because the load in
    // flight may be for another register.
    return fmt::format("(cpu.pendingLoad && cpu.pendingLoadReg == {}u ? cpu.pendingLoadValue : {})", rt, reg(rt));
  }

  IopInstruction i_;
  std::string pc_;
  bool bd_;
  std::vector<std::string> lines_;
};

}  // namespace

// Splits out every field whatever the format, so they overlap and the opcode decides which ones
// mean something. 0x24420004 gives op 9 (ADDIU), rs 2, rt 2 and imm 4, while its funct, also 4, is
// meaningless.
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
  // For opcode 1 the rt field selects the operation: BLTZ, BGEZ, BLTZAL and BGEZAL. Other values
  // are not branches here, and emit_iop_instruction turns them into a reserved instruction
  // exception.
  if (i.op == kRegImm) return i.rt == 0 || i.rt == 1 || i.rt == 16 || i.rt == 17;
  return i.op >= kJ && i.op <= kBgtz;
}

std::vector<std::string> emit_iop_instruction(std::uint32_t word, std::uint32_t address, bool in_delay_slot) {
  return Translation(word, address, in_delay_slot).run();
}

}  // namespace gen

#pragma once
// Translation of one MIPS R3000 instruction of an IOP module into C++ statements for iop-gen's chunk functions.
// The statements run against the native runtime's `cpu` (IopCpuState) and `memory` (IopMemory) with the
// chunk's `seg`, `stop` and `n` in scope, and follow the load-delay protocol of iop_emit.hpp. Branches, jumps
// and stop words are laid out by the module translation; here they, like every encoding that is not an
// R3000 instruction, become a reserved-instruction exception. Nothing here fails or keeps state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "generators/iop/iop_emit.hpp"

namespace gen {

// The fields of an instruction word.
struct IopInstruction {
  std::uint32_t word = 0;
  unsigned op = 0;        // bits 26..31
  unsigned rs = 0;        // bits 21..25
  unsigned rt = 0;        // bits 16..20
  unsigned rd = 0;        // bits 11..15
  unsigned sa = 0;        // bits 6..10
  unsigned funct = 0;     // bits 0..5
  std::uint32_t imm = 0;  // bits 0..15
};

IopInstruction decode_iop_instruction(std::uint32_t word);

// True for JR, JALR, BLTZ, BGEZ, BLTZAL, BGEZAL, J, JAL, BEQ, BNE, BLEZ and BGTZ (coprocessor branches are not
// counted): the words whose delay slot the module translation lays out itself.
bool is_iop_branch(std::uint32_t word);

// The lines of one instruction at address (without segment bits); the first is "    ++n;". in_delay_slot marks
// an instruction run as the delay slot of the branch in front of it. waiting tells what the commit of an older
// load can rely on there (see iop_emit.hpp); by default it is the general commit line.
std::vector<std::string> emit_iop_instruction(std::uint32_t word, std::uint32_t address, bool in_delay_slot,
                                              IopWaitingLoad waiting = {});

// True for the words whose translation leaves a load waiting for the next instruction: the loads and MFC0
// with a target other than register 0.
bool iop_leaves_load_pending(std::uint32_t word);

// The text of the function iopnStep that generated chunks call to run one word in a state of the load delay
// that the word's own text does not take: it computes what emit_iop_instruction's text with the general
// commit computes for any word that is not a branch or jump (those raise the reserved-instruction exception),
// then sets pc to the next word. Lines end with LF.
std::string_view iop_step_function();

}  // namespace gen

#pragma once
// The statement texts of iop-gen that carry the R3000 load delay. A load does not write its register at once:
// the instruction after it still sees the old value. Generated code keeps that waiting value in the CPU state
// (cpu.pendingLoad, cpu.pendingLoadReg, cpu.pendingLoadValue), and every translated instruction commits it at
// the right moment: after computing its own result, and without overwriting a register the instruction itself
// just wrote. These builders produce those statements; the translator hands them C++ expression texts it has
// already built. Every builder is a pure function of its arguments and never fails.
//
// The builders that commit take what the caller knows of the load that may be waiting there (IopWaitingLoad):
// where nothing can wait the commit is left out, and where a load into one known register certainly waits it
// is a plain assignment. Both do what the general commit line would do there, in text that compilers take
// much faster.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gen {

// The body of a chunk function under construction: text lines without line ends.
using IopLines = std::vector<std::string>;

// What can be waiting when a statement runs: any load or none (the general commit line), certainly nothing,
// or certainly a load into register reg.
struct IopWaitingLoad {
  enum class Kind { unknown, nothing, known };
  Kind kind = Kind::unknown;
  unsigned reg = 0;
};

// "cpu.gpr[N]" for a register other than 0, "0u" for the hard-wired zero.
std::string iop_gpr_expr(unsigned reg);

// The commit that spares reg (0: spares nothing) where waiting is what can wait: the line that commits a
// pending load (for register 0 unconditionally; for any other register it drops the waiting value meant for
// that register, the instruction's own write winning), a line for the known register, or none.
void emit_commit(IopLines& body, unsigned reg, IopWaitingLoad waiting, std::string_view indent = "");

// The raise of an address error (codes 4 and 5) that passes the access's local `addr` as the faulting address;
// it is always embedded in a longer line.
std::string iop_address_exception(unsigned code, std::string_view pc, bool in_delay_slot);

// Writes rd with the value of expr: the value is computed before a pending load lands, then rd is written.
// For rd 0 only the commit is emitted.
void emit_register_write(IopLines& body, unsigned rd, std::string_view expr, IopWaitingLoad waiting = {});

// A statement that writes no general register (stores, hi/lo, multiply, divide, coprocessor 0), then the
// commit.
void emit_statement_and_commit(IopLines& body, std::string_view statement, IopWaitingLoad waiting = {});

// One line raising exception code at pc and leaving the chunk.
std::string exception_line(std::string_view pc, bool in_delay_slot, unsigned code);

// The opening line (which opens a block defining the exact signed 64-bit result r) and the overflow test that
// raises exception 12 and closes that block.
void emit_overflow_check(std::string_view pc, bool in_delay_slot, IopLines& body, std::string_view opening);

// A load whose value lands one instruction later: the prelude (address and alignment test), the value, the
// commit of an older load, then the new pending load (none for rt 0, whose value is discarded).
void emit_delayed_load(IopLines& body, unsigned rt, std::string_view value, const std::vector<std::string>& prelude,
                       IopWaitingLoad waiting = {});

}  // namespace gen

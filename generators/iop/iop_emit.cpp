#include "generators/iop/iop_emit.hpp"

#include <fmt/format.h>

namespace gen {

namespace {

// Exception codes of the R3000 cause register that these statements raise.
constexpr unsigned kOverflowException = 12;

std::string raise_text(unsigned code, std::string_view pc, bool in_delay_slot, std::string_view extra) {
  return fmt::format("{{ iopRaiseException(cpu, {}u, {}, {}{}); stop = true; return n; }}", code, pc,
                     in_delay_slot ? "true" : "false", extra);
}

}  // namespace

std::string iop_gpr_expr(unsigned reg) { return reg == 0 ? std::string("0u") : fmt::format("cpu.gpr[{}]", reg); }

namespace {

// The one line that commits a pending load. For register 0 it commits unconditionally; for any other register
// it drops the waiting value when it is meant for that register (the instruction's own write wins).
std::string iop_pending_load_flush(unsigned reg) {
  if (reg == 0)
    return "    if (cpu.pendingLoad) { cpu.gpr[cpu.pendingLoadReg] = cpu.pendingLoadValue; cpu.pendingLoad = false; }";
  return fmt::format(
      "    if (cpu.pendingLoad) {{ if (cpu.pendingLoadReg != {}u) cpu.gpr[cpu.pendingLoadReg] = "
      "cpu.pendingLoadValue; cpu.pendingLoad = false; }}",
      reg);
}

}  // namespace

void emit_commit(IopLines& body, unsigned reg, IopWaitingLoad waiting, std::string_view indent) {
  switch (waiting.kind) {
    case IopWaitingLoad::Kind::unknown: body.push_back(fmt::format("{}{}", indent, iop_pending_load_flush(reg))); break;
    case IopWaitingLoad::Kind::nothing: break;
    case IopWaitingLoad::Kind::known:
      if (reg != 0 && reg == waiting.reg)
        body.push_back(fmt::format("{}    cpu.pendingLoad = false;", indent));
      else
        body.push_back(
            fmt::format("{}    cpu.gpr[{}] = cpu.pendingLoadValue; cpu.pendingLoad = false;", indent, waiting.reg));
      break;
  }
}

std::string iop_address_exception(unsigned code, std::string_view pc, bool in_delay_slot) {
  return raise_text(code, pc, in_delay_slot, ", addr");
}

void emit_register_write(IopLines& body, unsigned rd, std::string_view expr, IopWaitingLoad waiting) {
  if (rd == 0) {
    emit_commit(body, 0, waiting);
    return;
  }
  body.push_back(fmt::format("    {{ const uint32_t v = {};", expr));
  emit_commit(body, rd, waiting, "  ");
  body.push_back(fmt::format("      cpu.gpr[{}] = v; }}", rd));
}

void emit_statement_and_commit(IopLines& body, std::string_view statement, IopWaitingLoad waiting) {
  body.push_back(fmt::format("    {}", statement));
  emit_commit(body, 0, waiting);
}

std::string exception_line(std::string_view pc, bool in_delay_slot, unsigned code) {
  return fmt::format("    {}", raise_text(code, pc, in_delay_slot, ""));
}

void emit_overflow_check(std::string_view pc, bool in_delay_slot, IopLines& body, std::string_view opening) {
  body.emplace_back(opening);
  body.push_back(fmt::format("      if (r > 0x7FFFFFFFll || r < -0x80000000ll) {} }}",
                             raise_text(kOverflowException, pc, in_delay_slot, "")));
}

void emit_delayed_load(IopLines& body, unsigned rt, std::string_view value, const std::vector<std::string>& prelude,
                       IopWaitingLoad waiting) {
  body.emplace_back("    {");
  for (const auto& line : prelude) body.push_back(fmt::format("      {}", line));
  // A load into register 0 still makes its access, but its value goes nowhere: marked so that compilers do
  // not warn about it.
  body.push_back(rt == 0 ? fmt::format("      const uint32_t v = {}; (void)v;", value)
                         : fmt::format("      const uint32_t v = {};", value));
  emit_commit(body, 0, waiting, "  ");
  if (rt != 0)
    body.push_back(
        fmt::format("      cpu.pendingLoad = true; cpu.pendingLoadReg = {}u; cpu.pendingLoadValue = v;", rt));
  body.emplace_back("    }");
}

}  // namespace gen

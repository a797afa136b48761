// The exact text of iop-gen's statements, instructions and module layout: the runtime compiles this text, so
// the quoted forms are pinned here line for line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generators/iop_emit.hpp"
#include "generators/iop_instruction.hpp"
#include "generators/iop_module.hpp"
#include "mips_encode.hpp"

namespace {

using Lines = std::vector<std::string>;
using namespace gen;

const std::string kPlainFlush =
    "    if (cpu.pendingLoad) { cpu.gpr[cpu.pendingLoadReg] = cpu.pendingLoadValue; cpu.pendingLoad = false; }";
std::string sparing(unsigned r) {
  return "    if (cpu.pendingLoad) { if (cpu.pendingLoadReg != " + std::to_string(r) +
         "u) cpu.gpr[cpu.pendingLoadReg] = cpu.pendingLoadValue; cpu.pendingLoad = false; }";
}

TEST(IopEmit, RegisterWrites) {
  Lines body;
  emit_register_write(body, 5, "cpu.gpr[4] + 1u");
  EXPECT_EQ(body, (Lines{"    { const uint32_t v = cpu.gpr[4] + 1u;", "  " + sparing(5), "      cpu.gpr[5] = v; }"}));
  body.clear();
  emit_register_write(body, 0, "cpu.gpr[4] + 1u");
  EXPECT_EQ(body, Lines{kPlainFlush});
  body.clear();
  emit_statement_and_commit(body, "cpu.hi = 0u;");
  EXPECT_EQ(body, (Lines{"    cpu.hi = 0u;", kPlainFlush}));
}

TEST(IopEmit, DelayedLoads) {
  Lines body;
  emit_delayed_load(body, 0, "memory.load8(addr)", {"const uint32_t addr = 0u + 0x10u;"});
  EXPECT_EQ(body, (Lines{"    {", "      const uint32_t addr = 0u + 0x10u;", "      const uint32_t v = memory.load8(addr); (void)v;",
                         "  " + kPlainFlush, "    }"}));
  body.clear();
  emit_delayed_load(body, 7, "cpu.cop0[12]", {});
  EXPECT_EQ(body, (Lines{"    {", "      const uint32_t v = cpu.cop0[12];", "  " + kPlainFlush,
                         "      cpu.pendingLoad = true; cpu.pendingLoadReg = 7u; cpu.pendingLoadValue = v;", "    }"}));
}

TEST(IopEmit, Exceptions) {
  EXPECT_EQ(exception_line("seg | 0x120u", true, 10),
            "    { iopRaiseException(cpu, 10u, seg | 0x120u, true); stop = true; return n; }");
  Lines body;
  emit_overflow_check("seg | 0x4u", false, body, "    { const int64_t r = 1;");
  EXPECT_EQ(body, (Lines{"    { const int64_t r = 1;",
                         "      if (r > 0x7FFFFFFFll || r < -0x80000000ll) { iopRaiseException(cpu, 12u, seg | 0x4u, "
                         "false); stop = true; return n; } }"}));
  EXPECT_EQ(iop_address_exception(5, "seg | 0x8u", false),
            "{ iopRaiseException(cpu, 5u, seg | 0x8u, false, addr); stop = true; return n; }");
}

struct InstructionCase {
  std::uint32_t word;
  Lines lines;  // after "    ++n;"
};

TEST(IopInstructionText, Table) {
  const std::string lw_raise = "{ iopRaiseException(cpu, 4u, seg | 0x100u, false, addr); stop = true; return n; }";
  const std::vector<InstructionCase> cases = {
      {0, {kPlainFlush}},  // SLL into register 0
      {mips::addu(0, 4, 5), {kPlainFlush}},
      {mips::addu(3, 4, 5), {"    { const uint32_t v = cpu.gpr[4] + cpu.gpr[5];", "  " + sparing(3), "      cpu.gpr[3] = v; }"}},
      {mips::add(0, 4, 5),
       {"    { const int64_t r = static_cast<int64_t>(static_cast<int32_t>(cpu.gpr[4])) + static_cast<int32_t>(cpu.gpr[5]);",
        "      if (r > 0x7FFFFFFFll || r < -0x80000000ll) { iopRaiseException(cpu, 12u, seg | 0x100u, false); stop = "
        "true; return n; } }",
        kPlainFlush}},
      {mips::addiu(2, 0, 0xFFFF), {"    { const uint32_t v = 0u + 0xffffffffu;", "  " + sparing(2), "      cpu.gpr[2] = v; }"}},
      {mips::ori(2, 3, 0xFFFF), {"    { const uint32_t v = cpu.gpr[3] | 0xffffu;", "  " + sparing(2), "      cpu.gpr[2] = v; }"}},
      {mips::slti(2, 3, 0xFFFF),
       {"    { const uint32_t v = static_cast<int32_t>(cpu.gpr[3]) < -1 ? 1u : 0u;", "  " + sparing(2), "      cpu.gpr[2] = v; }"}},
      {mips::lui(2, 0x8001), {"    { const uint32_t v = 0x80010000u;", "  " + sparing(2), "      cpu.gpr[2] = v; }"}},
      {mips::lw(2, 0x10, 29),
       {"    {", "      const uint32_t addr = cpu.gpr[29] + 0x10u;", "      if (addr & 3u) " + lw_raise,
        "      const uint32_t v = memory.load32(addr);", "  " + kPlainFlush,
        "      cpu.pendingLoad = true; cpu.pendingLoadReg = 2u; cpu.pendingLoadValue = v;", "    }"}},
      {mips::lw(0, 0x10, 29),
       {"    {", "      const uint32_t addr = cpu.gpr[29] + 0x10u;", "      if (addr & 3u) " + lw_raise,
        "      const uint32_t v = memory.load32(addr); (void)v;", "  " + kPlainFlush, "    }"}},
      {mips::lwl(0, 1, 4),
       {"    {", "      const uint32_t addr = cpu.gpr[4] + 0x1u;",
        "      const uint32_t v = ((cpu.pendingLoad && cpu.pendingLoadReg == 0u ? cpu.pendingLoadValue : 0u) & "
        "kLwlMask[addr & 3u]) | (memory.load32(addr & ~3u) << kLwlShift[addr & 3u]); (void)v;",
        "  " + kPlainFlush, "    }"}},
      {mips::sw(5, 0xFFFC, 4),
       {"    { const uint32_t addr = cpu.gpr[4] + 0xfffffffcu; if (addr & 3u) { iopRaiseException(cpu, 5u, seg | "
        "0x100u, false, addr); stop = true; return n; } memory.store32(addr, cpu.gpr[5]); }",
        kPlainFlush}},
      {mips::rfe(),
       {"    { const uint32_t s = cpu.cop0[12]; cpu.cop0[12] = (s & ~0x0Fu) | ((s >> 2u) & 0x0Fu); }", kPlainFlush}},
      {mips::rfe() | 1u, {"    { iopRaiseException(cpu, 10u, seg | 0x100u, false); stop = true; return n; }"}},
      {mips::jr(31), {"    { iopRaiseException(cpu, 10u, seg | 0x100u, false); stop = true; return n; }"}},
      {mips::beq(1, 2, 3), {"    { iopRaiseException(cpu, 10u, seg | 0x100u, false); stop = true; return n; }"}},
      {mips::syscall(), {"    { iopRaiseException(cpu, 8u, seg | 0x100u, false); stop = true; return n; }"}},
      {0xC8000000u, {"    { iopRaiseException(cpu, 10u, seg | 0x100u, false); stop = true; return n; }"}},  // LWC2
  };
  for (const auto& c : cases) {
    Lines expected{"    ++n;"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(emit_iop_instruction(c.word, 0x100, false), expected) << std::hex << c.word;
  }
}

TEST(IopInstructionText, DelaySlotFlagReachesTheException) {
  const auto inside = emit_iop_instruction(mips::lw(2, 0, 4), 0x104, true);
  EXPECT_NE(inside[3].find("iopRaiseException(cpu, 4u, seg | 0x104u, true, addr)"), std::string::npos) << inside[3];
}

std::string module_text(std::span<const std::uint32_t> words, const IrxOverrides& overrides = {},
                        std::uint32_t base = 0x1000) {
  return generate_iop_module("m_1000", base, words, overrides).main_file;
}

bool has_line(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST(IopModuleText, SmallModuleLayout) {
  const std::vector<std::uint32_t> words = {mips::addiu(2, 0, 1), mips::jr(31), mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(text.starts_with("// generated by discwright iop-gen from m_1000 (base 0x1000, 3 words) - do not edit\n"
                               "#include \"native/iop_native_support.h\"\n\nnamespace vrx::iop::detail\n{\nnamespace\n{\n"
                               "uint32_t chunk0(IopCpuState &cpu, IopMemory &memory, uint32_t budget, const uint32_t seg, bool &stop)\n"));
  EXPECT_TRUE(has_line(text, "    (void)tk; (void)tg; (void)memory;\ndispatch:\n    if (n >= budget) { stop = true; return n; }"));
  EXPECT_TRUE(has_line(text, "    case 0x8u: goto D2;"));
  EXPECT_TRUE(has_line(text, "        goto dispatch;"));
  EXPECT_TRUE(has_line(text, "const Chunk kChunks[] = {chunk0};"));
  EXPECT_TRUE(has_line(text, "        if (offset >= 0xcu || (offset & 3u) != 0u || (cpu.pc & 0xE0000000u) != seg)"));
  EXPECT_TRUE(text.ends_with("    return n;\n}\n}\n"));
}

TEST(IopModuleText, DispatchLabelOnlyWhereARegisterJumpReturnsToIt) {
  const std::vector<std::uint32_t> words = {mips::beq(1, 2, 1), mips::nop(), mips::jr(31), mips::j(0x1000)};
  // The JR's delay slot is a jump, so the JR is left to the runtime: nothing goes back to the dispatch.
  const std::string text = module_text(words);
  EXPECT_EQ(text.find("dispatch:"), std::string::npos);
  EXPECT_TRUE(has_line(text, "    (void)tk; (void)tg; (void)memory;\n    if (n >= budget) { stop = true; return n; }"));
  // Unsigned comparisons with nothing below them are the constant 0.
  EXPECT_EQ(emit_iop_instruction(mips::i_type(11, 4, 2, 0), 0x100, false)[1], "    { const uint32_t v = 0u;");
  EXPECT_EQ(emit_iop_instruction(mips::r_type(4, 0, 2, 0, 43), 0x100, false)[1], "    { const uint32_t v = 0u;");
}

TEST(IopModuleText, StopWords) {
  // An import stub: JR ra with an import number behind it.
  const std::vector<std::uint32_t> stub = {mips::jr(31), 0x24000005u, mips::nop()};
  std::string text = module_text(stub);
  EXPECT_TRUE(has_line(text, "L0:\n    cpu.pc = seg | 0x1000u; stop = true; return n;"));
  EXPECT_TRUE(has_line(text, "    case 0x4u: goto L1;"));
  // The module's last word is never a stub, and JR ra before another word is an ordinary jump.
  for (const auto& words : {std::vector<std::uint32_t>{mips::nop(), mips::jr(31)},
                            std::vector<std::uint32_t>{mips::jr(31), 0x24010005u, mips::nop()}})
    EXPECT_EQ(module_text(words).find("stop = true; return n;\n"), std::string::npos);

  std::vector<std::uint32_t> words(0x400, mips::nop());
  IrxOverrides overrides{{"m", {0xc8c, 0xc8e, 0x1000, 0x2000}}};
  text = module_text(words, overrides);
  EXPECT_NE(text.find("L323:\n    cpu.pc = seg | 0x1c8cu; stop = true; return n;"), std::string::npos);
  std::size_t stops = 0;
  for (std::size_t at = 0; (at = text.find("; stop = true; return n;\n", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, 1u);
}

TEST(IopModuleText, BranchIntoDelaySlotNamesTheLabelItCarries) {
  // Word 2 is the delay slot of word 1; word 4 branches to it.
  const std::vector<std::uint32_t> words = {mips::nop(), mips::beq(1, 2, 5), mips::addiu(3, 3, 1), mips::nop(),
                                            mips::bne(1, 0, -3), mips::nop(), mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(has_line(text, "        goto D2;"));
  EXPECT_EQ(text.find("goto L2;"), std::string::npos);
}

TEST(IopModuleText, BranchInDelaySlotIsLeftToTheRuntime) {
  const std::vector<std::uint32_t> words = {mips::beq(0, 0, 4), mips::j(0x1000), mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(has_line(text, "    cpu.pc = seg | 0x1000u; stop = true; return n - 1;"));
  EXPECT_TRUE(has_line(text, "D1:"));
}

TEST(IopModuleText, ChunksAndParts) {
  std::vector<std::uint32_t> words(4096, mips::nop());
  auto one = generate_iop_module("m_1000", 0x1000, words, {});
  EXPECT_TRUE(one.part_files.empty());
  EXPECT_TRUE(has_line(one.main_file, "const Chunk kChunks[] = {chunk0, chunk1, chunk2, chunk3, chunk4, chunk5, chunk6, chunk7};"));
  words.push_back(mips::nop());
  auto split = generate_iop_module("m_1000", 0x1000, words, {});
  ASSERT_EQ(split.part_files.size(), 2u);
  EXPECT_TRUE(split.part_files[1].starts_with(
      "// generated by discwright iop-gen from m_1000 (base 0x1000, 4097 words) - do not edit (part 1: chunks 8 to 8)\n"));
  EXPECT_TRUE(has_line(split.main_file,
                       "uint32_t iopn_m_1000_chunk8(IopCpuState &cpu, IopMemory &memory, uint32_t budget, const uint32_t "
                       "seg, bool &stop);"));
  EXPECT_TRUE(split.part_files[1].ends_with("}\n\n}\n"));
  // Word 0x200 opens chunk 1, with case value 0.
  EXPECT_NE(split.part_files[0].find("    switch ((cpu.pc & 0x1FFFFFFFu) - 0x1800u)\n    {\n    case 0x0u: goto L200;"),
            std::string::npos);
  // The last chunk holds one word, which ends with the pc line.
  EXPECT_NE(split.part_files[1].find("L1000:\n    ++n;\n" + kPlainFlush + "\n    cpu.pc = seg | 0x5004u;\n    return n;\n"),
            std::string::npos);
}

TEST(IopModuleText, LinkRegisters) {
  const std::vector<std::uint32_t> words = {mips::jalr(0, 4), mips::nop(), mips::jalr(5, 4), mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(has_line(text, "    cpu.gpr[31] = seg | 0x1008u; tk = true; tg = cpu.gpr[4];\n" + sparing(31)));
  EXPECT_TRUE(has_line(text, "    cpu.gpr[5] = seg | 0x1010u; tk = true; tg = cpu.gpr[4];\n" + sparing(5)));
  EXPECT_TRUE(has_line(module_text(std::vector<std::uint32_t>{mips::beq(0, 4, 1), mips::nop()}),
                       "    tk = 0u == cpu.gpr[4]; tg = seg | 0x1008u;"));
}

}  // namespace

// The exact text of iop-gen's statements, instructions and module layout: the runtime compiles this text, so
// the quoted forms are pinned here line for line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generators/iop/iop_emit.hpp"
#include "generators/iop/iop_instruction.hpp"
#include "generators/iop/iop_module.hpp"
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
  EXPECT_EQ(body, (Lines{"    {", "      const uint32_t addr = 0u + 0x10u;",
                         "      const uint32_t v = memory.load8(addr); (void)v;", "  " + kPlainFlush, "    }"}));
  body.clear();
  emit_delayed_load(body, 7, "cpu.cop0[12]", {});
  EXPECT_EQ(body, (Lines{"    {", "      const uint32_t v = cpu.cop0[12];", "  " + kPlainFlush,
                         "      cpu.pendingLoad = true; cpu.pendingLoadReg = 7u; cpu.pendingLoadValue = v;", "    }"}));
}

TEST(IopEmit, CommitsOnlyWhatCanBeWaiting) {
  const IopWaitingLoad nothing{IopWaitingLoad::Kind::nothing, 0}, load_into_3{IopWaitingLoad::Kind::known, 3};
  const IopWaitingLoad load_into_5{IopWaitingLoad::Kind::known, 5};
  const std::string commit_3 = "cpu.gpr[3] = cpu.pendingLoadValue; cpu.pendingLoad = false;";
  struct Case {
    IopWaitingLoad waiting;
    Lines write_5, write_0, statement, load_7;
  };
  const Case cases[] = {
      {nothing,
       {"    { const uint32_t v = x;", "      cpu.gpr[5] = v; }"},
       {},
       {"    cpu.hi = 0u;"},
       {"    {", "      const uint32_t v = y;",
        "      cpu.pendingLoad = true; cpu.pendingLoadReg = 7u; cpu.pendingLoadValue = v;", "    }"}},
      {load_into_3,
       {"    { const uint32_t v = x;", "      " + commit_3, "      cpu.gpr[5] = v; }"},
       {"    " + commit_3},
       {"    cpu.hi = 0u;", "    " + commit_3},
       {"    {", "      const uint32_t v = y;", "      " + commit_3,
        "      cpu.pendingLoad = true; cpu.pendingLoadReg = 7u; cpu.pendingLoadValue = v;", "    }"}},
      // The instruction's own write wins over a load into the same register.
      {load_into_5,
       {"    { const uint32_t v = x;", "      cpu.pendingLoad = false;", "      cpu.gpr[5] = v; }"},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    Lines body;
    emit_register_write(body, 5, "x", c.waiting);
    EXPECT_EQ(body, c.write_5) << c.waiting.reg;
    if (c.waiting.reg == 5) continue;
    body.clear();
    emit_register_write(body, 0, "x", c.waiting);
    EXPECT_EQ(body, c.write_0);
    body.clear();
    emit_statement_and_commit(body, "cpu.hi = 0u;", c.waiting);
    EXPECT_EQ(body, c.statement);
    body.clear();
    emit_delayed_load(body, 7, "y", {}, c.waiting);
    EXPECT_EQ(body, c.load_7);
  }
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
      {mips::addu(3, 4, 5),
       {"    { const uint32_t v = cpu.gpr[4] + cpu.gpr[5];", "  " + sparing(3), "      cpu.gpr[3] = v; }"}},
      {mips::add(0, 4, 5),
       {"    { const int64_t r = static_cast<int64_t>(static_cast<int32_t>(cpu.gpr[4])) + "
        "static_cast<int32_t>(cpu.gpr[5]);",
        "      if (r > 0x7FFFFFFFll || r < -0x80000000ll) { iopRaiseException(cpu, 12u, seg | 0x100u, false); stop = "
        "true; return n; } }",
        kPlainFlush}},
      {mips::addiu(2, 0, 0xFFFF),
       {"    { const uint32_t v = 0u + 0xffffffffu;", "  " + sparing(2), "      cpu.gpr[2] = v; }"}},
      {mips::ori(2, 3, 0xFFFF),
       {"    { const uint32_t v = cpu.gpr[3] | 0xffffu;", "  " + sparing(2), "      cpu.gpr[2] = v; }"}},
      {mips::slti(2, 3, 0xFFFF),
       {"    { const uint32_t v = static_cast<int32_t>(cpu.gpr[3]) < -1 ? 1u : 0u;", "  " + sparing(2),
        "      cpu.gpr[2] = v; }"}},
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

TEST(IopInstructionText, ExactlyTheLoadsLeaveALoadWaiting) {
  // Every opcode, every function code of op 0 and every coprocessor 0 operation, into register 0 and not.
  for (std::uint32_t op = 0; op < 64; ++op)
    for (std::uint32_t variant = 0; variant < 64; ++variant)
      for (std::uint32_t rt : {0u, 7u}) {
        const std::uint32_t rs = op == 16 ? variant % 32 : 4;
        const std::uint32_t word = op << 26 | rs << 21 | rt << 16 | 3u << 11 | (op == 16 ? 16u : variant);
        bool sets = false;
        for (const auto& line : emit_iop_instruction(word, 0x100, false))
          sets = sets || line.find("cpu.pendingLoad = true;") != std::string::npos;
        EXPECT_EQ(iop_leaves_load_pending(word), sets) << std::hex << word;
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

bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(IopModuleText, SmallModuleLayout) {
  const std::vector<std::uint32_t> words = {mips::addiu(2, 0, 1), mips::jr(31), mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(
      text.starts_with("// generated by discwright iop-gen from m_1000 (base 0x1000, 3 words) - do not edit\n"
                       "#include \"native/iop_native_support.h\"\n\nnamespace vrx::iop::detail\n{\nnamespace\n{\n"
                       "// Runs the word at address"));
  EXPECT_TRUE(has_line(
      text, "uint32_t chunk0(IopCpuState &cpu, IopMemory &memory, uint32_t budget, const uint32_t seg, bool &stop)"));
  EXPECT_TRUE(has_line(
      text,
      "    (void)tk; (void)tg;\n    static const uint32_t kWords[] = {\n        0x24020001u, 0x3e00008u, 0x0u,\n"
      "    };\n    if (n >= budget) { stop = true; return n; }\ndispatch:\n    if (!cpu.pendingLoad)"));
  // Only the first word carries a label; the JR and its delay slot are entered through iopnDecide and iopnStep.
  EXPECT_TRUE(has_line(text, "        case 0x0u: goto L0;\n        default: break;"));
  EXPECT_EQ(text.find("\nL1:"), std::string::npos);
  EXPECT_EQ(text.find("\nD2:"), std::string::npos);
  EXPECT_TRUE(has_line(text, "        case 0x4u:\n            form = 1u;"));
  EXPECT_TRUE(has_line(text, "        goto dispatch;"));
  EXPECT_TRUE(has_line(text, "const Chunk kChunks[] = {chunk0};"));
  EXPECT_TRUE(has_line(text, "        if (offset >= 0xcu || (offset & 3u) != 0u || (cpu.pc & 0xE0000000u) != seg)"));
  EXPECT_TRUE(text.ends_with("    return n;\n}\n}\n"));
  // Nothing can be waiting in straight-line code after anything but a load: no commit at all.
  EXPECT_EQ(text.find("if (cpu.pendingLoad) {"), std::string::npos);
  // Unsigned comparisons with nothing below them are the constant 0.
  EXPECT_EQ(emit_iop_instruction(mips::i_type(11, 4, 2, 0), 0x100, false)[1], "    { const uint32_t v = 0u;");
  EXPECT_EQ(emit_iop_instruction(mips::r_type(4, 0, 2, 0, 43), 0x100, false)[1], "    { const uint32_t v = 0u;");
}

TEST(IopModuleText, LabelsAndCommitsFollowTheWaysIn) {
  // 1 loads r3; word 2 runs with that load waiting, as does word 6 behind the delay slot load of word 5; the
  // branch at 4 goes back to 2, the one at 7 to 3.
  const std::vector<std::uint32_t> words = {
      mips::addiu(2, 0, 1), mips::lw(3, 0, 28),  mips::addu(4, 3, 3),     mips::addu(5, 4, 4), mips::beq(5, 0, 0xFFFD),
      mips::lw(3, 4, 28),   mips::addu(6, 3, 0), mips::bne(6, 0, 0xFFFB), mips::nop(),         mips::jr(31),
      mips::nop()};
  const std::string text = module_text(words);
  for (const char* label : {"L0", "L2", "L3", "L6", "L9"})
    EXPECT_TRUE(has_line(text, std::string(label) + ":")) << label;
  for (const char* label : {"L1", "L4", "D5", "L7", "D8", "D10"})
    EXPECT_EQ(text.find(std::string("\n") + label + ":"), std::string::npos) << label;
  // The load waiting at 2 and 6 is certainly one into r3: committed without a test, after the value is read.
  EXPECT_TRUE(has_line(text,
                       "L2:\n    ++n;\n    { const uint32_t v = cpu.gpr[3] + cpu.gpr[3];\n"
                       "      cpu.gpr[3] = cpu.pendingLoadValue; cpu.pendingLoad = false;\n      cpu.gpr[4] = v; }"));
  EXPECT_TRUE(
      has_line(text, "L3:\n    ++n;\n    { const uint32_t v = cpu.gpr[4] + cpu.gpr[4];\n      cpu.gpr[5] = v; }"));
  // With nothing waiting the dispatch enters the chunk's start and the branch target 3; the target 2 expects a
  // load waiting, so the dispatch runs it through iopnStep in either state, and 6 and 9 (behind branches that
  // do not link) are reached from the dispatch the same way.
  EXPECT_TRUE(has_line(text, "        case 0x0u: goto L0;\n        case 0xcu: goto L3;\n        default: break;"));
  EXPECT_EQ(text.find("    if (cpu.pendingLoad)\n    {\n        switch"), std::string::npos);
  EXPECT_EQ(text.find("goto L2;\n        default"), std::string::npos);

  // A branch target that the code reaches both with a load waiting and without gets the general commit, and
  // the dispatch enters it in both states.
  const std::vector<std::uint32_t> meeting = {mips::lw(7, 0, 28), mips::addu(2, 7, 0), mips::beq(0, 0, 0xFFFE),
                                              mips::nop(),        mips::jr(31),        mips::nop()};
  const std::string met = module_text(meeting);
  EXPECT_TRUE(has_line(
      met, "L1:\n    ++n;\n    { const uint32_t v = cpu.gpr[7] + 0u;\n  " + sparing(2) + "\n      cpu.gpr[2] = v; }"));
  EXPECT_TRUE(has_line(met,
                       "    else\n    {\n        switch ((cpu.pc & 0x1FFFFFFFu) - 0x1000u)\n        {\n"
                       "        case 0x4u: goto L1;\n        default: break;"));
}

TEST(IopModuleText, StopWords) {
  // An import stub: JR ra with an import number behind it.
  const std::vector<std::uint32_t> stub = {mips::jr(31), 0x24000005u, mips::nop()};
  std::string text = module_text(stub);
  EXPECT_TRUE(has_line(text, "L0:\n    cpu.pc = seg | 0x1000u; stop = true; return n;"));
  EXPECT_TRUE(has_line(text, "        case 0x4u: goto L1;"));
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
  const std::vector<std::uint32_t> words = {mips::nop(),         mips::beq(1, 2, 5), mips::addiu(3, 3, 1), mips::nop(),
                                            mips::bne(1, 0, -3), mips::nop(),        mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(has_line(text, "        goto D2;"));
  EXPECT_EQ(text.find("goto L2;"), std::string::npos);
}

TEST(IopModuleText, BranchInDelaySlotIsLeftToTheRuntime) {
  const std::vector<std::uint32_t> words = {mips::beq(0, 0, 4), mips::j(0x1000), mips::nop()};
  const std::string text = module_text(words);
  EXPECT_TRUE(has_line(text, "    cpu.pc = seg | 0x1000u; stop = true; return n - 1;"));
  // With a load waiting the dispatch decides the branch and leaves it to the runtime the same way.
  EXPECT_TRUE(has_line(text, "        case 0x0u: goto L0;\n        default: break;"));
  EXPECT_TRUE(has_line(text, "        case 0x0u:\n            form = 2u;"));
}

TEST(IopModuleText, ChunksAndParts) {
  std::vector<std::uint32_t> words(4096, mips::nop());
  auto one = generate_iop_module("m_1000", 0x1000, words, {});
  EXPECT_TRUE(one.part_files.empty());
  EXPECT_TRUE(has_line(one.main_file,
                       "const Chunk kChunks[] = {chunk0, chunk1, chunk2, chunk3, chunk4, chunk5, chunk6, chunk7};"));
  words.push_back(mips::nop());
  auto split = generate_iop_module("m_1000", 0x1000, words, {});
  ASSERT_EQ(split.part_files.size(), 2u);
  EXPECT_TRUE(
      split.part_files[1].starts_with("// generated by discwright iop-gen from m_1000 (base 0x1000, 4097 words) - do "
                                      "not edit (part 1: chunks 8 to 8)\n"));
  EXPECT_TRUE(
      has_line(split.main_file,
               "uint32_t iopn_m_1000_chunk8(IopCpuState &cpu, IopMemory &memory, uint32_t budget, const uint32_t "
               "seg, bool &stop);"));
  EXPECT_TRUE(split.part_files[1].ends_with("}\n\n}\n"));
  // Word 0x200 opens chunk 1, with case value 0.
  EXPECT_NE(split.part_files[0].find(
                "        switch ((cpu.pc & 0x1FFFFFFFu) - 0x1800u)\n        {\n        case 0x0u: goto L200;"),
            std::string::npos);
  // The last chunk holds one word, which ends with the pc line.
  EXPECT_NE(split.part_files[1].find("L1000:\n    ++n;\n    cpu.pc = seg | 0x5004u;\n    return n;\n"),
            std::string::npos);
  // Every file with chunks has the functions their dispatch calls.
  EXPECT_NE(split.part_files[1].find("\nbool iopnStep("), std::string::npos);
  EXPECT_EQ(split.main_file.find("iopnStep"), std::string::npos);
}

TEST(IopModuleText, LinkRegisters) {
  // JALR 0 links into r31 and JALR 5 into r5, and a load into the link register is dropped: after a load into
  // r31, r5 and r6, and where a load into r7 may meet the JALR (the BEQ jumps back to it with nothing waiting).
  const std::vector<std::uint32_t> words = {mips::lw(7, 0, 28),      mips::jalr(0, 4), mips::nop(),
                                            mips::beq(0, 0, 0xFFFD), mips::nop(),      mips::lw(31, 0, 28),
                                            mips::jalr(0, 4),        mips::nop(),      mips::lw(5, 0, 28),
                                            mips::jalr(5, 4),        mips::nop(),      mips::lw(6, 0, 28),
                                            mips::jalr(5, 4),        mips::nop()};
  const std::string text = module_text(words);
  // Calls return behind their delay slot: the dispatch enters there.
  EXPECT_TRUE(has_line(text, "        case 0xcu: goto L3;"));
  EXPECT_TRUE(has_line(text, "    cpu.gpr[31] = seg | 0x100cu; tk = true; tg = cpu.gpr[4];\n" + sparing(31)));
  EXPECT_TRUE(
      has_line(text, "    cpu.gpr[31] = seg | 0x1020u; tk = true; tg = cpu.gpr[4];\n    cpu.pendingLoad = false;"));
  EXPECT_TRUE(
      has_line(text, "    cpu.gpr[5] = seg | 0x102cu; tk = true; tg = cpu.gpr[4];\n    cpu.pendingLoad = false;"));
  EXPECT_TRUE(has_line(text,
                       "    cpu.gpr[5] = seg | 0x1038u; tk = true; tg = cpu.gpr[4];\n"
                       "    cpu.gpr[6] = cpu.pendingLoadValue; cpu.pendingLoad = false;"));
  EXPECT_TRUE(has_line(module_text(std::vector<std::uint32_t>{mips::beq(0, 4, 1), mips::nop()}),
                       "    tk = 0u == cpu.gpr[4]; tg = seg | 0x1008u;"));
}

}  // namespace

// Generated IOP code compiled and run: hand-written sequences around the load delay, delay slots, stop words,
// exceptions and budgets, and random programs from random states, each compared with the reference
// interpreter after every call.
#include <gtest/gtest.h>

#include <random>

#include "generators/tests/gen_test_support.hpp"
#include "iop_exec_support.hpp"
#include "mips_encode.hpp"

namespace {

using namespace iop_exec;
using namespace mips;

constexpr std::uint32_t kData = 0x10000;    // r28 points here in every case
constexpr std::uint32_t kOutside = 0x1000;  // a return address outside every module

ExecCase start_at(std::size_t module, std::uint32_t pc, std::vector<std::uint32_t> budgets = {1000}) {
  ExecCase c;
  c.module = module;
  c.pc = pc;
  c.budgets = std::move(budgets);
  for (int r = 1; r < 32; ++r) c.gpr[r] = 0x100 * r + r;
  c.gpr[28] = kData;
  c.gpr[31] = kOutside;
  return c;
}

// The hand-written modules, each at its own base.
std::vector<ExecModule> hand_modules() {
  std::vector<ExecModule> m;
  // 0: load delay. The ADDU after the LW sees r2's old value; the LW into r3 in the next slot commits r2 first;
  // OR r3 right after a load into r3 wins over the load.
  m.push_back({"delay",
               0x20000,
               {lw(2, 0, 28), addu(4, 2, 0), lw(3, 4, 28), addu(5, 2, 3), lw(3, 8, 28), or_(3, 0, 0), addu(6, 3, 0),
                jr(31), nop()},
               {}});
  // 1: LWL/LWR pair (unaligned word load) and SWL/SWR pair (unaligned store) at odd addresses.
  m.push_back({"unaligned",
               0x20400,
               {lwl(2, 0x104, 28), lwr(2, 0x101, 28), addu(3, 2, 0), swl(2, 0x207, 28), swr(2, 0x204, 28),
                swl(5, 0x303, 28), swr(6, 0x300, 28), lw(7, 0x300, 28), jr(31), nop()},
               {}});
  // 2: branches: a taken BEQ whose delay slot loads, a loop counted down, JAL/JR with a load into ra dropped.
  m.push_back({"branches",
               0x20800,
               {addiu(8, 0, 5), addiu(9, 0, 0), addiu(9, 9, 3), addiu(8, 8, 0xFFFF), bne(8, 0, -3), lw(10, 0, 28),
                addu(11, 10, 0), lw(31, 4, 28), jal(0x20800 + 4 * 12), nop(), addu(12, 31, 0), jr(13), nop(),
                ori(14, 0, 7), jr(31), nop()},
               {}});
  // 3: exceptions: overflow, misaligned load in a delay slot, syscall, misaligned store, an unknown encoding.
  m.push_back({"faults",
               0x20c00,
               {lui(2, 0x7FFF), ori(2, 2, 0xFFFF), addi(3, 2, 1), nop(), beq(0, 0, 2), lw(4, 1, 28), nop(), syscall(),
                sw(5, 2, 28), 0x4A000000u, nop()},
               {}});
  // 4: stop words: an import stub, and an override offset; a branch into another branch's delay slot; a branch
  // in a delay slot.
  m.push_back({"stops",
               0x21000,
               {jr(31), 0x24000003u, addiu(2, 2, 1), beq(0, 0, 2), addiu(3, 3, 1), addiu(4, 4, 1), bne(2, 0, -3), nop(),
                beq(0, 0, 3), j(0x21000), nop(), jr(31), nop()},
               {{"stops", {0x14}}}});
  // 5: coprocessor 0: MFC0 is delayed like a load; MTC0 and RFE change the status register.
  m.push_back({"cop0",
               0x21400,
               {mtc0(2, 12), mfc0(3, 12), addu(4, 3, 0), addu(5, 3, 0), rfe(), mfc0(6, 12), nop(), mult(2, 3), mflo(7),
                jr(31), nop()},
               {}});
  // 6: straight-line code across the boundary of two chunks, and a module of nine chunks (part files).
  // Most of its words are made stop words through the overrides, which keeps its sources quick to compile
  // with the undefined-behaviour checks; code runs across words 480..640 and 4080..4600.
  std::vector<std::uint32_t> long_words(4600, addiu(2, 2, 1));
  long_words[600] = bne(2, 0, -100);
  long_words[4599] = jr(31);
  ExecModule long_module{"long", 0x30000, long_words, {}};
  for (std::uint64_t i = 0; i < long_words.size(); ++i)
    if (!(i >= 480 && i < 640) && !(i >= 4080)) long_module.overrides["long"].insert(4 * i);
  m.push_back(long_module);
  // 7: one word of each kind that runs in straight-line code, after loads and not, then branches whose delay
  // slot loads, holds a jump, or is missing; the stop flag of word 38, a delay slot, has no effect. Entered at
  // every word in every state of the load delay, most words run through the chunk's own stepping and branch
  // decision.
  m.push_back({"every",
               0x21800,
               {lw(2, 0, 28),
                addu(3, 2, 4),
                lb(5, 1, 28),
                sw(5, 8, 28),
                i_type(33, 28, 6, 2),
                i_type(37, 28, 6, 4),
                lwl(7, 0x13, 28),
                lwr(7, 0x10, 28),
                i_type(36, 28, 8, 3),
                mfc0(9, 12),
                sll(10, 9, 3),
                r_type(0, 10, 11, 2, 3),
                r_type(9, 11, 12, 0, 6),
                r_type(12, 11, 13, 0, 42),
                r_type(13, 12, 14, 0, 43),
                mult(2, 3),
                mflo(15),
                r_type(0, 0, 16, 0, 16),
                r_type(16, 15, 0, 0, 27),
                r_type(3, 0, 0, 0, 17),
                r_type(4, 0, 0, 0, 19),
                addi(17, 17, 0x7FFF),
                slti(18, 17, 0xFFFF),
                i_type(11, 17, 19, 0xFFFF),
                i_type(12, 19, 20, 0xF0F0),
                ori(21, 20, 0x1234),
                i_type(14, 21, 22, 0xFFFF),
                lui(23, 0x8001),
                r_type(19, 18, 24, 0, 39),
                r_type(24, 19, 25, 0, 34),
                i_type(41, 28, 2, 6),
                i_type(40, 28, 3, 9),
                swl(4, 0x23, 28),
                swr(4, 0x20, 28),
                mtc0(2, 12),
                rfe(),
                lw(22, 0, 28),
                beq(22, 22, 2),
                lw(23, 4, 28),
                addu(26, 23, 0),
                bne(23, 0, 1),
                jr(31),
                nop(),
                syscall(),
                13u,
                0x4A000000u,
                lw(27, 12, 28),
                j(0x21800 + 4 * 40)},
               {{"every", {4 * 38}}}});
  return m;
}

TEST(IopExec, HandWrittenSequencesMatchTheReference) {
  GEN_REQUIRE_PROGRAM("g++");
  testing_support::TempDir dir;
  const auto modules = hand_modules();
  const fs::path harness = build_harness(modules, dir.path());
  ASSERT_TRUE(fs::exists(harness));

  std::vector<ExecCase> cases;
  std::vector<std::size_t> first_line;  // the first output line of each module's cases
  std::size_t line_count = 0;
  const auto add = [&](const ExecCase& c) {
    cases.push_back(c);
    line_count += c.budgets.size();
  };
  for (std::size_t k = 0; k < modules.size(); ++k) {
    const auto& m = modules[k];
    first_line.push_back(line_count);
    for (std::uint32_t seg : {0u, 0x80000000u}) add(start_at(k, seg | m.base));
    // Entered at every word, with a load still pending from the caller, and with small budgets in several calls.
    for (std::size_t i = 0; i < std::min<std::size_t>(m.words.size(), 16); ++i) {
      ExecCase c =
          start_at(k, m.base + 4 * static_cast<std::uint32_t>(i), {static_cast<std::uint32_t>(i % 4), 3, 1000});
      c.pending = i % 2 == 0;
      c.pending_reg = 2 + i % 5;
      c.pending_value = 0xABCD0000u + static_cast<std::uint32_t>(i);
      c.status = 0x3C;
      add(c);
    }
    // Entered at every word with nothing waiting and with a load waiting into a register the word reads, one it
    // writes, and one it leaves alone.
    if (m.ident == "every")
      for (std::size_t i = 0; i < m.words.size(); ++i) {
        const std::uint32_t w = m.words[i];
        for (const unsigned reg : {0u, (w >> 21) & 31u, (w >> 16) & 31u, (w >> 11) & 31u, 29u}) {
          if (reg == 0 && (w >> 21 & 31u) == 0) continue;  // the state without a load waiting once per word
          ExecCase c = start_at(k, m.base + 4 * static_cast<std::uint32_t>(i), {2, 1000});
          c.pending = reg != 0;
          c.pending_reg = reg;
          c.pending_value = 0x5A5A0000u + static_cast<std::uint32_t>(i);
          add(c);
        }
      }
    if (m.ident == "long")
      for (std::uint32_t i : {480u, 500u, 511u, 512u, 4080u, 4095u, 4096u})
        for (std::uint32_t budget : {5u, 40u, 100000u}) add(start_at(k, m.base + 4 * i, {budget, budget}));
    // Outside the module, misaligned, and with a budget of 0: nothing runs.
    add(start_at(k, m.base - 4));
    add(start_at(k, m.base + 4 * static_cast<std::uint32_t>(m.words.size())));
    add(start_at(k, m.base + 2));
    add(start_at(k, m.base, {0}));
  }
  const auto lines = run_cases(harness, modules, cases);
  ASSERT_EQ(lines.size(), line_count);

  // A few outcomes spelled out, beyond agreeing with the reference.
  iop_reference::State s;
  fill_data(s.ram, 1);
  const std::uint32_t word0 = s.word(kData);
  // r4 took r2's old value, r5 the loaded r2 plus r3's old value, and OR's 0 won over the load into r3.
  EXPECT_NE(lines[first_line[0]].find(fmt::format(" 101 {:x} 0 202 {:x} 0 ", word0, word0 + 0x303)), std::string::npos)
      << lines[first_line[0]];
  EXPECT_TRUE(lines[first_line[0]].starts_with("n=9 pc=1000 pend=0")) << lines[first_line[0]];
  // The overflow raises 12 at the ADDI; nothing else ran after it.
  EXPECT_TRUE(lines[first_line[3]].starts_with("n=3 pc=1fc00180 ")) << lines[first_line[3]];
  EXPECT_NE(lines[first_line[3]].find(" raised=1/c/20c08/0/0 "), std::string::npos) << lines[first_line[3]];
  // The import stub stops at once: nothing ran, pc stays on it.
  EXPECT_TRUE(lines[first_line[4]].starts_with("n=0 pc=21000 ")) << lines[first_line[4]];
  // The status register after MTC0 (r2 = 0x202) and RFE: bits 0..3 take bits 2..5.
  EXPECT_NE(lines[first_line[5]].find(" st=200 "), std::string::npos) << lines[first_line[5]];
}

}  // namespace

namespace {

// A random instruction word of the kinds compiled code uses, plus now and then one the translator refuses.
// Memory accesses go through r28 (the data area) most of the time; branch targets stay inside the module,
// delay slots included; register jumps go through r31 (or r30).
std::uint32_t random_word(std::mt19937& rng, std::size_t index, std::size_t count) {
  const auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const auto dest = [&] { return 1 + pick(27); };  // r1..r27: r28 (data), r29..r31 stay as set
  const auto src = [&] { return pick(32); };
  const auto branch_offset = [&] {
    const std::int32_t target = static_cast<std::int32_t>(pick(static_cast<unsigned>(count)));
    return target - static_cast<std::int32_t>(index) - 1;
  };
  static constexpr unsigned kRFuncts[] = {0, 2, 3, 4, 6, 7, 16, 18, 32, 33, 34, 35, 36, 37, 38, 39, 42, 43};
  static constexpr unsigned kIOps[] = {8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr unsigned kLoads[] = {32, 33, 34, 35, 36, 37, 38};
  static constexpr unsigned kStores[] = {40, 41, 42, 43, 46};
  const unsigned kind = pick(100);
  if (kind < 30) return r_type(src(), src(), pick(20) ? dest() : 0, pick(32), kRFuncts[pick(std::size(kRFuncts))]);
  if (kind < 50) return i_type(kIOps[pick(std::size(kIOps))], src(), dest(), rng());
  if (kind < 62)
    return i_type(kLoads[pick(std::size(kLoads))], pick(8) ? 28 : src(), pick(10) ? dest() : 0, pick(0x400));
  if (kind < 72) return i_type(kStores[pick(std::size(kStores))], pick(8) ? 28 : src(), src(), pick(0x400));
  if (kind < 76) return r_type(src(), src(), 0, 0, 24 + pick(4));  // MULT, MULTU, DIV, DIVU
  if (kind < 78) return r_type(src(), 0, 0, 0, 17 + 2 * pick(2));  // MTHI, MTLO
  if (kind < 80) return pick(2) ? mfc0(dest(), pick(16)) : mtc0(src(), 12);
  if (kind < 81) return rfe();
  if (kind < 91) {
    static constexpr unsigned kBranchOps[] = {4, 5, 6, 7};
    if (pick(5) == 0) {
      // BLTZ, BGEZ, BLTZAL, BGEZAL (never through r31, whose read after the link the hardware leaves open)
      static constexpr unsigned kRegImm[] = {0, 1, 16, 17};
      return i_type(1, pick(31), kRegImm[pick(4)], static_cast<std::uint32_t>(branch_offset()));
    }
    return i_type(kBranchOps[pick(4)], src(), src(), static_cast<std::uint32_t>(branch_offset()));
  }
  if (kind < 94) return (pick(2) ? 2u : 3u) << 26 | ((0x40000u / 4 + pick(static_cast<unsigned>(count))) & 0x03FFFFFFu);
  // JALR never through its own link register (rd 0 links into r31), which the hardware leaves open.
  if (kind < 96) return pick(3) == 0 ? jr(31) : pick(2) ? jalr(dest(), 31) : jalr(0, 30);
  if (kind < 97) return pick(2) ? syscall() : 13u;                       // SYSCALL, BREAK
  if (kind < 98) return (18u + pick(14)) << 26 | (rng() & 0x03FFFFFFu);  // coprocessors and unused opcodes
  return nop();
}

std::vector<std::uint32_t> random_module(std::mt19937& rng, std::size_t count) {
  std::vector<std::uint32_t> words(count);
  for (std::size_t i = 0; i < count; ++i) words[i] = random_word(rng, i, count);
  // Import stubs now and then.
  for (std::size_t i = 0; i + 1 < count; i += 37) {
    words[i] = jr(31);
    words[i + 1] = 0x24000000u | (i & 0xFFFF);
  }
  return words;
}

TEST(IopExec, RandomProgramsFromRandomStatesMatchTheReference) {
  GEN_REQUIRE_PROGRAM("g++");
  std::mt19937 rng(20261226);
  std::vector<ExecModule> modules;
  // Modules at 0x40000 so that J and JAL targets built above land inside them.
  for (int k = 0; k < 6; ++k) {
    ExecModule m{fmt::format("random{}", k), 0x40000u, random_module(rng, k == 5 ? 700 : 40 + 30 * k), {}};
    if (k == 2) m.overrides[m.ident] = {0x10, 0x24, 0x2c};
    modules.push_back(std::move(m));
  }
  testing_support::TempDir dir;
  const fs::path harness = build_harness(modules, dir.path());
  ASSERT_TRUE(fs::exists(harness));

  std::vector<ExecCase> cases;
  for (int n = 0; n < 800; ++n) {
    ExecCase c;
    c.module = rng() % modules.size();
    const auto& m = modules[c.module];
    const std::uint32_t segments[] = {0u, 0x80000000u, 0xA0000000u};
    c.pc = segments[rng() % 3] | (m.base + 4 * static_cast<std::uint32_t>(rng() % m.words.size()));
    for (int r = 1; r < 32; ++r) c.gpr[r] = rng() % 4 ? rng() : (rng() % 2 ? 0x7FFFFFFFu : 0x80000000u);
    c.gpr[28] = kData + 4 * (rng() % 64);
    c.gpr[29] = 0x1F0000;
    c.gpr[30] = rng() % 2 ? 0 : 0xFFFFFFFFu;
    // A return address outside the module, or a word inside it in the call's segment.
    c.gpr[31] = rng() % 2 ? kOutside
                          : ((c.pc & 0xE0000000u) | (m.base + 4 * static_cast<std::uint32_t>(rng() % m.words.size())));
    c.hi = rng();
    c.lo = rng();
    c.status = rng() & 0xFF;
    c.pending = rng() % 3 == 0;
    c.pending_reg = 1 + rng() % 31;
    c.pending_value = rng();
    c.seed = rng();
    for (unsigned calls = 1 + rng() % 3; calls > 0; --calls) c.budgets.push_back(rng() % 4 ? rng() % 64 : 5000);
    cases.push_back(c);
  }
  run_cases(harness, modules, cases);
}

}  // namespace

// vu1n-gen: the quoted templates of the translator and the part files, and the driver's files, cache and
// messages. What the generated code computes is tested by running it (test_vu1n_exec.cpp).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"
#include "generators/vu1/vu1_commands.hpp"
#include "generators/vu1/vu1n_gen.hpp"

using namespace gen;
using testing_support::TempDir;

namespace {

// Microcode pairs are packed by small bit helpers, handed to the translator, and the emitted C++
// lines are compared with literal text, so rewording a template means rewording the expectation
// here. The part tests carry on from finished blocks to the text of source files and to their
// comparison with files on disk. The driver tests run the whole generator on images in a temporary
// folder. Their steps build on each other: a run leaves part files and a cache that the next run
// in the same test reads, so reordering the steps changes what is tested.
constexpr std::uint32_t NOP_UPPER = (11u << 6) | 0x3F;
// The lower half is the MOVE form used further down (0x40 << 25, 12 << 6, 0x3C) with no
// destination components, and it yields no line of code. The upper half comes to 0x2FF, which is
// why 000002ff shows up in the expected texts.
constexpr std::uint32_t NOP_LOWER = 0x8000033Cu;

// The fields are shifted into place without masking, so an argument too wide for its field would
// spill into its neighbour. upper(15, 3, 2, 1, 0x28) gives 0x01e31068, the word printed in an
// expected pair comment below.
std::uint32_t upper(std::uint32_t dest, std::uint32_t ft, std::uint32_t fs, std::uint32_t fd, std::uint32_t funct) {
  return (dest << 21) | (ft << 16) | (fs << 11) | (fd << 6) | funct;
}
// Serves as the standard MAC flag writer: all four components are written, so its flag mask is 15.
std::uint32_t mul_xyzw(std::uint32_t fd = 3) { return upper(15, 2, 1, fd, 0x2A); }
// The immediate is cut to 11 bits of two's complement, so -1 becomes 0x7FF. It counts pairs from
// the one after the branch: a branch in pair k goes to pair k + 1 + imm.
std::uint32_t branch(std::uint32_t opcode, std::uint32_t it, std::uint32_t is, std::int32_t imm) {
  return (opcode << 25) | (it << 16) | (is << 11) | (static_cast<std::uint32_t>(imm) & 0x7FF);
}

// Tail records are appended to the caller's vector, which is not cleared here. A test that passes
// none has them collected in a local and dropped.
std::optional<Lines> translate(const std::vector<InstructionPair>& pairs, std::vector<TailRecord>* tails = nullptr) {
  std::vector<TailRecord> local;
  return translate_vu1_block(pairs, tails ? *tails : local);
}
bool has_line(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A 16 KiB image holding the given pairs from offset 0.
std::vector<unsigned char> image(const std::vector<InstructionPair>& pairs, std::size_t size = 16384) {
  // Bytes no pair covers stay zero. A pair that does not fit whole is left out, so the size can be
  // one byte short without a write past the end.
  std::vector<unsigned char> bytes(size, 0);
  for (std::size_t k = 0; k < pairs.size() && 8 * k + 8 <= size; ++k)
    for (int b = 0; b < 4; ++b) {
      // The lower word comes first in memory, the upper word four bytes later, both little-endian.
      bytes[8 * k + b] = static_cast<unsigned char>(pairs[k].lower >> (8 * b));
      bytes[8 * k + 4 + b] = static_cast<unsigned char>(pairs[k].upper >> (8 * b));
    }
  return bytes;
}

// A small loop whose register fields vary with the seed. The seed enters modulo 8, so seeds 8
// apart give identical code, while neighbouring seeds give different words and so different
// blocks.
std::vector<InstructionPair> some_code(std::uint32_t seed) {
  std::vector<InstructionPair> pairs;
  for (std::uint32_t k = 0; k < 12; ++k)
    pairs.push_back({0x40u << 25 | ((seed + k) % 8) << 16 | (k % 8) << 11 | (k % 5) << 6 | 0x30, mul_xyzw(k % 9)});
  // The branch is pair 12, so -13 leads to 12 + 1 - 13 = 0, the first pair. The pair pushed after
  // it is its delay slot.
  pairs.push_back({branch(0x29, 0, 1, -13), NOP_UPPER});
  pairs.push_back({NOP_LOWER, upper(15, 1, 2, 4, 0x28)});
  return pairs;
}

// One temporary folder with separate input and output sides, kept for the whole test so that
// repeated runs meet the files of earlier ones. The folder member is built before the constructor
// body, which creates only the input side; the output side is left to the generator.
struct GenRun {
  TempDir dir;
  fs::path out() const { return dir / "out"; }
  fs::path in() const { return dir / "in"; }
  GenRun() { fs::create_directories(in()); }
  void add(const std::string& name, const std::vector<unsigned char>& bytes) const {
    testing_support::write_bytes(in() / name, bytes);
  }
  // Without an argument the cache lies inside the output folder, so it counts among the files
  // found there. Passing no cache therefore selects this default and does not switch caching off;
  // a test that wants none must fill in the options itself.
  std::expected<std::string, std::string> gen(std::uint64_t parts = 3, std::optional<fs::path> cache = {}) const {
    Vu1nGenOptions options{.output_folder = out(),
                           .inputs = {in()},
                           .heads_file = {},
                           .cache_file = cache ? *cache : out() / ".vu1n-cache",
                           .parts = parts};
    return vu1n_gen(options);
  }
  std::string part(int p) const { return testing_support::read_text(out() / fmt::format("vu1n_part{}.cpp", p)); }
};

}  // namespace

// Flags become visible four cycles after their writer. A reader four or more pairs later needs no
// check, since a pair takes at least one cycle; a closer one gets a run-time comparison of cycle
// counts, because stalls may have stretched the distance.
TEST(Vu1nTranslate, FlagOperandsAndFlushesFollowTheWriters) {
  const std::vector<std::uint64_t> one{0};
  const std::string history = "VU1NativeAccess::macAt(n, n.cyc[2])";
  // Pair 4 is four pairs after the writer in pair 0, so the operand is plain m0 and the history
  // text goes unused. From pair 2 it depends on the stalls, and the history is the fallback.
  EXPECT_EQ(vu1_flag_operand(4, one, "m", "H"), "m0");
  EXPECT_EQ(vu1_flag_operand(2, one, "m", history),
            "((n.cyc[2] - n.cyc[0] >= 4) ? m0 : VU1NativeAccess::macAt(n, n.cyc[2]))");
  const std::vector<std::uint64_t> two{1, 2};
  // The newest writer is asked first. If the order were turned round, m1 would win even when m2 is
  // already visible.
  EXPECT_EQ(vu1_flag_operand(3, two, "m", "H"),
            "((n.cyc[3] - n.cyc[2] >= 4) ? m2 : ((n.cyc[3] - n.cyc[1] >= 4) ? m1 : H))");
  // A writer in the reader's own pair does not count for it, so only the history is left.
  EXPECT_EQ(vu1_flag_operand(0, one, "c", "H"), "H");
  const std::vector<std::uint64_t> three{1, 3};
  // Writer 1 lies four pairs back and is certainly visible, so it closes the chain and neither a
  // second test nor the history is needed.
  EXPECT_EQ(vu1_flag_operand(5, three, "m", "H"), "((n.cyc[5] - n.cyc[3] >= 4) ? m3 : m1)");

  // A D exit after pair 4 with MAC writers 0, 1 and 4: 0 is covered by 1, 1 may still be in flight.
  std::vector<InstructionPair> pairs(5, {NOP_LOWER, mul_xyzw()});
  pairs[1].upper = upper(8, 2, 1, 3, 0x2A);  // x only: mask 1
  const std::vector<std::uint64_t> macs{0, 1, 4};
  // Pair 1's flags still matter only if pair 4's, due at cyc[4] + 4, arrive after the exit at
  // cyc[4] + 1. Pair 0's were replaced at cyc[1] + 4, which is no later than that exit because
  // pair 4 runs at least three cycles after pair 1. The last writer is pushed without a condition,
  // and an early exit passes no tail.
  EXPECT_EQ(vu1_flag_flush(macs, {}, pairs, 4),
            (Lines{"if (n.cyc[4] + 4u > n.cyc[4] + 1u) VU1NativeAccess::pushMacRaw(n, n.cyc[1], q1, 1u, nullptr);",
                   "VU1NativeAccess::pushMacRaw(n, n.cyc[4], q4, 15u, nullptr);"}));
  EXPECT_EQ(vu1_flag_flush({}, one, pairs, 3), (Lines{"VU1NativeAccess::pushClip(n, n.cyc[0], c0);"}));
}

// A register is copied to a local at its first read and the local is reused. That holds only while
// the block has not written the register, so written ones are loaded from the state again.
TEST(Vu1nTranslate, VectorOperandsAreCopiedOncePerBlock) {
  Vu1OperandCache cache;
  Lines declarations;
  // Register 0 is read in place and never gets a copy.
  EXPECT_EQ(vu1_vector_operand({}, cache, 0, declarations, 0), "vu1n::ld(s, 0)");
  // Register 5 is in the set of registers already written, so it is read fresh and nothing is
  // declared.
  EXPECT_EQ(vu1_vector_operand({5}, cache, 0, declarations, 5), "vu1n::ld(s, 5)");
  // The name joins the register and the pair that first read it. The read from pair 3 gets the
  // same v7_2, and the declarations still hold one line.
  EXPECT_EQ(vu1_vector_operand({}, cache, 2, declarations, 7), "v7_2");
  EXPECT_EQ(vu1_vector_operand({}, cache, 3, declarations, 7), "v7_2");
  EXPECT_EQ(declarations, (Lines{"const __m128 v7_2 = vu1n::ldn(s, 7);"}));

  // ADD.xyzw vf1, vf2, vf3 then MUL.xyzw vf4, vf1, vf2: vf1 is fresh, vf2's copy is reused.
  const auto body = translate({{NOP_LOWER, upper(15, 3, 2, 1, 0x28)}, {NOP_LOWER, upper(15, 2, 1, 4, 0x2A)}});
  ASSERT_TRUE(body);
  // Pair 1 loads vf1 directly, since pair 0 has just stored it, but takes v2_0 from pair 0. At the
  // end the last writer's result q1 is pushed, while q0, which it replaces, goes to the tail. The
  // return advances two pairs, 16 bytes, and wraps at 16 KiB.
  EXPECT_EQ(*body,
            (Lines{"// pair 0 +0x0000 lower=8000033c upper=01e31068", "const __m128 v2_0 = vu1n::ldn(s, 2);",
                   "const __m128 v3_0 = vu1n::ldn(s, 3);", "__m128 r0 = _mm_add_ps(v2_0, v3_0);",
                   "const uint32_t m0 = vu1n::macVal<15>(r0);",
                   "const __m128 q0 = r0;  // unclamped: flags computed later if it outlives the block",
                   "vu1n::stf<15>(s.vf[1], r0);", "// pair 1 +0x0008 lower=8000033c upper=01e2092a",
                   "__m128 r1 = _mm_mul_ps(vu1n::ld(s, 1), v2_0);", "const uint32_t m1 = vu1n::macVal<15>(r1);",
                   "const __m128 q1 = r1;  // unclamped: flags computed later if it outlives the block",
                   "vu1n::stf<15>(s.vf[4], r1);", "n.tail->q[0] = q0;",
                   "VU1NativeAccess::pushMacRaw(n, n.cyc[1], q1, 15u, n.tail);", "return ((n.pc + 16u) & 0x3FFFu);"}));
}

// An empty result is how the translator refuses a block, and a refused block must not come out as
// wrong code. The last line is the counterpart: the same branch with its delay slot is accepted.
TEST(Vu1nTranslate, StructureThatCannotBeExpressedIsRefused) {
  const InstructionPair b{branch(0x20, 0, 0, 1), NOP_UPPER}, plain{NOP_LOWER, NOP_UPPER};
  // A branch in the last pair has no delay slot inside the block, whether or not other pairs come
  // before it.
  EXPECT_FALSE(translate({b}));
  EXPECT_FALSE(translate({plain, b}));
  // Here a second branch sits in the delay slot of the first.
  EXPECT_FALSE(translate({b, b, plain}));
  // Bit 30 ends the program after the following pair, which is also the branch's delay slot, so
  // two different endings would meet there.
  EXPECT_FALSE(translate({{b.lower, NOP_UPPER | (1u << 30)}, plain}));
  // Both halves would define the clip value c0 of the same pair.
  EXPECT_FALSE(translate({{0x11u << 25 | 5, upper(15, 1, 2, 0, 0x3F) | (7u << 6)}}));  // FCSET beside CLIP
  // ADD vf1 from vf2 beside MOVE vf2 from vf1: each half would have to go first.
  EXPECT_FALSE(
      translate({{0x40u << 25 | 15u << 21 | 2u << 16 | 1u << 11 | 12u << 6 | 0x3C, upper(15, 3, 2, 1, 0x28)}}));
  EXPECT_TRUE(translate({b, plain}));
}

// Branch conditions and targets must be taken from the right moment: before a delayed integer
// result, before a link register is overwritten, and relative to the block's first pair.
TEST(Vu1nTranslate, BranchesCopyTheirOperandsAndLoopToTheirHead) {
  // IADD vi5 = vi1 + vi2 in the pair before IBEQ vi5, vi0: the branch compares the old vi5.
  const auto body = translate({{0x40u << 25 | 2u << 16 | 1u << 11 | 5u << 6 | 0x30, NOP_UPPER},
                               {branch(0x28, 0, 5, -3), NOP_UPPER},
                               {NOP_LOWER, NOP_UPPER}});
  ASSERT_TRUE(body);
  // Element 0 is the comment line of pair 0, so the copy comes before the IADD's store. After that
  // store, s.vi[5] would already hold the new value.
  EXPECT_EQ((*body)[1], "const int32_t vib1 = s.vi[5];");
  EXPECT_TRUE(has_line(*body, "bool taken = (int16_t)vib1 == (int16_t)s.vi[0];"));
  // The branch is in pair 1, so -3 leads to pair 1 + 1 - 3 = -1, which is -8 bytes or 4294967288
  // as an unsigned number. The mask then wraps it to the top of the 16 KiB memory.
  EXPECT_TRUE(has_line(*body, "uint32_t target = ((n.pc + 4294967288u) & 0x3FFFu);"));
  // Not taken, the block goes on after its three pairs, 3 * 8 = 24 bytes from its start.
  EXPECT_EQ(body->back(), "return taken ? target : ((n.pc + 24u) & 0x3FFFu);");
  // ILW does not delay its result: no copy.
  const auto ilw = translate(
      {{0x04u << 25 | 8u << 21 | 5u << 16, NOP_UPPER}, {branch(0x28, 0, 5, -2), NOP_UPPER}, {NOP_LOWER, NOP_UPPER}});
  EXPECT_TRUE(has_line(*ilw, "bool taken = (int16_t)s.vi[5] == (int16_t)s.vi[0];"));

  // BAL and JALR with it = 0 write no link; JALR takes its target first.
  const auto jalr = translate({{branch(0x25, 3, 3, 0), NOP_UPPER}, {NOP_LOWER, NOP_UPPER}});
  // Source and link are both vi3 here. With the link stored first, the target would be computed
  // from the return address. The link is in units of pairs and names the one after the delay slot:
  // (pc + 16) / 8.
  EXPECT_EQ(Lines(jalr->begin() + 1, jalr->begin() + 4),
            (Lines{"uint32_t target = (((uint32_t)(uint16_t)s.vi[3]) * 8u) & 0x3FFFu;",
                   "s.vi[3] = ((n.pc + 16u) / 8u);", "bool taken = true;"}));
  const auto bal = translate({{branch(0x21, 0, 0, 4), NOP_UPPER}, {NOP_LOWER, NOP_UPPER}});
  EXPECT_EQ((*bal)[1], "bool taken = true;");

  // IBNE with imm11 = -1 and its delay slot: a loop to its own head.
  const std::vector<InstructionPair> loop{{branch(0x29, 0, 1, -1), NOP_UPPER}, {NOP_LOWER, NOP_UPPER}};
  // Pair 0 with -1 gives 0 + 1 - 1 = 0, so the target offset is zero and the block qualifies for
  // the loop form.
  const auto loop_body = translate(loop);
  EXPECT_TRUE(has_line(*loop_body, "uint32_t target = ((n.pc + 0u) & 0x3FFFu);"));
  // The loop form is made from the finished body. Its return becomes the value loopResult inside
  // an indented loop, so that the next round can start without leaving the function.
  const auto variant = vu1_loop_variant(loop, *loop_body, false);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->front(), "uint32_t loopIt = 0;");
  EXPECT_TRUE(has_line(*variant, "    const uint32_t loopResult = taken ? target : ((n.pc + 16u) & 0x3FFFu);"));
  EXPECT_EQ(variant->back(), "}");
  // With -2 the branch leads one pair before the head, so no loop is made even though the body
  // passed in comes from a block that does loop.
  const std::vector<InstructionPair> elsewhere{{branch(0x29, 0, 1, -2), NOP_UPPER}, {NOP_LOWER, NOP_UPPER}};
  EXPECT_FALSE(vu1_loop_variant(elsewhere, *loop_body, false));
}

// Each row is translated as a block of one pair with an idle upper half, so what remains between
// the pair comment and the return belongs to the lower instruction alone.
TEST(Vu1nTranslate, LowerFormsTable) {
  struct Case {
    std::uint32_t lower;
    std::string line;  // empty: no line
  };
  // Immediates differ by form: 0x7FF is -1 in the first row, 31 is -1 in the five-bit field, and
  // opcode 0x08 joins two fields into 15 * 2048 + 2047 = 32767. Component x is bit 8 in the
  // instruction but 1 in the template mask, while stWords takes the raw 8. Dest 6 selects y and z,
  // and the load takes the first of them, word 1. Writes to register 0 vanish, and forms without a
  // template go to callLower with both words.
  const Case cases[] = {
      {0x00u << 25 | 15u << 21 | 3u << 16 | 2u << 11 | 0x7FF,
       "{ uint32_t a = vu1n::qaddr(n, s.vi[2] + -1); vu1n::stf<15>(s.vf[3], vu1n::ldq(n, a)); }"},
      {0x00u << 25 | 15u << 21 | 0u << 16 | 2u << 11, ""},
      {0x01u << 25 | 8u << 21 | 4u << 16 | 0u << 11 | 3,
       "{ uint32_t a = vu1n::qaddr(n, s.vi[4] + 3); vu1n::stq<1>(n, a, vu1n::ld(s, 0)); }"},
      {0x04u << 25 | 6u << 21 | 1u << 16 | 2u << 11, "s.vi[1] = vu1n::ldWord(n, vu1n::qaddr(n, s.vi[2] + 0), 1);"},
      {0x05u << 25 | 8u << 21 | 1u << 16 | 2u << 11, "vu1n::stWords(n, vu1n::qaddr(n, s.vi[2] + 0), s.vi[1], 8);"},
      {0x08u << 25 | 15u << 21 | 1u << 16 | 2u << 11 | 2047, "s.vi[1] = vu1n::sx16(s.vi[2] + 32767);"},
      {0x08u << 25 | 0u << 16 | 2u << 11 | 5, ""},
      {0x10u << 25 | 0xABC, "s.vi[1] = ((VU1NativeAccess::clipAt(n, n.cyc[0]) & 0xFFFFFFu) == 0xabcu) ? 1 : 0;"},
      {0x11u << 25 | 0x0F, "const uint32_t c0 = 0xfu;"},
      {0x1Au << 25 | 3u << 16 | 4u << 11,
       "s.vi[3] = (int32_t)(VU1NativeAccess::macAt(n, n.cyc[0]) & (uint32_t)(uint16_t)s.vi[4]);"},
      {0x40u << 25 | 1u << 16 | 2u << 11 | 31u << 6 | 0x32, "s.vi[1] = vu1n::sx16(s.vi[2] + -1);"},
      {0x40u << 25 | 0u << 16 | 2u << 11 | 13u << 6 | 0x3C, ""},  // LQI, ft 0, is 2: only the increment
      {0x16u << 25 | 5, "VU1NativeAccess::callLower(n, (n.pc + 0u), 0x2c000005u, 0x000002ffu);"},
      {0x40u << 25, "VU1NativeAccess::callLower(n, (n.pc + 0u), 0x80000000u, 0x000002ffu);"},
      {NOP_LOWER, ""},
      {0, ""},
  };
  for (const Case& c : cases) {
    const auto body = translate({{c.lower, NOP_UPPER}});
    ASSERT_TRUE(body) << std::hex << c.lower;
    const Lines expected = c.line.empty() ? Lines{} : Lines{c.line};
    // Drops the pair comment at the front and the return at the back.
    Lines got(body->begin() + 1, body->end() - 1);
    // This row's own text is empty because the load into register 0 disappears, yet the address
    // register must still be incremented. It is compared separately and then skips the general
    // check, which would expect no line at all.
    if (c.lower == (0x40u << 25 | 0u << 16 | 2u << 11 | 13u << 6 | 0x3C)) {
      EXPECT_EQ(got, (Lines{"s.vi[2] = vu1n::sx16(s.vi[2] + 1);"}));
      continue;
    }
    if (c.lower == (0x11u << 25 | 0x0F)) got.pop_back();  // the clip push at the end
    EXPECT_EQ(got, expected) << std::hex << c.lower;
  }
}

// Covers how a block is left: early through the D and T bits, ended by the E bit, or normally with
// flags still in flight handed over in a tail record.
TEST(Vu1nTranslate, ExitsTailsAndReturns) {
  // D and T on one pair: D first, both return the next pair's pc marked as ended.
  const auto dt = translate({{NOP_LOWER, NOP_UPPER | (1u << 28) | (1u << 27)}});
  // The exits are taken only when the matching enable is set at run time, so the ordinary return
  // must still follow them.
  EXPECT_EQ(*dt, (Lines{"// pair 0 +0x0000 lower=8000033c upper=180002ff",
                        "if (s.dBitEnabled) {  s.stoppedByD = true; return kVu1nEnded | ((n.pc + 8u) & 0x3FFFu); }",
                        "if (s.tBitEnabled) {  s.stoppedByT = true; return kVu1nEnded | ((n.pc + 8u) & 0x3FFFu); }",
                        "return ((n.pc + 8u) & 0x3FFFu);"}));
  const auto e = translate({{NOP_LOWER, NOP_UPPER | (1u << 30)}, {NOP_LOWER, NOP_UPPER}});
  // The E bit on pair 0 lets pair 1 run as well, hence 16 bytes rather than 8, and the end mark is
  // set without a condition.
  EXPECT_EQ(e->back(), "return kVu1nEnded | ((n.pc + 16u) & 0x3FFFu);");

  // MAC writers at 0, 3 and 5 of a 6-pair block: 3 and 5 are in flight, the values they replace go to the tail.
  std::vector<InstructionPair> pairs(6, {NOP_LOWER, NOP_UPPER});
  for (int k : {0, 3, 5}) pairs[k].upper = mul_xyzw();
  std::vector<TailRecord> tails;
  const auto body = translate(pairs, &tails);
  ASSERT_TRUE(body);
  // The order of the tail slots follows the writers: slot 0 holds pair 0's result, slot 1 pair
  // 3's. Pair 5 is the newest and is pushed itself, with the tail behind it.
  EXPECT_EQ(Lines(body->end() - 4, body->end()),
            (Lines{"n.tail->q[0] = q0;", "n.tail->q[1] = q3;",
                   "VU1NativeAccess::pushMacRaw(n, n.cyc[5], q5, 15u, n.tail);", "return ((n.pc + 48u) & 0x3FFFu);"}));
  ASSERT_EQ(tails.size(), 1u);
  // The record lists the pairs and masks in the same order as the q slots filled by the code, so
  // the two have to change together.
  EXPECT_EQ(tails[0], (TailRecord{.mac_tail = {0, 3}, .mac_masks = {15, 15}, .clip_tail = {}}));

  // Two CLIPs in a row: the second continues the first.
  tails.clear();
  // The tails vector is emptied first because translate appends, and the check below reads element
  // 0.
  const std::uint32_t clip = upper(0, 2, 1, 7, 0x3F);
  const auto clips = translate({{NOP_LOWER, clip}, {NOP_LOWER, clip}}, &tails);
  // A clip value is built on its predecessor. The first one takes the value from before the block;
  // the second must take c0, which has not been pushed at that point.
  EXPECT_TRUE(has_line(*clips, "const uint32_t c0 = vu1n::clipVal(s, 1, 2, VU1NativeAccess::clipChain(n));"));
  EXPECT_TRUE(has_line(*clips, "const uint32_t c1 = vu1n::clipVal(s, 1, 2, c0);"));
  EXPECT_TRUE(has_line(*clips, "VU1NativeAccess::pushClipTail(n, n.cyc[1], c1, n.tail);"));
  EXPECT_EQ(tails[0].clip_tail, (std::vector<std::uint64_t>{0}));
}

// Fixes the exact text of part files: function names, tail descriptors, registrations, and how
// blocks are spread over the parts.
TEST(Vu1nParts, TextsNamesAndRegistrations) {
  // The name holds the head in four hex digits and only the low 32 bits of the key. The
  // registration uses the full 64-bit key.
  EXPECT_EQ(vu1n_block_name(0x10, 0xAAAA'0000'1234'5678ull), "b0010_12345678");
  EXPECT_EQ(vu1n_block_name(0x3FF8, 0xFFFF'FFFF'0000'0000ull), "b3ff8_00000000");

  const std::string empty_part =
      "// Generated by discwright vu1n-gen from the game's VU1 microcode. Do not publish.\n"
      "#include \"runtime/ps2_vu1_native.h\"\n#include <cmath>\n\n#if defined(_MSC_VER)\n"
      "#pragma float_control(precise, on, push)\n#pragma fp_contract(off)\n#endif\n\n"
      "\nnamespace\n{\n    const bool g_registered = []\n    {\n\n        return true;\n    }();\n}\n"
      "\n#if defined(_MSC_VER)\n#pragma float_control(pop)\n#endif\n";
  // Zero parts still gives one file, complete with an empty registration function.
  EXPECT_EQ(vu1n_part_texts({}, 0).texts, std::vector<std::string>{empty_part});

  GeneratedVu1Blocks blocks;
  // Blocks that were generated take turns among the parts: key 1 goes to part 0, key 3 to part 1,
  // key 4 to part 0 again. Key 2 has no body, so it is not counted and takes no turn.
  blocks[1] = {.body = Lines{"VU1NativeAccess::macAt(n, n.cyc[0]);", "return 0u;"},
               .loop_body = {},
               .tail = TailRecord{.mac_tail = {5}, .mac_masks = {15}, .clip_tail = {}},
               .pair_count = 12,
               .head = 0x10};
  blocks[2] = {.body = {}, .loop_body = {}, .tail = {}, .pair_count = 3, .head = 0};  // refused
  blocks[3] = {.body = Lines{"return 0u;"}, .loop_body = Lines{"x;"}, .tail = {}, .pair_count = 12, .head = 0x18};
  blocks[4] = {.body = Lines{"return 0u;"}, .loop_body = {}, .tail = {}, .pair_count = 1, .head = 0};
  const auto parts = vu1n_part_texts(blocks, 2);
  EXPECT_EQ(parts.generated, 3u);
  EXPECT_EQ(parts.loop_folded, 1u);
  const std::string& p0 = parts.texts[0];
  // The descriptor starts with the two counts, one MAC entry and no clip entry, and its arrays are
  // filled up to three places with zeros.
  EXPECT_NE(p0.find("static const VU1TailDesc b0010_00000001_tail = {1, 0, {5, 0, 0}, {15, 0, 0}, {0, 0, 0}};\n"
                    "static uint32_t b0010_00000001(VU1NativeCtx &n)\n{\n    VU1State &s = *n.s;\n"
                    "    VU1NativeAccess::macAt(n, n.cyc[0]);\n    return 0u;\n}\n\nstatic uint32_t b0000_00000004"),
            std::string::npos);
  // 65548 is 65536 + 12, the pair count with a further bit above it. Block 3 has 12 pairs too, but
  // neither a tail nor a flag history read, and is registered with plain 12. A block without a
  // tail passes nullptr.
  EXPECT_NE(p0.find("    vu1nRegisterBlock(0x0000000000000001ull, b0010_00000001, 65548u, &b0010_00000001_tail);\n"
                    "    vu1nRegisterBlock(0x0000000000000004ull, b0000_00000004, 1u, nullptr);\n        return true;"),
            std::string::npos);
  // The loop form is a second function beside the ordinary one, with a round limit as a parameter
  // and a 64-bit result. It is registered as an additional last argument.
  EXPECT_NE(parts.texts[1].find("}\n\nstatic uint64_t b0018_00000003_loop(VU1NativeCtx &n, uint32_t loopMax)\n{\n"
                                "    VU1State &s = *n.s;\n    x;\n}\n"),
            std::string::npos);
  EXPECT_NE(parts.texts[1].find("    vu1nRegisterBlock(0x0000000000000003ull, b0018_00000003, 12u, nullptr, "
                                "b0018_00000003_loop);"),
            std::string::npos);
}

// A part is held against its file slice by slice: the same bytes, any other bytes, or a longer file that only
// a comparison of the texts can judge (a CR LF copy).
TEST(Vu1nParts, FilesAreHeldAgainstTheTextWithoutMakingIt) {
  TempDir dir;
  GeneratedVu1Blocks blocks;
  // Enough blocks that a part is longer than one slice of the comparison.
  for (std::uint64_t key = 1; key <= 4000; ++key)
    blocks[key] = {
        .body = Lines{fmt::format("return {}u;", key)}, .loop_body = {}, .tail = {}, .pair_count = 1, .head = 8};
  std::vector<RenderedVu1Block> rendered;
  for (const auto& [key, block] : blocks) rendered.push_back(render_vu1n_block(key, block));
  const Vu1nParts parts(rendered, 2);
  const std::string text = parts.text(1);
  // If the text were shorter than this, the changes in the first and in the last slice could fall
  // into the same slice and the later slices would go untested.
  ASSERT_GT(text.size(), std::size_t{1} << 18);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The positions used must not already hold a '#', or the text would come out unchanged. Offset 3
  // is the G of the opening comment, and the last but one byte is the f of #endif.
  const auto changed_at = [&](std::size_t at) {
    std::string t = text;
    t[at] = '#';
    return t;
  };
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    Vu1nParts::FileMatch match;
  };
  using enum Vu1nParts::FileMatch;
  // A shorter file or a different byte settles the matter. A longer file may be the same text with
  // CR LF, so it is reported as unknown. The CR LF row has to stay last, because the writing
  // checks below start from the file it leaves.
  const std::vector<Case> cases = {
      {"the text", text, same},
      {"no file", std::nullopt, differs},
      {"empty", "", differs},
      {"one byte changed in the first slice", changed_at(3), differs},
      {"one byte changed in the last slice", changed_at(text.size() - 2), differs},
      {"one byte short", text.substr(0, text.size() - 1), differs},
      {"one byte more", text + "\n", unknown},
      {"CR LF copy", crlf, unknown},
  };
  const fs::path path = dir / "vu1n_part1.cpp";
  for (const Case& c : cases) {
    // Removed first so that the row without a file does not find the one from the row before.
    fs::remove(path);
    if (c.file) testing_support::write_text(path, *c.file);
    EXPECT_EQ(parts.compare_with_file(1, path), c.match) << c.name;
  }
  // A folder in place of the file counts as a difference, not as a failure of the comparison.
  EXPECT_EQ(parts.compare_with_file(1, dir.path()), differs);

  // Writing: a file that holds its text (or its CR LF copy) stays untouched, the others are written.
  const auto first = write_vu1n_parts(parts, dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->written, 1u);  // part 0; part 1 is the CR LF copy of the last case
  EXPECT_EQ(testing_support::read_text(path), crlf);
  EXPECT_EQ(testing_support::read_text(dir / "vu1n_part0.cpp"), parts.text(0));
  // A second write right after the first finds nothing to do, with the CR LF copy still in place.
  EXPECT_EQ(write_vu1n_parts(parts, dir.path())->written, 0u);
  // The size stays the same here, so only the content can reveal the change.
  testing_support::write_text(path, changed_at(text.size() / 2));
  EXPECT_EQ(write_vu1n_parts(parts, dir.path())->written, 1u);
  EXPECT_EQ(testing_support::read_text(path), text);
}

// A part file that someone else changed, replaced or removed is found and written again; a part file that
// still holds its text is never written. The run leaves nothing in the output folder but the part files and
// the cache.
TEST(Vu1nGen, PartFilesChangedBehindItsBackAreWrittenAgain) {
  GenRun run;
  for (std::uint32_t i = 1; i <= 4; ++i) run.add(fmt::format("{}.bin", i), image(some_code(i)));
  ASSERT_TRUE(run.gen());
  // The texts of the first run are the reference for all later ones.
  std::vector<std::string> expected;
  for (int p = 0; p < 3; ++p) expected.push_back(run.part(p));
  const auto path = [&](int p) { return run.out() / fmt::format("vu1n_part{}.cpp", p); };
  // Listing the whole folder also reveals temporary files that a run failed to remove.
  const auto left_behind = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(run.out())) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> outputs = {".vu1n-cache", "vu1n_part0.cpp", "vu1n_part1.cpp", "vu1n_part2.cpp"};
  EXPECT_EQ(left_behind(), outputs);
  // Changes a byte in place, keeping the file's size and modification time.
  const auto edit_in_place = [&](int p) {
    // The time is saved before the edit and put back after the inner block has closed the stream.
    // Restoring it while the file was open would let the final write renew it.
    const auto time = fs::last_write_time(path(p));
    {
      // Opening for both reading and writing keeps the content; output alone would truncate the
      // file and change its size.
      std::fstream file(path(p), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(3);
      file.put('#');
    }
    fs::last_write_time(path(p), time);
  };
  std::string crlf;
  for (char c : expected[2]) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string name;
    std::function<void()> change;
    int touched;  // the part file that may be written, or -1
  };
  // The rows run in order on one folder. The last needs the CR LF copy left by the row before it,
  // and shows that such a copy, once edited, is replaced by the normal text.
  const std::vector<Case> cases = {
      {"nothing", [] {}, -1},
      {"same size and time", [&] { edit_in_place(0); }, 0},
      {"removed", [&] { fs::remove(path(1)); }, 1},
      {"other size", [&] { testing_support::write_text(path(2), "x"); }, 2},
      {"the same text with CR LF", [&] { testing_support::write_text(path(2), crlf); }, -1},
      {"edited after the CR LF copy", [&] { edit_in_place(2); }, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<common::FileStamp>> before;
    // Stamps are taken before the change, so a part that is neither changed nor rewritten must
    // show the same stamp afterwards.
    for (int p = 0; p < 3; ++p) before.push_back(common::file_stamp(path(p)));
    c.change();
    const auto summary = run.gen();
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    // The repair works from cached blocks: a damaged part file does not cause any image to be read
    // again.
    EXPECT_TRUE(summary->starts_with("[vu1n_gen] 4 images (0 read, the rest from the cache), ")) << c.name;
    for (int p = 0; p < 3; ++p) {
      const bool crlf_copy = p == 2 && c.name == "the same text with CR LF";
      EXPECT_TRUE(run.part(p) == (crlf_copy ? crlf : expected[p])) << c.name << ", part " << p;
      // The CR LF copy is exempt because the test itself has just rewritten it, which changes its
      // stamp without the generator's doing.
      if (p != c.touched && !crlf_copy) {
        EXPECT_EQ(common::file_stamp(path(p)), before[p]) << c.name << ", part " << p;
      }
    }
    EXPECT_EQ(left_behind(), outputs) << c.name;
  }
  // Without a cache, only the part files.
  fs::remove(run.out() / ".vu1n-cache");
  // Filled in by hand because run.gen() would supply the default cache path. Part files must be
  // repaired with no cache to help, and none may be created.
  Vu1nGenOptions options{
      .output_folder = run.out(), .inputs = {run.in()}, .heads_file = {}, .cache_file = {}, .parts = 3};
  edit_in_place(0);
  ASSERT_TRUE(vu1n_gen(options));
  EXPECT_TRUE(run.part(0) == expected[0]);
  EXPECT_EQ(left_behind(), (std::set<std::string>{"vu1n_part0.cpp", "vu1n_part1.cpp", "vu1n_part2.cpp"}));
}

// Follows one folder through an empty run, a first real run, an unchanged run and a run with one
// image added.
TEST(Vu1nGen, SummaryCacheNoteAndUnchangedFiles) {
  GenRun run;
  auto first = run.gen();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "[vu1n_gen] 0 images, 0 distinct blocks, 0 generated, 0 unsupported, 0 loop-folded");
  EXPECT_EQ(testing_support::read_text(run.out() / ".vu1n-cache"), "vu1n-cache 4 0.4.0 14650fb0739d0383\n");
  // The note about the cache appears once a cache was accepted, even if it lists no image.
  EXPECT_EQ(*run.gen(),
            "[vu1n_gen] 0 images (0 read, the rest from the cache), 0 distinct blocks, 0 generated, 0 unsupported, "
            "0 loop-folded");

  run.add("a.bin", image(some_code(1)));
  run.add("b.bin", image(some_code(2)));
  // One byte short of 16 KiB, this file still counts among the three images. skip.BIN does not,
  // since the extension is matched with its case.
  run.add("short.bin", image(some_code(3), 16383));
  run.add("skip.BIN", image(some_code(4)));
  const auto cold = run.gen();
  ASSERT_TRUE(cold) << cold.error();
  // The cache of the empty run fits: only the new images are read.
  EXPECT_TRUE(cold->starts_with("[vu1n_gen] 3 images (3 read, the rest from the cache), ")) << *cold;
  const std::string part0 = run.part(0), cache = testing_support::read_text(run.out() / ".vu1n-cache");
  // A time long past on the part file: a rewrite would give it the present one.
  const auto stamp = fs::last_write_time(run.out() / "vu1n_part0.cpp") - std::chrono::hours(24);
  fs::last_write_time(run.out() / "vu1n_part0.cpp", stamp);

  // A warm run reads nothing, writes the same bytes and leaves the part files untouched.
  const auto warm = run.gen();
  EXPECT_TRUE(warm->starts_with("[vu1n_gen] 3 images (0 read, the rest from the cache), ")) << *warm;
  // Cutting at the first comma removes the number of images read, the one part of the summary that
  // may differ between the two runs.
  EXPECT_EQ(cold->substr(cold->find(',')), warm->substr(warm->find(',')));
  EXPECT_EQ(fs::last_write_time(run.out() / "vu1n_part0.cpp"), stamp);
  EXPECT_EQ(testing_support::read_text(run.out() / ".vu1n-cache"), cache);

  // One new image: only it is read, and the output is what a run without the cache gives.
  run.add("c.bin", image(some_code(5)));
  EXPECT_TRUE(run.gen()->starts_with("[vu1n_gen] 4 images (1 read, the rest from the cache), "));
  const std::string cached0 = run.part(0), cached1 = run.part(1);
  // With the cache gone each image is read again, giving an independent result to hold the cached
  // one against.
  fs::remove(run.out() / ".vu1n-cache");
  EXPECT_TRUE(run.gen()->starts_with("[vu1n_gen] 4 images, "));
  EXPECT_EQ(run.part(0), cached0);
  EXPECT_EQ(run.part(1), cached1);
  EXPECT_EQ(cache.substr(0, cache.find('\n')), "vu1n-cache 4 0.4.0 14650fb0739d0383");
  EXPECT_EQ(cache.find("skip.BIN"), std::string::npos);
}

// Rows in any order come out in key order; of two rows with one key, the later one stays.
TEST(Vu1nGen, CacheBlocksInKeyOrderTheLastRowOfAKeyStaying) {
  // Writes a block row in the cache's own layout: key, input index, head in hex, words, path. The
  // key has to be the content hash of the words, or the cache would be rejected.
  const auto row = [](const std::vector<std::uint32_t>& words, std::uint32_t head, const std::string& path) {
    std::string text = fmt::format("B\t{:016x}\t0\t{:x}\t", content_hash64_words(words), head);
    for (std::size_t i = 0; i < words.size(); ++i) text += fmt::format("{}{:08x}", i ? " " : "", words[i]);
    return text + "\t" + path + "\n";
  };
  const std::vector<std::uint32_t> a = {1, 2}, b = {3, 4, 5, 6}, c = {7, 8};
  // b appears twice, with head 8 and path x, then with head 24 and path z. The header must carry
  // the same heads hash that is passed to the parser below.
  const std::string text = vu1n_cache_header(vu1n_heads_hash({})) + "\n" + row(b, 8, "x") + row(a, 16, "x") +
                           row(c, 0, "y") + row(b, 24, "z") + "F\t16384\t5\tx\n";
  const auto cache = parse_vu1n_cache(text, vu1n_heads_hash({}));
  ASSERT_TRUE(cache);
  std::vector<std::uint64_t> keys;
  for (const auto& [key, record] : cache->blocks) keys.push_back(key);
  // The order of the hashes does not follow from the words, so the expected keys are sorted here
  // as well.
  std::vector<std::uint64_t> want = {content_hash64_words(a), content_hash64_words(b), content_hash64_words(c)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  const auto of_b = std::find_if(cache->blocks.begin(), cache->blocks.end(),
                                 [&](const auto& entry) { return entry.first == content_hash64_words(b); });
  EXPECT_EQ(of_b->second, (Vu1BlockRecord{.words = b, .input_index = 0, .path_text = "z", .head = 24}));
  EXPECT_EQ(cache->files.at("x").modified_ns, 5u);
}

// One bad row makes the whole cache unusable, but never makes the run fail: the images are read
// again and a good cache is written.
TEST(Vu1nGen, BadCacheRowsRejectTheWholeCache) {
  GenRun run;
  run.add("a.bin", image(some_code(1)));
  ASSERT_TRUE(run.gen());
  const std::string good = testing_support::read_text(run.out() / ".vu1n-cache");
  // Searching with the newline finds a row start and not a match inside another row; the + 1 then
  // steps over that newline.
  const std::size_t b = good.find("\nB\t") + 1;
  const std::string row = good.substr(b, good.find('\n', b) - b);
  // Splits at each tab and keeps empty fields. The positions are 1 key, 2 input index, 3 head, 4
  // words, 5 path.
  const auto fields = [&] {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      const auto tab = row.find('\t', start);
      f.push_back(row.substr(start, tab - start));
      if (tab == row.npos) return f;
      start = tab + 1;
    }
  }();
  // Puts one changed field back into an otherwise good cache, so a rejection can be traced to that
  // field.
  const auto with = [&](std::size_t field, const std::string& value) {
    auto f = fields;
    f[field] = value;
    std::string out = f[0];
    for (std::size_t i = 1; i < f.size(); ++i) out += "\t" + f[i];
    std::string text = good;
    text.replace(b, row.size(), out);
    return text;
  };
  const std::string words = fields[4];
  std::string frow = good.substr(good.find("\nF\t") + 1);
  frow = frow.substr(0, frow.find('\n'));

  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string name, text;
    bool accepted;
  };
  // Words are appended until 130 spaces separate them, which makes 131 words, one above the limit.
  std::string longer = words;
  while (std::count(longer.begin(), longer.end(), ' ') < 130) longer += " 00000000";
  // CR LF line ends and an additional field are tolerated, everything else here is not. Head 4000
  // is hexadecimal for 16384, the first offset past the image, and index 1 is out of range because
  // there is a single image.
  const std::vector<Case> cases = {
      {"as written", good, true},
      {"CR LF", crlf, true},
      {"extra field", with(5, fields[5] + "\textra"), true},
      {"odd word count", with(4, words + " 00000000"), false},
      {"more than 130 words", with(4, longer), false},
      {"head not a multiple of 8", with(3, "4"), false},
      {"head beyond the image", with(3, "4000"), false},
      {"key not the content hash", with(1, "0000000000000001"), false},
      {"empty words", with(4, ""), false},
      {"two spaces", with(4, words.substr(0, 8) + "  " + words.substr(9)), false},
      {"not hexadecimal", with(4, "zz" + words.substr(2)), false},
      {"index of no image", with(2, "1"), false},
      {"other heads", "vu1n-cache 4 0.4.0 0000000000000000" + good.substr(good.find('\n')), false},
      {"empty line", good + "\n", false},
      {"unknown row", good + "X\t1\n", false},
      {"size changed",
       [&] {
         // A listed image that no longer matches its recorded size drops the entire cache, unlike
         // a newly added image, which is simply read.
         std::string t = good;
         t.replace(t.find("F\t16384"), 7, "F\t16385");
         return t;
       }(),
       false},
      {"time changed",
       [&] {
         std::string t = good;
         // The second tab of the row precedes the recorded time, so the inserted digit changes
         // that number and leaves the size alone.
         t.insert(t.find('\t', t.find("F\t") + 2) + 1, "1");
         return t;
       }(),
       false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    testing_support::write_text(run.out() / ".vu1n-cache", c.text);
    const auto summary = run.gen();
    ASSERT_TRUE(summary) << c.name;
    // The summary mentions the cache only when it was accepted, so its wording tells the two
    // outcomes apart.
    EXPECT_EQ(summary->find("from the cache") != std::string::npos, c.accepted) << c.name << ": " << *summary;
  }
  // Random bytes and a 1 GiB file (sparse) are no cache either.
  testing_support::write_bytes(run.out() / ".vu1n-cache", testing_support::random_bytes(4096, 7));
  EXPECT_EQ(run.gen()->find("from the cache"), std::string::npos);
  {
    std::ofstream big(run.out() / ".vu1n-cache", std::ios::binary);
    // Seeking to the last byte and writing only that one gives the full length of 2^30 bytes
    // without storing them where the file system supports holes.
    big.seekp((1ll << 30) - 1);
    big.put('\n');
  }
  EXPECT_EQ(run.gen()->find("from the cache"), std::string::npos);
  // After the rejections the cache has been rebuilt with exactly the bytes of the first run.
  EXPECT_EQ(testing_support::read_text(run.out() / ".vu1n-cache"), good);
}

// Goes through input selection, head lists and refusals with one options object. Each step changes
// a field and keeps the rest, so a setting left wrong would make a later step fail for the wrong
// reason.
TEST(Vu1nGen, InputsHeadsAndFailures) {
  TempDir dir;
  fs::create_directories(dir / "in");
  // A.bin and a.bin must be two files, so the test needs a file system that distinguishes case.
  // The name .bin consists of a stem without an extension and is not picked up, nor is c.BIN.
  for (const char* name : {"b.bin", "a.bin", "A.bin", "c.BIN", ".bin"})
    testing_support::write_bytes(dir / "in" / name, image(some_code(name[0])));
  Vu1nGenOptions options{.output_folder = dir / "out",
                         .inputs = {dir / "in", dir / "in" / "a.bin"},
                         .heads_file = {},
                         .cache_file = dir / "c.txt",
                         .parts = 0};
  const auto summary = vu1n_gen(options);
  ASSERT_TRUE(summary) << summary.error();
  const std::string cache = testing_support::read_text(dir / "c.txt");
  std::vector<std::string> listed;
  // Walks the file rows of the cache. The path is the last field, so the name is what follows the
  // last slash before the line end.
  for (std::size_t at = cache.find("\nF\t"); at != std::string::npos; at = cache.find("\nF\t", at + 1)) {
    const std::size_t end = cache.find('\n', at + 1);
    listed.push_back(cache.substr(cache.rfind('/', end) + 1, end - cache.rfind('/', end) - 1));
  }
  // The folder's .bin files in path order, then the second INPUT.
  EXPECT_EQ(listed, (std::vector<std::string>{"A.bin", "a.bin", "b.bin", "a.bin"}));
  EXPECT_FALSE(fs::exists(dir / "c.tmp"));
  EXPECT_TRUE(fs::exists(dir / "out" / "vu1n_part0.cpp"));  // --parts 0 is one part
  EXPECT_FALSE(fs::exists(dir / "out" / "vu1n_part1.cpp"));

  // Heads: parsing and the hash in the cache header.
  EXPECT_EQ(*parse_vu1n_heads("+1a\n 10 \r\n\n3ffff\n13"), (Vu1HeadSet{0x10, 0x18, 0x3FF8}));
  // A prefix, a minus sign, a sign without digits and a value over 32 bits are refused, and the
  // message quotes the entry without its surrounding blanks.
  for (const char* bad : {"0x10", "-1", "+", "1ffffffff"})
    EXPECT_EQ(parse_vu1n_heads(fmt::format(" {} \n", bad)).error(), fmt::format("bad head: {}", bad));
  // A heads file that does not exist is accepted, whereas one with a bad entry stops the run.
  options.heads_file = dir / "missing.txt";
  EXPECT_TRUE(vu1n_gen(options));
  testing_support::write_text(dir / "heads.txt", "0\n8\n");
  options.heads_file = dir / "heads.txt";
  ASSERT_TRUE(vu1n_gen(options));
  EXPECT_TRUE(testing_support::read_text(dir / "c.txt")
                  .starts_with(fmt::format("vu1n-cache 4 0.4.0 {:016x}\n", vu1n_heads_hash({0, 8}))));
  testing_support::write_text(dir / "heads.txt", "zz\n");
  EXPECT_EQ(vu1n_gen(options).error(), "bad head: zz");
  // Cleared so that the bad entry does not hide the errors expected next.
  options.heads_file.reset();

  options.parts = VU1N_MAX_PARTS + 1;
  EXPECT_EQ(vu1n_gen(options).error(), "vu1n-gen: --parts 1025 is more than 1024");
  options.parts = 2;

  options.inputs = {dir / "nothing.bin"};
  EXPECT_TRUE(vu1n_gen(options).error().starts_with((dir / "nothing.bin").string() + ": "));

  // Outputs that would replace an input, by name or through a link.
  options.inputs = {dir / "in"};
  options.cache_file = dir / "in" / "a.bin";
  // The message names the output first and then the input it would overwrite. Both are the same
  // path here.
  EXPECT_EQ(vu1n_gen(options).error(),
            fmt::format("{}: is also the input {}", (dir / "in" / "a.bin").string(), (dir / "in" / "a.bin").string()));
  // Through the link the two paths differ as text but lead to one file, so comparing names alone
  // would miss it.
  fs::create_directory_symlink(dir / "in", dir / "link");
  options.cache_file = dir / "link" / "b.bin";
  EXPECT_TRUE(vu1n_gen(options).error().ends_with("is also the input " + (dir / "in" / "b.bin").string()));
  options.cache_file = dir / "c.txt";
  // This run with two parts creates vu1n_part1.cpp, which the next step names as an input.
  ASSERT_TRUE(vu1n_gen(options));
  options.inputs = {dir / "in", dir / "out" / "vu1n_part1.cpp"};
  EXPECT_TRUE(vu1n_gen(options).error().starts_with((dir / "out" / "vu1n_part1.cpp").string() + ": is also the input"));
  // The refusals come before anything is written, so the image still has its original bytes.
  EXPECT_EQ(testing_support::read_bytes(dir / "in" / "a.bin"), image(some_code('a')));

  // An output folder that is a file, and a part file that cannot be written.
  options.inputs = {dir / "in"};
  testing_support::write_text(dir / "file", "x");
  options.output_folder = dir / "file";
  EXPECT_TRUE(vu1n_gen(options).error().starts_with((dir / "file").string() + ": "));
  options.output_folder = dir / "out2";
  // A folder with the part's name blocks the write of part 1 while part 0 can still be written.
  fs::create_directories(dir / "out2" / "vu1n_part1.cpp");
  // Removed beforehand so that its absence at the end shows the failed run wrote no cache.
  fs::remove(dir / "c.txt");
  EXPECT_TRUE(vu1n_gen(options).error().starts_with((dir / "out2" / "vu1n_part1.cpp").string() + ": "));
  EXPECT_TRUE(fs::exists(dir / "out2" / "vu1n_part0.cpp"));
  // The cache is not written when a part fails, although part 0 is already in place.
  EXPECT_FALSE(fs::exists(dir / "c.txt"));
}

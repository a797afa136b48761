/*
 * Packs register numbers, immediates and jump targets into 32-bit words at compile time, so a test
 * can list a program as a row of calls. Most helpers go through r_type or i_type, which hold the
 * field layout; the jumps and coprocessor 0 moves shift their fields in directly. Helpers take
 * operands in assembler order and reorder them for the packers.
 */
#pragma once
// Encoders of R3000 instruction words for hand-written test sequences.
#include <cstdint>

namespace mips {

// Registers and sa must be 0..31: they are not masked, so a larger value would spill into the next
// field. The opcode bits stay 0 and funct picks the operation: addu(3, 2, 0) gives 0x00401821.
constexpr std::uint32_t r_type(unsigned rs, unsigned rt, unsigned rd, unsigned sa, unsigned funct) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The mask keeps a sign-extended negative offset from overwriting the opcode and registers: -3 is
// stored as 0xFFFD.
constexpr std::uint32_t i_type(unsigned op, unsigned rs, unsigned rt, std::uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu);
}
constexpr std::uint32_t nop() { return 0; }
constexpr std::uint32_t sll(unsigned rd, unsigned rt, unsigned sa) { return r_type(0, rt, rd, sa, 0); }
constexpr std::uint32_t addu(unsigned rd, unsigned rs, unsigned rt) { return r_type(rs, rt, rd, 0, 33); }
constexpr std::uint32_t add(unsigned rd, unsigned rs, unsigned rt) { return r_type(rs, rt, rd, 0, 32); }
constexpr std::uint32_t subu(unsigned rd, unsigned rs, unsigned rt) { return r_type(rs, rt, rd, 0, 35); }
constexpr std::uint32_t or_(unsigned rd, unsigned rs, unsigned rt) { return r_type(rs, rt, rd, 0, 37); }
constexpr std::uint32_t jr(unsigned rs) { return r_type(rs, 0, 0, 0, 8); }
constexpr std::uint32_t jalr(unsigned rd, unsigned rs) { return r_type(rs, 0, rd, 0, 9); }
constexpr std::uint32_t syscall() { return 12; }
constexpr std::uint32_t mult(unsigned rs, unsigned rt) { return r_type(rs, rt, 0, 0, 24); }
constexpr std::uint32_t mflo(unsigned rd) { return r_type(0, 0, rd, 0, 18); }
constexpr std::uint32_t addiu(unsigned rt, unsigned rs, std::uint32_t imm) { return i_type(9, rs, rt, imm); }
constexpr std::uint32_t addi(unsigned rt, unsigned rs, std::uint32_t imm) { return i_type(8, rs, rt, imm); }
constexpr std::uint32_t ori(unsigned rt, unsigned rs, std::uint32_t imm) { return i_type(13, rs, rt, imm); }
constexpr std::uint32_t slti(unsigned rt, unsigned rs, std::uint32_t imm) { return i_type(10, rs, rt, imm); }
constexpr std::uint32_t lui(unsigned rt, std::uint32_t imm) { return i_type(15, 0, rt, imm); }
constexpr std::uint32_t lw(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(35, rs, rt, off); }
constexpr std::uint32_t lb(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(32, rs, rt, off); }
constexpr std::uint32_t lh(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(33, rs, rt, off); }
// For an unaligned little-endian word, LWL takes the address of its last byte and LWR that of its
// first, so a word at 0x101 needs offsets 0x104 and 0x101.
constexpr std::uint32_t lwl(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(34, rs, rt, off); }
constexpr std::uint32_t lwr(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(38, rs, rt, off); }
constexpr std::uint32_t sw(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(43, rs, rt, off); }
constexpr std::uint32_t swl(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(42, rs, rt, off); }
constexpr std::uint32_t swr(unsigned rt, std::uint32_t off, unsigned rs) { return i_type(46, rs, rt, off); }
// The offset counts words from the delay slot, not from the branch: -3 in word 4 goes to word 4 +
// 1 - 3 = 2.
constexpr std::uint32_t beq(unsigned rs, unsigned rt, std::int32_t words) {
  return i_type(4, rs, rt, static_cast<std::uint32_t>(words));
}
constexpr std::uint32_t bne(unsigned rs, unsigned rt, std::int32_t words) {
  return i_type(5, rs, rt, static_cast<std::uint32_t>(words));
}
// Opcode 1 is shared by several branches, so the rt field holds the selector 17 instead of a
// register.
constexpr std::uint32_t bgezal(unsigned rs, std::int32_t words) {
  return i_type(1, rs, 17, static_cast<std::uint32_t>(words));
}
// Takes a byte address and stores its word index: j(0x21000) gives 0x08008400. The top four
// address bits are lost; the processor takes them from the delay slot's address.
constexpr std::uint32_t j(std::uint32_t address) { return (2u << 26) | ((address >> 2) & 0x03FFFFFFu); }
constexpr std::uint32_t jal(std::uint32_t address) { return (3u << 26) | ((address >> 2) & 0x03FFFFFFu); }
constexpr std::uint32_t mfc0(unsigned rt, unsigned rd) { return (16u << 26) | (rt << 16) | (rd << 11); }
// Here rd names the coprocessor 0 register and rt the general one, for both directions; the 4 in
// the rs field makes it a write.
constexpr std::uint32_t mtc0(unsigned rt, unsigned rd) { return (16u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr std::uint32_t rfe() { return (16u << 26) | (16u << 21) | 16u; }

}  // namespace mips

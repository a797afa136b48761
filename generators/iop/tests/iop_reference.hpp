/*
 * Steps through a module's words one instruction at a time and leaves every effect in a State that
 * the caller owns. The Machine constructor marks which words are stop words and which are delay
 * slots; run then fetches, sends jumps through decide and everything else through execute.
 * Register results pass through write or delayed, and these with commit_sparing model the load
 * delay. The State carries over between calls of run, a waiting load included, so a later call
 * resumes where the last one stopped.
 */
#pragma once
// A plain R3000 interpreter for the IOP translation tests, written from the instruction set's description and
// the native runtime's calling contract, and sharing no code with the translator: load delay, branch delay
// slots, stop words, exceptions, and where a call may stop for its budget. Memory is a flat 2 MiB that every
// address is folded into, as the tests' small runtime does.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace iop_reference {

// Must stay a power of two, because fold uses it as a mask.
constexpr std::uint32_t kRamBytes = 0x200000;
constexpr std::uint32_t kExceptionVector = 0x1FC00180u;
// Besides jumps, crossing a multiple of this many words from the module's base is where run looks
// at its budget.
constexpr std::size_t kChunkWords = 512;

// Between instructions at most one load waits in the pending fields. gpr[0] must start at 0: reads
// take it as it stands, and write and delayed never store to it.
struct State {
  std::uint32_t pc = 0;
  std::uint32_t gpr[32] = {};
  std::uint32_t hi = 0, lo = 0;
  std::uint32_t cop0[32] = {};
  bool pending = false;
  unsigned pending_reg = 0;
  std::uint32_t pending_value = 0;
  // raised counts exceptions and is never reset here; the other raised fields describe the latest
  // one.
  unsigned raised = 0, raised_code = 0;
  std::uint32_t raised_pc = 0, raised_bad = 0;
  bool raised_bd = false;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamBytes, 0);

  // For example, 0x80010004 folds to 0x10004. Accessors fold each byte by itself, so a word that
  // runs past the end of RAM continues at address 0.
  std::uint32_t fold(std::uint32_t a) const { return a & (kRamBytes - 1); }
  std::uint8_t byte(std::uint32_t a) const { return ram[fold(a)]; }
  void set_byte(std::uint32_t a, std::uint8_t v) { ram[fold(a)] = v; }
  std::uint32_t word(std::uint32_t a) const {
    // The top byte is widened to unsigned first; as a promoted int, a byte of 0x80 or more would
    // be shifted into the sign bit.
    return byte(a) | byte(a + 1) << 8 | byte(a + 2) << 16 | std::uint32_t(byte(a + 3)) << 24;
  }
};

// Instructions are fetched from words, not from State::ram, so a store over the module's code in
// RAM does not change what runs. base has no segment bits, and override_offsets are bytes from
// base.
struct Module {
  std::uint32_t base = 0;
  std::vector<std::uint32_t> words;
  std::set<std::uint32_t> override_offsets;
};

// Keeps references to the module and the state, so both must outlive it, and the module's words
// must not change after construction because the marks are worked out once.
class Machine {
 public:
  Machine(const Module& m, State& s) : m_(m), s_(s) {
    const std::size_t n = m.words.size();
    stop_.assign(n, false);
    slot_.assign(n, false);
    // The pair is "jr ra" followed by an "addiu zero, zero, n" with any immediate; the mark goes
    // on the jump, so neither word runs.
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (m.words[i] == 0x03E00008u && (m.words[i + 1] >> 16) == 0x2400u) stop_[i] = true;
    // Offsets that are not word-aligned or lie past the last word are ignored; 0xC8C marks word
    // 803.
    for (auto off : m.override_offsets)
      if (off % 4 == 0 && off / 4 < n) stop_[off / 4] = true;
    // Needs the finished stop marks: a jump that is a stop word never runs, so the word after it
    // is an ordinary instruction.
    for (std::size_t i = 1; i < n; ++i) slot_[i] = jumps(m.words[i - 1]) && !stop_[i - 1];
  }

  // Runs as one call of the module's entry function: returns the instructions executed.
  std::uint32_t run(std::uint32_t budget) {
    n_ = 0;
    // Addresses are worked out without their top three bits, and this segment is put back whenever
    // pc is written, except for register jumps and exceptions.
    const std::uint32_t seg = s_.pc & 0xE0000000u;
    bool chunk_entry = true;
    while (true) {
      // The budget is a limit tested only at certain points, not an exact count: 0 runs nothing,
      // while 1 on a jump still runs its delay slot and returns 2.
      if (chunk_entry && n_ >= budget) return n_;
      chunk_entry = false;
      const std::uint32_t off = (s_.pc & 0x1FFFFFFFu) - m_.base;
      // The subtraction is unsigned, so a pc below base wraps to a huge offset and fails the first
      // test: base 0x10000 with pc 0xFFFC gives 0xFFFFFFFC. A jump to another segment ends the
      // call too, even if it lands inside the module.
      if (off >= 4 * m_.words.size() || (off & 3u) || (s_.pc & 0xE0000000u) != seg) return n_;
      const std::size_t i = off / 4;
      const std::uint32_t w = m_.words[i];
      const std::uint32_t a = m_.base + 4 * static_cast<std::uint32_t>(i);
      // Tested before the jump case, since a stop word may itself be a jump. A delay slot entered
      // directly is exempt and goes to execute, which raises code 10 if it holds a jump.
      if (!slot_[i] && stop_[i]) return n_;  // pc stays at the stop word
      if (!slot_[i] && jumps(w)) {
        // Branch with its delay slot.
        ++n_;
        bool taken = false;
        std::uint32_t target = 0;
        // The decision comes before the waiting load lands and before the slot runs, so a branch
        // right after a load still compares the register's old value.
        int link = decide(w, a, taken, target);
        commit_sparing(link);
        if (i + 1 < m_.words.size()) {
          // A jump in the slot hands control back with pc at the first jump and that jump
          // uncounted; its link and any landed load are already written.
          if (jumps(m_.words[i + 1])) {
            s_.pc = seg | a;
            --n_;
            return n_;
          }
          ++n_;
          // An exception in the slot reports the slot's own address with the delay-slot flag set,
          // and the branch target is dropped. The raising instruction is counted.
          if (!execute(m_.words[i + 1], a + 4, true, seg)) return n_;
        }
        s_.pc = taken ? target_with_segment(w, target, seg) : (seg | (a + 8));
        if (n_ >= budget) return n_;
        continue;
      }
      ++n_;
      // raise has already set pc to the vector, so the return must come before pc is advanced.
      if (!execute(w, a, false, seg)) return n_;
      s_.pc = seg | (a + 4);
      if ((i + 1) % kChunkWords == 0) chunk_entry = true;  // the next word lies in another chunk
    }
  }

 private:
  // Encodings left out here, such as opcode 1 with another rt, reach execute and raise code 10.
  static bool jumps(std::uint32_t w) {
    const unsigned op = w >> 26, rt = (w >> 16) & 31, funct = w & 63;
    if (op == 0) return funct == 8 || funct == 9;
    if (op == 1) return rt == 0 || rt == 1 || rt == 16 || rt == 17;
    return op >= 2 && op <= 7;
  }

  std::uint32_t target_with_segment(std::uint32_t w, std::uint32_t target, std::uint32_t seg) const {
    const unsigned op = w >> 26;
    if (op == 0) return target;  // register jumps keep the register's segment bits
    // A jal whose field is 0x4000 gives target 0x10000, which becomes 0x80010000 in segment
    // 0x80000000.
    if (op == 2 || op == 3) return (seg & 0xF0000000u) | target;
    return seg | target;
  }

  // Works out a branch's decision from the registers as they stand, writes its link; returns the link register
  // (or -1).
  int decide(std::uint32_t w, std::uint32_t a, bool& taken, std::uint32_t& target) {
    const unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
    // Copied before the link is written, so a jalr whose link register is also its source still
    // jumps to the old value.
    const std::uint32_t vs = s_.gpr[rs], vt = s_.gpr[rt];
    // Counts from the delay slot: at a = 0x10000 an immediate of 0xFFFF is -4 bytes, so the branch
    // goes to itself.
    const std::uint32_t branch_to =
        (a + 4 + (static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF)) << 2)) & 0x1FFFFFFFu;
    const std::uint32_t link = (s_.pc & 0xE0000000u) | (a + 8);  // pc still holds the call's segment
    int link_reg = -1;
    switch (op) {
      case 0:
        taken = true;
        target = vs;
        if ((w & 63) == 9) link_reg = rd ? static_cast<int>(rd) : 31;
        break;
      case 1:
        // Bit 0 of rt picks "not negative" over "negative" and bit 4 asks for a link, which is
        // written whether or not the branch is taken.
        taken = (rt & 1) ? static_cast<std::int32_t>(vs) >= 0 : static_cast<std::int32_t>(vs) < 0;
        target = branch_to;
        if (rt & 16) link_reg = 31;
        break;
      case 2:
      case 3:
        taken = true;
        target = (w & 0x03FFFFFFu) << 2;
        if (op == 3) link_reg = 31;
        break;
      case 4:
        taken = vs == vt;
        target = branch_to;
        break;
      case 5:
        taken = vs != vt;
        target = branch_to;
        break;
      case 6:
        taken = static_cast<std::int32_t>(vs) <= 0;
        target = branch_to;
        break;
      default:
        taken = static_cast<std::int32_t>(vs) > 0;
        target = branch_to;
        break;
    }
    // Written before the delay slot runs, so the slot already sees the return address.
    if (link_reg >= 0) s_.gpr[link_reg] = link;
    return link_reg;
  }

  // Lands a waiting load, unless it was meant for the register the instruction just wrote.
  void commit_sparing(int reg) {
    if (!s_.pending) return;
    // After "lw r2" an instruction that writes r2 itself wins, and the loaded value is dropped. A
    // reg of 0 or -1 spares nothing.
    if (reg <= 0 || static_cast<int>(s_.pending_reg) != reg) s_.gpr[s_.pending_reg] = s_.pending_value;
    s_.pending = false;
  }
  // Even a write to register 0 lands the waiting load, so a nop (sll of register 0) ends the load
  // delay.
  void write(unsigned reg, std::uint32_t value) {
    commit_sparing(reg == 0 ? -1 : static_cast<int>(reg));
    if (reg) s_.gpr[reg] = value;
  }
  void delayed(unsigned reg, std::uint32_t value) {
    // The older load lands before the pending fields are reused; in the other order its value
    // would be lost.
    commit_sparing(-1);
    if (reg) {
      s_.pending = true;
      s_.pending_reg = reg;
      s_.pending_value = value;
    }
  }
  // Leaves the waiting load and cop0 alone, so a caller finds the exception only in the raised
  // fields and pc. It returns false so that execute can pass the result straight on.
  bool raise(unsigned code, std::uint32_t pc, bool bd, std::uint32_t bad = 0) {
    ++s_.raised;
    s_.raised_code = code;
    s_.raised_pc = pc;
    s_.raised_bd = bd;
    s_.raised_bad = bad;
    s_.pc = kExceptionVector;
    return false;
  }

  // Carries out one instruction that is not a branch; false when it raised an exception.
  bool execute(std::uint32_t w, std::uint32_t a, bool bd, std::uint32_t seg) {
    const unsigned op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31,
                   funct = w & 63;
    // Read before anything lands, which is the load delay itself: the instruction after a load
    // computes with, or stores, the old value. Each path that does not raise must then end in
    // write, delayed or commit_sparing, or the load would wait too long.
    const std::uint32_t vs = s_.gpr[rs], vt = s_.gpr[rt];
    const std::uint32_t simm = static_cast<std::uint32_t>(static_cast<std::int16_t>(w & 0xFFFF));
    const std::uint32_t uimm = w & 0xFFFF;
    const std::uint32_t ea = vs + simm;
    const std::uint32_t pc = seg | a;
    const auto sx = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
    // Lets LWL and LWR see a load still waiting for their register, so the second of a pair merges
    // with the first one's result instead of the stale register.
    const auto cur = [&](unsigned r) { return s_.pending && s_.pending_reg == r ? s_.pending_value : s_.gpr[r]; };
    switch (op) {
      case 0:
        switch (funct) {
          case 0: write(rd, vt << sa); return true;
          case 2: write(rd, vt >> sa); return true;
          case 3: write(rd, static_cast<std::uint32_t>(sx(vt) >> sa)); return true;
          // Variable shifts use the low five bits, as the CPU does; a C++ shift by 32 or more
          // would be undefined.
          case 4: write(rd, vt << (vs & 31)); return true;
          case 6: write(rd, vt >> (vs & 31)); return true;
          case 7: write(rd, static_cast<std::uint32_t>(sx(vt) >> (vs & 31))); return true;
          case 12: return raise(8, pc, bd);
          case 13: return raise(9, pc, bd);
          case 16: write(rd, s_.hi); return true;
          case 17:
            s_.hi = vs;
            commit_sparing(-1);
            return true;
          case 18: write(rd, s_.lo); return true;
          case 19:
            s_.lo = vs;
            commit_sparing(-1);
            return true;
          case 24: {
            // Signedness only changes hi: 0xFFFFFFFF times 2 gives hi 0xFFFFFFFF here but hi 1 in
            // the unsigned case, with lo 0xFFFFFFFE in both.
            const std::int64_t p = std::int64_t(sx(vs)) * std::int64_t(sx(vt));
            s_.lo = static_cast<std::uint32_t>(p);
            s_.hi = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p) >> 32);
            commit_sparing(-1);
            return true;
          }
          case 25: {
            const std::uint64_t p = std::uint64_t(vs) * vt;
            s_.lo = static_cast<std::uint32_t>(p);
            s_.hi = static_cast<std::uint32_t>(p >> 32);
            commit_sparing(-1);
            return true;
          }
          case 26:
            // Division by zero raises nothing on this CPU; it leaves the dividend in hi and a
            // fixed pattern in lo.
            if (vt == 0) {
              s_.lo = sx(vs) < 0 ? 1u : 0xFFFFFFFFu;
              s_.hi = vs;
            } else if (vs == 0x80000000u && vt == 0xFFFFFFFFu) {
              s_.lo = 0x80000000u;
              s_.hi = 0;
            } else {
              s_.lo = static_cast<std::uint32_t>(sx(vs) / sx(vt));
              s_.hi = static_cast<std::uint32_t>(sx(vs) % sx(vt));
            }
            commit_sparing(-1);
            return true;
          case 27:
            if (vt == 0) {
              s_.lo = 0xFFFFFFFFu;
              s_.hi = vs;
            } else {
              s_.lo = vs / vt;
              s_.hi = vs % vt;
            }
            commit_sparing(-1);
            return true;
          case 32:
          case 34: {
            // 64 bits keep the true result for the range test: 0x7FFFFFFF + 1 is 2147483648, above
            // INT32_MAX, and raises code 12 with rd unwritten. The variants at 33 and 35 wrap
            // instead.
            const std::int64_t r = funct == 32 ? std::int64_t(sx(vs)) + sx(vt) : std::int64_t(sx(vs)) - sx(vt);
            if (r > INT32_MAX || r < INT32_MIN) return raise(12, pc, bd);
            write(rd, static_cast<std::uint32_t>(r));
            return true;
          }
          case 33: write(rd, vs + vt); return true;
          case 35: write(rd, vs - vt); return true;
          case 36: write(rd, vs & vt); return true;
          case 37: write(rd, vs | vt); return true;
          case 38: write(rd, vs ^ vt); return true;
          case 39: write(rd, ~(vs | vt)); return true;
          case 42: write(rd, sx(vs) < sx(vt)); return true;
          case 43: write(rd, vs < vt); return true;
          default: return raise(10, pc, bd);
        }
      case 8: {
        const std::int64_t r = std::int64_t(sx(vs)) + sx(simm);
        if (r > INT32_MAX || r < INT32_MIN) return raise(12, pc, bd);
        write(rt, static_cast<std::uint32_t>(r));
        return true;
      }
      case 9: write(rt, vs + simm); return true;
      case 10: write(rt, sx(vs) < sx(simm)); return true;
      // The immediate is sign-extended and then compared unsigned, so 0xFFFF stands for
      // 0xFFFFFFFF. The logical operations below zero-extend theirs.
      case 11: write(rt, vs < simm); return true;
      case 12: write(rt, vs & uimm); return true;
      case 13: write(rt, vs | uimm); return true;
      case 14: write(rt, vs ^ uimm); return true;
      case 15: write(rt, uimm << 16); return true;
      case 16:
        if (rs == 0) {
          // A read from cop0 has the same one-instruction delay as a load from memory.
          delayed(rt, s_.cop0[rd]);
          return true;
        }
        if (rs == 4) {
          s_.cop0[rd] = vt;
          commit_sparing(-1);
          return true;
        }
        if (rs == 16 && funct == 16) {
          const std::uint32_t st = s_.cop0[12];
          // The rfe instruction copies bits 2 to 5 of the status down to bits 0 to 3 and keeps
          // bits 4 and up: 0x14 becomes 0x15.
          s_.cop0[12] = (st & ~0x0Fu) | ((st >> 2) & 0x0Fu);
          commit_sparing(-1);
          return true;
        }
        return raise(10, pc, bd);
      case 32: delayed(rt, static_cast<std::uint32_t>(static_cast<std::int8_t>(s_.byte(ea)))); return true;
      case 33:
        // Alignment is tested before delayed is called, so a faulting load leaves its register and
        // any waiting load as they were.
        if (ea & 1) return raise(4, pc, bd, ea);
        delayed(rt, static_cast<std::uint32_t>(static_cast<std::int16_t>(s_.byte(ea) | s_.byte(ea + 1) << 8)));
        return true;
      case 34: {  // LWL: the bytes from the aligned word's start up to ea go to the top of the register
        const unsigned k = ea & 3;
        const std::uint32_t mem = s_.word(ea & ~3u);
        // With k = 1, memory word 0x44332211 and register 0xAABBCCDD, keep is 0xFFFF and the
        // result is 0x2211CCDD. k = 3 is apart because it would shift by 32.
        const std::uint32_t keep = k == 3 ? 0 : (0xFFFFFFFFu >> (8 * (k + 1)));
        delayed(rt, (cur(rt) & keep) | (mem << (24 - 8 * k)));
        return true;
      }
      case 35:
        if (ea & 3) return raise(4, pc, bd, ea);
        delayed(rt, s_.word(ea));
        return true;
      case 36: delayed(rt, s_.byte(ea)); return true;
      case 37:
        if (ea & 1) return raise(4, pc, bd, ea);
        delayed(rt, s_.byte(ea) | s_.byte(ea + 1) << 8);
        return true;
      case 38: {  // LWR: the bytes from ea to the aligned word's end go to the bottom of the register
        const unsigned k = ea & 3;
        const std::uint32_t mem = s_.word(ea & ~3u);
        // The same values with k = 1 keep 0xFF000000 and give 0xAA443322.
        const std::uint32_t keep = k == 0 ? 0 : ~(0xFFFFFFFFu >> (8 * k));
        delayed(rt, (cur(rt) & keep) | (mem >> (8 * k)));
        return true;
      }
      case 40:
        s_.set_byte(ea, static_cast<std::uint8_t>(vt));
        commit_sparing(-1);
        return true;
      case 41:
        if (ea & 1) return raise(5, pc, bd, ea);
        s_.set_byte(ea, vt & 0xFF);
        s_.set_byte(ea + 1, (vt >> 8) & 0xFF);
        commit_sparing(-1);
        return true;
      case 42: {  // SWL
        const unsigned k = ea & 3;
        // Stores the register's top k + 1 bytes: with k = 1, 0xAABBCCDD puts BB at the aligned
        // address and AA after it.
        for (unsigned b = 0; b <= k; ++b) s_.set_byte((ea & ~3u) + b, (vt >> (8 * (3 - k + b))) & 0xFF);
        commit_sparing(-1);
        return true;
      }
      case 43:
        if (ea & 3) return raise(5, pc, bd, ea);
        for (unsigned b = 0; b < 4; ++b) s_.set_byte(ea + b, (vt >> (8 * b)) & 0xFF);
        commit_sparing(-1);
        return true;
      case 46: {  // SWR
        const unsigned k = ea & 3;
        // Stores the low 4 - k bytes from ea up to the word's end: with k = 1, 0xAABBCCDD writes
        // DD, CC, BB.
        for (unsigned b = 0; b < 4 - k; ++b) s_.set_byte(ea + b, (vt >> (8 * b)) & 0xFF);
        commit_sparing(-1);
        return true;
      }
      default: return raise(10, pc, bd);
    }
  }

  const Module& m_;
  State& s_;
  // One flag per module word, indexed by byte offset / 4 and fixed after construction.
  std::vector<bool> stop_, slot_;
  // Instructions counted in the current call; run sets it back to 0 each time.
  std::uint32_t n_ = 0;
};

}  // namespace iop_reference

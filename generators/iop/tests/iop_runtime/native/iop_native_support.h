// A small runtime for generated IOP code, used only by the tests: flat little-endian RAM, exceptions recorded
// and sent to a fixed vector outside every module, division results for a zero divisor as the R3000 leaves them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vrx::iop::detail {
using std::int16_t;
using std::int32_t;
using std::int64_t;
using std::int8_t;
using std::size_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;
using std::uint8_t;

// Where a raised exception sends pc: outside every test module, so the entry function returns.
constexpr uint32_t kTestExceptionVector = 0x1FC00180u;

struct IopCpuState {
  uint32_t pc = 0;
  uint32_t gpr[32] = {};
  uint32_t hi = 0, lo = 0;
  uint32_t cop0[32] = {};
  bool pendingLoad = false;
  unsigned pendingLoadReg = 0;
  uint32_t pendingLoadValue = 0;
  bool exception = true;
  bool yielded = true;
  // What the last exception recorded.
  unsigned raised = 0, raisedCode = 0;
  uint32_t raisedPc = 0, raisedBadAddr = 0;
  bool raisedInDelaySlot = false;
};

struct IopMemory {
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);
  // Every access in order: address without segment bits, size, and whether it stored.
  uint32_t mask(uint32_t addr) const { return addr & 0x1FFFFFu; }
  uint32_t load8(uint32_t addr) { return ram[mask(addr)]; }
  uint32_t load16(uint32_t addr) {
    uint16_t v;
    std::memcpy(&v, &ram[mask(addr)], 2);
    return v;
  }
  uint32_t load32(uint32_t addr) {
    uint32_t v;
    std::memcpy(&v, &ram[mask(addr)], 4);
    return v;
  }
  void store8(uint32_t addr, uint8_t v) { ram[mask(addr)] = v; }
  void store16(uint32_t addr, uint16_t v) { std::memcpy(&ram[mask(addr)], &v, 2); }
  void store32(uint32_t addr, uint32_t v) { std::memcpy(&ram[mask(addr)], &v, 4); }
};

inline void iopRaiseException(IopCpuState& cpu, uint32_t code, uint32_t pc, bool inDelaySlot, uint32_t badAddr = 0) {
  ++cpu.raised;
  cpu.raisedCode = code;
  cpu.raisedPc = pc;
  cpu.raisedInDelaySlot = inDelaySlot;
  cpu.raisedBadAddr = badAddr;
  cpu.pc = kTestExceptionVector;
}

inline void iopDiv(IopCpuState& cpu, uint32_t dividend, uint32_t divisor) {
  const int32_t a = static_cast<int32_t>(dividend), b = static_cast<int32_t>(divisor);
  if (b == 0) {
    cpu.lo = a < 0 ? 1u : 0xFFFFFFFFu;
    cpu.hi = dividend;
    return;
  }
  if (dividend == 0x80000000u && b == -1) {
    cpu.lo = 0x80000000u;
    cpu.hi = 0;
    return;
  }
  cpu.lo = static_cast<uint32_t>(a / b);
  cpu.hi = static_cast<uint32_t>(a % b);
}

inline void iopDivu(IopCpuState& cpu, uint32_t dividend, uint32_t divisor) {
  if (divisor == 0) {
    cpu.lo = 0xFFFFFFFFu;
    cpu.hi = dividend;
    return;
  }
  cpu.lo = dividend / divisor;
  cpu.hi = dividend % divisor;
}

inline void iopSwl(IopMemory& memory, uint32_t addr, uint32_t value) {
  const uint32_t a = addr & 3u, base = addr & ~3u;
  for (uint32_t k = 0; k <= a; ++k) memory.store8(base + k, static_cast<uint8_t>(value >> (8u * (3u - a + k))));
}

inline void iopSwr(IopMemory& memory, uint32_t addr, uint32_t value) {
  const uint32_t a = addr & 3u;
  for (uint32_t k = 0; k < 4u - a; ++k) memory.store8(addr + k, static_cast<uint8_t>(value >> (8u * k)));
}

constexpr uint32_t kLwlMask[4] = {0x00FFFFFFu, 0x0000FFFFu, 0x000000FFu, 0x00000000u};
constexpr uint32_t kLwlShift[4] = {24u, 16u, 8u, 0u};
constexpr uint32_t kLwrMask[4] = {0x00000000u, 0xFF000000u, 0xFFFF0000u, 0xFFFFFF00u};
constexpr uint32_t kLwrShift[4] = {0u, 8u, 16u, 24u};

struct IopNativeModule {
  const char* name;
  uint32_t base;
  uint32_t size;
  uint64_t hash;
  uint32_t (*entry)(IopCpuState&, IopMemory&, uint32_t);
};

const IopNativeModule* iopNativeModules(size_t& count);
}  // namespace vrx::iop::detail

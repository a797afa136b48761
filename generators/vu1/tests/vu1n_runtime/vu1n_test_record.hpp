#pragma once
// The state that the vu1n-gen execution test hands to the compiled blocks and reads back: shared by the test's
// reference interpreter and the small test runtime, so both read and write the same bytes.
#include <cstdint>

namespace vu1n_test {

// Data memory of the test runtime: 64 quadwords (addresses wrap), small enough to compare whole.
inline constexpr std::uint32_t MEMORY_QUADWORDS = 64;
inline constexpr std::uint32_t MAX_PAIRS = 65;
inline constexpr std::uint32_t MAX_CALLS = 64;
inline constexpr std::uint32_t ENDED = 0x80000000u;

struct Record {
  // In: which block and how to run it.
  std::uint64_t key = 0;
  std::uint32_t pc = 0;
  std::uint32_t loop_max = 0;  // 0: the block function, else the loop function with this limit
  std::uint32_t cyc[MAX_PAIRS] = {};
  std::uint32_t history_seed = 0;
  std::uint32_t clip_chain = 0;
  // In and out: the unit's state.
  std::int32_t vi[32] = {};
  float vf[32][4] = {};
  float acc[4] = {};
  float i = 0, q = 0, p = 0;
  std::uint32_t top = 0, itop = 0;
  std::uint32_t d_enabled = 0, t_enabled = 0, stopped_d = 0, stopped_t = 0;
  std::uint32_t memory[MEMORY_QUADWORDS * 4] = {};
  // Out.
  std::uint64_t result = 0;  // the block function's pc, or the loop function's (iterations << 32 | pc)
  std::uint32_t call_count = 0;
  std::uint32_t calls[MAX_CALLS][3] = {};  // (kind 1 lower / 2 upper / 3 xgkick, pc or address, word)
  std::uint32_t unused = 0;                // no padding: records are compared byte for byte
};
static_assert(sizeof(Record) % 8 == 0 && sizeof(Record) == 2784);

// The runtime's flag history before a block: a fixed function of the cycle, so both sides agree on it.
inline std::uint32_t mac_history(std::uint32_t seed, std::uint32_t cycle) {
  return ((cycle * 2654435761u) ^ seed) & 0xFFFFu;
}
inline std::uint32_t clip_history(std::uint32_t seed, std::uint32_t cycle) {
  return ((cycle * 40503u) ^ (seed >> 3)) & 0xFFFFFFu;
}

}  // namespace vu1n_test

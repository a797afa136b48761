#pragma once
// SHA-256 (FIPS 180-4) in plain C++. The library's SHA-256 uses it where no system implementation is available
// (Windows builds); elsewhere it is the reference the system one is tested against.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace disc {

using Sha256Digest = std::array<std::uint8_t, 32>;

struct Sha256Portable {
  std::uint8_t block[64]{};
  std::size_t fill = 0;
  std::uint64_t total = 0;
  std::uint32_t h[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                        0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
};

void sha256_portable_update(Sha256Portable& state, std::span<const std::uint8_t> bytes);
// Pads and finishes; the state is spent afterwards.
Sha256Digest sha256_portable_finish(Sha256Portable& state);

}  // namespace disc

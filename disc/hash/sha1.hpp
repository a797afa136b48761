#pragma once
// Streaming SHA-1 (FIPS 180-4).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace disc {

using Sha1Digest = std::array<std::uint8_t, 20>;

struct Sha1 {
  std::uint8_t block[64]{};
  std::size_t fill = 0;
  std::uint64_t total = 0;
  std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
};

void sha1_update(Sha1& state, std::span<const std::uint8_t> bytes);
// Pads and finishes; the state is spent afterwards.
Sha1Digest sha1_finish(Sha1& state);
Sha1Digest sha1_digest(std::span<const std::uint8_t> bytes);
std::string sha1_hex(std::span<const std::uint8_t> bytes);

// Lower-case hex of any bytes, two digits per byte.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace disc

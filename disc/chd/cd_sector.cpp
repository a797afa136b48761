#include "disc/chd/cd_sector.hpp"

#include <algorithm>

namespace disc {

namespace {

CdEccTables build_tables() {
  CdEccTables t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned d = (i << 1) ^ ((i & 0x80) ? 0x11Du : 0u);
    t.doubling[i] = static_cast<std::uint8_t>(d);
    t.division[(d ^ i) & 0xFF] = static_cast<std::uint8_t>(i);
  }
  return t;
}

// The two parity bytes of one P or Q vector, from the running a (Horner sum with doubling) and b (plain XOR).
struct ParityPair {
  std::uint8_t a;
  std::uint8_t b;
};

inline ParityPair finish(const CdEccTables& t, std::uint8_t a, std::uint8_t b) {
  a = t.division[t.doubling[a] ^ b];
  return {a, static_cast<std::uint8_t>(a ^ b)};
}

}  // namespace

const CdEccTables& cd_ecc_tables() {
  static const CdEccTables tables = build_tables();  // initialised once, thread-safe
  return tables;
}

void write_cd_sync(std::span<std::uint8_t, cd_sector_bytes> sector) {
  sector[0] = 0x00;
  for (std::size_t i = 1; i < 11; ++i) sector[i] = 0xFF;
  sector[11] = 0x00;
}

void write_cd_ecc_p(std::span<std::uint8_t, cd_sector_bytes> sector) {
  const CdEccTables& t = cd_ecc_tables();
  std::uint8_t* s = sector.data();
  for (std::size_t c = 0; c < 86; ++c) {
    std::uint8_t a = 0, b = 0;
    for (std::size_t k = 0; k < 24; ++k) {
      std::uint8_t x = s[12 + c + 86 * k];
      a = t.doubling[a ^ x];
      b ^= x;
    }
    ParityPair p = finish(t, a, b);
    s[2076 + c] = p.a;
    s[2162 + c] = p.b;
  }
}

void write_cd_ecc_q(std::span<std::uint8_t, cd_sector_bytes> sector) {
  const CdEccTables& t = cd_ecc_tables();
  std::uint8_t* s = sector.data();
  for (std::size_t d = 0; d < 52; ++d) {
    std::size_t p = 86 * (d / 2) + (d % 2);
    std::uint8_t a = 0, b = 0;
    for (std::size_t k = 0; k < 43; ++k) {
      std::uint8_t x = s[12 + p];
      a = t.doubling[a ^ x];
      b ^= x;
      p += 88;
      if (p >= 2236) p -= 2236;
    }
    ParityPair q = finish(t, a, b);
    s[2248 + d] = q.a;
    s[2300 + d] = q.b;
  }
}

void rebuild_cd_sector(std::span<std::uint8_t, cd_sector_bytes> sector) {
  write_cd_sync(sector);
  // A Mode 2 Form 1 sector's parity is computed as if its four header bytes were zero (so that the parity
  // survives a change of address); the images' producers drop and rebuild it that way, so do the same here.
  constexpr std::size_t header = 12, header_bytes = 4, mode_byte = 15;
  const bool mode2 = sector[mode_byte] == 2;
  std::array<std::uint8_t, header_bytes> saved{};
  if (mode2) {
    std::copy_n(sector.begin() + header, header_bytes, saved.begin());
    std::fill_n(sector.begin() + header, header_bytes, std::uint8_t(0));
  }
  write_cd_ecc_p(sector);
  write_cd_ecc_q(sector);
  if (mode2) std::copy(saved.begin(), saved.end(), sector.begin() + header);
}

}  // namespace disc

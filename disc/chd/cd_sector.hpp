#pragma once
// CD-ROM sector rebuilding for the CD hunk codecs: restores the 12-byte sync pattern and the P and Q parity
// bytes (ECMA-130 layout) of a 2352-byte sector whose producer dropped them. The header (bytes 12 to 15), the
// user data and the EDC are left as they are. Both parities cover the header: as it stands in a Mode 1 sector
// (or any mode byte but 2), and as four zero bytes in a Mode 2 sector, whose Form 1 parity is defined that way.
//
// Use: for each frame i of a decoded CD hunk whose bit is set in the hunk's error-correction bitmap, call
//   disc::rebuild_cd_sector(std::span<std::uint8_t>(hunk).subspan(i * disc::cd_frame_bytes)
//                               .first<disc::cd_sector_bytes>());
// The tables are built once per process on first use (thread-safe) and only read afterwards.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace disc {

inline constexpr std::size_t cd_sector_bytes = 2352;
inline constexpr std::size_t cd_subcode_bytes = 96;
inline constexpr std::size_t cd_frame_bytes = cd_sector_bytes + cd_subcode_bytes;  // 2448

// GF(2^8) tables over x^8 + x^4 + x^3 + x^2 + 1: doubling[i] = i * 2 in the field; division is the inverse of
// i -> doubling[i] ^ i.
struct CdEccTables {
  std::array<std::uint8_t, 256> doubling;
  std::array<std::uint8_t, 256> division;
};
const CdEccTables& cd_ecc_tables();

// Bytes 0 to 11: 0x00, ten times 0xFF, 0x00.
void write_cd_sync(std::span<std::uint8_t, cd_sector_bytes> sector);
// P parity (bytes 2076 to 2247) over bytes 12 to 2075; then Q parity (bytes 2248 to 2351) over 12 to 2247.
void write_cd_ecc_p(std::span<std::uint8_t, cd_sector_bytes> sector);
void write_cd_ecc_q(std::span<std::uint8_t, cd_sector_bytes> sector);
// Sync, then P, then Q (over a zero header when the mode byte, byte 15, is 2).
void rebuild_cd_sector(std::span<std::uint8_t, cd_sector_bytes> sector);

}  // namespace disc

#pragma once
// The 8 MB PS2 memory-card image with ECC (Mcd001.ps2): a freshly formatted image, the per-page ECC, and a
// check that tells blank from formatted cards and counts pages whose ECC does not match their data.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace disc {

inline constexpr std::size_t kCardPageData = 512;
inline constexpr std::size_t kCardPageSize = 528;  // data + 16 spare bytes
inline constexpr std::size_t kCardPages = 16384;
inline constexpr std::size_t kCardImageSize = kCardPageSize * kCardPages;  // 8,650,752
inline constexpr std::string_view kCardMagic = "Sony PS2 Memory Card Format 1.2.0.0";

// Seconds, minutes, hours, day of month (1-31), month (1-12), year; Japan time.
struct CardTimestamp {
  std::uint8_t second = 0, minute = 0, hour = 0, day = 1, month = 1;
  std::uint16_t year = 2000;
  bool operator==(const CardTimestamp&) const = default;
};

// The card time of a Unix time: UTC + 9 hours, proleptic Gregorian calendar; times before 1970 count as 0.
CardTimestamp card_timestamp(std::int64_t unix_seconds);

struct CardCheck {
  std::vector<std::uint32_t> bad_pages;  // ascending
  bool formatted = false;
};

// The three ECC bytes of one 128-byte chunk.
std::array<std::uint8_t, 3> chunk_ecc(std::span<const std::uint8_t, 128> chunk);
// The 16 spare bytes of a page: the ECC of its four chunks, then four 0xFF bytes.
std::array<std::uint8_t, 16> page_ecc(std::span<const std::uint8_t, 512> data);

std::vector<std::uint8_t> formatted_card_image(const CardTimestamp& when);

// Creates a formatted card at `card` (never replacing anything there). `shown` is the path as typed.
std::expected<void, std::string> mc_format(const std::filesystem::path& card, std::string_view shown);
std::expected<CardCheck, std::string> mc_check(std::span<const std::uint8_t> image);
// The size error of mc_check, for callers that refuse a file by its size before reading it.
std::string card_size_error(std::uint64_t size);

}  // namespace disc

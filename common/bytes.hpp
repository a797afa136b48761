#pragma once
// Little-endian integers read from and stored into byte buffers (disc formats, memory cards, archives): the
// caller has checked that the bytes are there. And a buffer that grows by chunks only up to a limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace common {

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

inline void store_le16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_le32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends a chunk to `buffer` (a std::string or a byte vector) unless that would make it longer than `limit`
// bytes: then nothing is appended and the answer is false. A body read from a server is gathered through
// this, so that neither an endless answer nor a length the server announces decides how much memory it takes.
template <class Buffer>
bool append_within(Buffer& buffer, std::span<const std::uint8_t> chunk, std::uint64_t limit) {
  if (buffer.size() + chunk.size() > limit) return false;
  if constexpr (std::is_same_v<typename Buffer::value_type, char>)
    buffer.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  else
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  return true;
}

}  // namespace common

/*
 * Serves positioned reads from bytes in memory, cut short at their end.
 */
#include "disc/image/image_reader.hpp"

#include <algorithm>
#include <cstring>

namespace disc {

std::expected<std::size_t, std::error_code> MemoryImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= bytes_.size()) return 0;
  // Cannot wrap, as offset is below the size: 10 bytes at offset 8 give 2.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
  if (n > 0) std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

}  // namespace disc

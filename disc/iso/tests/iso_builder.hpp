#pragma once
// Hand-made ISO 9660 images for damage that no authoring tool writes (loops, cut records, bad names), and
// helpers that damage real images in place.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace iso_test {

// The damaged-disc sentence around a detail.
inline std::string damaged(const std::string& m) {
  return "the disc image is damaged or is not a PS2 game disc (" + m + "); make the ISO again from the original disc";
}

inline void put_le32(std::uint8_t* p, std::uint32_t v) { common::store_le32(std::span<std::uint8_t>(p, 4), 0, v); }
inline std::uint32_t get_le32(const std::uint8_t* p) { return common::le32(std::span<const std::uint8_t>(p, 4), 0); }

// One directory record; the identifier is taken as raw bytes.
inline std::vector<std::uint8_t> record(std::string_view id, std::uint32_t extent, std::uint32_t size, bool dir) {
  std::size_t length = 33 + id.size();
  if (length % 2) ++length;
  std::vector<std::uint8_t> r(length, 0);
  r[0] = static_cast<std::uint8_t>(length);
  put_le32(&r[2], extent);
  put_le32(&r[10], size);
  r[25] = dir ? 0x02 : 0x00;
  r[32] = static_cast<std::uint8_t>(id.size());
  std::memcpy(&r[33], id.data(), id.size());
  return r;
}

class Image {
 public:
  explicit Image(std::size_t sectors) : bytes(sectors * 2048, 0) {}

  std::uint8_t* sector(std::size_t s) { return bytes.data() + s * 2048; }

  // A primary volume descriptor at sector `at`.
  void descriptor(std::size_t at, std::uint32_t volume_sectors, std::uint32_t root_extent, std::uint32_t root_size) {
    std::uint8_t* d = sector(at);
    d[0] = 1;
    std::memcpy(d + 1, "CD001", 5);
    d[6] = 1;
    put_le32(d + 80, volume_sectors);
    auto root = record(std::string_view("\0", 1), root_extent, root_size, true);
    std::memcpy(d + 156, root.data(), root.size());
  }

  // Lays records out from sector `at` with the "." and ".." records first; a record never crosses a sector.
  // Returns the directory's byte size (whole sectors).
  std::uint32_t directory(std::size_t at, std::uint32_t parent, const std::vector<std::vector<std::uint8_t>>& records) {
    std::vector<std::vector<std::uint8_t>> all;
    all.push_back(record(std::string_view("\0", 1), static_cast<std::uint32_t>(at), 0, true));
    all.push_back(record(std::string_view("\1", 1), parent, 0, true));
    all.insert(all.end(), records.begin(), records.end());
    std::size_t offset = 0;
    for (const auto& r : all) {
      if (offset % 2048 + r.size() > 2048) offset = (offset / 2048 + 1) * 2048;
      std::memcpy(sector(at) + offset, r.data(), r.size());
      offset += r.size();
    }
    const auto size = static_cast<std::uint32_t>((offset + 2047) / 2048 * 2048);
    put_le32(sector(at) + 10, size);  // the "." record carries the directory's size
    return size;
  }

  std::vector<std::uint8_t> bytes;
};

// The offset of the first directory record whose identifier is exactly id (with its ";1" when it has one).
inline std::size_t find_record(const std::vector<std::uint8_t>& image, std::string_view id) {
  for (std::size_t i = 33; i + id.size() <= image.size(); ++i) {
    if (image[i - 1] != id.size() || std::memcmp(&image[i], id.data(), id.size()) != 0) continue;
    const std::size_t start = i - 33;
    if (image[start] >= 33 + id.size()) return start;
  }
  return std::string::npos;
}

}  // namespace iso_test

// The ISO 9660 listing over arbitrary bytes: it must end, refuse or list, never crash or run away.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "disc/iso/iso.hpp"

// The input is the image from sector 16 on: the 32 KiB system area before it is zeros, so that short inputs
// already reach the descriptor and the directories.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::uint8_t> bytes;
  bytes.assign(16 * disc::ISO_SECTOR_BYTES, 0);
  bytes.insert(bytes.end(), data, data + size);
  size = bytes.size();
  disc::MemoryImage image(bytes);
  auto listing = disc::list_iso_entries(image);
  if (listing) {
    // Reading every listed file back exercises the size bounds of the reads.
    for (const auto& entry : listing->entries) {
      auto bytes = disc::read_image_at(image, entry.first_sector * disc::ISO_SECTOR_BYTES, entry.size);
      if (!bytes || bytes->size() > size) __builtin_trap();
    }
  }
  return 0;
}

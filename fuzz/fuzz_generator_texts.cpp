// The generators' own text files as arbitrary text: the first byte picks vu1.manifest (with its pieces laid
// out over a small ELF), the manifest's piece ranges, vu1n-gen's heads file or the rows of its cache file
// (behind the header it must begin with); the rest is the text. Every reader must refuse or read, never crash;
// a manifest that reads must read back the same from its canonical form.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generators/vu1/vu1_manifest.hpp"
#include "generators/vu1/vu1_programs.hpp"
#include "generators/vu1/vu1n_gen.hpp"

namespace {

// Pieces are checked against this stand-in for the game's ELF: any offset and length below 64 KiB is inside.
const std::vector<std::uint8_t>& small_elf() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(65536);
    std::uint32_t x = 99991;
    for (auto& v : b) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return b;
  }();
  return bytes;
}

void manifest(std::string_view text) {
  const std::span<const std::uint8_t> elf = small_elf();
  auto read = gen::parse_vu1_manifest_text(text, elf);
  if (!read) return;
  const std::string canonical = gen::format_vu1_manifest(gen::vu1_elf_identity(elf), read->pieces, read->images);
  auto again = gen::parse_vu1_manifest_text(canonical, elf);
  if (!again || again->pieces != read->pieces || again->images != read->images) __builtin_trap();
  const gen::ImagesByHash images = gen::vu1_manifest_images_by_hash(elf, *read);
  if (images.images.size() + images.invalid != read->images.size()) __builtin_trap();
  for (const auto& image : images.images)
    if (image.bytes.size() != gen::VU1_IMAGE_BYTES) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: manifest(text); break;
    case 1:
      if (auto ranges = gen::manifest_piece_ranges_text(text))
        for (std::size_t i = 1; i < ranges->size(); ++i)
          if ((*ranges)[i - 1].end >= (*ranges)[i].start) __builtin_trap();  // merged: apart and ascending
      break;
    case 2:
      if (auto heads = gen::parse_vu1n_heads(text)) (void)gen::vu1n_heads_hash(*heads);
      break;
    default: {
      std::string cache = gen::vu1n_cache_header(0);
      cache += '\n';
      cache += text;
      (void)gen::parse_vu1n_cache(cache, 0);
      break;
    }
  }
  return 0;
}

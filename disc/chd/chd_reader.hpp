#pragma once
// Per-thread hunk reader over a shared ChdImage: its own file handle, compressed-bytes buffer and codec state.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "disc/chd/chd.hpp"
#include "disc/chd/chd_codecs.hpp"
#include "disc/image/image_file.hpp"

namespace disc {

struct ChdReader {
  ChdCodecState codec_states;
  std::vector<std::uint8_t> scratch;
  std::shared_ptr<const ChdImage> image;
  ImageFile file;
};

std::expected<ChdReader, ChdError> new_chd_reader(std::shared_ptr<const ChdImage> image);

// Decodes hunk n into output (exactly hunk bytes long) and checks it against its CRC-16. On an error the
// output's content is undefined and the reader stays usable.
std::expected<void, ChdError> read_hunk(ChdReader& reader, std::uint32_t n, std::span<std::uint8_t> output);

// Position of ISO byte b in the image's logical data.
std::uint64_t iso_byte_position(const ChdImage& image, std::uint64_t b);

}  // namespace disc

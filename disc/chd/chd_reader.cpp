/*
 * Turns a hunk number into decoded bytes: it follows copy entries in the map to the hunk that
 * holds the data, reads that from the file, runs the codec its entry names and compares the CRC.
 * new_chd_reader() pairs the shared, constant image with a private file handle, buffer and codec
 * state. iso_byte_position() gives the raw position from which callers work out the hunk number.
 * Failures come back as ChdError values, a failed allocation while reading a hunk included.
 */
#include "disc/chd/chd_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "common/files.hpp"

namespace disc {

std::expected<ChdReader, ChdError> new_chd_reader(std::shared_ptr<const ChdImage> image) {
  auto file = ImageFile::open(image->path);
  if (!file)
    return std::unexpected(
        ChdError{ChdError::Kind::read, common::path_error_text(common::path_to_utf8(image->path), file.error())});
  ChdReader reader;
  reader.image = std::move(image);
  reader.file = std::move(*file);
  return reader;
}

std::uint64_t iso_byte_position(const ChdImage& image, std::uint64_t b) {
  // On a CD each 2048-byte sector sits data_offset bytes into its own frame: b = 5000 is byte 904
  // of the sector in frame data_first_frame + 2.
  if (!image.is_cd) return b;
  return (image.data_first_frame + b / 2048) * chd_frame_bytes + image.data_offset + b % 2048;
}

namespace {

// "{} (hunk {}, {})".
// The codecs' texts are all damage texts.
ChdError hunk_error_context(std::string_view error, std::uint32_t hunk, std::uint32_t tag) {
  return {ChdError::Kind::damaged, fmt::format("{} (hunk {}, {})", error, hunk, codec_tag_text(tag))};
}

ChdError missing_codec_error(std::uint32_t hunk) {
  return chd_damaged_error(fmt::format("hunk {} uses a missing codec", hunk));
}

std::expected<void, ChdError> read_hunk_unguarded(ChdReader& reader, std::uint32_t n, std::span<std::uint8_t> output) {
  const ChdImage& image = *reader.image;
  const auto& map = image.map;
  if (n >= map.size()) return std::unexpected(chd_damaged_error("a hunk number is out of range"));
  std::uint32_t c = n;
  const ChdMapEntry* e = &map[c];
  const std::uint64_t hunk_count = image.summary.hunk_count;
  // Follows copies until an entry has data of its own. Up to nine links are followed; a tenth is
  // refused, which also ends loops that pass through several hunks. From here on c and e name the
  // source hunk, so later errors give its number and not n.
  for (int steps = 0; e->kind == chd_kind_self; ++steps) {
    std::uint64_t t = e->offset;
    if (steps == 9 || t >= hunk_count || t == c)
      return std::unexpected(chd_damaged_error(fmt::format("hunk {} copies an invalid hunk", c)));
    if (t >= map.size()) return std::unexpected(chd_damaged_error("a hunk number is out of range"));
    c = static_cast<std::uint32_t>(t);
    e = &map[c];
  }
  if (e->kind == chd_kind_parent)
    return std::unexpected(ChdError{ChdError::Kind::needs_parent, std::string(chd_needs_parent_text)});
  if (e->kind == chd_kind_zero) {
    std::fill(output.begin(), output.end(), std::uint8_t(0));
    return {};
  }
  // The length comes from the file: it must lie inside the file before the buffer is sized from it.
  const std::uint64_t file_size = reader.file.size();
  // Compared by subtraction, as offset + length could overflow.
  if (e->offset > file_size || e->length > file_size - e->offset)
    return std::unexpected(chd_damaged_error("it ends too soon"));
  if (e->kind == chd_kind_stored) {
    // A stored hunk is read straight into output, so its length has to match exactly.
    if (e->length != output.size())
      return std::unexpected(chd_damaged_error(fmt::format("hunk {} has the wrong size", c)));
    if (auto r = read_exact_at(reader.file, e->offset, output); !r) return r;
  } else {
    // The kinds up to chd_kind_slot3 double as indexes into codec_tags, so anything above must be
    // turned away before the lookup.
    if (e->kind > chd_kind_slot3) return std::unexpected(missing_codec_error(c));
    std::uint32_t tag = image.codec_tags[e->kind];
    reader.scratch.resize(e->length);
    if (auto r = read_exact_at(reader.file, e->offset, reader.scratch); !r) return r;
    std::expected<void, std::string> decoded;
    if (is_general_chd_codec(tag))
      decoded = decode_general_hunk(tag, reader.codec_states, reader.scratch, output);
    else if (is_cd_chd_codec(tag))
      decoded = decode_cd_hunk(tag, reader.codec_states, reader.scratch, output);
    else
      return std::unexpected(missing_codec_error(c));
    if (!decoded) return std::unexpected(hunk_error_context(decoded.error(), c, tag));
  }
  // A first codec tag of 0 marks an uncompressed image, whose map has no CRCs to compare with. For
  // a copied hunk the CRC is that of the source entry.
  if (image.codec_tags[0] != 0 && crc16_ccitt(output) != e->crc)
    return std::unexpected(chd_damaged_error(fmt::format("hunk {} does not match its checksum", c)));
  return {};
}

}  // namespace

std::expected<void, ChdError> read_hunk(ChdReader& reader, std::uint32_t n, std::span<std::uint8_t> output) {
  // scratch is sized from a length in the map, so even a length that fits the file may fail to
  // allocate; the caller gets an error value and no exception.
  try {
    return read_hunk_unguarded(reader, n, output);
  } catch (const std::bad_alloc&) {
    return std::unexpected(chd_damaged_error("a hunk is too large to decode"));
  }
}

}  // namespace disc

/*
 * Locates a named file through a table of contents, cuts its bytes out of an archive, and splits
 * WAD bytes into named entries. read_toc_file turns a matching record into an archive name, offset
 * and size, and read_toc_entry fetches that range from a folder or an ISO image through
 * read_exact. read_wad_directory works on bytes the caller already holds and returns views into
 * them, so those bytes must outlive the directory.
 */
#include "launcher/game/disc_archive.hpp"

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace {

// A record is a 12-byte name followed by three 32-bit little-endian words: archive number, size
// and start sector.
constexpr std::size_t toc_record_bytes = 24;
constexpr std::size_t toc_name_bytes = 12;
constexpr std::uint64_t toc_sector_bytes = 2048;
constexpr std::size_t wad_header_bytes = 32;
constexpr std::size_t wad_name_bytes = 24;

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && common::ascii_iequals(a, b);
}

// Allocates the full size before reading, so callers bound it first. A short read counts as a
// failure, never as partial data.
std::optional<std::vector<std::uint8_t>> read_exact(auto&& read_at, std::uint64_t offset, std::uint64_t size) {
  std::vector<std::uint8_t> out(size);
  auto got = read_at(offset, std::span<std::uint8_t>(out));
  if (!got || *got != size) return std::nullopt;
  return out;
}

}  // namespace

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes, std::size_t at_most) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < at_most && bytes[i] != 0; ++i) common::append_utf8(out, bytes[i]);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_toc_entry(const DiscFiles& files, std::string_view name,
                                                        std::uint64_t offset, std::uint64_t size) {
  if (size > max_disc_read) return std::nullopt;
  if (const auto* folder = std::get_if<DiscFolder>(&files)) {
    auto file = common::open_regular_file(folder->folder / std::string(name));
    if (!file) return std::nullopt;
    return read_exact([&](std::uint64_t at, std::span<std::uint8_t> out) { return file->read_at(at, out); }, offset,
                      size);
  }
  const auto& image = std::get<DiscImage>(files);
  for (const disc::IsoEntry& e : image.entries) {
    // Whole paths are compared, so only files in the image's root match a bare name.
    if (!ascii_iequal(e.path, name)) continue;
    // Subtracting instead of adding keeps the check from wrapping: with an entry of 100 bytes,
    // offset 90 and size 20 fail because only 10 remain.
    if (offset > e.size || size > e.size - offset) return std::nullopt;
    std::uint64_t at = e.first_sector * disc::ISO_SECTOR_BYTES;
    if (at > UINT64_MAX - offset) return std::nullopt;
    return read_exact([&](std::uint64_t p, std::span<std::uint8_t> out) { return image.image->read_at(p, out); },
                      at + offset, size);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_toc_file(const DiscFiles& files, std::span<const std::uint8_t> toc,
                                                       std::string_view wanted) {
  for (std::size_t at = 0; at + toc_record_bytes <= toc.size(); at += toc_record_bytes) {
    std::span<const std::uint8_t> record = toc.subspan(at, toc_record_bytes);
    if (!ascii_iequal(latin1_to_utf8(record, toc_name_bytes), wanted)) continue;
    // Archive numbers are stored from zero, so 0 means PART1.PAK. Widening first keeps the largest
    // number from wrapping to 0.
    std::uint64_t part = std::uint64_t{common::le32(record, 12)} + 1;
    std::uint64_t size = common::le32(record, 16);
    std::uint64_t offset = std::uint64_t{common::le32(record, 20)} * toc_sector_bytes;
    return read_toc_entry(files, fmt::format("PART{}.PAK", part), offset, size);
  }
  return std::nullopt;
}

WadDirectory read_wad_directory(std::span<const std::uint8_t> wad) {
  WadDirectory dir;
  std::uint64_t offset = 0;
  while (offset + wad_header_bytes <= wad.size()) {
    std::uint32_t type = common::le32(wad, offset);
    std::uint64_t size = common::le32(wad, offset + 4);
    std::string name = latin1_to_utf8(wad.subspan(offset + 8, wad_name_bytes), wad_name_bytes);
    if (type == 0 || (type & 0xFFFF) == 24) {  // a header only, whatever its size field says
      offset = (offset + wad_header_bytes + 15) & ~std::uint64_t{15};
      continue;
    }
    std::uint64_t end = offset + wad_header_bytes + size;
    // An entry running past the end stops the walk; the entries found before it are kept.
    if (end > wad.size()) break;
    dir.try_emplace(std::move(name), wad.subspan(offset + wad_header_bytes, size));
    // Headers start on 16-byte boundaries: a header at 0 with 20 data bytes ends at 52, so the
    // next is at 64.
    offset = (end + 15) & ~std::uint64_t{15};
  }
  return dir;
}

}  // namespace launcher

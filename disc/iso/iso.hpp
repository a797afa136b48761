#pragma once
// ISO 9660 reader for PS2 disc images (CD and DVD, including dual-layer DVD images): the flat list of the
// disc's files with their first sectors and sizes. Only what the listing needs is read: the volume descriptor
// at sector 16, the second layer's descriptor, and the directory extents. A file over 4 GiB is recorded in
// several extents (one directory record each, all but the last flagged "more to come"); the reader joins them
// into one entry, and refuses a chain that is broken off. Nothing here holds state: one open image may be
// listed by one thread at a time.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "disc/image/image_reader.hpp"

namespace disc {

inline constexpr std::uint64_t ISO_SECTOR_BYTES = 2048;
// Directories below the root that are still read: the root is depth 0.
inline constexpr unsigned ISO_MAX_DEPTH = 32;

struct IsoError {
  enum class Kind { io, invalid_data };
  Kind kind = Kind::invalid_data;
  std::string text;
  std::error_code code;  // the system's error for io failures
};

// One extent of a file recorded in several: its image sector and its byte size.
struct IsoExtent {
  std::uint64_t first_sector = 0;
  std::uint64_t size = 0;
  bool operator==(const IsoExtent&) const = default;
};

struct IsoEntry {
  std::string path;                // "DIR/FILE.EXT", version suffix removed
  std::uint64_t first_sector = 0;  // extent plus the layer offset of its tree (the first extent's)
  std::uint64_t size = 0;          // the whole file: the sum of its extents
  // The file's extents in file order when it is recorded in more than one; empty for a file in one extent.
  std::vector<IsoExtent> extents;
  bool operator==(const IsoEntry&) const = default;
};

// The extents of an entry in file order (one for a file recorded in one extent).
std::vector<IsoExtent> iso_entry_extents(const IsoEntry& entry);
// True when the extents follow each other in the image with no gap, so that (first sector, size) alone
// describes where the whole file lies.
bool iso_entry_is_contiguous(const IsoEntry& entry);

struct IsoListing {
  std::vector<IsoEntry> entries;    // first layer's files, then the second layer's, in walk order
  std::uint64_t layer1_offset = 0;  // image sector of the second layer's sector 0; 0 when single-layer
};

// The sentence that starts every damaged-image text. The tool prints those texts and the launcher reads them in
// the output of the install script (another process, so a text is all that crosses), by this one constant.
inline constexpr std::string_view disc_damaged_sentence = "the disc image is damaged or is not a PS2 game disc";
// "{disc_damaged_sentence} ({}); make the ISO again from the original disc"
IsoError disc_damaged_error(std::string_view message);
// The damaged-image error of a file name that an image may not hold: "invalid file name {}" with the name
// quoted and its control characters escaped.
IsoError invalid_file_name_error(std::string_view name);

// Reads up to count bytes at offset; fewer when the image ends first (not an error). The buffer never grows
// past what the image holds, whatever count asks for.
std::expected<std::vector<std::uint8_t>, IsoError> read_image_at(ImageReader& image, std::uint64_t offset,
                                                                 std::uint64_t count);

// The whole listing of an image.
std::expected<IsoListing, IsoError> list_iso_entries(ImageReader& image);

}  // namespace disc

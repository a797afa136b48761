#pragma once
// ISO 9660 reader for PS2 disc images (CD and DVD, including dual-layer DVD images): the flat list of the
// disc's files with their first sectors and sizes. Only what the listing needs is read: the volume descriptor
// at sector 16, the second layer's descriptor, and the directory extents.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "disc/iso/image_file.hpp"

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

struct IsoEntry {
  std::string path;               // "DIR/FILE.EXT", version suffix removed
  std::uint64_t first_sector = 0; // extent plus the layer offset of its tree
  std::uint64_t size = 0;
  bool operator==(const IsoEntry&) const = default;
};

struct IsoListing {
  std::vector<IsoEntry> entries;      // first layer's files, then the second layer's, in walk order
  std::uint64_t layer1_offset = 0;    // image sector of the second layer's sector 0; 0 when single-layer
};

// "the disc image is damaged or is not a PS2 game disc ({}); make the ISO again from the original disc"
IsoError disc_damaged_error(std::string_view message);
IsoError io_error(std::error_code code);

// Reads up to count bytes at offset; fewer when the image ends first (not an error). The buffer never grows
// past what the image holds, whatever count asks for.
std::expected<std::vector<std::uint8_t>, IsoError> read_image_at(ImageSource& image, std::uint64_t offset,
                                                                 std::uint64_t count);

// Refuses empty names, "." and "..", and names holding "/", "\", ":" or NUL.
std::expected<void, IsoError> check_iso_entry_name(std::string_view name);

// Bookkeeping of one listing that keeps damaged images from making the walk endless: the chain of directories
// being walked (a directory that names itself or an ancestor is a loop) and a budget of directory bytes.
struct IsoWalkGuard {
  std::vector<std::uint64_t> open_extents;  // image sectors of the directories on the current path
  std::uint64_t byte_budget = 0;            // directory bytes the walk may still read
};

// Appends the files of one directory, and recursively of its subdirectories, to entries.
std::expected<void, IsoError> walk_iso_directory(ImageSource& image, std::uint32_t extent, std::uint32_t size,
                                                 const std::string& parent_path, std::vector<IsoEntry>& entries,
                                                 std::uint64_t layer_offset, unsigned depth, IsoWalkGuard& guard);

// The whole listing of an image.
std::expected<IsoListing, IsoError> list_iso_entries(ImageSource& image);

// A name in the debug form used by messages: quoted, with \" \\ \0 \t \r \n and \u{..} escapes.
std::string debug_quoted(std::string_view text);

}  // namespace disc

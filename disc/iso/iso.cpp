#include "disc/iso/iso.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>
#include <span>

#include "common/bytes.hpp"

namespace disc {

IsoError disc_damaged_error(std::string_view message) {
  return IsoError{IsoError::Kind::invalid_data,
                  fmt::format("{} ({}); make the ISO again from the original disc", disc_damaged_sentence, message),
                  std::make_error_code(std::errc::illegal_byte_sequence)};
}

namespace {

IsoError io_error(std::error_code code) { return IsoError{IsoError::Kind::io, code.message(), code}; }

// Directories are parsed through a window of this size, so a directory whose 32-bit length claims gigabytes
// costs no more memory than this, whatever the image holds.
constexpr std::size_t DIRECTORY_WINDOW = std::size_t{1} << 20;
// Slack on top of twice the image size for the directory-byte budget: a sound image reads each directory once,
// so only a damaged one (directories naming the same extents over and over) runs out.
constexpr std::uint64_t BUDGET_SLACK = std::uint64_t{16} << 20;
// A record is at most 255 bytes long.
constexpr std::size_t MAX_RECORD = 255;

bool has_standard_identifier(const std::vector<std::uint8_t>& sector) {
  return sector.size() >= 6 && std::equal(sector.begin() + 1, sector.begin() + 6, "CD001");
}

std::string decode_identifier(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i]));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  if (auto semicolon = out.find(';'); semicolon != std::string::npos) out.resize(semicolon);
  return out;
}

std::string join_path(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Directory record flags.
constexpr std::uint8_t FLAG_DIRECTORY = 0x02;
constexpr std::uint8_t FLAG_MORE_EXTENTS = 0x80;  // the file goes on in the next record

// A name in the debug form used by messages: quoted, with \" \\ \0 \t \r \n and \u{..} escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

IsoError invalid_file_name_error(std::string_view name) {
  return disc_damaged_error(fmt::format("invalid file name {}", debug_quoted(name)));
}

namespace {

// Refuses empty names, "." and "..", and names holding "/", "\", ":" or NUL.
std::expected<void, IsoError> check_iso_entry_name(std::string_view name) {
  // Control characters have no place in a disc's file names; written into .disc_layout or onto a terminal they
  // would start lines or escape sequences of their own.
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
  const bool refused = name.empty() || name == "." || name == ".." || control ||
                       name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (refused) return std::unexpected(invalid_file_name_error(name));
  return {};
}

// Bookkeeping of one listing that keeps damaged images from making the walk endless: the chain of directories
// being walked (a directory that names itself or an ancestor is a loop) and a budget of directory bytes.
struct IsoWalkGuard {
  std::vector<std::uint64_t> open_extents;  // image sectors of the directories on the current path
  std::uint64_t byte_budget = 0;            // directory bytes the walk may still read
};

// Appends the files of one directory, and recursively of its subdirectories, to entries.
std::expected<void, IsoError> walk_iso_directory(ImageReader& image, std::uint32_t extent, std::uint32_t size,
                                                 const std::string& parent_path, std::vector<IsoEntry>& entries,
                                                 std::uint64_t layer_offset, unsigned depth, IsoWalkGuard& guard) {
  if (depth > ISO_MAX_DEPTH)
    return std::unexpected(
        disc_damaged_error(fmt::format("directories nested deeper than {} levels at {}", ISO_MAX_DEPTH, parent_path)));
  // extent < 2^32 and layer_offset < 2^32, so neither the sum nor the byte offset can wrap.
  const std::uint64_t sector = std::uint64_t{extent} + layer_offset;
  const std::uint64_t base = sector * ISO_SECTOR_BYTES;
  if (size > 0 && std::find(guard.open_extents.begin(), guard.open_extents.end(), sector) != guard.open_extents.end())
    return std::unexpected(disc_damaged_error(fmt::format("a directory contains itself at {}", parent_path)));

  const std::uint64_t length = image.size();
  // The bytes in hand: the declared size as far as the image holds it.
  std::uint64_t in_hand = base >= length ? 0 : std::min<std::uint64_t>(size, length - base);
  if (in_hand == 0) return {};

  guard.open_extents.push_back(sector);
  struct PopOnExit {
    IsoWalkGuard& g;
    ~PopOnExit() { g.open_extents.pop_back(); }
  } pop{guard};

  std::vector<std::uint8_t> window;
  std::uint64_t window_start = 0;  // offset in the directory of window[0]
  auto refill = [&](std::uint64_t from) -> std::expected<void, IsoError> {
    const std::uint64_t want = std::min<std::uint64_t>(DIRECTORY_WINDOW, in_hand - from);
    if (want > guard.byte_budget)
      return std::unexpected(
          disc_damaged_error(fmt::format("the directories name the same sectors over and over at {}",
                                         parent_path.empty() ? std::string("the root") : parent_path)));
    guard.byte_budget -= want;
    window.resize(static_cast<std::size_t>(want));
    auto n = image.read_at(base + from, window);
    if (!n) return std::unexpected(io_error(n.error()));
    window.resize(*n);
    window_start = from;
    if (*n < want) in_hand = from + *n;  // the image shrank under us: walk what came back
    return {};
  };
  if (auto r = refill(0); !r) return r;

  // A file recorded in several extents, while its records are being gathered.
  std::optional<IsoEntry> pieces;
  auto broken_chain = [&](const IsoEntry& file) {
    return std::unexpected(disc_damaged_error(
        fmt::format("the extents of {} are broken off (a file over 4 GiB recorded in pieces)", file.path)));
  };

  std::uint64_t position = 0;
  while (position < in_hand) {
    // Keep a whole record (at most 255 bytes) in the window.
    if (position + MAX_RECORD > window_start + window.size() && window_start + window.size() < in_hand) {
      if (auto r = refill(position); !r) return r;
      if (position >= in_hand) break;
    }
    const std::uint64_t window_left = window_start + window.size() - position;
    const std::span<const std::uint8_t> record(window.data() + (position - window_start),
                                               static_cast<std::size_t>(window_left));
    const unsigned L = record[0];
    if (L == 0) {
      position = (position / ISO_SECTOR_BYTES + 1) * ISO_SECTOR_BYTES;
      continue;
    }
    if (position + L > in_hand || L > window_left) break;  // runs past the directory's data: it ends here

    const std::uint32_t record_extent = L >= 6 ? common::le32(record, 2) : 0;
    const std::uint32_t record_size = L >= 14 ? common::le32(record, 10) : 0;
    const std::uint8_t flags = L >= 26 ? record[25] : 0;
    const bool is_directory = (flags & FLAG_DIRECTORY) != 0;
    std::size_t id_length = L >= 33 ? record[32] : 0;
    if (33 + id_length > L) id_length = 0;
    const std::uint8_t* id = record.data() + 33;

    if (!(id_length == 1 && (id[0] == 0x00 || id[0] == 0x01))) {
      std::string name = decode_identifier(id, id_length);
      if (auto checked = check_iso_entry_name(name); !checked) return std::unexpected(checked.error());
      std::string path = join_path(parent_path, name);
      if (pieces && (is_directory || pieces->path != path)) return broken_chain(*pieces);
      if (!is_directory) {
        const IsoExtent here{std::uint64_t{record_extent} + layer_offset, record_size};
        if (!pieces && (flags & FLAG_MORE_EXTENTS) != 0) {
          pieces = IsoEntry{std::move(path), here.first_sector, 0, {}};
        }
        if (pieces) {
          pieces->extents.push_back(here);
          pieces->size += here.size;
          if ((flags & FLAG_MORE_EXTENTS) == 0) {
            entries.push_back(std::move(*pieces));
            pieces.reset();
          }
        } else {
          entries.push_back(IsoEntry{std::move(path), here.first_sector, here.size, {}});
        }
      } else {
        if (auto r =
                walk_iso_directory(image, record_extent, record_size, path, entries, layer_offset, depth + 1, guard);
            !r)
          return r;
      }
    }
    position += L;
  }
  if (pieces) return broken_chain(*pieces);
  return {};
}

}  // namespace

std::vector<IsoExtent> iso_entry_extents(const IsoEntry& entry) {
  if (!entry.extents.empty()) return entry.extents;
  return {IsoExtent{entry.first_sector, entry.size}};
}

bool iso_entry_is_contiguous(const IsoEntry& entry) {
  for (std::size_t i = 1; i < entry.extents.size(); ++i) {
    const IsoExtent& before = entry.extents[i - 1];
    if (before.size % ISO_SECTOR_BYTES != 0) return false;
    if (entry.extents[i].first_sector != before.first_sector + before.size / ISO_SECTOR_BYTES) return false;
  }
  return true;
}

std::expected<std::vector<std::uint8_t>, IsoError> read_image_at(ImageReader& image, std::uint64_t offset,
                                                                 std::uint64_t count) {
  const std::uint64_t length = image.size();
  const std::uint64_t available = offset >= length ? 0 : std::min(count, length - offset);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(available));
  if (available == 0) return bytes;
  auto n = image.read_at(offset, bytes);
  if (!n) return std::unexpected(io_error(n.error()));
  bytes.resize(*n);
  return bytes;
}

std::expected<IsoListing, IsoError> list_iso_entries(ImageReader& image) {
  try {
    auto first = read_image_at(image, 16 * ISO_SECTOR_BYTES, ISO_SECTOR_BYTES);
    if (!first) return std::unexpected(first.error());
    if (!has_standard_identifier(*first))
      return std::unexpected(IsoError{IsoError::Kind::invalid_data, "not ISO9660", {}});
    if (first->size() < 190) return std::unexpected(disc_damaged_error("the volume descriptor is cut"));

    const std::uint64_t length = image.size();
    IsoWalkGuard guard;
    guard.byte_budget = length > (UINT64_MAX - BUDGET_SLACK) / 2 ? UINT64_MAX : length * 2 + BUDGET_SLACK;

    IsoListing listing;
    const auto root = std::span<const std::uint8_t>(*first).subspan(156);
    if (auto r =
            walk_iso_directory(image, common::le32(root, 2), common::le32(root, 10), "", listing.entries, 0, 0, guard);
        !r)
      return std::unexpected(r.error());

    const std::uint64_t volume_sectors = common::le32(*first, 80);
    auto second = read_image_at(image, volume_sectors * ISO_SECTOR_BYTES, ISO_SECTOR_BYTES);
    if (!second) return std::unexpected(second.error());
    if (has_standard_identifier(*second)) {
      if (second->size() < 190)
        return std::unexpected(disc_damaged_error("the second layer's volume descriptor is cut"));
      listing.layer1_offset = volume_sectors < 16 ? 0 : volume_sectors - 16;
      const auto root1 = std::span<const std::uint8_t>(*second).subspan(156);
      if (auto r = walk_iso_directory(image, common::le32(root1, 2), common::le32(root1, 10), "", listing.entries,
                                      listing.layer1_offset, 0, guard);
          !r)
        return std::unexpected(r.error());
    }
    return listing;
  } catch (const std::bad_alloc&) {
    return std::unexpected(disc_damaged_error("the directories do not fit in memory"));
  }
}

}  // namespace disc

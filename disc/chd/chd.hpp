#pragma once
// CHD version 5 images: the header, the hunk map, the metadata chain, the CD track table and the ISO view.
// open_chd reads and checks a file once and returns an immutable ChdImage that any number of readers
// (chd_reader.hpp) share while they decode hunks on their own threads.
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/image/image_file.hpp"
#include "disc/hash/sha1.hpp"

namespace disc {

inline constexpr std::uint32_t chd_max_hunk_bytes = 16777216;
inline constexpr std::uint32_t chd_frame_bytes = 2448;

// Codec tags: the four ASCII characters as a big-endian number.
constexpr std::uint32_t chd_tag(const char (&t)[5]) {
  return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
         std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint32_t(std::uint8_t(t[3]));
}
inline constexpr std::uint32_t chd_codec_zlib = chd_tag("zlib");
inline constexpr std::uint32_t chd_codec_lzma = chd_tag("lzma");
inline constexpr std::uint32_t chd_codec_huff = chd_tag("huff");
inline constexpr std::uint32_t chd_codec_flac = chd_tag("flac");
inline constexpr std::uint32_t chd_codec_zstd = chd_tag("zstd");
inline constexpr std::uint32_t chd_codec_cdzl = chd_tag("cdzl");
inline constexpr std::uint32_t chd_codec_cdlz = chd_tag("cdlz");
inline constexpr std::uint32_t chd_codec_cdzs = chd_tag("cdzs");
inline constexpr std::uint32_t chd_codec_cdfl = chd_tag("cdfl");

bool is_general_chd_codec(std::uint32_t tag);
bool is_cd_chd_codec(std::uint32_t tag);

struct ChdTrack {
  std::string type;
  std::uint64_t frames = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t pregap_frames_in_data = 0;
  std::uint32_t number = 0;
};

struct ChdSummary {
  std::vector<std::string> codec_names;
  std::optional<std::vector<ChdTrack>> tracks;  // CD images only
  std::uint64_t logical_bytes = 0;
  std::uint64_t iso_bytes = 0;
  std::uint32_t version = 0;
  std::uint32_t hunk_bytes = 0;
  std::uint32_t unit_bytes = 0;
  std::uint32_t hunk_count = 0;
  Sha1Digest raw_sha1{};
  Sha1Digest sha1{};
};

enum ChdMapKind : std::uint8_t {
  chd_kind_slot0 = 0,
  chd_kind_slot3 = 3,
  chd_kind_stored = 4,
  chd_kind_self = 5,
  chd_kind_parent = 6,
  chd_kind_zero = 254,  // uncompressed map: never written, all zero bytes
};

struct ChdMapEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint16_t crc = 0;
  std::uint8_t kind = 0;
};

// The entry's tag as stored (big-endian) followed by the SHA-1 of its data, compared as bytes.
using ChdMetadataHash = std::array<std::uint8_t, 24>;

struct ChdImage {
  bool is_cd = false;
  std::uint64_t data_first_frame = 0;
  std::uint64_t data_frames = 0;
  std::uint64_t data_offset = 0;
  std::filesystem::path path;
  ChdSummary summary;
  std::vector<ChdMapEntry> map;
  std::vector<ChdMetadataHash> metadata_hashes;
  std::array<std::uint32_t, 4> codec_tags{};
};

// Why a CHD could not be read or extracted: the kind, which callers decide by, and the single-line text that
// is shown. The kind is set where the text is made, so a text may be reworded without changing what a caller
// does with it.
struct ChdError {
  enum class Kind {
    not_chd,       // the file is something else: "not a CHD file", "not a CHD file (too short)"
    unsupported,   // a CHD version or a codec this reader does not decode
    needs_parent,  // a delta image, which needs its parent CHD
    no_iso,        // a sound CHD that holds no disc an ISO is made of (old binary track table, GD-ROM, audio only)
    damaged,       // "the CHD is damaged: {}"
    read,          // the CHD file cannot be opened or read: the system's text
    write,         // the ISO cannot be written, or the output is the CHD itself
    system,        // the system refused what the extraction needs (a decoding thread)
    cancelled,     // the progress report asked to stop: "cancelled"
  };
  Kind kind = Kind::damaged;
  std::string text;
};

// The refusal of a delta image, whether its header or a hunk's map entry shows it.
inline constexpr std::string_view chd_needs_parent_text =
    "this CHD needs a parent CHD (a delta image); use a complete CHD";

// "the CHD is damaged: {}".
std::string chd_damaged(std::string_view detail);
// The same text as a ChdError of the kind damaged.
ChdError chd_damaged_error(std::string_view detail);

// A file that cannot be opened gives "{}: {}" with the path as passed and the system's error text.
std::expected<ChdImage, ChdError> open_chd(const std::filesystem::path& path);
std::expected<ChdSummary, ChdError> probe_chd(const std::filesystem::path& path);

// Exactly buffer.size() bytes at offset; damaged "it ends too soon" when the file ends first, and the system's
// error when reading fails.
std::expected<void, ChdError> read_exact_at(ImageFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer);

// CRC-16/CCITT: polynomial 0x1021, initial 0xFFFF, MSB first, no final XOR. `crc16_ccitt_update` continues a
// running CRC.
std::uint16_t crc16_ccitt_update(std::uint16_t crc, std::span<const std::uint8_t> bytes);
inline std::uint16_t crc16_ccitt(std::span<const std::uint8_t> bytes) { return crc16_ccitt_update(0xFFFF, bytes); }

// "none" for 0, the four characters when all are printable ASCII, else "0x" and eight hex digits.
std::string codec_tag_text(std::uint32_t tag);

}  // namespace disc

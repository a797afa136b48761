#include "disc/chd/chd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "disc/chd/chd_bits.hpp"

namespace disc {

namespace {

using Kind = ChdError::Kind;

// "reading the CHD: {}" with the system's error text.
ChdError chd_read_error(const std::error_code& error) {
  return {Kind::read, fmt::format("reading the CHD: {}", error.message())};
}

// The data offset of a sector's 2048 user bytes inside a CD frame for a data track type; none otherwise.
std::optional<std::uint64_t> cd_track_data_offset(std::string_view type) {
  if (type == "MODE1" || type == "MODE1/2048" || type == "MODE2/2048" || type == "MODE2_FORM1") return 0;
  if (type == "MODE2" || type == "MODE2/2336" || type == "MODE2_FORM_MIX") return 8;
  if (type == "MODE1_RAW" || type == "MODE1/2352") return 16;
  if (type == "MODE2_RAW" || type == "MODE2/2352" || type == "CDI/2352") return 24;
  return std::nullopt;
}

constexpr std::uint64_t kMaxMapBytes = 67108864;
constexpr unsigned kMaxMetadataEntries = 4096;
// The decoded map costs sizeof(ChdMapEntry) per hunk, and a few map bits can declare billions of hunks. A
// real image stores data for most of its hunks, so the map may take up to this many times the file's size
// (and always at least kMapFloorBytes) before the header is called damaged.
constexpr std::uint64_t kMapBytesPerFileByte = 64;
constexpr std::uint64_t kMapFloorBytes = 64ull << 20;

// Fields of the version 5 header (offsets in bytes, all numbers big-endian).
constexpr std::size_t kHeaderTag = 0;            // "MComprHD"
constexpr std::size_t kHeaderVersion = 12;       // u32
constexpr std::size_t kHeaderProbeBytes = 16;    // tag, length and version: enough to tell a CHD
constexpr std::size_t kHeaderCodecs = 16;        // 4 × u32 codec tags
constexpr std::size_t kHeaderLogicalBytes = 32;  // u64
constexpr std::size_t kHeaderMapOffset = 40;     // u64
constexpr std::size_t kHeaderMetaOffset = 48;    // u64
constexpr std::size_t kHeaderHunkBytes = 56;     // u32
constexpr std::size_t kHeaderUnitBytes = 60;     // u32
constexpr std::size_t kHeaderRawSha1 = 64;       // 20 bytes
constexpr std::size_t kHeaderSha1 = 84;          // 20 bytes
constexpr std::size_t kHeaderParentSha1 = 104;   // 20 bytes, all zero unless the image needs a parent
constexpr std::size_t kHeaderBytes = 124;

// Fields of a compressed map's 16-byte header.
constexpr std::size_t kMapHeaderBytes = 16;
constexpr std::size_t kMapLength = 0;       // u32: bytes of the coded map that follow
constexpr std::size_t kMapFirstOffset = 4;  // u48: file offset of the first hunk's data
constexpr std::size_t kMapCrc = 10;         // u16: CRC-16 of the decoded map
constexpr std::size_t kMapLengthBits = 12;  // bits of a compressed length
constexpr std::size_t kMapSelfBits = 13;    // bits of a self reference
constexpr std::size_t kMapParentBits = 14;  // bits of a parent reference

// The codes of a compressed map's kind stream: the stored kinds (`ChdMapKind`, 0-6) and the run-length and
// reference shorthands that stand for them.
enum MapCode : std::uint32_t {
  code_slot0 = chd_kind_slot0,
  code_slot3 = chd_kind_slot3,
  code_stored = chd_kind_stored,
  code_self = chd_kind_self,
  code_parent = chd_kind_parent,
  code_repeat_short = 7,  // the last kind again, 2 + one more symbol times
  code_repeat_long = 8,   // the last kind again, 18 + two more symbols times
  code_self_same = 9,     // self, the same hunk as the last self reference
  code_self_next = 10,    // self, the hunk after the last self reference
  code_parent_here = 11,  // parent, this hunk's own position
  code_parent_same = 12,  // parent, the same unit as the last parent reference
  code_parent_next = 13,  // parent, one hunk after the last parent reference
};

std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Slicing-by-8 tables: t[k][x] is the CRC contribution of byte x followed by k zero bytes, so eight bytes are
// folded in with eight lookups. Built once (a function-local static is initialised thread-safely).
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;
const Crc16Tables& crc16_tables() {
  static const Crc16Tables tables = [] {
    Crc16Tables t{};
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t c = static_cast<std::uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (unsigned i = 0; i < 256; ++i)
        t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
  }();
  return tables;
}

bool is_supported_codec(std::uint32_t tag) { return is_general_chd_codec(tag) || is_cd_chd_codec(tag); }

struct Header {
  std::uint32_t version = 0;
  std::array<std::uint32_t, 4> codecs{};
  std::uint64_t logical_bytes = 0;
  std::uint64_t map_offset = 0;
  std::uint64_t metadata_offset = 0;
  std::uint32_t hunk_bytes = 0;
  std::uint32_t unit_bytes = 0;
  Sha1Digest raw_sha1{};
  Sha1Digest sha1{};
};

// One 12-byte row of the raw map, fed straight into the running CRC.
std::uint16_t crc_raw_row(std::uint16_t crc, const ChdMapEntry& e) {
  std::uint8_t row[12];
  row[0] = e.kind;
  row[1] = std::uint8_t(e.length >> 16);
  row[2] = std::uint8_t(e.length >> 8);
  row[3] = std::uint8_t(e.length);
  for (int i = 0; i < 6; ++i) row[4 + i] = std::uint8_t(e.offset >> (40 - 8 * i));
  row[10] = std::uint8_t(e.crc >> 8);
  row[11] = std::uint8_t(e.crc);
  return crc16_ccitt_update(crc, row);
}

std::expected<void, ChdError> reserve_map(std::vector<ChdMapEntry>& map, std::uint64_t hunks, std::uint64_t file_size) {
  std::uint64_t bytes = hunks * sizeof(ChdMapEntry);
  std::uint64_t limit = std::max(
      kMapFloorBytes, file_size > UINT64_MAX / kMapBytesPerFileByte ? UINT64_MAX : file_size * kMapBytesPerFileByte);
  if (bytes > limit) return std::unexpected(chd_damaged_error("it has too many hunks"));
  map.reserve(static_cast<std::size_t>(hunks));
  return {};
}

std::expected<void, ChdError> read_uncompressed_map(ImageFile& file, const Header& h, std::uint64_t hunks,
                                                    std::vector<ChdMapEntry>& map) {
  // The map is 4 bytes per hunk: its end must lie inside the file before anything is allocated.
  std::uint64_t bytes = hunks * 4;
  if (h.map_offset > file.size() || bytes > file.size() - h.map_offset)
    return std::unexpected(chd_damaged_error("it ends too soon"));
  if (auto r = reserve_map(map, hunks, file.size()); !r) return r;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(bytes));
  if (auto r = read_exact_at(file, h.map_offset, raw); !r) return r;
  for (std::uint64_t i = 0; i < hunks; ++i) {
    std::uint64_t v = be(raw.data() + 4 * i, 4);
    ChdMapEntry e;
    if (v != 0) {
      e.kind = chd_kind_stored;
      e.offset = v * h.hunk_bytes;
      e.length = h.hunk_bytes;
    } else {
      e.kind = chd_kind_zero;
    }
    map.push_back(e);
  }
  return {};
}

std::expected<void, ChdError> read_compressed_map(ImageFile& file, const Header& h, std::uint64_t hunks,
                                                  std::vector<ChdMapEntry>& map) {
  std::uint8_t mh[kMapHeaderBytes];
  if (auto r = read_exact_at(file, h.map_offset, mh); !r) return r;
  std::uint64_t length = be(mh + kMapLength, 4);
  std::uint64_t current = be(mh + kMapFirstOffset, 6);
  std::uint16_t expected_crc = static_cast<std::uint16_t>(be(mh + kMapCrc, 2));
  unsigned length_bits = mh[kMapLengthBits], self_bits = mh[kMapSelfBits], parent_bits = mh[kMapParentBits];
  if (length > kMaxMapBytes || length_bits > 32 || self_bits > 32 || parent_bits > 32)
    return std::unexpected(chd_damaged_error("its map header is invalid"));
  if (h.map_offset + kMapHeaderBytes > file.size() || length > file.size() - (h.map_offset + kMapHeaderBytes))
    return std::unexpected(chd_damaged_error("it ends too soon"));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (auto r = read_exact_at(file, h.map_offset + kMapHeaderBytes, bytes); !r) return r;
  if (auto r = reserve_map(map, hunks, file.size()); !r) return r;

  ChdBitReader bits(bytes);
  std::uint8_t lengths[16];
  int count = 0;
  while (count < 16) {
    std::uint32_t v = bits.read(4);
    if (v != 1) {
      lengths[count++] = static_cast<std::uint8_t>(v);
      continue;
    }
    std::uint32_t w = bits.read(4);
    if (w == 1) {
      lengths[count++] = 1;
      continue;
    }
    std::uint32_t repeat = bits.read(4) + 3;
    if (count + repeat > 16) return std::unexpected(chd_damaged_error("the map's Huffman tree overflows"));
    for (std::uint32_t i = 0; i < repeat; ++i) lengths[count++] = static_cast<std::uint8_t>(w);
  }
  HuffmanDecoder decoder;
  if (auto r = decoder.build(lengths, 8); !r) return std::unexpected(ChdError{Kind::damaged, std::move(r.error())});
  if (bits.bytes_consumed() > length) return std::unexpected(chd_damaged_error("the map's Huffman tree is cut"));

  // Kinds first (run-length coded), then the entries' fields, as the format lays them out.
  std::vector<std::uint8_t> kinds(static_cast<std::size_t>(hunks));
  {
    std::uint32_t repeat = 0;
    std::uint8_t last = 0;
    for (std::uint64_t i = 0; i < hunks; ++i) {
      if (repeat > 0) {
        kinds[i] = last;
        --repeat;
        continue;
      }
      std::uint32_t s = decoder.decode(bits);
      if (s == code_repeat_short) {
        kinds[i] = last;
        repeat = 2 + decoder.decode(bits);
      } else if (s == code_repeat_long) {
        kinds[i] = last;
        std::uint32_t hi = decoder.decode(bits);
        std::uint32_t lo = decoder.decode(bits);
        repeat = 2 + 16 + 16 * hi + lo;
      } else {
        kinds[i] = static_cast<std::uint8_t>(s);
        last = static_cast<std::uint8_t>(s);
      }
    }
  }

  std::uint16_t crc = 0xFFFF;
  std::uint64_t last_self = 0, last_parent = 0;
  const std::uint64_t units_per_hunk = h.hunk_bytes / h.unit_bytes;
  for (std::uint64_t i = 0; i < hunks; ++i) {
    ChdMapEntry e;
    std::uint8_t kind = kinds[i];
    switch (kind) {
      case code_slot0:
      case code_slot0 + 1:
      case code_slot0 + 2:
      case code_slot3:
        e.kind = kind;
        e.length = bits.read(length_bits);
        e.crc = static_cast<std::uint16_t>(bits.read(16));
        e.offset = current;
        current += e.length;
        break;
      case code_stored:
        e.kind = chd_kind_stored;
        e.length = h.hunk_bytes;
        e.crc = static_cast<std::uint16_t>(bits.read(16));
        e.offset = current;
        current += h.hunk_bytes;
        break;
      case code_self:
        e.kind = chd_kind_self;
        e.offset = last_self = bits.read(self_bits);
        break;
      case code_parent:
        e.kind = chd_kind_parent;
        e.offset = last_parent = bits.read(parent_bits);
        break;
      case code_self_same:
      case code_self_next:
        e.kind = chd_kind_self;
        e.offset = last_self = last_self + (kind == code_self_next ? 1 : 0);
        break;
      case code_parent_here:
        e.kind = chd_kind_parent;
        e.offset = last_parent = i * h.hunk_bytes / h.unit_bytes;
        break;
      case code_parent_same:
      case code_parent_next:
        e.kind = chd_kind_parent;
        e.offset = last_parent = last_parent + (kind == code_parent_next ? units_per_hunk : 0);
        break;
      default: return std::unexpected(chd_damaged_error(fmt::format("hunk {} has the unknown map type {}", i, kind)));
    }
    crc = crc_raw_row(crc, e);
    map.push_back(e);
  }
  if (crc != expected_crc) return std::unexpected(chd_damaged_error("its map does not match its checksum"));
  return {};
}

// The value of KEY: the rest of the first token that starts with "KEY:".
std::optional<std::string_view> track_value(const std::vector<std::string_view>& tokens, std::string_view key) {
  for (auto t : tokens)
    if (t.size() > key.size() && t.substr(0, key.size()) == key && t[key.size()] == ':')
      return t.substr(key.size() + 1);
  return std::nullopt;
}

std::expected<ChdTrack, ChdError> parse_track(std::span<const std::uint8_t> data) {
  std::string text = common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  auto tokens = common::split_white_space(text);
  ChdTrack t;
  auto number = track_value(tokens, "TRACK");
  auto parsed_number = number ? common::parse_unsigned<std::uint32_t>(*number) : std::nullopt;
  if (!parsed_number) return std::unexpected(chd_damaged_error(fmt::format("a track entry is unreadable: {}", text)));
  t.number = *parsed_number;
  auto type = track_value(tokens, "TYPE");
  if (!type) return std::unexpected(chd_damaged_error(fmt::format("a track entry has no type: {}", text)));
  t.type = std::string(*type);
  auto frames = track_value(tokens, "FRAMES");
  auto parsed_frames = frames ? common::parse_unsigned<std::uint64_t>(*frames) : std::nullopt;
  if (!parsed_frames)
    return std::unexpected(chd_damaged_error(fmt::format("a track entry has no frame count: {}", text)));
  t.frames = *parsed_frames;
  std::uint64_t pregap = 0;
  if (auto p = track_value(tokens, "PREGAP"))
    if (auto v = common::parse_unsigned<std::uint64_t>(*p)) pregap = *v;
  auto pgtype = track_value(tokens, "PGTYPE");
  if (pgtype && !pgtype->empty() && pgtype->front() == 'V') t.pregap_frames_in_data = std::min(pregap, t.frames);
  return t;
}

// Walks the metadata chain, hashing and parsing each entry as it is read so that only one entry's data is
// held at a time.
std::expected<void, ChdError> read_metadata(ImageFile& file, std::uint64_t offset, ChdImage& image,
                                            std::vector<ChdTrack>& tracks) {
  std::vector<std::uint8_t> data;
  std::unordered_set<std::uint64_t> seen;
  std::uint64_t frames_so_far = 0;
  std::optional<ChdError> track_error;
  unsigned count = 0;
  while (offset != 0) {
    // A chain that comes back to an entry already read loops for ever; so does one longer than the limit.
    if (++count > kMaxMetadataEntries || !seen.insert(offset).second)
      return std::unexpected(chd_damaged_error("its metadata loops"));
    if (offset >= file.size())
      return std::unexpected(chd_damaged_error(
          fmt::format("it ends too soon: its metadata chain points to offset {}, past its end", offset)));
    std::uint8_t eh[16];
    if (auto r = read_exact_at(file, offset, eh); !r) return r;
    std::uint32_t tag = static_cast<std::uint32_t>(be(eh, 4));
    bool hashed = eh[4] & 1;
    std::uint64_t length = be(eh + 5, 3);
    std::uint64_t next = be(eh + 8, 8);
    if (offset + 16 > file.size() || length > file.size() - (offset + 16))
      return std::unexpected(chd_damaged_error("it ends too soon"));
    data.resize(static_cast<std::size_t>(length));
    if (auto r = read_exact_at(file, offset + 16, data); !r) return r;
    if (hashed) {
      ChdMetadataHash mh{};
      std::memcpy(mh.data(), eh, 4);
      auto digest = sha1_digest(data);
      std::memcpy(mh.data() + 4, digest.data(), 20);
      image.metadata_hashes.push_back(mh);
    }
    // A track problem is only reported once the whole chain has been read: a chain that is cut or loops
    // further on is the first fault of the file.
    if (!track_error && tag == chd_tag("CHCD")) {
      track_error = {Kind::no_iso, "this CHD uses the old binary CD track format; convert it with `chdman copy`"};
    } else if (!track_error && tag == chd_tag("CHGD")) {
      track_error = {Kind::no_iso, "this CHD is a Dreamcast GD-ROM, not a PS2 disc"};
    } else if (!track_error && (tag == chd_tag("CHT2") || tag == chd_tag("CHTR"))) {
      auto track = parse_track(data);
      if (!track) {
        track_error = std::move(track.error());
      } else {
        track->start_frame = frames_so_far;
        // Frame counts come from the text: saturate, so that a track after an absurd one lies past the end.
        const std::uint64_t padded =
            track->frames > UINT64_MAX - 3 ? UINT64_MAX : (track->frames + 3) & ~std::uint64_t(3);
        frames_so_far = padded > UINT64_MAX - frames_so_far ? UINT64_MAX : frames_so_far + padded;
        tracks.push_back(std::move(*track));
      }
    }
    offset = next;
  }
  if (track_error) return std::unexpected(std::move(*track_error));
  return {};
}

std::expected<ChdImage, ChdError> open_chd_unguarded(const std::filesystem::path& path) {
  auto opened = ImageFile::open(path);
  if (!opened)
    return std::unexpected(ChdError{Kind::read, common::path_error_text(common::path_to_utf8(path), opened.error())});
  ImageFile& file = *opened;
  std::uint8_t hb[kHeaderBytes];
  auto got = file.read_at(0, std::span(hb, kHeaderProbeBytes));
  if (!got) return std::unexpected(chd_read_error(got.error()));
  if (*got < kHeaderProbeBytes) return std::unexpected(ChdError{Kind::not_chd, "not a CHD file (too short)"});
  if (std::memcmp(hb + kHeaderTag, "MComprHD", 8) != 0)
    return std::unexpected(ChdError{Kind::not_chd, "not a CHD file"});
  Header h;
  h.version = static_cast<std::uint32_t>(be(hb + kHeaderVersion, 4));
  if (h.version != 5)
    return std::unexpected(
        ChdError{Kind::unsupported,
                 fmt::format("CHD version {} is not supported (only version 5; convert it with `chdman copy` first)",
                             h.version)});
  constexpr std::size_t rest = kHeaderBytes - kHeaderProbeBytes;
  got = file.read_at(kHeaderProbeBytes, std::span(hb + kHeaderProbeBytes, rest));
  if (!got) return std::unexpected(chd_read_error(got.error()));
  if (*got < rest) return std::unexpected(chd_damaged_error("its header is cut"));
  for (int i = 0; i < 4; ++i) h.codecs[i] = static_cast<std::uint32_t>(be(hb + kHeaderCodecs + 4 * i, 4));
  h.logical_bytes = be(hb + kHeaderLogicalBytes, 8);
  h.map_offset = be(hb + kHeaderMapOffset, 8);
  h.metadata_offset = be(hb + kHeaderMetaOffset, 8);
  h.hunk_bytes = static_cast<std::uint32_t>(be(hb + kHeaderHunkBytes, 4));
  h.unit_bytes = static_cast<std::uint32_t>(be(hb + kHeaderUnitBytes, 4));
  std::memcpy(h.raw_sha1.data(), hb + kHeaderRawSha1, 20);
  std::memcpy(h.sha1.data(), hb + kHeaderSha1, 20);
  if (std::any_of(hb + kHeaderParentSha1, hb + kHeaderBytes, [](std::uint8_t b) { return b != 0; }))
    return std::unexpected(ChdError{Kind::needs_parent, std::string(chd_needs_parent_text)});
  if (h.hunk_bytes == 0 || h.unit_bytes == 0 || h.hunk_bytes > chd_max_hunk_bytes || h.hunk_bytes % h.unit_bytes != 0)
    return std::unexpected(chd_damaged_error("its hunk size is invalid"));
  std::uint64_t hunks = h.logical_bytes / h.hunk_bytes + (h.logical_bytes % h.hunk_bytes != 0 ? 1 : 0);
  if (hunks >= (1ull << 32)) return std::unexpected(chd_damaged_error("it has too many hunks"));

  ChdImage image;
  // Offsets from the header that no file of this size can hold are damage, not questions for the system.
  if (h.map_offset > file.size())
    return std::unexpected(
        chd_damaged_error(fmt::format("it ends too soon: its map lies at offset {}, past its end", h.map_offset)));
  if (h.codecs[0] != 0) {
    if (auto r = read_compressed_map(file, h, hunks, image.map); !r) return std::unexpected(r.error());
  } else {
    if (auto r = read_uncompressed_map(file, h, hunks, image.map); !r) return std::unexpected(r.error());
  }

  std::vector<ChdTrack> tracks;
  if (auto r = read_metadata(file, h.metadata_offset, image, tracks); !r) return std::unexpected(r.error());

  ChdSummary& s = image.summary;
  if (!tracks.empty()) {
    if (h.unit_bytes != chd_frame_bytes || h.hunk_bytes % chd_frame_bytes != 0)
      return std::unexpected(chd_damaged_error("a CD image without whole frames"));
    const ChdTrack* data_track = nullptr;
    std::uint64_t data_offset = 0;
    for (const auto& t : tracks)
      if (auto off = cd_track_data_offset(t.type)) {
        data_track = &t;
        data_offset = *off;
        break;
      }
    if (!data_track)
      return std::unexpected(ChdError{Kind::no_iso, "this CHD has no data track an ISO can be made of (audio only?)"});
    std::uint64_t end = data_track->start_frame + data_track->frames;
    if (end < data_track->start_frame || end > h.logical_bytes / chd_frame_bytes)
      return std::unexpected(chd_damaged_error("a track goes past the end of the data"));
    image.is_cd = true;
    image.data_offset = data_offset;
    image.data_first_frame = data_track->start_frame + data_track->pregap_frames_in_data;
    image.data_frames = data_track->frames - data_track->pregap_frames_in_data;
    s.iso_bytes = image.data_frames * 2048;
    s.tracks = std::move(tracks);
  } else {
    s.iso_bytes = h.logical_bytes;
  }

  for (auto tag : h.codecs)
    if (tag != 0) s.codec_names.push_back(codec_tag_text(tag));
  for (auto tag : h.codecs)
    if (tag != 0 && !is_supported_codec(tag))
      return std::unexpected(
          ChdError{Kind::unsupported,
                   fmt::format("this CHD uses the codec \"{}\", which is not supported", codec_tag_text(tag))});

  s.logical_bytes = h.logical_bytes;
  s.version = h.version;
  s.hunk_bytes = h.hunk_bytes;
  s.unit_bytes = h.unit_bytes;
  s.hunk_count = static_cast<std::uint32_t>(hunks);
  s.raw_sha1 = h.raw_sha1;
  s.sha1 = h.sha1;
  image.codec_tags = h.codecs;
  image.path = path;
  return image;
}

}  // namespace

bool is_general_chd_codec(std::uint32_t tag) {
  return tag == chd_codec_zlib || tag == chd_codec_lzma || tag == chd_codec_huff || tag == chd_codec_flac ||
         tag == chd_codec_zstd;
}

bool is_cd_chd_codec(std::uint32_t tag) {
  return tag == chd_codec_cdzl || tag == chd_codec_cdlz || tag == chd_codec_cdfl || tag == chd_codec_cdzs;
}

std::string chd_damaged(std::string_view detail) { return fmt::format("the CHD is damaged: {}", detail); }

ChdError chd_damaged_error(std::string_view detail) { return {ChdError::Kind::damaged, chd_damaged(detail)}; }

std::expected<ChdImage, ChdError> open_chd(const std::filesystem::path& path) {
  try {
    return open_chd_unguarded(path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(chd_damaged_error("its sizes are too large"));
  } catch (const std::length_error&) {
    return std::unexpected(chd_damaged_error("its sizes are too large"));
  }
}

std::expected<ChdSummary, ChdError> probe_chd(const std::filesystem::path& path) {
  auto image = open_chd(path);
  if (!image) return std::unexpected(image.error());
  return std::move(image->summary);
}

std::expected<void, ChdError> read_exact_at(ImageFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // Bytes that cannot lie inside the file are not asked for (an offset near 2^64 is no valid file position).
  if (offset > file.size() || buffer.size() > file.size() - offset)
    return std::unexpected(chd_damaged_error("it ends too soon"));
  auto got = file.read_at(offset, buffer);
  if (!got) return std::unexpected(chd_read_error(got.error()));
  if (*got < buffer.size()) return std::unexpected(chd_damaged_error("it ends too soon"));
  return {};
}

std::uint16_t crc16_ccitt_update(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  const auto& t = crc16_tables();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    crc = static_cast<std::uint16_t>(t[7][p[0] ^ (crc >> 8)] ^ t[6][p[1] ^ (crc & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                     t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ *p]);
  return crc;
}

std::string codec_tag_text(std::uint32_t tag) {
  if (tag == 0) return "none";
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned char c = static_cast<unsigned char>(tag >> shift);
    if (c < 0x21 || c > 0x7E) return fmt::format("0x{:08x}", tag);
    s.push_back(static_cast<char>(c));
  }
  return s;
}

std::expected<void, std::string> HuffmanDecoder::build(std::span<const std::uint8_t> lengths, unsigned max_bits) {
  std::uint32_t counts[33] = {};
  for (std::uint8_t l : lengths) {
    if (l > max_bits) return std::unexpected(chd_damaged("a Huffman code is too long"));
    counts[l]++;
  }
  std::uint32_t start[33] = {};
  std::uint64_t s = 0;
  for (int len = 32; len >= 1; --len) {
    std::uint64_t sum = s + counts[len];
    if (len != 1 && (sum & 1)) return std::unexpected(chd_damaged("a Huffman tree is inconsistent"));
    start[len] = static_cast<std::uint32_t>(s);
    s = sum / 2;
  }
  // The table is indexed by as many bits as the longest code present, not by max_bits: decoding is the same
  // (a code's entries are the same prefix region either way), and a hunk of a few KiB does not pay for
  // clearing a 64 Ki-entry table.
  unsigned longest = 1;
  for (std::uint8_t l : lengths) longest = std::max<unsigned>(longest, l);
  max_bits_ = longest;
  lookup_.assign(std::size_t(1) << longest, 0);
  for (std::size_t sym = 0; sym < lengths.size(); ++sym) {
    unsigned l = lengths[sym];
    if (l == 0) continue;
    std::uint64_t code = start[l]++;
    if (code + 1 > (std::uint64_t(1) << l))
      return std::unexpected(chd_damaged("a Huffman code does not fit its table"));
    std::uint64_t first = code << (longest - l);
    std::uint64_t last = (code + 1) << (longest - l);
    std::fill(lookup_.begin() + first, lookup_.begin() + last, static_cast<std::uint32_t>(sym * 32 + l));
  }
  return {};
}

}  // namespace disc

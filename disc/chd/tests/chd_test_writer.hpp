#pragma once
// A small CHD version 5 writer for tests: it makes the images the reference tool cannot (zstd and cdzs hunks,
// uncompressed maps with chosen block numbers, hand-made map entries and metadata chains). Hunks are
// compressed with libzstd; the compressed map uses sixteen 4-bit codes, which every reader of the format
// must accept.
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disc/chd/chd.hpp"
#include "disc/hash/sha1.hpp"

namespace chd_test {

using Bytes = std::vector<std::uint8_t>;

struct Hunk {
  std::uint8_t kind = 0;             // 0..3 codec slot, 4 stored, 5 self reference, 6 parent reference
  Bytes stored;                      // kinds 0 to 4: the bytes stored in the file
  std::uint64_t ref = 0;             // kinds 5 and 6
  std::optional<std::uint16_t> crc;  // default: CRC-16 of the hunk's raw data
};

struct Metadata {
  std::uint32_t tag = 0;
  std::string data;
  bool hashed = true;
};

struct Image {
  std::array<std::uint32_t, 4> codecs{};
  std::uint32_t hunk_bytes = 4096;
  std::uint32_t unit_bytes = 2048;
  Bytes raw;  // the logical data; logical bytes = raw.size() unless logical_bytes is set
  std::optional<std::uint64_t> logical_bytes;
  std::vector<Hunk> hunks;  // compressed map images: one per hunk
  std::vector<Metadata> metadata;
  bool uncompressed_map = false;  // codecs[0] must be 0; raw is stored, all-zero hunks left out
};

inline void put_be(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<std::uint8_t>(v);
}

class BitWriter {
 public:
  void write(std::uint64_t v, unsigned n) {
    for (int i = int(n) - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) bytes_.push_back(0);
      if (v >> i & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
      ++bits_;
    }
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::uint64_t bits_ = 0;
};

inline Bytes zstd(const std::uint8_t* data, std::size_t n) {
  Bytes out(ZSTD_compressBound(n));
  out.resize(ZSTD_compress(out.data(), out.size(), data, n, 3));
  return out;
}

// The hunk's raw bytes, zero-padded to hunk bytes.
inline Bytes hunk_data(const Image& image, std::size_t i) {
  Bytes h(image.hunk_bytes, 0);
  std::size_t at = i * image.hunk_bytes;
  if (at < image.raw.size()) {
    std::size_t n = std::min<std::size_t>(image.hunk_bytes, image.raw.size() - at);
    std::memcpy(h.data(), image.raw.data() + at, n);
  }
  return h;
}

inline std::size_t hunk_count(const Image& image) {
  std::uint64_t logical = image.logical_bytes.value_or(image.raw.size());
  return static_cast<std::size_t>((logical + image.hunk_bytes - 1) / image.hunk_bytes);
}

// Every hunk compressed with zstd (kind 0); codecs[0] should be "zstd".
inline std::vector<Hunk> zstd_hunks(const Image& image) {
  std::vector<Hunk> hunks;
  for (std::size_t i = 0; i < hunk_count(image); ++i) {
    Bytes h = hunk_data(image, i);
    hunks.push_back(Hunk{0, zstd(h.data(), h.size()), 0, std::nullopt});
  }
  return hunks;
}

// Every hunk as a cdzs hunk (kind 0): the sector and subcode areas compressed apart, no frame rebuilt.
inline std::vector<Hunk> cdzs_hunks(const Image& image) {
  std::vector<Hunk> hunks;
  const std::size_t frames = image.hunk_bytes / 2448;
  for (std::size_t i = 0; i < hunk_count(image); ++i) {
    Bytes h = hunk_data(image, i);
    Bytes sectors, subcode;
    for (std::size_t f = 0; f < frames; ++f) {
      sectors.insert(sectors.end(), h.begin() + f * 2448, h.begin() + f * 2448 + 2352);
      subcode.insert(subcode.end(), h.begin() + f * 2448 + 2352, h.begin() + (f + 1) * 2448);
    }
    Bytes base = zstd(sectors.data(), sectors.size());
    Bytes sub = zstd(subcode.data(), subcode.size());
    const std::size_t bitmap = (frames + 7) / 8, length_bytes = image.hunk_bytes < 65536 ? 2 : 3;
    Bytes out(bitmap + length_bytes, 0);
    put_be(out, bitmap, base.size(), int(length_bytes));
    out.insert(out.end(), base.begin(), base.end());
    out.insert(out.end(), sub.begin(), sub.end());
    hunks.push_back(Hunk{0, std::move(out), 0, std::nullopt});
  }
  return hunks;
}

inline Bytes build(const Image& image) {
  Bytes file(124, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  put_be(file, 8, 124, 4);
  put_be(file, 12, 5, 4);
  for (int i = 0; i < 4; ++i) put_be(file, 16 + 4 * i, image.codecs[i], 4);
  const std::uint64_t logical = image.logical_bytes.value_or(image.raw.size());
  put_be(file, 32, logical, 8);
  put_be(file, 56, image.hunk_bytes, 4);
  put_be(file, 60, image.unit_bytes, 4);

  // Metadata chain right after the header.
  std::vector<disc::ChdMetadataHash> hashes;
  if (!image.metadata.empty()) put_be(file, 48, file.size(), 8);
  for (std::size_t i = 0; i < image.metadata.size(); ++i) {
    const auto& m = image.metadata[i];
    std::size_t at = file.size();
    file.resize(at + 16 + m.data.size());
    put_be(file, at, m.tag, 4);
    file[at + 4] = m.hashed ? 1 : 0;
    put_be(file, at + 5, m.data.size(), 3);
    std::memcpy(file.data() + at + 16, m.data.data(), m.data.size());
    if (i + 1 < image.metadata.size()) put_be(file, at + 8, file.size(), 8);
    if (m.hashed) {
      disc::ChdMetadataHash h{};
      put_be(file, at, m.tag, 4);
      std::memcpy(h.data(), file.data() + at, 4);
      auto d = disc::sha1_digest(std::span(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
      std::memcpy(h.data() + 4, d.data(), 20);
      hashes.push_back(h);
    }
  }

  const std::size_t count = hunk_count(image);
  if (image.uncompressed_map) {
    std::size_t map_at = file.size();
    put_be(file, 40, map_at, 8);
    file.resize(map_at + 4 * count);
    std::size_t data_at = (file.size() + image.hunk_bytes - 1) / image.hunk_bytes * image.hunk_bytes;
    file.resize(data_at);
    for (std::size_t i = 0; i < count; ++i) {
      Bytes h = hunk_data(image, i);
      bool zero = std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
      if (zero) continue;
      put_be(file, map_at + 4 * i, file.size() / image.hunk_bytes, 4);
      file.insert(file.end(), h.begin(), h.end());
    }
  } else {
    const std::uint64_t first = file.size();
    std::uint64_t current = first;
    std::vector<disc::ChdMapEntry> entries;
    for (std::size_t i = 0; i < image.hunks.size(); ++i) {
      const Hunk& h = image.hunks[i];
      disc::ChdMapEntry e;
      e.kind = h.kind;
      if (h.kind <= 4) {
        e.offset = current;
        e.length = static_cast<std::uint32_t>(h.stored.size());
        file.insert(file.end(), h.stored.begin(), h.stored.end());
        current += h.stored.size();
        Bytes d = hunk_data(image, i);
        e.crc = h.crc.value_or(disc::crc16_ccitt(d));
      } else {
        e.offset = h.ref;
      }
      entries.push_back(e);
    }
    BitWriter bits;
    for (int i = 0; i < 16; ++i) bits.write(4, 4);  // every symbol gets a 4-bit code: symbol s is code s
    for (const auto& e : entries) bits.write(e.kind, 4);
    for (const auto& e : entries) {
      if (e.kind <= 3) {
        bits.write(e.length, 24);
        bits.write(e.crc, 16);
      } else if (e.kind == 4) {
        bits.write(e.crc, 16);
      } else if (e.kind == 5) {
        bits.write(e.offset, 32);
      } else if (e.kind == 6) {
        bits.write(e.offset, 32);
      }
    }
    std::uint16_t crc = 0xFFFF;
    std::uint64_t last_self = 0;
    for (auto e : entries) {
      // The raw map, which the CRC covers, holds kinds 9 and 10 as the self references they stand for.
      if (e.kind == 5) last_self = e.offset;
      if (e.kind == 9 || e.kind == 10) {
        e.offset = last_self = last_self + (e.kind == 10 ? 1 : 0);
        e.kind = 5;
      }
      std::uint8_t row[12];
      Bytes r(12);
      r[0] = e.kind;
      put_be(r, 1, e.kind == 4 ? image.hunk_bytes : e.length, 3);
      put_be(r, 4, e.offset, 6);
      put_be(r, 10, e.crc, 2);
      std::memcpy(row, r.data(), 12);
      crc = disc::crc16_ccitt_update(crc, row);
    }
    std::size_t map_at = file.size();
    put_be(file, 40, map_at, 8);
    file.resize(map_at + 16);
    put_be(file, map_at, bits.bytes().size(), 4);
    put_be(file, map_at + 4, first, 6);
    put_be(file, map_at + 10, crc, 2);
    file[map_at + 12] = 24;
    file[map_at + 13] = 32;
    file[map_at + 14] = 32;
    file.insert(file.end(), bits.bytes().begin(), bits.bytes().end());
  }

  // Digests over the logical bytes.
  Bytes logical_data(image.raw.begin(), image.raw.begin() + std::min<std::size_t>(image.raw.size(), logical));
  logical_data.resize(static_cast<std::size_t>(logical), 0);
  auto raw_sha1 = disc::sha1_digest(logical_data);
  std::sort(hashes.begin(), hashes.end());
  disc::Sha1 overall;
  disc::sha1_update(overall, raw_sha1);
  for (const auto& h : hashes) disc::sha1_update(overall, h);
  auto sha1 = disc::sha1_finish(overall);
  std::memcpy(file.data() + 64, raw_sha1.data(), 20);
  std::memcpy(file.data() + 84, sha1.data(), 20);
  return file;
}

// A CD track entry ("CHT2") as the reference tool writes it.
inline Metadata cd_track(unsigned number, const std::string& type, std::uint64_t frames, std::uint64_t pregap = 0,
                         const std::string& pgtype = "MODE1") {
  return Metadata{disc::chd_tag("CHT2"),
                  "TRACK:" + std::to_string(number) + " TYPE:" + type +
                      " SUBTYPE:NONE FRAMES:" + std::to_string(frames) + " PREGAP:" + std::to_string(pregap) +
                      " PGTYPE:" + pgtype + " PGSUB:RW POSTGAP:0",
                  true};
}

}  // namespace chd_test

#pragma once
// Test-only: the game's disc archives as it packs them (WAD archives of named entries, PART archives and the
// table of contents), with save-point textures in the console's swizzled 8-bit layout and their palettes.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/testing/testing.hpp"

namespace saves_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  common::store_le32(b, at, v);
}
inline void pad16(Bytes& b) { b.resize((b.size() + 15) / 16 * 16); }

struct Wad {
  Bytes bytes;
  Wad& header_only(std::uint32_t type, std::uint32_t size) {
    std::size_t at = bytes.size();
    bytes.resize(at + 32);
    put32(bytes, at, type);
    put32(bytes, at + 4, size);
    pad16(bytes);
    return *this;
  }
  Wad& entry(const std::string& name, const Bytes& data, std::uint32_t type = 1) {
    std::size_t at = bytes.size();
    bytes.resize(at + 32);
    put32(bytes, at, type);
    put32(bytes, at + 4, std::uint32_t(data.size()));
    std::memcpy(bytes.data() + at + 8, name.data(), std::min<std::size_t>(name.size(), 24));
    bytes.insert(bytes.end(), data.begin(), data.end());
    pad16(bytes);
    return *this;
  }
};

inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The PSMT8 position of pixel (x, y) in a texture of this width.
inline std::size_t swizzled(std::size_t x, std::size_t y, std::size_t width) {
  std::size_t block_row = y & ~std::size_t{15};
  std::size_t row_in_pair = (y & 1) | ((y >> 1) & 6);
  std::size_t column = 4 * ((x + ((y + 2) & 4)) & 7) + (((x >> 2) & 2) | ((y >> 1) & 1));
  return (block_row + 2 * row_in_pair) * width + 2 * (x & ~std::size_t{15}) + column;
}
inline std::uint8_t index_at(std::size_t x, std::size_t y) { return std::uint8_t(x * 7 + y * 29); }
inline std::uint8_t csm1(std::uint8_t i) { return std::uint8_t((i & 0xE7) | ((i & 0x08) << 1) | ((i & 0x10) >> 1)); }

inline Bytes texture(std::uint32_t w, std::uint32_t h, std::uint32_t bpp = 8) {
  Bytes t(24 + std::size_t{w} * h, 0);
  put32(t, 4, w);
  put32(t, 8, h);
  put32(t, 16, bpp);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      if (std::size_t s = swizzled(x, y, w); 24 + s < t.size()) t[24 + s] = index_at(x, y);
  return t;
}
inline Bytes palette(std::size_t size = 1048) {
  Bytes p(size, 0);
  for (std::size_t j = 0; j < 256 && 24 + 4 * j + 3 < size; ++j) {
    p[24 + 4 * j] = std::uint8_t(j);
    p[24 + 4 * j + 1] = std::uint8_t(255 - j);
    p[24 + 4 * j + 2] = std::uint8_t(j * 3);
    p[24 + 4 * j + 3] = std::uint8_t(j);  // alpha on the GS scale
  }
  return p;
}
inline Bytes texture_record(const std::string& image, const std::string& pal) {
  Bytes r(52, 0);
  std::memcpy(r.data() + 4, image.data(), image.size());
  std::memcpy(r.data() + 28, pal.data(), pal.size());
  return r;
}

inline const std::string messages =
    "*3*\r\nEasy\n*4*\nNormal\n *5* \n\xA0Hard\x85\n*601*\nHarbour\n*+602*\n*602*\n* 603*\nNo\n*-604*\nNo\n"
    "*601*\nSecond\n*700*\nX\n*600*\nY\n*699*\nLast \xE9\n*9*";

inline Wad base_wad() {
  Wad w;
  w.header_only(0x00010018, 500).header_only(0, 500).entry("msgs_en.txt", text_bytes(messages));
  return w;
}
inline Wad rest_wad() {
  Wad w;
  w.entry("TXR_RestPt05", texture_record("img05", "pal05"))
      .entry("img05", texture(32, 8))
      .entry("pal05", palette())
      .entry("TXR_RestPt06", texture_record("img06", "pal05"))
      .entry("img06", texture(20, 4))
      .entry("TXR_RestPt07", texture_record("img07", "pal05"))
      .entry("img07", texture(16, 4, 4))
      .entry("TXR_RestPt08", texture_record("img05", "pal08"))
      .entry("pal08", palette(1047))
      .entry("TXR_RestPt123", texture_record("img05", "pal05"))
      .entry("img05", texture(16, 4));  // a second record of a name is never used
  return w;
}

// The disc's files: TOC records point into PART1.PAK (index 0) and PART3.PAK (index 2).
struct DiscData {
  Bytes toc, part1, part3;
  DiscData() {
    Wad base = base_wad(), rest = rest_wad();
    part1 = Bytes(2048, 0xEE);  // the base archive starts at sector 1
    part1.insert(part1.end(), base.bytes.begin(), base.bytes.end());
    part3 = rest.bytes;
    auto record = [&](const std::string& name, std::uint32_t part, std::uint32_t size, std::uint32_t sector) {
      std::size_t at = toc.size();
      toc.resize(at + 24);
      std::memcpy(toc.data() + at, name.data(), name.size());
      put32(toc, at + 12, part);
      put32(toc, at + 16, size);
      put32(toc, at + 20, sector);
    };
    record("r_base.wad", 0, std::uint32_t(base.bytes.size()), 1);  // matched without regard to case
    record("R_RESTPT.WAD", 2, std::uint32_t(rest.bytes.size()), 0);
    record("R_BASE.WAD", 1, 10, 0);  // a later record of the name is never used
    toc.push_back(0);
    toc.push_back(0);  // trailing bytes that make no record
  }
  void write(const fs::path& folder) const {
    fs::create_directories(folder);
    testing_support::write_bytes(folder / "QORVALEN.TOC", toc);
    testing_support::write_bytes(folder / "PART1.PAK", part1);
    testing_support::write_bytes(folder / "PART3.PAK", part3);
  }
};

}  // namespace saves_test

/*
 * Draws the icon as raw scanlines, deflates them with zlib and wraps the result in PNG chunks, all
 * in memory. chunk frames each part and relies on put_u32 for its length and checksum.
 */
#include "launcher/app/icon.hpp"

#include <zlib.h>

#include <cmath>
#include <string_view>

namespace launcher::app {

namespace {

// Appends the high byte first, as PNG requires on every host: 256 becomes 00 00 01 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts the data alone, while the checksum covers type and data, so `start` is taken
// after the length is written.
void chunk(std::vector<std::uint8_t>& out, std::string_view type, const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::vector<std::uint8_t> launcher_icon_png() {
  constexpr int size = 256;
  // A gold ring with a dark core on a transparent square, the colours of the start page's spinner.
  std::vector<std::uint8_t> raw;
  raw.reserve(size * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < size; ++x) {
      // Distances run from the pixel's centre, so columns 127 and 128 lie at -0.5 and +0.5 and the
      // rings stay symmetric.
      double d = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      if (d < 96) r = 0x1a, g = 0x11, b = 0x0b, a = 0xff;
      if (d >= 96 && d < 120) r = 0xe0, g = 0xb2, b = 0x5c, a = 0xff;
      // Tested last, this band overwrites the core: d = 80 first gets the dark colour, then this
      // brown.
      if (d >= 72 && d < 84) r = 0x5a, g = 0x3d, b = 0x22, a = 0xff;
      raw.insert(raw.end(), {r, g, b, a});
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  // packed_size enters as the capacity and returns as the bytes used, hence the resize. A zlib
  // failure gives an empty vector.
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return {};
  packed.resize(packed_size);
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, size);
  put_u32(header, size);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", {});
  return png;
}

}  // namespace launcher::app

/*
 * Gathers place names, difficulty names and thumbnails for saves from the game's data.
 * load_save_art opens the extracted folder or the disc image, finds two WAD files through the
 * table of contents and passes their bytes to decode_save_art, which takes the names from a
 * message file in the first and the pictures from the second. A picture is unswizzled, coloured
 * through its palette, encoded as PNG and kept as a data URL. Whatever cannot be read is left out
 * without an error.
 */
#include "launcher/game/save_art.hpp"

#include <png.h>
#include <sodium.h>

#include <charconv>
#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/game/disc_archive.hpp"
#include "launcher/settings/install_layout.hpp"

namespace launcher {

namespace json = common::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t max_toc_bytes = 1 << 20;
// Limits a decoded picture to 1024 * 1024 * 4 bytes, or 4 MiB, whatever its header says.
constexpr std::uint32_t max_picture_side = 1024;
constexpr std::size_t picture_header_bytes = 24;
// A palette has a header of the same length and then 256 colours of four bytes: 24 + 1024 = 1048.
constexpr std::size_t palette_bytes = picture_header_bytes + 256 * 4;
constexpr std::uint32_t first_place_message = 601, last_place_message = 699;

// White space of the Latin-1 range, as Unicode counts it.
bool latin1_space(std::uint8_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

std::span<const std::uint8_t> trimmed(std::span<const std::uint8_t> line) {
  std::size_t b = 0, e = line.size();
  while (b < e && latin1_space(line[b])) ++b;
  while (e > b && latin1_space(line[e - 1])) --e;
  return line.subspan(b, e - b);
}

// Latin-1 bytes have the same numbers as the first 256 Unicode code points, so 0xE9 is appended as
// the two bytes C3 A9.
std::string latin1_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t c : bytes) common::append_utf8(out, c);  // NUL bytes included
  return out;
}

// "*601*" or "*+601*": the number; none for any other line.
std::optional<std::uint32_t> marker_number(std::span<const std::uint8_t> line) {
  // A marker needs at least three bytes; a lone "*" would otherwise serve as its own first and
  // last star.
  if (line.size() < 3 || line.front() != '*' || line.back() != '*') return std::nullopt;
  std::string_view inner(reinterpret_cast<const char*>(line.data()) + 1, line.size() - 2);
  if (inner.starts_with('+')) inner.remove_prefix(1);
  if (inner.empty() || inner.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
  if (ec != std::errc() || end != inner.data() + inner.size()) return std::nullopt;
  return n;
}

// Pairs each marker line with the line after it and skips other lines. When a number occurs twice
// the first text stays, because try_emplace does not overwrite.
std::map<std::uint32_t, std::string> read_messages(std::span<const std::uint8_t> text) {
  std::vector<std::span<const std::uint8_t>> lines;
  std::size_t start = 0;
  // The loop goes one step past the last byte, so that a last line without a line feed is still
  // closed.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    if (i == text.size() && start == i) break;  // a final line feed makes no empty last line
    std::span<const std::uint8_t> line = text.subspan(start, i - start);
    if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
    lines.push_back(line);
    start = i + 1;
  }
  std::map<std::uint32_t, std::string> table;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto n = marker_number(trimmed(lines[i]));
    if (!n || i + 1 >= lines.size()) continue;
    table.try_emplace(*n, latin1_text(trimmed(lines[i + 1])));
    ++i;  // the text line is taken as text even when it looks like a marker
  }
  return table;
}

// A width x height RGBA picture as PNG; none when it cannot be encoded.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                         std::uint32_t height) {
  // The row pointers below cover width * height * 4 bytes, so a shorter span would be read past
  // its end.
  if (rgba.size() != std::uint64_t{width} * height * 4) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows(height);
  // libpng reports an error by jumping back to this setjmp, which then returns nonzero. The
  // vectors are declared above it so that the jump does not cross their construction.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  // The PNG is written to memory: libpng gives &out back through png_get_io_ptr, and each piece is
  // appended to it.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* into = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        into->insert(into->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Follows names within one directory. The record for the point, "TXR_RestPt07" for 7, holds the
// image's name in bytes 4 to 27 and the palette's in bytes 28 to 51. A missing or short entry
// gives none.
std::optional<std::string> picture(const WadDirectory& dir, std::uint16_t point) {
  auto record = dir.find(fmt::format("TXR_RestPt{:02}", point));
  if (record == dir.end() || record->second.size() < 28) return std::nullopt;
  auto image = dir.find(latin1_to_utf8(record->second.subspan(4, 24), 24));
  if (image == dir.end() || record->second.size() < 52) return std::nullopt;
  auto palette = dir.find(latin1_to_utf8(record->second.subspan(28, 24), 24));
  if (palette == dir.end()) return std::nullopt;
  std::span<const std::uint8_t> img = image->second, pal = palette->second;
  if (img.size() < picture_header_bytes) return std::nullopt;
  std::uint32_t width = common::le32(img, 4), height = common::le32(img, 8);
  if (width < 1 || width > max_picture_side || height < 1 || height > max_picture_side) return std::nullopt;
  if (common::le32(img, 16) != 8 || pal.size() < palette_bytes) return std::nullopt;
  // The unswizzle works in blocks 16 pixels wide and groups of four rows. With these multiples,
  // each group of rows reads from its own width * 4 bytes, so the offsets stay below width *
  // height.
  if (width % 16 != 0 || height % 4 != 0) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (img.size() < picture_header_bytes + pixels) return std::nullopt;

  std::vector<std::uint8_t> rgba(pixels * 4);
  const std::uint64_t available = img.size() - picture_header_bytes;
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x) {
      // The GS stores 8-bit textures in PSMT8 order: undo the swizzle.
      std::uint64_t s = ((y & ~std::uint64_t{15}) + 2 * ((y & 1) | ((y >> 1) & 6))) * width +
                        2 * (x & ~std::uint64_t{15}) + 4 * ((x + ((y + 2) & 4)) & 7) +
                        (((x >> 2) & 2) | ((y >> 1) & 1));
      // With width 64, the pixel at x 17, y 5 has the offset 6 * 64 + 32 + 20 + 0 = 436.
      if (s >= available) return std::nullopt;
      std::uint8_t i = img[picture_header_bytes + s];
      // CSM1 palettes swap bits 3 and 4 of the index.
      std::uint8_t j = static_cast<std::uint8_t>((i & 0xE7) | ((i & 0x08) << 1) | ((i & 0x10) >> 1));
      // Index 0x08 has become 0x10 here, so its colour is entry 16, at byte 24 + 4 * 16 = 88.
      const std::uint8_t* c = pal.data() + picture_header_bytes + 4 * j;
      std::uint8_t* out = rgba.data() + 4 * (y * width + x);
      out[0] = c[0];
      out[1] = c[1];
      out[2] = c[2];
      out[3] = static_cast<std::uint8_t>(std::min(2 * c[3], 255));  // 0x80 is opaque on the GS
    }
  auto png = encode_png_rgba(rgba, width, height);
  if (!png) return std::nullopt;
  // This length includes the closing NUL, which the resize below cuts off to keep it out of the
  // URL.
  std::string b64(sodium_base64_ENCODED_LEN(png->size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), png->data(), png->size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "data:image/png;base64," + b64;
}

// Fills toc_size along with the returned files; when none are returned, its value means nothing.
std::optional<DiscFiles> open_disc_files(std::string_view elf, std::string_view iso, std::uint64_t& toc_size) {
  GameDataLocation where = locate_game_data(elf, iso);
  std::error_code ec;
  if (where.extracted) {
    fs::path folder = common::path_from_utf8(elf).parent_path();
    toc_size = fs::file_size(folder / "QORVALEN.TOC", ec);
    if (ec) return std::nullopt;
    return DiscFiles{DiscFolder{folder}};
  }
  if (where.iso.empty()) return std::nullopt;
  fs::path path = common::path_from_utf8(where.iso);
  // Compressed images are not read for art.
  if (common::ascii_iequals(path.extension().string(), ".chd")) return std::nullopt;
  // The image named in the settings may have been replaced by a pipe or a device: only a regular file is read.
  auto file = common::open_regular_file(path);
  if (!file) return std::nullopt;
  auto opened = disc::ImageFile::adopt(std::move(*file), path);
  if (!opened) return std::nullopt;
  // Shared, because the returned DiscFiles still needs the image after this function ends.
  auto image = std::make_shared<disc::ImageFile>(std::move(*opened));
  auto listing = disc::list_iso_entries(*image);
  if (!listing) return std::nullopt;
  for (const disc::IsoEntry& e : listing->entries)
    if (common::ascii_iequals(e.path, "QORVALEN.TOC") && e.path.size() == 12) {
      // The size is copied before the entries are moved away, and the return ends the loop over
      // them.
      toc_size = e.size;
      return DiscFiles{DiscImage{image, std::move(listing->entries)}};
    }
  return std::nullopt;
}

// The map is sorted by number, so 2 is added before 10, which sorting the text keys would reverse.
json::Object numbered(const std::map<std::uint16_t, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.add(fmt::format("{}", k), v);
  return o;
}

}  // namespace

json::Value save_art_json(const SaveArt& art) {
  json::Array difficulties;
  for (const std::string& d : art.difficulties) difficulties.emplace_back(d);
  return json::Object()
      .add("places", numbered(art.places))
      .add("difficulties", std::move(difficulties))
      .add("thumbnails", numbered(art.thumbnails));
}

// Names and thumbnails do not depend on each other: a base WAD without msgs_en.txt still lets the
// pictures through, and a point without a usable picture gets no entry.
SaveArt decode_save_art(std::span<const std::uint8_t> base_wad, std::optional<std::span<const std::uint8_t>> rest_wad,
                        const std::vector<std::uint16_t>& points) {
  SaveArt art;
  WadDirectory base = read_wad_directory(base_wad);
  if (auto messages_entry = base.find("msgs_en.txt"); messages_entry != base.end()) {
    std::map<std::uint32_t, std::string> messages = read_messages(messages_entry->second);
    // Stopping at the first gap keeps positions fixed: entry 0 is message 3 and entry 1 is message
    // 4. If 4 is missing, 5 and 6 are dropped too.
    for (std::uint32_t n = 3; n <= 6; ++n) {
      auto found = messages.find(n);
      if (found == messages.end()) break;
      art.difficulties.push_back(found->second);
    }
    // The map is ordered, so this visits just messages 601 to 699 and stores them as places 1 to
    // 99.
    for (auto it = messages.lower_bound(first_place_message); it != messages.end() && it->first <= last_place_message;
         ++it)
      art.places[static_cast<std::uint16_t>(it->first - 600)] = it->second;
  }
  if (rest_wad) {
    WadDirectory rest = read_wad_directory(*rest_wad);
    for (std::uint16_t p : points)
      if (auto text = picture(rest, p)) art.thumbnails[p] = std::move(*text);
  }
  return art;
}

SaveArt load_save_art(std::string_view elf, std::string_view iso, const std::vector<std::uint16_t>& points) {
  std::uint64_t toc_size = 0;
  std::optional<DiscFiles> files = open_disc_files(elf, iso, toc_size);
  if (!files) return {};
  auto toc = read_toc_entry(*files, "QORVALEN.TOC", 0, std::min(toc_size, max_toc_bytes));
  if (!toc) return {};
  auto base = read_toc_file(*files, *toc, "R_BASE.WAD");
  if (!base) return {};
  // The second WAD is optional: without it the names are still returned, while without the first
  // the result is empty.
  auto rest = read_toc_file(*files, *toc, "R_RESTPT.WAD");
  std::optional<std::span<const std::uint8_t>> rest_view;
  // The view points into rest, which must stay alive until decode_save_art returns.
  if (rest) rest_view = std::span<const std::uint8_t>(*rest);
  return decode_save_art(*base, rest_view, points);
}

}  // namespace launcher

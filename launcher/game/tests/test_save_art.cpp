// Save-point art from disc archives laid out as the game packs them (table of contents, PART archives, WAD
// archives), read from a folder of extracted files and from an ISO image made by xorriso.
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include <cstring>

#include "common/testing/testing.hpp"
#include "launcher/game/disc_archive.hpp"
#include "launcher/game/save_art.hpp"

namespace saves_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
void pad16(Bytes& b) { b.resize((b.size() + 15) / 16 * 16); }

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

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The PSMT8 position of pixel (x, y) in a texture of this width.
std::size_t swizzled(std::size_t x, std::size_t y, std::size_t width) {
  std::size_t block_row = y & ~std::size_t{15};
  std::size_t row_in_pair = (y & 1) | ((y >> 1) & 6);
  std::size_t column = 4 * ((x + ((y + 2) & 4)) & 7) + (((x >> 2) & 2) | ((y >> 1) & 1));
  return (block_row + 2 * row_in_pair) * width + 2 * (x & ~std::size_t{15}) + column;
}
std::uint8_t index_at(std::size_t x, std::size_t y) { return std::uint8_t(x * 7 + y * 29); }
std::uint8_t csm1(std::uint8_t i) { return std::uint8_t((i & 0xE7) | ((i & 0x08) << 1) | ((i & 0x10) >> 1)); }

Bytes texture(std::uint32_t w, std::uint32_t h, std::uint32_t bpp = 8) {
  Bytes t(24 + std::size_t{w} * h, 0);
  put32(t, 4, w);
  put32(t, 8, h);
  put32(t, 16, bpp);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      if (std::size_t s = swizzled(x, y, w); 24 + s < t.size()) t[24 + s] = index_at(x, y);
  return t;
}
Bytes palette(std::size_t size = 1048) {
  Bytes p(size, 0);
  for (std::size_t j = 0; j < 256 && 24 + 4 * j + 3 < size; ++j) {
    p[24 + 4 * j] = std::uint8_t(j);
    p[24 + 4 * j + 1] = std::uint8_t(255 - j);
    p[24 + 4 * j + 2] = std::uint8_t(j * 3);
    p[24 + 4 * j + 3] = std::uint8_t(j);  // alpha on the GS scale
  }
  return p;
}
Bytes texture_record(const std::string& image, const std::string& pal) {
  Bytes r(52, 0);
  std::memcpy(r.data() + 4, image.data(), image.size());
  std::memcpy(r.data() + 28, pal.data(), pal.size());
  return r;
}

const std::string messages =
    "*3*\r\nEasy\n*4*\nNormal\n *5* \n\xA0Hard\x85\n*601*\nHarbour\n*+602*\n*602*\n* 603*\nNo\n*-604*\nNo\n"
    "*601*\nSecond\n*700*\nX\n*600*\nY\n*699*\nLast \xE9\n*9*";

Wad base_wad() {
  Wad w;
  w.header_only(0x00010018, 500).header_only(0, 500).entry("msgs_en.txt", text_bytes(messages));
  return w;
}
Wad rest_wad() {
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

// RGBA pixels of a PNG, decoded by libpng.
Bytes decode_png(const std::string& data_url, std::uint32_t& w, std::uint32_t& h) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(data_url.starts_with(prefix));
  std::string b64 = data_url.substr(prefix.size());
  Bytes png(b64.size());
  std::size_t n = 0;
  EXPECT_EQ(sodium_base642bin(png.data(), png.size(), b64.data(), b64.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  png.resize(n);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  w = image.width;
  h = image.height;
  return pixels;
}

TEST(SaveArt, NamesDifficultiesAndPictures) {
  Wad base = base_wad(), rest = rest_wad();
  launcher::SaveArt art = launcher::decode_save_art(base.bytes, rest.bytes, {5, 5, 6, 7, 8, 9, 123});
  EXPECT_EQ(art.difficulties, (std::vector<std::string>{"Easy", "Normal", "Hard"}));  // 6 missing
  EXPECT_EQ(art.places, (std::map<std::uint16_t, std::string>{{1, "Harbour"}, {2, "*602*"}, {99, "Last \u00e9"}}));
  ASSERT_EQ(art.thumbnails.size(), 2u);  // 5 and 123; the bad textures give none
  std::uint32_t w = 0, h = 0;
  Bytes px = decode_png(art.thumbnails.at(5), w, h);
  ASSERT_EQ(w, 32u);
  ASSERT_EQ(h, 8u);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t j = csm1(index_at(x, y));
      const std::uint8_t* p = px.data() + 4 * (y * w + x);
      ASSERT_EQ(p[0], j) << x << "," << y;
      ASSERT_EQ(p[1], 255 - j);
      ASSERT_EQ(p[2], std::uint8_t(j * 3));
      ASSERT_EQ(p[3], std::min(2 * j, 255));
    }
  EXPECT_EQ(common::json::write(launcher::save_art_json(launcher::SaveArt{})),
            R"({"places":{},"difficulties":[],"thumbnails":{}})");
  std::string json = common::json::write(launcher::save_art_json(art));
  EXPECT_TRUE(json.starts_with(R"({"places":{"1":"Harbour","2":"*602*","99":"Last é"},"difficulties":["Easy","Normal","Hard"],"thumbnails":{"5":"data:image/png;base64,)")) << json;
}

TEST(SaveArt, CsmOneIndexOrderAndWadDirectory) {
  EXPECT_EQ(csm1(0x08), 0x10);
  EXPECT_EQ(csm1(0x10), 0x08);
  EXPECT_EQ(csm1(0x18), 0x18);
  Wad w;
  w.entry("a", {1, 2}).entry("b", {3}).entry("a", {9});
  Bytes cut = w.bytes;
  auto dir = launcher::read_wad_directory(cut);
  ASSERT_EQ(dir.size(), 2u);
  EXPECT_EQ(dir.at("a")[0], 1);
  w.entry("c", Bytes(100, 7));
  cut = w.bytes;
  cut.resize(cut.size() - 20);  // the third record's data runs past the end
  EXPECT_EQ(launcher::read_wad_directory(cut).size(), 2u);
  EXPECT_TRUE(launcher::read_wad_directory(Bytes(31, 0)).empty());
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

TEST(SaveArt, FromExtractedFilesAndFromAnIso) {
  testing_support::TempDir tmp;
  DiscData disc;
  // Extracted beside the ELF: used even when an ISO is set.
  disc.write(tmp / "game");
  testing_support::write_text(tmp / "game" / "SCUS_912.04", "elf");
  launcher::SaveArt from_folder =
      launcher::load_save_art((tmp / "game" / "SCUS_912.04").string(), (tmp / "none.iso").string(), {5});
  EXPECT_EQ(from_folder.places.size(), 3u);
  EXPECT_EQ(from_folder.thumbnails.size(), 1u);

  // From an ISO: the files in its root (a copy in a subfolder never matches a bare name).
  disc.write(tmp / "src");
  disc.write(tmp / "src" / "SUB");
  auto made = testing_support::run({"xorriso", "-as", "mkisofs", "-quiet", "-o", (tmp / "disc.iso").string(),
                                    (tmp / "src").string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  fs::create_directories(tmp / "other");
  std::string elf = (tmp / "other" / "SCUS_912.04").string();
  launcher::SaveArt from_iso = launcher::load_save_art(elf, (tmp / "disc.iso").string(), {5, 123});
  Bytes base(disc.part1.begin() + 2048, disc.part1.end());
  EXPECT_EQ(from_iso, launcher::decode_save_art(base, disc.part3, {5, 123}));
  EXPECT_EQ(from_iso.thumbnails.size(), 2u);

  // What cannot be read gives empty art, never an error.
  fs::copy_file(tmp / "disc.iso", tmp / "disc.chd");
  EXPECT_EQ(launcher::load_save_art(elf, (tmp / "disc.chd").string(), {5}), launcher::SaveArt{});
  EXPECT_EQ(launcher::load_save_art(elf, "", {5}), launcher::SaveArt{});
  testing_support::write_text(tmp / "junk.iso", std::string(100000, 'j'));
  EXPECT_EQ(launcher::load_save_art(elf, (tmp / "junk.iso").string(), {5}), launcher::SaveArt{});
}

}  // namespace
}  // namespace saves_test

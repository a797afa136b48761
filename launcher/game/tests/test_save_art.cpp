// Save-point art from disc archives laid out as the game packs them (table of contents, PART archives, WAD
// archives), read from a folder of extracted files and from an ISO image made by xorriso.
#include <gtest/gtest.h>
#include <png.h>
#include <sodium.h>

#include <cstring>

#include "common/testing/testing.hpp"
#include "disc_writer.hpp"
#include "launcher/game/disc_archive.hpp"
#include "launcher/game/save_art.hpp"

namespace saves_test {
namespace {

namespace fs = std::filesystem;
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
  EXPECT_TRUE(json.starts_with(
      R"({"places":{"1":"Harbour","2":"*602*","99":"Last é"},"difficulties":["Easy","Normal","Hard"],"thumbnails":{"5":"data:image/png;base64,)"))
      << json;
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

  // A named pipe in place of an archive is never read (nor waited on): what it would hold is left out.
  disc.write(tmp / "piped");
  testing_support::write_text(tmp / "piped" / "SCUS_912.04", "elf");
  fs::remove(tmp / "piped" / "PART3.PAK");
  testing_support::Fifo pipe(tmp / "piped" / "PART3.PAK");
  launcher::SaveArt piped;
  EXPECT_TRUE(pipe.answers_without_help(
      [&] { piped = launcher::load_save_art((tmp / "piped" / "SCUS_912.04").string(), "", {5}); }));
  EXPECT_TRUE(piped.thumbnails.empty());

  // From an ISO: the files in its root (a copy in a subfolder never matches a bare name).
  disc.write(tmp / "src");
  disc.write(tmp / "src" / "SUB");
  auto made = testing_support::run(
      {"xorriso", "-as", "mkisofs", "-quiet", "-o", (tmp / "disc.iso").string(), (tmp / "src").string()});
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

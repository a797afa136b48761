// Times the saves page's reads on inputs it makes itself: the slots of a full card and of 50 backups, and the
// save art of 20 save points (256 x 256 pictures) from an ISO made by xorriso. Usage: saves_bench WORK_FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/game/card_slots.hpp"
#include "launcher/game/save_art.hpp"
#include "launcher/game/save_backups.hpp"
#include "launcher/game/tests/card_writer.hpp"
#include "launcher/game/tests/disc_writer.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: saves_bench WORK_FOLDER\n");
    return 2;
  }
  fs::path work = argv[1];
  fs::create_directories(work / "game");
  fs::path card = work / "game" / "Mcd001.ps2";
  // A full card: four slots, and the rest of the card taken by large data files.
  saves_test::CardWriter w;
  // Four files of 1900 KiB take 7600 of the card's 8192 KiB. The keys 0 to 3 match the first
  // number of each slot below, which is how a slot finds its data file.
  std::map<std::uint32_t, std::vector<std::uint8_t>> data;
  for (std::uint32_t n = 0; n < 4; ++n)
    data[n] = saves_test::CardWriter::data_file("Zone " + std::to_string(n), 1900 * 1024);
  w.add_game({saves_test::Slot{0, 0xCAFEBAD1, 1, 1, 0}, saves_test::Slot{1, 0xCAFEBAD1, 2, 2, 1},
              saves_test::Slot{2, 0xCAFEBAD1, 3, 3, 2}, saves_test::Slot{3, 0xCAFEBAD1, 4, 4, 3}},
             data, {0, 0, 9, 1, 3, 2005});
  testing_support::write_bytes(card, w.file);
  // Backups left by an earlier run in the same folder would add to the 50 and distort the timing.
  fs::remove_all(work / "game" / "save-backups");
  // The times are one second apart, so no two backups carry the same one.
  for (int i = 0; i < 50; ++i)
    if (!launcher::backup_card(card, "manual", 1767225600 + i)) return 1;

  saves_test::Wad rest;
  // Each save point gets a picture and a palette under names of its own, so the reader can't serve
  // two points from one entry. The longest name, TXR_RestPt20, has 12 characters and fits the
  // buffer with its ending zero.
  for (int p = 1; p <= 20; ++p) {
    std::string n = std::to_string(p);
    char name[16];
    std::snprintf(name, sizeof name, "TXR_RestPt%02d", p);
    rest.entry(name, saves_test::texture_record("img" + n, "pal" + n))
        .entry("img" + n, saves_test::texture(256, 256))
        .entry("pal" + n, saves_test::palette());
  }
  saves_test::DiscData disc;
  disc.part3 = rest.bytes;
  // Bytes 40 to 43 of the table take the size of part3, so this has to follow the loop that fills
  // it.
  saves_test::put32(disc.toc, 24 + 16, std::uint32_t(rest.bytes.size()));
  // Files from an earlier run would otherwise end up in the new ISO.
  fs::remove_all(work / "src");
  disc.write(work / "src");
  std::string make =
      "xorriso -as mkisofs -quiet -o '" + (work / "disc.iso").string() + "' '" + (work / "src").string() + "'";
  if (std::system(make.c_str()) != 0) return 1;
  std::string elf = (work / "game" / "SCUS_912.04").string();

  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  // The starting values are far above a real time, so the first run replaces them. The best of
  // five runs is kept, which leaves out runs slowed by a cold file cache or other work.
  double best_list = 1e9, best_art = 1e9;
  std::size_t slots = 0, backups = 0, pictures = 0;
  std::vector<std::uint16_t> points;
  for (std::uint16_t p = 1; p <= 20; ++p) points.push_back(p);
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    // Assigned and not added, so each run counts afresh: 4 slots of the card and 4 for each of 50
    // backups make 204.
    slots = launcher::read_card_slots(card).size();
    auto list = launcher::list_save_backups(card);
    backups = list.size();
    for (const auto& b : list) slots += launcher::backup_card_slots(card, b.id).size();
    auto t1 = std::chrono::steady_clock::now();
    pictures = launcher::load_save_art(elf, (work / "disc.iso").string(), points).thumbnails.size();
    auto t2 = std::chrono::steady_clock::now();
    best_list = std::min(best_list, ms(t0, t1));
    best_art = std::min(best_art, ms(t1, t2));
  }
  std::printf("slots of the card and its %zu backups (%zu slots): %.1f ms (target under 50 ms)\n", backups, slots,
              best_list);
  std::printf("save art of 20 save points from the ISO (%zu pictures of 256 x 256): %.1f ms (target under 200 ms)\n",
              pictures, best_art);
  return 0;
}

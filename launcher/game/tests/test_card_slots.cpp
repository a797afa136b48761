// The save slots read from real card structures: a card formatted by the library and filled as the format
// lays saves out, then damaged in the ways a card can be.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "card_writer.hpp"
#include "launcher/game/card_slots.hpp"

namespace saves_test {
namespace {

using launcher::SaveSlot;
const disc::CardTimestamp march_first{0, 0, 9, 1, 3, 2005};  // 09:00 Japan time = 00:00 UTC
constexpr std::int64_t march_first_utc = 1109635200;

CardWriter three_slot_card() {
  CardWriter w;
  w.add_game({Slot{0, 0xCAFEBAD1, 3600.5f, 12, 1}, Slot{7, 0xCAFEBAD1, 10.0f, 3, 2}, std::nullopt,
              Slot{2, 0xCAFEBAD1, 1.0f, 40, 3}},
             {{0, CardWriter::data_file("Harbour")},
              {7, CardWriter::data_file("ABCDEFGHIJKLMNOPQRS")},
              {2, CardWriter::data_file("x", 20)}},
             march_first);
  return w;
}

TEST(CardSlots, SlotsOfTheSaveFileInHeaderOrder) {
  CardWriter w = three_slot_card();
  std::vector<SaveSlot> slots = launcher::parse_card_slots(w.file);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].index, 0u);
  EXPECT_EQ(slots[0].file, "data0.bin");
  EXPECT_EQ(slots[0].zone, "Harbour");
  EXPECT_EQ(slots[0].playSeconds, 3600.5);
  EXPECT_EQ(slots[0].savePoint, 12);
  EXPECT_EQ(slots[0].difficulty, 1);
  EXPECT_EQ(slots[0].modifiedUnix, march_first_utc);
  EXPECT_EQ(slots[1].index, 1u);
  EXPECT_EQ(slots[1].file, "data7.bin");
  EXPECT_EQ(slots[1].zone, "ABCDEFGHIJKLMNOP");  // 16 bytes without NUL
  EXPECT_EQ(slots[2].index, 3u);                 // the gap stays a gap
  EXPECT_EQ(slots[2].zone, "");                  // a data file of 20 bytes holds no zone
  EXPECT_EQ(slots[2].savePoint, 40);
  EXPECT_EQ(launcher::card_time_to_unix(std::array<std::uint8_t, 8>{0, 0, 0, 9, 0, 3, 0xD5, 0x07}), 0);  // day 0
}

TEST(CardSlots, HeadersThatAreNotInUseOrLackTheirFile) {
  CardWriter w;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  w.add_game({Slot{1, 0xCAFEBAD1, nan}, Slot{0xFFFFFFFF, 0xCAFEBAD1}, Slot{5, 0xCAFEBAD0}, Slot{9, 0xCAFEBAD1, -5.0f}},
             {{1, CardWriter::data_file("a")}, {5, CardWriter::data_file("b")}}, march_first);
  std::vector<SaveSlot> slots = launcher::parse_card_slots(w.file);
  ASSERT_EQ(slots.size(), 1u);           // no slot number, wrong magic, missing data9.bin
  EXPECT_EQ(slots[0].playSeconds, 0.0);  // NaN
  CardWriter v;
  v.add_game({Slot{1, 0xCAFEBAD1, inf}, Slot{2, 0xCAFEBAD1, -5.0f}},
             {{1, CardWriter::data_file("a")}, {2, CardWriter::data_file("b")}}, march_first);
  for (const SaveSlot& s : launcher::parse_card_slots(v.file)) EXPECT_EQ(s.playSeconds, 0.0);
}

TEST(CardSlots, ShortSaveFileReadsMissingFieldsAsZero) {
  CardWriter w;
  w.add_game({Slot{0, 0xCAFEBAD1, 1.0f, 1, 1}, Slot{1, 0xCAFEBAD1, 1.0f, 1, 1}, Slot{2, 0xCAFEBAD1, 2.0f, 9, 2},
              Slot{3, 0xCAFEBAD1, 3.0f, 9, 3}},
             {{0, CardWriter::data_file("a")},
              {1, CardWriter::data_file("b")},
              {2, CardWriter::data_file("c")},
              {3, CardWriter::data_file("d")}},
             march_first, 40);
  std::vector<SaveSlot> slots = launcher::parse_card_slots(w.file);
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[2].index, 2u);
  EXPECT_EQ(slots[2].playSeconds, 0.0);
  EXPECT_EQ(slots[2].savePoint, 0);
  EXPECT_EQ(slots[2].difficulty, 0);
}

// Each damage gives fewer slots, never an error, and never a walk without end.
TEST(CardSlots, DamagedCards) {
  struct Case {
    const char* what;
    std::function<void(CardWriter&)> damage;
    std::size_t slots;
  } cases[] = {
      {"intact", [](CardWriter&) {}, 3},
      {"one byte short", [](CardWriter& w) { w.file.pop_back(); }, 0},
      {"cut to half", [](CardWriter& w) { w.file.resize(w.file.size() / 2); }, 0},
      {"another magic", [](CardWriter& w) { w.file[0] = 'X'; }, 0},
      {"pages per cluster 9", [](CardWriter& w) { w.file[0x2A] = 9; }, 0},
      {"indirect FAT past the card", [](CardWriter& w) { w.put32(0x50, 0x10000); }, 0},
      {"FAT cluster past the card", [](CardWriter& w) { w.put32(8 * cluster_bytes, 0x10000); }, 0},
      {"root claims 100000 entries", [](CardWriter& w) { w.put32(CardWriter::cluster_logical(0) + 4, 100000); }, 3},
      {"every chain loops onto itself",
       [](CardWriter& w) {
         for (std::uint32_t k = 0; k < 8192; ++k)
           if (w.fat(k) == 0xFFFFFFFF) w.set_fat(k, 0x80000000u | k);
       },
       3},
      {"root chain cut before the game folder", [](CardWriter& w) { w.set_fat(0, 0x80000000u | 8000); }, 0},
  };
  for (const Case& c : cases) {
    CardWriter w = three_slot_card();
    c.damage(w);
    EXPECT_EQ(launcher::parse_card_slots(w.file).size(), c.slots) << c.what;
  }
}

TEST(CardSlots, EntriesPointingPastTheCard) {
  CardWriter w;
  w.add_game({Slot{0, 0xCAFEBAD1, 5.0f, 2, 1}}, {{0, CardWriter::data_file("Harbour")}}, march_first);
  // Entry 3 of the game folder is data0.bin: its first cluster past the card gives no bytes, so no zone.
  w.put32(w.folder_entry_logical(w.game_folder, 3) + 0x10, 0x7FFFFF00);
  std::vector<SaveSlot> slots = launcher::parse_card_slots(w.file);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].zone, "");
  EXPECT_EQ(slots[0].savePoint, 2);
  // The save file's entry (2) past the card: no slot table, no slots.
  w.put32(w.folder_entry_logical(w.game_folder, 2) + 0x10, 0xFFFFFFF0);
  EXPECT_TRUE(launcher::parse_card_slots(w.file).empty());
}

TEST(CardSlots, FolderNamedLikeTheSaveFileIsNotTheSaveFile) {
  CardWriter w;
  const std::string name = "BASCUS-91204QorValen";
  // A file of the folder's name in the root, and a folder of the save file's name inside the game folder.
  w.add_root_entry(
      CardWriter::entry(CardWriter::file_mode, 64, w.store(std::vector<std::uint8_t>(64)), march_first, name));
  EXPECT_TRUE(launcher::parse_card_slots(w.file).empty());
  CardWriter v;
  std::vector<std::vector<std::uint8_t>> entries{
      CardWriter::entry(CardWriter::folder_mode, 0, 0, march_first, "."),
      CardWriter::entry(CardWriter::folder_mode, 0, 0, march_first, ".."),
      CardWriter::entry(CardWriter::folder_mode, 64, v.store(std::vector<std::uint8_t>(64)), march_first, name)};
  v.add_root_entry(CardWriter::entry(CardWriter::folder_mode, 3, v.store_folder(entries), march_first, name));
  EXPECT_TRUE(launcher::parse_card_slots(v.file).empty());
}

}  // namespace
}  // namespace saves_test

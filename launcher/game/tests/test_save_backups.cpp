// Backups beside the card, restore, and the load request, on real folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "card_writer.hpp"
#include "common/files.hpp"
#include "common/testing/testing.hpp"
#include "launcher/game/save_backups.hpp"

namespace saves_test {
namespace {

namespace fs = std::filesystem;
using launcher::SaveBackup;
// Used as the clock in these tests. Ids and the "created" text come from it in UTC, so this second
// gives the id 20260101-000000.
constexpr std::int64_t new_year = 1767225600;  // 2026-01-01T00:00:00Z

// A temporary game folder with the paths of the card and its backups. Members are initialized in
// the order they are declared and each path builds on an earlier member, so the order must stay.
// Only the game folder is created: some tests check that no backups folder appears.
struct Folder {
  testing_support::TempDir tmp;
  fs::path game = tmp / "game";
  fs::path card = game / "Mcd001.ps2";
  fs::path backups = game / "save-backups";
  Folder() { fs::create_directories(game); }
  void write_card(const std::vector<std::uint8_t>& bytes) const {
    // A fatal assertion leaves just this function, so after a failed write the calling test still
    // goes on.
    ASSERT_FALSE(common::write_file_atomic(card, bytes, game / "card.tmp"));
  }
  std::vector<std::uint8_t> card_bytes() const { return testing_support::read_bytes(card); }
};

// The image has one save in slot 0, and the zone text is the part that varies. Different zones
// therefore give cards with different bytes, and the text can be read back through the slots.
std::vector<std::uint8_t> card_with_zone(const std::string& zone) {
  CardWriter w;
  w.add_game({Slot{0, 0xCAFEBAD1, 1.0f, 1, 0}}, {{0, CardWriter::data_file(zone)}}, {0, 0, 9, 1, 3, 2005});
  return w.file;
}

TEST(BackupId, WholeTextIsChecked) {
  // Any run of digits is a valid suffix, also 0, 1, 02 and 100, although the launcher itself hands
  // out 2 to 99.
  for (const char* ok : {"20260101-120000", "20260101-120000-2", "20260101-120000-99", "20260101-120000-1",
                         "20260101-120000-100", "20260101-120000-02", "20260101-120000-0"})
    EXPECT_TRUE(launcher::is_backup_id(ok)) << ok;
  // The pattern must cover the whole text, so a sign, a space, a path part or an empty suffix
  // after a good beginning spoils it. Names ending in ".unfinished" must fail too, since they mark
  // backups still being written.
  for (const char* bad : {"20260101-000000-2x", "20260101-000000-", "20260101-00000", "2026010A-000000",
                          "20240101-120000-/../../x", "20260101-120000--1", "20260101-120000-+1", "20260101-120000-1 ",
                          "20260101-120000-2/..", "/20260101-120000", "20260101-120000\\x", "20260101-120000x1",
                          "20260101_120000", "20260101-120000.unfinished", "20260101-120000-2.unfinished", ""})
    EXPECT_FALSE(launcher::is_backup_id(bad)) << bad;
  // The length of 18 takes in the zero byte and the "-2" behind it. A check that stopped at the
  // zero byte would see a valid id of 15 characters.
  EXPECT_FALSE(launcher::is_backup_id(std::string("20260101-120000\0-2", 18)));
}

TEST(Backups, SameSecondGetsSuffixesAndTheFolderHoldsTheCardAndItsMeta) {
  Folder f;
  f.write_card(card_with_zone("Harbour"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The clock stands still, so the three backups compete for one name. The first gets the bare
    // id and the numbering then begins at 2.
    auto b = launcher::backup_card(f.card, "manual", new_year);
    ASSERT_TRUE(b.has_value()) << b.error().text;
    ids.push_back(b->id);
    EXPECT_EQ(b->created, "2026-01-01T00:00:00");
    EXPECT_EQ(b->size, 8650752u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"20260101-000000", "20260101-000000-2", "20260101-000000-3"}));
  EXPECT_EQ(testing_support::read_text(f.backups / "20260101-000000" / "backup.json"),
            "{\n  \"created\": \"2026-01-01T00:00:00\",\n  \"created_unix\": 1767225600,\n  \"source\": \"manual\",\n"
            "  \"size\": 8650752,\n  \"card\": \"Mcd001.ps2\"\n}\n");
  EXPECT_EQ(testing_support::read_bytes(f.backups / "20260101-000000-2" / "Mcd001.ps2"), f.card_bytes());
  EXPECT_FALSE(fs::exists(f.backups / "20260101-000000" / "Mcd001.ps2.tmp"));
  // Every name of the second taken: refused.
  for (int k = 4; k <= 99; ++k) fs::create_directory(f.backups / ("20260101-000000-" + std::to_string(k)));
  EXPECT_EQ(launcher::backup_card(f.card, "manual", new_year).error().text, "no free backup folder");
  // The slots are read from the card copy inside the named backup.
  auto slots = launcher::backup_card_slots(f.card, "20260101-000000-3");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].zone, "Harbour");
}

TEST(Backups, AreWrittenUnderANameThatIsNoIdAndWhatAKilledOneLeftGoesAtTheNext) {
  Folder f;
  f.write_card(card_with_zone("Harbour"));
  // What backups killed while they wrote left behind, and a folder of the user's that only looks alike.
  for (const char* left : {"20250101-000000.unfinished", "20260101-000000-2.unfinished"}) {
    fs::create_directories(f.backups / left);
    testing_support::write_text(f.backups / left / "Mcd001.ps2.tmp", "part of a card");
  }
  // "notes" is no id, so this folder must survive the clean-up.
  fs::create_directories(f.backups / "notes.unfinished");
  auto made = launcher::backup_card(f.card, "manual", new_year);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(f.backups)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"20260101-000000", "notes.unfinished"}));
  EXPECT_EQ(testing_support::read_bytes(f.backups / "20260101-000000" / "Mcd001.ps2"), f.card_bytes());
  // A name taken by something that is no folder is skipped like a backup's.
  testing_support::write_text(f.backups / "20260101-000000-2", "a file");
  made = launcher::backup_card(f.card, "manual", new_year);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  // The bare id belongs to the first backup and -2 to a plain file, which leaves -3.
  EXPECT_EQ(made->id, "20260101-000000-3");
  EXPECT_FALSE(fs::exists(f.backups / "20260101-000000.unfinished"));
}

TEST(Backups, RefusalsLeaveNoFolder) {
  Folder f;
  EXPECT_EQ(launcher::backup_card("", "manual", new_year).error().text, "there is no memory card");
  // An empty path and a path without a file give the same refusal.
  EXPECT_EQ(launcher::backup_card(f.card, "manual", new_year).error().text, "there is no memory card");
  // A card of the wrong size is refused instead of copied.
  f.write_card(std::vector<std::uint8_t>(1000, 1));
  EXPECT_EQ(launcher::backup_card(f.card, "manual", new_year).error().text,
            "the memory card file has an unexpected size");
  fs::remove(f.card);
  fs::create_directory(f.card);  // a folder where the card should be
  EXPECT_FALSE(launcher::backup_card(f.card, "manual", new_year).has_value());
  // An empty backups folder may remain, but nothing inside it, not even an unfinished one.
  EXPECT_TRUE(!fs::exists(f.backups) || fs::is_empty(f.backups));
}

TEST(Backups, ListingSkipsWhatIsNotABackupAndPutsTheNewestFirst) {
  Folder f;
  f.write_card(card_with_zone("a"));
  ASSERT_TRUE(launcher::backup_card(f.card, "manual", new_year));
  ASSERT_TRUE(launcher::backup_card(f.card, "manual", new_year));
  ASSERT_TRUE(launcher::backup_card(f.card, "manual", new_year));
  // One day is 86400 seconds, so this backup gets the id 20260102-000000.
  ASSERT_TRUE(launcher::backup_card(f.card, "before-restore", new_year + 86400));
  // Makes a folder with a card copy but no backup.json; the callers add one where the case needs
  // it.
  auto copy_as = [&](const std::string& id) {
    fs::create_directories(f.backups / id);
    fs::copy_file(f.backups / "20260101-000000" / "Mcd001.ps2", f.backups / id / "Mcd001.ps2");
  };
  copy_as("notes");
  copy_as("20260103-000000");  // no backup.json
  copy_as("20260104-000000");
  // The repeated key makes backup.json unusable, and the folder is then left out of the list.
  testing_support::write_text(f.backups / "20260104-000000" / "backup.json",
                              R"({"created":"x","created_unix":1,"created_unix":2,"source":"s","size":1})");
  copy_as("20260105-000000");
  // The time must be written as an integer: 1.0 is not accepted.
  testing_support::write_text(f.backups / "20260105-000000" / "backup.json",
                              R"({"created":"x","created_unix":1.0,"source":"s","size":1})");
  fs::create_directories(f.backups / "20260106-000000" / "Mcd001.ps2");  // a folder in place of the card
  // The description is good here, so the folder in place of the card is the one thing that rules
  // this entry out.
  fs::copy_file(f.backups / "20260101-000000" / "backup.json", f.backups / "20260106-000000" / "backup.json");
  // Folders numbered by hand beyond the launcher's own -2..-99 are backups too.
  for (const char* id : {"20260101-000000-1", "20260101-000000-100"}) {
    copy_as(id);
    fs::copy_file(f.backups / "20260101-000000" / "backup.json", f.backups / id / "backup.json");
  }
  std::vector<std::string> ids;
  for (const SaveBackup& b : launcher::list_save_backups(f.card)) ids.push_back(b.id);
  // The order matches the ids compared as text, from high to low, not by the number in the suffix.
  // So -100 comes after -2 and before -1, and the bare id is last.
  EXPECT_EQ(ids, (std::vector<std::string>{"20260102-000000", "20260101-000000-3", "20260101-000000-2",
                                           "20260101-000000-100", "20260101-000000-1", "20260101-000000"}));
  EXPECT_EQ(launcher::backup_card_slots(f.card, "20260101-000000-100").size(), 1u);
  f.write_card(card_with_zone("b"));
  // Restoring ten days later first saves the current card, and that new backup has the latest date
  // and heads the list.
  ASSERT_TRUE(launcher::restore_card_backup(f.card, "20260101-000000-1", false, new_year + 10 * 86400));
  EXPECT_EQ(f.card_bytes(), testing_support::read_bytes(f.backups / "20260101-000000" / "Mcd001.ps2"));
  EXPECT_EQ(launcher::list_save_backups(f.card)[0].source, "before-restore");
  EXPECT_TRUE(launcher::list_save_backups("").empty());
}

TEST(Restore, PutsTheBackupInPlaceAfterKeepingTheCurrentCard) {
  Folder f;
  f.write_card(card_with_zone("old"));
  auto kept = launcher::backup_card(f.card, "manual", new_year);
  ASSERT_TRUE(kept);
  std::vector<std::uint8_t> old_card = f.card_bytes();
  // The card changes after the backup, so the checks below can tell the two versions apart.
  f.write_card(card_with_zone("new"));
  std::vector<std::uint8_t> new_card = f.card_bytes();

  // The third argument says that the game is running. The refusal comes before any work: the card
  // is unchanged and no extra backup is made.
  EXPECT_EQ(launcher::restore_card_backup(f.card, kept->id, true, new_year + 60).error().text, "the game is running");
  EXPECT_EQ(f.card_bytes(), new_card);
  EXPECT_EQ(launcher::list_save_backups(f.card).size(), 1u);

  ASSERT_TRUE(launcher::restore_card_backup(f.card, kept->id, false, new_year + 60));
  EXPECT_EQ(f.card_bytes(), old_card);
  auto list = launcher::list_save_backups(f.card);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].source, "before-restore");
  // The card that was replaced is kept whole in the "before-restore" backup, so a restore can
  // itself be undone.
  EXPECT_EQ(testing_support::read_bytes(f.backups / list[0].id / "Mcd001.ps2"), new_card);
  EXPECT_FALSE(fs::exists(f.game / "Mcd001.ps2.restoring"));

  // Without a card there is nothing to keep first.
  fs::remove(f.card);
  // The count stays at two because there was no card to save, yet the restore still succeeds.
  ASSERT_TRUE(launcher::restore_card_backup(f.card, kept->id, false, new_year + 120));
  EXPECT_EQ(launcher::list_save_backups(f.card).size(), 2u);
  EXPECT_EQ(f.card_bytes(), old_card);
}

TEST(Restore, FailedWriteLeavesTheCardAsItWas) {
  Folder f;
  f.write_card(card_with_zone("old"));
  auto kept = launcher::backup_card(f.card, "manual", new_year);
  ASSERT_TRUE(kept);
  f.write_card(card_with_zone("new"));
  std::vector<std::uint8_t> current = f.card_bytes();
  fs::create_directory(f.game / "Mcd001.ps2.restoring");  // the temporary name is taken by a folder
  // The new content has to be written under the temporary name before it takes the card's place,
  // so a failure at that step leaves the card's bytes alone.
  EXPECT_FALSE(launcher::restore_card_backup(f.card, kept->id, false, new_year + 60).has_value());
  EXPECT_EQ(f.card_bytes(), current);
}

// Ids from the page never reach outside the backup folder: refused before any join.
TEST(Restore, HostileIdsTouchNothing) {
  Folder f;
  f.write_card(card_with_zone("x"));
  // Joined to the backups path and normalized, the last id below leads to this folder, which holds
  // a real card file.
  fs::create_directories(f.tmp / "x");
  fs::copy_file(f.card, f.tmp / "x" / "Mcd001.ps2");
  std::vector<std::uint8_t> card = f.card_bytes();
  for (const char* id :
       {"20240101-120000-/../../x", "../x", "/etc", "20240101-120000\\..\\x", "..", "20240101-120000-2/../../../x"}) {
    // The text is the one for a missing backup, whether the id climbs with "..", is absolute or
    // uses backslashes.
    EXPECT_EQ(launcher::restore_card_backup(f.card, id, false, new_year).error().text, "the backup is not there") << id;
    EXPECT_TRUE(launcher::backup_card_slots(f.card, id).empty()) << id;
  }
  EXPECT_EQ(f.card_bytes(), card);
  // A restore normally saves the current card first. No backups folder here shows that the id was
  // refused before that step.
  EXPECT_FALSE(fs::exists(f.backups));
}

TEST(LoadRequest, SlotsZeroToThreeOnly) {
  Folder f;
  EXPECT_EQ(launcher::write_load_request(f.card, 4, new_year).error().text, "there is no slot 4");
  // The slot is checked before the card: with both wrong, the message is about the slot.
  EXPECT_EQ(launcher::write_load_request("", 4, new_year).error().text, "there is no slot 4");
  EXPECT_EQ(launcher::write_load_request("", 2, new_year).error().text, "there is no memory card");
  // No card file was written in this test. The request needs the card's path only to find the
  // folder it goes into.
  ASSERT_TRUE(launcher::write_load_request(f.card, 2, new_year));
  EXPECT_EQ(testing_support::read_text(f.game / "load-request"), "slot=2\ncreated_unix=1767225600\n");
  EXPECT_FALSE(fs::exists(f.game / "load-request.tmp"));
}

}  // namespace
}  // namespace saves_test

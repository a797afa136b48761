// End-to-end tests of `discwright mc-format` and `discwright mc-check`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::run_discwright;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace {
// A whole card image: 16384 pages of 528 bytes, each 512 data bytes followed by 16 spare bytes
// that hold the ECC. 16384 * 528 = 8650752.
constexpr std::size_t kCard = 8650752;
}

TEST(MemoryCardCommands, FormatThenCheck) {
  TempDir dir;
  // The working directory is the temporary folder, so the bare name given here is also the name
  // the messages print.
  auto r = run_discwright({"mc-format", "Mcd001.ps2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[mc-format] formatted 8 MB card written to Mcd001.ps2\n");
  EXPECT_EQ(r.err, "");
  auto card = read_bytes(dir / "Mcd001.ps2");
  // Must stop the test on a mismatch: the lines below index into the buffer and would run past the
  // end of a short card.
  ASSERT_EQ(card.size(), kCard);
  // The format string at the start of the superblock is 35 characters long, with no terminator
  // compared.
  EXPECT_EQ(std::string(card.begin(), card.begin() + 35), "Sony PS2 Memory Card Format 1.2.0.0");
  EXPECT_FALSE(fs::exists(dir / "Mcd001.ps2.tmp"));

  r = run_discwright({"mc-check", "Mcd001.ps2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "[mc-check] Mcd001.ps2: formatted, 0 page(s) with a bad ECC\n");

  // One flipped data byte in a FAT page.
  card[18 * 528 + 3] ^= 0x40;
  write_bytes(dir / "flipped.ps2", card);
  r = run_discwright({"mc-check", "flipped.ps2"}, {.cwd = dir.path()});
  // A bad ECC changes the exit code to 1, but the report still goes to standard output because the
  // card could be judged.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[mc-check] flipped.ps2: formatted, 1 page(s) with a bad ECC\n");
}

TEST(MemoryCardCommands, FormatNeverReplaces) {
  TempDir dir;
  // A file of zero bytes counts as existing too, so a check based on size or content would fail
  // here.
  write_bytes(dir / "empty.ps2", {});
  write_bytes(dir / "save.ps2", {'s', 'a', 'v', 'e'});
  fs::create_directory(dir / "folder.ps2");
  for (const std::string name : {"empty.ps2", "save.ps2", "folder.ps2"}) {
    auto r = run_discwright({"mc-format", name}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, name + " already exists: the card is never replaced\n");
  }
  EXPECT_EQ(read_bytes(dir / "save.ps2"), (std::vector<unsigned char>{'s', 'a', 'v', 'e'}));
  EXPECT_EQ(fs::file_size(dir / "empty.ps2"), 0u);
  // The parent folder does not exist. Only the start of the message is compared, since the reason
  // after it may differ between systems, and the folder must not be created on the way.
  auto r = run_discwright({"mc-format", "missing/card.ps2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("missing/card.ps2: ")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(MemoryCardCommands, ALeftoverTemporaryIsReplaced) {
  // A killed run left the temporary file: the next run replaces it and makes the card.
  TempDir dir;
  write_bytes(dir / "Mcd001.ps2.tmp", {'o', 'l', 'd'});
  auto r = run_discwright({"mc-format", "Mcd001.ps2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[mc-format] formatted 8 MB card written to Mcd001.ps2\n");
  // The full size shows that the three old bytes were neither kept nor added to.
  EXPECT_EQ(fs::file_size(dir / "Mcd001.ps2"), kCard);
  EXPECT_FALSE(fs::exists(dir / "Mcd001.ps2.tmp"));
  // A folder there was not made by mc-format: the message names it and it stays.
  fs::create_directory(dir / "Mcd002.ps2.tmp");
  r = run_discwright({"mc-format", "Mcd002.ps2"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "Mcd002.ps2.tmp already exists (left by an mc-format that did not finish, or in use by one that is "
            "running): delete it when no mc-format is running\n");
  EXPECT_TRUE(fs::is_directory(dir / "Mcd002.ps2.tmp"));
  EXPECT_FALSE(fs::exists(dir / "Mcd002.ps2"));
}

TEST(MemoryCardCommands, CheckCases) {
  TempDir dir;
  write_bytes(dir / "blank.ps2", std::vector<unsigned char>(kCard, 0xFF));
  // 16384 pages of 512 bytes: the same card without its spare bytes, refused by size although
  // every byte is 0xFF like the blank one.
  write_bytes(dir / "raw.ps2", std::vector<unsigned char>(8388608, 0xFF));
  std::vector<unsigned char> damaged(kCard, 0xFF);
  // One byte that is not 0xFF is enough: the card is no longer blank, and it has no format string
  // either.
  damaged[1000] = 0;
  write_bytes(dir / "damaged.ps2", damaged);
  // A huge file is refused by its size without being read.
  write_bytes(dir / "huge.ps2", {});
  // The ull suffix keeps the shift in 64 bits: 64 * 2^30 = 68719476736, the size the message must
  // print.
  fs::resize_file(dir / "huge.ps2", 64ull << 30);
  struct Case {
    std::string name;
    int exit_code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"blank.ps2", 0, "[mc-check] blank.ps2: blank (the game can format it), 0 page(s) with a bad ECC\n", ""},
      {"raw.ps2", 1, "",
       "[mc-check] raw.ps2: the card has 8388608 bytes; an 8 MB PS2 card image with ECC has 8650752\n"},
      {"huge.ps2", 1, "",
       "[mc-check] huge.ps2: the card has 68719476736 bytes; an 8 MB PS2 card image with ECC has 8650752\n"},
      {"damaged.ps2", 1, "",
       "[mc-check] damaged.ps2: the card is not formatted and not blank: the superblock is damaged\n"},
  };
  for (const auto& c : cases) {
    auto r = run_discwright({"mc-check", c.name}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  auto r = run_discwright({"mc-check", "none.ps2"}, {.cwd = dir.path()});
  // A file that cannot be opened gives 2, while a card that was examined and rejected gives 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("none.ps2: ")) << r.err;
}

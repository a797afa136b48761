#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/memcard/memcard.hpp"

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::TempDir;
using testing_support::write_bytes;

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::size_t page_at(std::size_t p) { return p * disc::kCardPageSize; }

}  // namespace

TEST(CardEcc, ChunkVectors) {
  std::array<std::uint8_t, 128> chunk{};
  EXPECT_EQ(disc::chunk_ecc(chunk), (std::array<std::uint8_t, 3>{0x77, 0x7F, 0x7F}));
  chunk.fill(0xFF);
  EXPECT_EQ(disc::chunk_ecc(chunk), (std::array<std::uint8_t, 3>{0x77, 0x7F, 0x7F}));
  chunk.fill(0);
  chunk[0] = 0x01;
  EXPECT_EQ(disc::chunk_ecc(chunk), (std::array<std::uint8_t, 3>{0x70, 0x00, 0x7F}));

  std::array<std::uint8_t, 512> data{};
  data[128] = 0x01;  // only the second chunk differs
  auto spare = disc::page_ecc(data);
  EXPECT_EQ(spare, (std::array<std::uint8_t, 16>{0x77, 0x7F, 0x7F, 0x70, 0x00, 0x7F, 0x77, 0x7F, 0x7F, 0x77, 0x7F, 0x7F,
                                                 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(CardTimestamp, JapanTime) {
  struct Case {
    std::int64_t unix_seconds;
    disc::CardTimestamp expected;  // second, minute, hour, day, month, year
  };
  const std::vector<Case> cases = {
      {1735675200, {0, 0, 5, 1, 1, 2025}},                                // 2024-12-31 20:00:00 UTC
      {0, {0, 0, 9, 1, 1, 1970}},           {-5, {0, 0, 9, 1, 1, 1970}},  // before 1970 counts as 0
      {951868799, {59, 59, 8, 1, 3, 2000}},                               // 2000-02-29 23:59:59 UTC
      {951829200, {0, 0, 22, 29, 2, 2000}},                               // 2000-02-29 13:00:00 UTC
  };
  for (const auto& c : cases) EXPECT_EQ(disc::card_timestamp(c.unix_seconds), c.expected) << c.unix_seconds;
}

TEST(CardImage, FormattedLayout) {
  const disc::CardTimestamp when{1, 2, 3, 4, 5, 2026};
  const auto image = disc::formatted_card_image(when);
  ASSERT_EQ(image.size(), 8650752u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 35), "Sony PS2 Memory Card Format 1.2.0.0");
  EXPECT_EQ(image[35], 0);
  EXPECT_EQ(u32(image, 0x30), 8192u);
  EXPECT_EQ(u32(image, 0x38), 8135u);
  EXPECT_EQ(u32(image, 0x50), 8u);
  EXPECT_EQ(u32(image, 0xD0), 0xFFFFFFFFu);
  EXPECT_EQ(image[0x150], 2);
  EXPECT_EQ(image[0x151], 0x2B);
  EXPECT_EQ(u32(image, 0x170), 8001u);
  EXPECT_EQ(image[0x174], 0xFF);
  EXPECT_EQ(image[0x1FF], 0xFF);
  // Page 1 stays erased.
  for (std::size_t i = page_at(1); i < page_at(2); ++i) ASSERT_EQ(image[i], 0xFF) << i;
  // Indirect FAT: 9..40 then unused.
  EXPECT_EQ(u32(image, page_at(16)), 9u);
  EXPECT_EQ(u32(image, page_at(16) + 31 * 4), 40u);
  EXPECT_EQ(u32(image, page_at(16) + 32 * 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32(image, page_at(17)), 0xFFFFFFFFu);
  // FAT: the root's cluster ends its chain, then free clusters, then entries that describe none.
  EXPECT_EQ(u32(image, page_at(18)), 0xFFFFFFFFu);
  EXPECT_EQ(u32(image, page_at(18) + 4), 0x7FFFFFFFu);
  EXPECT_EQ(u32(image, page_at(18 + 8134 / 128) + (8134 % 128) * 4), 0x7FFFFFFFu);
  EXPECT_EQ(u32(image, page_at(18 + 8135 / 128) + (8135 % 128) * 4), 0xFFFFFFFFu);
  EXPECT_EQ(u32(image, page_at(81) + 127 * 4), 0xFFFFFFFFu);
  // Root directory "." and "..", created and modified at the given time.
  const std::size_t dot = page_at(82), dotdot = page_at(83);
  EXPECT_EQ(image[dot], 0x27);
  EXPECT_EQ(image[dot + 1], 0x84);
  EXPECT_EQ(u32(image, dot + 4), 2u);
  EXPECT_EQ(image[dot + 0x40], '.');
  EXPECT_EQ(image[dot + 0x41], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + dot + 8, image.begin() + dot + 16),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 0xEA, 0x07}));
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + dot + 0x18, image.begin() + dot + 0x20),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 0xEA, 0x07}));
  EXPECT_EQ(image[dotdot], 0x26);
  EXPECT_EQ(image[dotdot + 1], 0xA4);
  EXPECT_EQ(std::string(image.begin() + dotdot + 0x40, image.begin() + dotdot + 0x43), std::string("..\0", 3));
  // Spare bytes: ECC then four 0xFF on written pages; everything after page 83 erased.
  EXPECT_EQ(image[page_at(0) + 524], 0xFF);
  EXPECT_NE(image[page_at(18) + 512], 0xFF);
  for (std::size_t i = page_at(84); i < image.size(); ++i) ASSERT_EQ(image[i], 0xFF) << i;

  auto check = disc::mc_check(image);
  ASSERT_TRUE(check) << check.error();
  EXPECT_TRUE(check->formatted);
  EXPECT_TRUE(check->bad_pages.empty());
}

TEST(CardCheck, BlankDamagedAndBadPages) {
  const auto good = disc::formatted_card_image({});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> image;
    std::string expected;  // "formatted:<bad pages>", "blank:<bad pages>" or the error
  };
  std::vector<Case> cases;
  cases.push_back({"blank", std::vector<std::uint8_t>(8650752, 0xFF), "blank:"});
  cases.push_back({"no ECC", std::vector<std::uint8_t>(8388608, 0xFF),
                   "the card has 8388608 bytes; an 8 MB PS2 card image with ECC has 8650752"});
  cases.push_back({"empty", {}, "the card has 0 bytes; an 8 MB PS2 card image with ECC has 8650752"});
  {
    auto img = good;
    img[page_at(18) + 100] ^= 0x10;
    img[page_at(83) + 511] ^= 0x01;
    cases.push_back({"two flipped pages", img, "formatted:18,83,"});
  }
  {
    auto img = good;
    img[page_at(500) + 7] = 0x00;  // erased page: its ECC is still 0xFF
    cases.push_back({"flip in an erased page", img, "formatted:"});
  }
  {
    auto img = good;
    std::memset(img.data(), 0, 512);
    cases.push_back({"zeroed superblock", img, "the card is not formatted and not blank: the superblock is damaged"});
  }
  {
    std::vector<std::uint8_t> img(8650752, 0xFF);
    img[8650751] = 0xFE;
    cases.push_back(
        {"blank but for one byte", img, "the card is not formatted and not blank: the superblock is damaged"});
  }
  for (const auto& c : cases) {
    auto r = disc::mc_check(c.image);
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      got = r->formatted ? "formatted:" : "blank:";
      for (auto p : r->bad_pages) got += std::to_string(p) + ",";
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(CardFormat, WritesOnceAndNeverReplaces) {
  TempDir dir;
  auto r = disc::mc_format(dir / "Mcd001.ps2", "Mcd001.ps2");
  ASSERT_TRUE(r) << r.error();
  const auto image = read_bytes(dir / "Mcd001.ps2");
  ASSERT_EQ(image.size(), 8650752u);
  EXPECT_TRUE(disc::mc_check(std::vector<std::uint8_t>(image.begin(), image.end())).value().formatted);
  EXPECT_FALSE(fs::exists(dir / "Mcd001.ps2.tmp"));

  // Something already there: a card, an empty file, a folder, a dangling link.
  write_bytes(dir / "empty.ps2", {});
  fs::create_directory(dir / "folder.ps2");
  fs::create_symlink(dir / "nowhere", dir / "link.ps2");
  for (const std::string name : {"Mcd001.ps2", "empty.ps2", "folder.ps2", "link.ps2"}) {
    auto again = disc::mc_format(dir / name, name);
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), name + " already exists: the card is never replaced");
  }
  EXPECT_EQ(fs::file_size(dir / "empty.ps2"), 0u);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // A file left under the temporary name by a run that was killed is replaced; a link or a folder there was
  // not made by mc-format: it stays, and the message names it rather than the card that does not exist.
  write_bytes(dir / "left.ps2.tmp", {'x'});
  ASSERT_TRUE(disc::mc_format(dir / "left.ps2", "left.ps2"));
  EXPECT_EQ(fs::file_size(dir / "left.ps2"), 8650752u);
  EXPECT_FALSE(fs::exists(dir / "left.ps2.tmp"));
  write_bytes(dir / "victim", {'v'});
  fs::create_symlink(dir / "victim", dir / "linked.ps2.tmp");
  fs::create_directory(dir / "folder-tmp.ps2.tmp");
  for (const std::string name : {"linked.ps2", "folder-tmp.ps2"}) {
    auto busy = disc::mc_format(dir / name, name);
    ASSERT_FALSE(busy) << name;
    EXPECT_EQ(busy.error(), name +
                                ".tmp already exists (left by an mc-format that did not finish, or in use by one that "
                                "is running): delete it when no mc-format is running");
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / (name + ".tmp")))) << name;
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(read_bytes(dir / "victim"), (std::vector<unsigned char>{'v'}));

  // No extension: ".ps2.tmp" is appended; the folder is not created.
  ASSERT_TRUE(disc::mc_format(dir / "card", "card"));
  EXPECT_EQ(fs::file_size(dir / "card"), 8650752u);
  auto missing = disc::mc_format(dir / "no" / "card.ps2", "no/card.ps2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no/card.ps2: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(CardFormat, ConcurrentFormatsOfOneCardMakeOneWholeCard) {
  // Runs that meet on one card: exactly one writes it, the others are refused (by the card, by another run's
  // temporary file, which that run holds, or because another run took theirs before they held it), the card is
  // whole and no temporary file is left.
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    const std::string name = "card" + std::to_string(round) + ".ps2";
    std::vector<std::expected<void, std::string>> results(6);
    std::vector<std::thread> runs;
    for (auto& r : results) runs.emplace_back([&r, &dir, &name] { r = disc::mc_format(dir / name, name); });
    for (auto& t : runs) t.join();
    int made = 0;
    for (const auto& r : results) {
      if (r) {
        ++made;
        continue;
      }
      // A run whose temporary file another run took over publishes nothing.
      EXPECT_TRUE(r.error() == name + " already exists: the card is never replaced" ||
                  r.error().starts_with(name + ".tmp already exists (left by an mc-format") ||
                  r.error() == name +
                                   ": its temporary file was moved or replaced by another program while it was "
                                   "written, so nothing was published")
          << r.error();
    }
    EXPECT_EQ(made, 1);
    const auto image = read_bytes(dir / name);
    ASSERT_EQ(image.size(), 8650752u);
    EXPECT_TRUE(disc::mc_check(std::vector<std::uint8_t>(image.begin(), image.end())).value().formatted);
    EXPECT_FALSE(fs::exists(dir / (name + ".tmp")));
  }
}

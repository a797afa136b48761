#include "disc/memcard/memcard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <new>

#include "common/bytes.hpp"
#include "common/files.hpp"

namespace disc {

namespace fs = std::filesystem;

namespace {

std::span<std::uint8_t> page(std::vector<std::uint8_t>& image, std::size_t p) {
  return std::span<std::uint8_t>(image).subspan(p * kCardPageSize, kCardPageSize);
}

void seal_page(std::vector<std::uint8_t>& image, std::size_t p) {
  std::span<std::uint8_t> at = page(image, p);
  auto spare = page_ecc(std::span<const std::uint8_t, 512>(at.data(), 512));
  std::memcpy(at.data() + kCardPageData, spare.data(), spare.size());
}

// Pages of 128 table entries (32-bit words) from `first` on, entry k holding entry(k); each page sealed.
template <class Entry>
void put_entry_pages(std::vector<std::uint8_t>& image, std::size_t first, std::size_t pages, Entry entry) {
  for (std::size_t p = 0; p < pages; ++p) {
    std::span<std::uint8_t> at = page(image, first + p);
    for (std::size_t e = 0; e < 128; ++e) common::store_le32(at, 4 * e, entry(p * 128 + e));
    seal_page(image, first + p);
  }
}

void put_timestamp(std::span<std::uint8_t> p, const CardTimestamp& t) {
  p[0] = 0;
  p[1] = t.second;
  p[2] = t.minute;
  p[3] = t.hour;
  p[4] = t.day;
  p[5] = t.month;
  common::store_le16(p, 6, t.year);
}

// A directory entry: 512 bytes, zero except for the fields named.
void put_directory_entry(std::span<std::uint8_t> p, std::uint16_t mode, std::uint32_t length, const CardTimestamp& when,
                         std::string_view name) {
  std::memset(p.data(), 0, kCardPageData);
  common::store_le16(p, 0x00, mode);
  common::store_le32(p, 0x04, length);
  put_timestamp(p.subspan(0x08), when);
  common::store_le32(p, 0x10, 0);  // first cluster
  common::store_le32(p, 0x14, 0);  // parent entry
  put_timestamp(p.subspan(0x18), when);
  common::store_le32(p, 0x20, 0);  // attributes
  std::memcpy(p.data() + 0x40, name.data(), name.size());
}

}  // namespace

CardTimestamp card_timestamp(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const std::int64_t japan = std::max<std::int64_t>(unix_seconds, 0) + 32400;
  const sys_seconds t{seconds{japan}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{t - day};
  CardTimestamp out;
  out.second = static_cast<std::uint8_t>(time.seconds().count());
  out.minute = static_cast<std::uint8_t>(time.minutes().count());
  out.hour = static_cast<std::uint8_t>(time.hours().count());
  out.day = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()));
  out.month = static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month()));
  out.year = static_cast<std::uint16_t>(static_cast<int>(ymd.year()));
  return out;
}

std::array<std::uint8_t, 3> chunk_ecc(std::span<const std::uint8_t, 128> chunk) {
  static constexpr std::uint8_t kMasks[7] = {0x55, 0x33, 0x0F, 0x00, 0xAA, 0xCC, 0xF0};
  std::uint8_t cp = 0x77, lp0 = 0x7F, lp1 = 0x7F;
  for (std::size_t i = 0; i < 128; ++i) {
    const std::uint8_t b = chunk[i];
    std::uint8_t column = 0;
    for (int k = 0; k < 7; ++k)
      if (std::popcount(static_cast<unsigned>(b & kMasks[k])) & 1) column |= static_cast<std::uint8_t>(1u << k);
    cp ^= column;
    if (std::popcount(static_cast<unsigned>(b)) & 1) {
      lp0 ^= static_cast<std::uint8_t>(~i);
      lp1 ^= static_cast<std::uint8_t>(i);
    }
  }
  return {cp, static_cast<std::uint8_t>(lp0 & 0x7F), lp1};
}

std::array<std::uint8_t, 16> page_ecc(std::span<const std::uint8_t, 512> data) {
  std::array<std::uint8_t, 16> out;
  out.fill(0xFF);
  for (std::size_t c = 0; c < 4; ++c) {
    auto ecc = chunk_ecc(std::span<const std::uint8_t, 128>(data.data() + c * 128, 128));
    std::copy(ecc.begin(), ecc.end(), out.begin() + static_cast<std::ptrdiff_t>(c * 3));
  }
  return out;
}

std::vector<std::uint8_t> formatted_card_image(const CardTimestamp& when) {
  std::vector<std::uint8_t> image(kCardImageSize, 0xFF);

  // Superblock, page 0.
  std::span<std::uint8_t> sb = page(image, 0);
  std::memset(sb.data(), 0, 0x174);
  std::memcpy(sb.data(), kCardMagic.data(), kCardMagic.size());
  struct Field {
    std::size_t at;
    std::uint32_t value;
  };
  for (Field f : {Field{0x028, 512}, {0x02A, 2}, {0x02C, 16}, {0x02E, 0xFF00}, {0x152, 0xFFFF}})
    common::store_le16(sb, f.at, static_cast<std::uint16_t>(f.value));
  for (Field f : {Field{0x030, 8192},
                  {0x034, 41},
                  {0x038, 8135},
                  {0x03C, 0},
                  {0x040, 1023},
                  {0x044, 1022},
                  {0x050, 8},  // indirect FAT cluster list: one entry
                  {0x154, 1024},
                  {0x158, 256},
                  {0x15C, 8},
                  {0x160, 0xFFFFFFFF},
                  {0x170, 8001}})
    common::store_le32(sb, f.at, f.value);
  for (std::size_t i = 0; i < 32; ++i) common::store_le32(sb, 0x0D0 + 4 * i, 0xFFFFFFFF);  // no bad erase blocks
  sb[0x150] = 2;
  sb[0x151] = 0x2B;
  seal_page(image, 0);

  // Indirect FAT, cluster 8 (pages 16 and 17): the FAT's clusters 9 to 40.
  put_entry_pages(image, 16, 2,
                  [](std::size_t entry) { return entry < 32 ? static_cast<std::uint32_t>(9 + entry) : 0xFFFFFFFFu; });

  // FAT, clusters 9 to 40 (pages 18 to 81), 128 entries per page.
  put_entry_pages(image, 18, 64, [](std::size_t k) {
    const bool free_cluster = k >= 1 && k <= 8134;
    return free_cluster ? 0x7FFFFFFFu : 0xFFFFFFFFu;
  });

  // Root directory, cluster 41 (pages 82 and 83): "." and "..".
  put_directory_entry(page(image, 82), 0x8427, 2, when, ".");
  seal_page(image, 82);
  put_directory_entry(page(image, 83), 0xA426, 0, when, "..");
  seal_page(image, 83);
  return image;
}

std::string card_size_error(std::uint64_t size) {
  return fmt::format("the card has {} bytes; an 8 MB PS2 card image with ECC has {}", size, kCardImageSize);
}

std::expected<CardCheck, std::string> mc_check(std::span<const std::uint8_t> image) {
  if (image.size() != kCardImageSize) return std::unexpected(card_size_error(image.size()));
  CardCheck check;
  check.formatted = std::memcmp(image.data(), kCardMagic.data(), kCardMagic.size()) == 0;
  if (!check.formatted && std::any_of(image.begin(), image.end(), [](std::uint8_t b) { return b != 0xFF; }))
    return std::unexpected(std::string("the card is not formatted and not blank: the superblock is damaged"));
  for (std::uint32_t p = 0; p < kCardPages; ++p) {
    const std::uint8_t* at = image.data() + std::size_t{p} * kCardPageSize;
    const std::uint8_t* stored = at + kCardPageData;
    if (std::all_of(stored, stored + 12, [](std::uint8_t b) { return b == 0xFF; })) continue;  // never written
    auto ecc = page_ecc(std::span<const std::uint8_t, 512>(at, 512));
    if (!std::equal(ecc.begin(), ecc.begin() + 12, stored)) check.bad_pages.push_back(p);
  }
  return check;
}

namespace {

// CARD.ps2 gives CARD.ps2.tmp; a path without an extension gets ".ps2.tmp" appended.
fs::path card_temp_path(fs::path card) {
  card.replace_extension(".ps2.tmp");
  return card;
}

}  // namespace

std::expected<void, std::string> mc_format(const fs::path& card, std::string_view shown) {
  if (common::path_exists(card, common::Links::not_followed))
    return std::unexpected(fmt::format("{} already exists: the card is never replaced", shown));

  const fs::path temp = card_temp_path(card);

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<std::uint8_t> image;
  try {
    image = formatted_card_image(card_timestamp(static_cast<std::int64_t>(now)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(common::path_error_text(shown, std::make_error_code(std::errc::not_enough_memory)));
  }

  // The temporary is created or truncated: a regular file under its name that no run holds is the leftover of
  // a run that was killed, and the shared writer replaces it; one that a running format holds (the writer holds
  // its file until it is moved) is that run's and is left to it. A link or anything else there was not made by
  // mc-format and is left alone. The message names it, so that the user can see to it.
  const auto temp_taken = [&] {
    return std::unexpected(
        fmt::format("{} already exists (left by an mc-format that did not finish, or in use by one that is running): "
                    "delete it when no mc-format is running",
                    common::path_to_utf8(card_temp_path(common::path_from_utf8(shown)))));
  };
  // Another run may make or remove the temporary file between the look and the creation: a file made meanwhile
  // is that run's; one removed meanwhile (the creation finds no file although the folder is there) leaves the
  // name to look at once more. Each lost look means another run took the name, so the looks are few.
  constexpr int kLooks = 8;
  const fs::path folder = temp.has_parent_path() ? temp.parent_path() : fs::path(".");
  const auto lost_to_another_run = [&](const std::expected<common::AtomicOutput, common::PathError>& made) {
    return !made && made.error().path == temp && made.error() == std::errc::no_such_file_or_directory &&
           common::path_exists(folder, common::Links::followed);
  };
  std::expected<common::AtomicOutput, common::PathError> out;
  for (int look = 0; look < kLooks; ++look) {
    if (auto kind = common::entry_kind(temp);
        kind && *kind != common::EntryKind::missing && *kind != common::EntryKind::regular)
      return temp_taken();
    out = common::AtomicOutput::create(card, temp);
    if (!lost_to_another_run(out)) break;
  }
  if (!out) {
    if (out.error().path == temp &&
        (out.error() == std::errc::file_exists || out.error() == common::OutputError::temporary_in_use))
      return temp_taken();
    if (lost_to_another_run(out)) return temp_taken();
    return std::unexpected(common::path_error_text(shown, out.error()));
  }
  std::error_code ec = out->write(image);
  if (!ec) ec = out->file().sync();
  // The move refuses a card that appeared after the check above; any failure removes the temporary file.
  if (!ec) ec = out->commit_unsynced_no_replace();
  // A temporary name that vanished just before the move was taken over by another run.
  if (ec == std::errc::no_such_file_or_directory) ec = common::OutputError::temporary_replaced;
  if (ec) {
    out->discard();
    if (ec == std::errc::file_exists)
      return std::unexpected(fmt::format("{} already exists: the card is never replaced", shown));
    return std::unexpected(common::path_error_text(shown, ec));
  }
  return {};
}

}  // namespace disc

/*
 * Finds the game's save slots by walking the card's file system in memory, from the superblock
 * through the FAT, the root folder and the save folder to the slot table. open_card drops the
 * spare bytes of each page and loads the FAT; the CardImage it returns is then read but not
 * changed. Folders and files both go through read_cluster_chain, which stops quietly at damage. A
 * broken card thus ends as short data, and parse_card_slots checks the length before it uses a
 * field.
 */
#include "launcher/game/card_slots.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/memcard/memcard.hpp"

namespace launcher {

namespace {

constexpr std::size_t logical_bytes = disc::kCardPageData * disc::kCardPages;  // 8 MiB of user data
constexpr std::string_view superblock_magic = "Sony PS2 Memory Card Format";
// Superblock fields the reader needs.
constexpr std::size_t sb_pages_per_cluster = 0x2A;
// Cluster numbers in the FAT and in directory entries count from this offset. Those in the
// indirect list and the clusters it points to are absolute.
constexpr std::size_t sb_alloc_offset = 0x34;
constexpr std::size_t sb_root_cluster = 0x3C;
constexpr std::size_t sb_indirect_list = 0x50;
constexpr std::size_t indirect_entries = 32;
// Directory entries.
constexpr std::size_t dir_entry_bytes = 512;
constexpr std::uint16_t mode_folder = 0x0020;
// A folder is read with at most this many entries, whatever its length field says.
constexpr std::uint32_t max_dir_entries = 4096;
// The save file's slot table.
constexpr unsigned slot_count = 4;
constexpr std::size_t slot_header_bytes = 16;
constexpr std::uint32_t slot_magic = 0xCAFEBAD1;
// In the first word of a slot header, this value marks a slot without a save.
constexpr std::uint32_t no_slot = 0xFFFFFFFF;
constexpr std::uint32_t chain_end = 0xFFFFFFFF;
// A FAT word is this bit plus the number of the next cluster: 0x80000005 leads to cluster 5.
// chain_end has the bit set as well, so it must be tested separately.
constexpr std::uint32_t in_use_bit = 0x80000000;

// A card opened once and then read. logical holds the pages without their spare areas, and fat is
// indexed by cluster number counted from alloc_offset.
struct CardImage {
  std::vector<std::uint8_t> logical;
  std::vector<std::uint32_t> fat;
  std::uint64_t cluster_bytes = 0;
  std::uint32_t alloc_offset = 0;
  std::uint32_t root_cluster = 0;
};

// For a folder, length counts entries; for a file it counts bytes. first_cluster counts from the
// card's alloc_offset.
struct CardDirEntry {
  std::string name;
  std::uint32_t first_cluster = 0;
  std::array<std::uint8_t, 8> time{};
  std::uint32_t length = 0;
  std::uint16_t mode = 0;
  bool is_folder() const { return (mode & mode_folder) != 0; }
};

// The bytes of absolute cluster c, or none when it does not lie wholly inside the image. 64-bit arithmetic:
// cluster numbers come from the card and may be anything.
std::optional<std::span<const std::uint8_t>> cluster_bytes(const CardImage& card, std::uint64_t c) {
  // The callers pass at most the sum of two 32-bit numbers, and a cluster has at most 8 pages, so
  // this product can't overflow 64 bits.
  std::uint64_t end = (c + 1) * card.cluster_bytes;
  if (c >= logical_bytes || end > card.logical.size()) return std::nullopt;
  return std::span<const std::uint8_t>(card.logical).subspan(c * card.cluster_bytes, card.cluster_bytes);
}

// Whole clusters in chain order, until at least `enough` bytes are read; a chain into a free cluster, outside
// the image or outside the FAT ends with what was read, and a looping chain ends after FAT length + 1 clusters.
std::vector<std::uint8_t> read_cluster_chain(const CardImage& card, std::uint32_t first,
                                             std::uint64_t enough = UINT64_MAX) {
  std::vector<std::uint8_t> out;
  std::uint64_t c = first;
  // A chain without a loop can't have more clusters than the FAT has entries, so the count ends a
  // loop without a record of visited clusters.
  for (std::uint64_t n = 0; n <= card.fat.size() && out.size() < enough; ++n) {
    auto bytes = cluster_bytes(card, c + card.alloc_offset);
    if (!bytes) break;
    // The cluster is kept before its FAT entry is looked at, so the last cluster of a chain is
    // included. As whole clusters are added, the result can be longer than enough.
    out.insert(out.end(), bytes->begin(), bytes->end());
    if (c >= card.fat.size()) break;
    std::uint32_t entry = card.fat[c];
    if ((entry & in_use_bit) == 0 || entry == chain_end) break;
    c = entry & ~in_use_bit;
  }
  return out;
}

// Reads up to at_most entries of 512 bytes. Where the chain ends early, an entry that is cut off
// is dropped, so the result may be shorter than asked for.
std::vector<CardDirEntry> read_card_directory(const CardImage& card, std::uint32_t first, std::uint32_t at_most) {
  std::vector<std::uint8_t> bytes = read_cluster_chain(card, first);
  std::vector<CardDirEntry> entries;
  for (std::size_t k = 0; k < at_most && (k + 1) * dir_entry_bytes <= bytes.size(); ++k) {
    std::span<const std::uint8_t> e(bytes.data() + k * dir_entry_bytes, dir_entry_bytes);
    CardDirEntry d;
    d.mode = common::le16(e, 0x00);
    d.length = common::le32(e, 0x04);
    d.first_cluster = common::le32(e, 0x10);
    std::memcpy(d.time.data(), e.data() + 0x18, 8);
    std::span<const std::uint8_t> name = e.subspan(0x40, 32);
    // A name that fills its 32 bytes has no ending zero, so the field's size has to bound the
    // search.
    std::size_t len = 0;
    while (len < name.size() && name[len] != 0) ++len;
    d.name = common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), len));
    entries.push_back(std::move(d));
  }
  return entries;
}

std::optional<CardImage> open_card(std::span<const std::uint8_t> file) {
  if (file.size() != disc::kCardImageSize) return std::nullopt;
  CardImage card;
  card.logical.reserve(logical_bytes);
  for (std::size_t p = 0; p < disc::kCardPages; ++p) {
    const std::uint8_t* page = file.data() + p * disc::kCardPageSize;
    // Copies the data part of the page and skips the spare bytes after it, so that clusters lie
    // next to each other in logical.
    card.logical.insert(card.logical.end(), page, page + disc::kCardPageData);
  }
  std::span<const std::uint8_t> sb(card.logical.data(), disc::kCardPageData);
  if (std::memcmp(sb.data(), superblock_magic.data(), superblock_magic.size()) != 0) return std::nullopt;
  std::uint16_t pages_per_cluster = common::le16(sb, sb_pages_per_cluster);
  // With 0 pages a cluster would be empty and the FAT would get no words.
  if (pages_per_cluster < 1 || pages_per_cluster > 8) return std::nullopt;
  card.cluster_bytes = std::uint64_t{pages_per_cluster} * disc::kCardPageData;
  card.alloc_offset = common::le32(sb, sb_alloc_offset);
  card.root_cluster = common::le32(sb, sb_root_cluster);
  const std::size_t words = card.cluster_bytes / 4;
  // Appends a cluster as 32-bit words, taking c as an absolute number. With 2 pages of 512 bytes
  // per cluster that is 256 words.
  auto cluster_words = [&](std::uint32_t c, std::vector<std::uint32_t>& into) {
    auto bytes = cluster_bytes(card, c);
    if (!bytes) return false;
    for (std::size_t w = 0; w < words; ++w) into.push_back(common::le32(*bytes, 4 * w));
    return true;
  };
  // The FAT is reached in two steps: the superblock lists clusters, whose words name the clusters
  // that hold the FAT. Their order makes the index in fat, so a listed cluster outside the image
  // rejects the card; leaving it out would shift the entries after it.
  for (std::size_t i = 0; i < indirect_entries; ++i) {
    std::uint32_t e = common::le32(sb, sb_indirect_list + 4 * i);
    if (e == 0 || e == 0xFFFFFFFF) continue;
    std::vector<std::uint32_t> fat_clusters;
    if (!cluster_words(e, fat_clusters)) return std::nullopt;
    for (std::uint32_t f : fat_clusters) {
      if (f == 0xFFFFFFFF) continue;
      if (!cluster_words(f, card.fat)) return std::nullopt;
    }
  }
  return card;
}

// The save folder and the save file in it have the same name, so the kind is compared too. The
// first match wins, and the pointer holds as long as entries lives unchanged.
const CardDirEntry* find_entry(const std::vector<CardDirEntry>& entries, std::string_view name, bool folder) {
  for (const CardDirEntry& e : entries)
    if (e.is_folder() == folder && e.name == name) return &e;
  return nullptr;
}

}  // namespace

std::int64_t card_time_to_unix(std::span<const std::uint8_t, 8> t) {
  std::int64_t second = t[1], minute = t[2], hour = t[3], day = t[4], month = t[5];
  std::int64_t year = t[6] | (t[7] << 8);
  if (month < 1 || month > 12 || day < 1 || day > 31) return 0;
  // Days from the civil date (proleptic Gregorian); a day past the month's end runs into the next month.
  std::int64_t y = month <= 2 ? year - 1 : year;
  // Rounds down for negative years too: January of year 0 gives y = -1 and must fall in era -1,
  // not 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Months count from March, so that a leap day comes last in the year. For 1 March 2005, y is
  // 2005, era 5, yoe 5 and doy 0; doe is 1826 and days 730485 + 1826 - 719468 = 12843.
  std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days = era * 146097 + doe - 719468;
  // Japan is 9 hours ahead of UTC. 9:00 on that day gives 12843 * 86400 = 1109635200.
  return days * 86400 + hour * 3600 + minute * 60 + second - 9 * 3600;
}

std::vector<SaveSlot> parse_card_slots(std::span<const std::uint8_t> file) {
  std::optional<CardImage> card = open_card(file);
  if (!card) return {};
  // The first entry of the root holds the number of entries in its length, so it is read alone
  // before the folder is read to that count.
  std::vector<CardDirEntry> first = read_card_directory(*card, card->root_cluster, 1);
  std::uint32_t root_count = first.empty() ? 0 : std::min(first[0].length, max_dir_entries);
  std::vector<CardDirEntry> root = read_card_directory(*card, card->root_cluster, root_count);
  const CardDirEntry* folder_entry = find_entry(root, card_save_name, true);
  if (!folder_entry) return {};
  std::vector<CardDirEntry> folder =
      read_card_directory(*card, folder_entry->first_cluster, std::min(folder_entry->length, max_dir_entries));
  const CardDirEntry* save_entry = find_entry(folder, card_save_name, false);
  if (!save_entry) return {};
  std::vector<std::uint8_t> save = read_cluster_chain(*card, save_entry->first_cluster, slot_count * slot_header_bytes);
  // The chain comes in whole clusters, so the file's own length cuts off what follows its end; a
  // short chain lowers k instead.
  const std::size_t k = std::min<std::size_t>(save.size(), save_entry->length);
  std::span<const std::uint8_t> table(save.data(), k);

  std::vector<SaveSlot> slots;
  for (unsigned i = 0; i < slot_count; ++i) {
    const std::size_t h = slot_header_bytes * i;
    // The number and the magic take 8 bytes. Later fields that a short table cuts off become 0 and
    // the slot is still listed.
    if (h + 8 > k) continue;
    std::uint32_t n = common::le32(table, h);
    if (n == no_slot || common::le32(table, h + 4) != slot_magic) continue;
    // The number in the header picks the file, not the slot's position: slot 0 with the number 2
    // reads data2.bin.
    std::string name = fmt::format("data{}.bin", n);
    const CardDirEntry* data_entry = find_entry(folder, name, false);
    if (!data_entry) continue;
    // Only the zone name of a data file is read: its first 24 bytes.
    std::vector<std::uint8_t> data = read_cluster_chain(*card, data_entry->first_cluster, 24);
    const std::size_t d = std::min<std::size_t>(data.size(), data_entry->length);
    std::string zone;
    // The name takes bytes 8 to 23. A shorter file leaves the zone empty but keeps the slot.
    if (d >= 24) {
      std::size_t len = 0;
      while (len < 16 && data[8 + len] != 0) ++len;
      zone = common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data.data() + 8), len));
    }
    double play = 0;
    if (h + 12 <= k) {
      float f = std::bit_cast<float>(common::le32(table, h + 8));
      // NaN, infinite and negative times count as 0.
      if (std::isfinite(f) && !(f < 0)) play = f;
    }
    std::uint16_t save_point = h + 14 <= k ? common::le16(table, h + 12) : 0;
    std::uint8_t difficulty = h + 15 <= k ? table[h + 14] : 0;
    slots.push_back(SaveSlot{i, std::move(name), card_time_to_unix(data_entry->time), std::move(zone), play, save_point,
                             difficulty});
  }
  return slots;
}

std::vector<SaveSlot> read_card_slots(const std::filesystem::path& path) {
  // One snapshot; a file of another size is not a card, so nothing larger is ever read.
  auto bytes = common::read_file(path, disc::kCardImageSize);
  if (!bytes) return {};
  return parse_card_slots(*bytes);
}

}  // namespace launcher

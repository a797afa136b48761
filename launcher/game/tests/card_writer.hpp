#pragma once
// Test-only: fills a freshly formatted memory card (the library's own formatter) with the game's save folder,
// laid out as the card format stores it: directory entries, FAT chains, the save file's slot table and the
// per-slot data files. Damage is made by editing the card afterwards.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "disc/memcard/memcard.hpp"

namespace saves_test {

// Formatted cards: 2 pages per cluster, allocatable area from cluster 41, the FAT in clusters 9..40.
inline constexpr std::uint64_t cluster_bytes = 1024;
inline constexpr std::uint32_t alloc_offset = 41;
inline constexpr std::uint32_t fat_first_cluster = 9;

struct Slot {
  std::uint32_t n = 0;
  std::uint32_t magic = 0xCAFEBAD1;
  float play = 0;
  std::uint16_t point = 0;
  std::uint8_t difficulty = 0;
};

class CardWriter {
 public:
  std::vector<std::uint8_t> file = disc::formatted_card_image(disc::CardTimestamp{});

  std::uint64_t file_offset(std::uint64_t logical) const { return (logical / 512) * 528 + logical % 512; }
  void put(std::uint64_t logical, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) file[file_offset(logical + i)] = bytes[i];
  }
  void put32(std::uint64_t logical, std::uint32_t v) {
    std::uint8_t b[4];
    common::store_le32(b, 0, v);
    put(logical, b);
  }
  std::uint32_t get32(std::uint64_t logical) const {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | file[file_offset(logical + i)];
    return v;
  }
  static std::uint64_t fat_logical(std::uint32_t k) {
    return (fat_first_cluster + k / 256) * cluster_bytes + (k % 256) * 4;
  }
  std::uint32_t fat(std::uint32_t k) const { return get32(fat_logical(k)); }
  void set_fat(std::uint32_t k, std::uint32_t v) { put32(fat_logical(k), v); }
  static std::uint64_t cluster_logical(std::uint32_t relative) {
    return (std::uint64_t{relative} + alloc_offset) * cluster_bytes;
  }

  // A chain of free clusters, linked, its last entry ending the chain.
  std::vector<std::uint32_t> allocate(std::size_t count) {
    std::vector<std::uint32_t> chain;
    for (std::uint32_t k = 1; chain.size() < count; ++k)
      if ((fat(k) & 0x80000000u) == 0) {
        chain.push_back(k);
        set_fat(k, 0xFFFFFFFF);  // taken
      }
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) set_fat(chain[i], 0x80000000u | chain[i + 1]);
    return chain;
  }
  std::uint32_t store(std::span<const std::uint8_t> bytes) {
    std::size_t clusters = std::max<std::size_t>(1, (bytes.size() + cluster_bytes - 1) / cluster_bytes);
    std::vector<std::uint32_t> chain = allocate(clusters);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      std::size_t from = i * cluster_bytes;
      std::size_t n = from < bytes.size() ? std::min<std::size_t>(cluster_bytes, bytes.size() - from) : 0;
      put(cluster_logical(chain[i]), bytes.subspan(from, n));
    }
    return chain.front();
  }

  static std::vector<std::uint8_t> entry(std::uint16_t mode, std::uint32_t length, std::uint32_t first,
                                         const disc::CardTimestamp& t, const std::string& name) {
    std::vector<std::uint8_t> e(512, 0);
    e[0] = std::uint8_t(mode);
    e[1] = std::uint8_t(mode >> 8);
    for (int i = 0; i < 4; ++i) e[4 + i] = std::uint8_t(length >> (8 * i));
    for (int i = 0; i < 4; ++i) e[0x10 + i] = std::uint8_t(first >> (8 * i));
    e[0x19] = t.second;
    e[0x1A] = t.minute;
    e[0x1B] = t.hour;
    e[0x1C] = t.day;
    e[0x1D] = t.month;
    e[0x1E] = std::uint8_t(t.year);
    e[0x1F] = std::uint8_t(t.year >> 8);
    std::memcpy(e.data() + 0x40, name.data(), std::min<std::size_t>(name.size(), 32));
    return e;
  }
  static constexpr std::uint16_t file_mode = 0x8497, folder_mode = 0x8427;

  // A folder's entries ("." and ".." first) stored as one chain; answers its first cluster.
  std::uint32_t store_folder(const std::vector<std::vector<std::uint8_t>>& entries) {
    std::vector<std::uint8_t> bytes;
    for (const auto& e : entries) bytes.insert(bytes.end(), e.begin(), e.end());
    return store(bytes);
  }

  // Appends an entry to the root (cluster 0), extending its chain, and counts it in the root's "." entry.
  void add_root_entry(const std::vector<std::uint8_t>& e) {
    std::uint32_t count = get32(cluster_logical(0) + 4);
    std::uint32_t c = 0;
    for (std::uint32_t k = 2; k + 2 <= count; k += 2) c = fat(c) & 0x7FFFFFFF;  // the cluster of entry `count`
    if (count % 2 == 0) {
      std::uint32_t next = allocate(1).front();
      set_fat(c, 0x80000000u | next);
      c = next;
    }
    put(cluster_logical(c) + (count % 2) * 512, e);
    put32(cluster_logical(0) + 4, count + 1);
  }

  // The game's folder with its save file (slot table of the given headers; absent headers are "no slot") and
  // the data files given by number.
  void add_game(const std::vector<std::optional<Slot>>& headers,
                const std::map<std::uint32_t, std::vector<std::uint8_t>>& data, const disc::CardTimestamp& time,
                std::optional<std::uint32_t> save_length = std::nullopt) {
    std::vector<std::uint8_t> save(64, 0);
    for (std::size_t i = 0; i < 4; ++i) {
      Slot s = i < headers.size() && headers[i] ? *headers[i] : Slot{0xFFFFFFFF, 0, 0, 0, 0};
      auto w32 = [&](std::size_t at, std::uint32_t v) {
        for (int b = 0; b < 4; ++b) save[at + b] = std::uint8_t(v >> (8 * b));
      };
      w32(16 * i, s.n);
      w32(16 * i + 4, s.magic);
      std::uint32_t f;
      std::memcpy(&f, &s.play, 4);
      w32(16 * i + 8, f);
      save[16 * i + 12] = std::uint8_t(s.point);
      save[16 * i + 13] = std::uint8_t(s.point >> 8);
      save[16 * i + 14] = s.difficulty;
    }
    const std::string name = "BASCUS-91204QorValen";
    std::vector<std::vector<std::uint8_t>> entries;
    entries.push_back(entry(folder_mode, 0, 0, time, "."));
    entries.push_back(entry(folder_mode, 0, 0, time, ".."));
    entries.push_back(entry(file_mode, save_length.value_or(std::uint32_t(save.size())), store(save), time, name));
    for (const auto& [n, bytes] : data)
      entries.push_back(
          entry(file_mode, std::uint32_t(bytes.size()), store(bytes), time, "data" + std::to_string(n) + ".bin"));
    std::uint32_t folder = store_folder(entries);
    game_folder = folder;
    add_root_entry(entry(folder_mode, std::uint32_t(entries.size()), folder, time, name));
  }

  // The game folder's first cluster (after add_game), and where entry i of a folder lies on the card.
  std::uint32_t game_folder = 0;
  std::uint64_t folder_entry_logical(std::uint32_t first, std::size_t i) const {
    std::uint32_t c = first;
    for (std::size_t j = 0; j < i / 2; ++j) c = fat(c) & 0x7FFFFFFF;
    return cluster_logical(c) + (i % 2) * 512;
  }

  // The data file of a slot: the zone name at bytes 8..23.
  static std::vector<std::uint8_t> data_file(const std::string& zone, std::size_t size = 64) {
    std::vector<std::uint8_t> d(size, 0);
    for (std::size_t i = 0; i < zone.size() && 8 + i < d.size(); ++i) d[8 + i] = std::uint8_t(zone[i]);
    return d;
  }
};

}  // namespace saves_test

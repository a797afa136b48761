/*
 * Plain value records that carry card backups and save slots, with two functions that turn them
 * into JSON for the page. Each struct is followed by a QOR_DESCRIBE line that names its fields
 * again in the same order.
 */
#pragma once
// The memory card's backups and save slots, as the launcher lists them for the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/records.hpp"

namespace launcher {

struct SaveBackup {
  // Taken from the backup's folder name when listed; backup.json does not hold it.
  std::string id;
  std::string created;
  std::int64_t createdUnix = 0;
  std::string source;
  std::uint64_t size = 0;
};
QOR_DESCRIBE(SaveBackup, id, created, createdUnix, source, size);

struct SaveSlot {
  std::uint64_t index = 0;
  std::string file;
  std::int64_t modifiedUnix = 0;
  std::string zone;
  double playSeconds = 0;
  std::uint16_t savePoint = 0;
  std::uint8_t difficulty = 0;
};
QOR_DESCRIBE(SaveSlot, index, file, modifiedUnix, zone, playSeconds, savePoint, difficulty);

inline json::Value save_backup_json(const SaveBackup& b) { return to_json(b); }
inline json::Value save_slots_json(const std::vector<SaveSlot>& slots) {
  return JsonForm<std::vector<SaveSlot>>::write(slots);
}

}  // namespace launcher

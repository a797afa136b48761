#pragma once
// Copies of the memory card kept beside it (save-backups/<id>/Mcd001.ps2 with backup.json), putting one back
// in place of the card, and the load request the game reads (load-request). Every file is written under a
// temporary name and moved into place, so a failure never leaves a half-written card, backup or request.
//
// A backup is named by the UTC stamp YYYYMMDD-HHMMSS, with "-2".."-99" when several backups fall in one second;
// any stamp followed by "-" and digits is read as a backup id. An id that comes from the page is checked whole
// before it is joined to any path. A backup is written whole in "<stamp>.unfinished", which is never an id,
// and renamed to its id at the end; such folders left by a backup that was killed go at the next backup.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/game/save_records.hpp"

namespace launcher {

// The failure of a save operation: its text is what the command answers.
struct SaveError {
  std::string text;
  bool operator==(const SaveError&) const = default;
};

inline constexpr std::string_view save_error_game_running = "the game is running";
inline constexpr std::string_view save_error_no_card = "there is no memory card";
inline constexpr std::string_view save_error_backup_missing = "the backup is not there";

// Whether text is a backup id: the stamp, optionally followed by "-" and one or more ASCII digits.
bool is_backup_id(std::string_view text);

std::expected<SaveBackup, SaveError> backup_card(const std::filesystem::path& card, std::string_view source,
                                                 std::int64_t now);
// The backups beside the card, newest id first; what cannot be read is left out.
std::vector<SaveBackup> list_save_backups(const std::filesystem::path& card);
// The slots of one backup's card; empty for an id that is not one.
std::vector<SaveSlot> backup_card_slots(const std::filesystem::path& card, std::string_view id);
std::expected<void, SaveError> restore_card_backup(const std::filesystem::path& card, std::string_view id,
                                                   bool game_running, std::int64_t now);
std::expected<void, SaveError> write_load_request(const std::filesystem::path& card, std::uint64_t slot,
                                                  std::int64_t now);

}  // namespace launcher

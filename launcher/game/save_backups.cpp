#include "launcher/game/save_backups.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "disc/memcard/memcard.hpp"
#include "launcher/game/card_slots.hpp"

namespace launcher {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

constexpr std::string_view backups_folder = "save-backups";
constexpr std::string_view card_file_name = "Mcd001.ps2";
constexpr std::string_view meta_file_name = "backup.json";
constexpr unsigned max_backups_per_second = 99;
// backup.json is a few lines; anything larger is not ours.
constexpr std::uint64_t max_meta_bytes = 64 * 1024;

SaveError os_error(const std::error_code& ec) { return SaveError{common::os_error_text(ec)}; }

struct Stamp {
  std::string id;       // YYYYMMDD-HHMMSS
  std::string created;  // YYYY-MM-DDTHH:MM:SS
};

Stamp utc_stamp(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int y = tm.tm_year + 1900, mo = tm.tm_mon + 1;
  return Stamp{fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", y, mo, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec),
               fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)};
}

std::string meta_text(const SaveBackup& b) {
  return fmt::format(
      "{{\n  \"created\": \"{}\",\n  \"created_unix\": {},\n  \"source\": \"{}\",\n  \"size\": {},\n"
      "  \"card\": \"{}\"\n}}\n",
      b.created, b.createdUnix, b.source, b.size, card_file_name);
}

std::optional<SaveBackup> read_meta(const fs::path& file, std::string id) {
  auto text = common::read_text_file(file, max_meta_bytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text, {json::DuplicateKeys::refuse});
  if (!value || !value->if_object()) return std::nullopt;
  const json::Value* created = value->find("created");
  const json::Value* created_unix = value->find("created_unix");
  const json::Value* source = value->find("source");
  const json::Value* size = value->find("size");
  if (!created || !created->if_string() || !created_unix || !source || !source->if_string() || !size)
    return std::nullopt;
  auto unix_seconds = created_unix->as_integer<std::int64_t>();
  auto bytes = size->as_integer<std::uint64_t>();
  if (!unix_seconds || !bytes) return std::nullopt;
  return SaveBackup{std::move(id), *created->if_string(), *unix_seconds, *source->if_string(), *bytes};
}

// The card's size when it is a regular file; the error of the query otherwise.
std::expected<std::uint64_t, std::error_code> regular_file_size(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec) return std::unexpected(ec);
  if (fs::is_directory(st)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec);
  return size;
}

bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a backup folder is called while it is written: the stamp followed by this, never a backup id.
constexpr std::string_view unfinished_suffix = ".unfinished";

// Removes what backups killed while they were written left behind: folders named as they are while written.
void remove_unfinished_backups(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> unfinished;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = common::utf8_lossy(it->path().filename().string());
    if (name.ends_with(unfinished_suffix) &&
        is_backup_id(std::string_view(name).substr(0, name.size() - unfinished_suffix.size())))
      unfinished.push_back(it->path());
  }
  for (const fs::path& folder : unfinished) fs::remove_all(folder, ec);
}

// Copies the card into the new backup folder and describes it; nothing is left there on failure (the caller
// removes the folder).
std::expected<void, SaveError> fill_backup(const fs::path& card, const fs::path& folder, const SaveBackup& b) {
  auto bytes = common::read_file(card, disc::kCardImageSize);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  if (bytes->size() != disc::kCardImageSize)
    return std::unexpected(SaveError{"the memory card file has an unexpected size"});
  fs::path copy = folder / card_file_name;
  auto out = common::AtomicOutput::create(copy, folder / "Mcd001.ps2.tmp");
  if (!out) return std::unexpected(os_error(out.error()));
  if (auto ec = out->write(*bytes)) return std::unexpected(os_error(ec));
  if (auto ec = common::write_file_atomic(folder / meta_file_name, meta_text(b), folder / "backup.json.tmp"))
    return std::unexpected(os_error(ec));
  if (auto ec = out->commit()) return std::unexpected(os_error(ec));
  return {};
}

}  // namespace

bool is_backup_id(std::string_view text) {
  if (text.size() < 15 || text[8] != '-') return false;
  if (!ascii_digits(text.substr(0, 8)) || !ascii_digits(text.substr(9, 6))) return false;
  if (text.size() == 15) return true;
  // The launcher gives "-2" to "-99" to the backups of a busy second, but any number is a backup's: a folder
  // copied or renamed by hand ("-1", "-100") is listed and restored like the others. Digits only, so nothing
  // but the one folder name can ever be joined.
  return text[15] == '-' && ascii_digits(text.substr(16));
}

std::expected<SaveBackup, SaveError> backup_card(const fs::path& card, std::string_view source, std::int64_t now) {
  if (card.empty()) return std::unexpected(SaveError{std::string(save_error_no_card)});
  auto size = regular_file_size(card);
  if (!size) return std::unexpected(SaveError{std::string(save_error_no_card)});
  if (*size != disc::kCardImageSize) return std::unexpected(SaveError{"the memory card file has an unexpected size"});
  fs::path root = card.parent_path() / backups_folder;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(os_error(ec));

  // One backup at a time in this process: the temporary folder's name is the stamp's, and the leftovers of
  // killed backups are swept before each one.
  static std::mutex backups_running;
  std::lock_guard lock(backups_running);
  remove_unfinished_backups(root);

  Stamp stamp = utc_stamp(now);
  // The backup is made whole under a name that is never a backup id, then moved to the first free id in one
  // rename: a kill while it is written leaves only a folder that the next backup removes, never a partial
  // backup under an id.
  const fs::path unfinished = root / (stamp.id + std::string(unfinished_suffix));
  bool filled = false;
  for (unsigned k = 1; k <= max_backups_per_second; ++k) {
    std::string name = k == 1 ? stamp.id : fmt::format("{}-{}", stamp.id, k);
    if (common::path_exists(root / name, common::Links::not_followed)) continue;
    SaveBackup backup{name, stamp.created, now, std::string(source), disc::kCardImageSize};
    if (!filled) {
      fs::create_directory(unfinished, ec);
      if (ec) return std::unexpected(os_error(ec));
      if (auto made = fill_backup(card, unfinished, backup); !made) {
        fs::remove_all(unfinished, ec);
        return std::unexpected(made.error());
      }
      filled = true;
    }
    // The move never replaces: a name taken meanwhile (another launcher, a copy by hand) goes to the next one.
    // backup.json does not hold the id, so the same content serves under any name.
    const std::error_code moved = common::rename_no_replace(unfinished, root / name);
    if (!moved) return backup;
    if (moved != std::errc::file_exists && moved != std::errc::directory_not_empty) {
      fs::remove_all(unfinished, ec);
      return std::unexpected(os_error(moved));
    }
  }
  fs::remove_all(unfinished, ec);
  return std::unexpected(SaveError{"no free backup folder"});
}

std::vector<SaveBackup> list_save_backups(const fs::path& card) {
  std::vector<SaveBackup> out;
  if (card.empty()) return out;
  std::error_code ec;
  fs::directory_iterator it(card.parent_path() / backups_folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string id = common::utf8_lossy(it->path().filename().string());
    if (!is_backup_id(id)) continue;
    if (!common::is_regular_file(it->path() / card_file_name, common::Links::followed)) continue;
    if (auto meta = read_meta(it->path() / meta_file_name, id)) out.push_back(std::move(*meta));
  }
  std::sort(out.begin(), out.end(), [](const SaveBackup& a, const SaveBackup& b) { return a.id > b.id; });
  return out;
}

std::vector<SaveSlot> backup_card_slots(const fs::path& card, std::string_view id) {
  if (card.empty() || !is_backup_id(id)) return {};
  return read_card_slots(card.parent_path() / backups_folder / std::string(id) / card_file_name);
}

std::expected<void, SaveError> restore_card_backup(const fs::path& card, std::string_view id, bool game_running,
                                                   std::int64_t now) {
  if (game_running) return std::unexpected(SaveError{std::string(save_error_game_running)});
  if (card.empty() || !is_backup_id(id)) return std::unexpected(SaveError{std::string(save_error_backup_missing)});
  fs::path kept = card.parent_path() / backups_folder / std::string(id) / card_file_name;
  auto kept_size = regular_file_size(kept);
  if (!kept_size || *kept_size != disc::kCardImageSize)
    return std::unexpected(SaveError{std::string(save_error_backup_missing)});
  if (common::is_regular_file(card, common::Links::followed))
    if (auto before = backup_card(card, "before-restore", now); !before) return std::unexpected(before.error());

  auto bytes = common::read_file(kept, disc::kCardImageSize);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  if (bytes->size() != disc::kCardImageSize) return std::unexpected(SaveError{std::string(save_error_backup_missing)});
  fs::path restoring = card;
  restoring.replace_extension("ps2.restoring");
  fs::path stale = card;
  stale.replace_extension("ps2.bak");
  std::error_code ec;
  fs::remove(stale, ec);
  // The new card is written and flushed under its temporary name, then moved over the card in one rename.
  if (auto written = common::write_stored_file(card, *bytes, restoring)) return std::unexpected(os_error(written));
  return {};
}

std::expected<void, SaveError> write_load_request(const fs::path& card, std::uint64_t slot, std::int64_t now) {
  if (slot >= 4) return std::unexpected(SaveError{fmt::format("there is no slot {}", slot)});
  if (card.empty()) return std::unexpected(SaveError{std::string(save_error_no_card)});
  fs::path request = card.parent_path() / "load-request";
  std::string text = fmt::format("slot={}\ncreated_unix={}\n", slot, now);
  if (auto ec = common::write_stored_file(request, text, card.parent_path() / "load-request.tmp"))
    return std::unexpected(os_error(ec));
  return {};
}

}  // namespace launcher

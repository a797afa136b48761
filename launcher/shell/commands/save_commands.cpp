// The memory card's commands: its file, its save slots, the backups and their restore, a load request to the
// running game, and the save screen's art.
#include "common/files.hpp"
#include "launcher/game/card_slots.hpp"
#include "launcher/game/save_art.hpp"
#include "launcher/game/save_backups.hpp"
#include "launcher/settings/install_layout.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/startup_log.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

// The game whose memory card a command reads or writes.
using Elf = Text<"elf">;

Result memory_card_file(const Caller&, AppState&, Elf elf) { return json::Value(memory_card_path(*elf)); }

// Derives the card from the ELF path the page sends, not from the stored settings, so a command
// acts on the game named in its own call. The result can be an empty path.
std::filesystem::path card_of(const Elf& elf) { return common::path_from_utf8(memory_card_path(*elf)); }

Result card_slots(const Caller&, AppState&, Elf elf) {
  auto card = card_of(elf);
  // Without a card path the answer is an empty list, and nothing is read.
  return save_slots_json(card.empty() ? std::vector<SaveSlot>{} : read_card_slots(card));
}

Result save_backups(const Caller&, AppState&, Elf elf) {
  json::Array out;
  for (const SaveBackup& b : list_save_backups(card_of(elf))) out.push_back(save_backup_json(b));
  return json::Value(std::move(out));
}

Result save_backup_slots(const Caller&, AppState&, Elf elf, Text<"id"> id) {
  return save_slots_json(backup_card_slots(card_of(elf), *id));
}

// Answers with the new backup in the same form as an item of save_backups.
Result backup_card_now(const Caller&, AppState&, Elf elf) {
  auto made = backup_card(card_of(elf), "manual", unix_seconds_now());
  if (!made) return fail(made.error().text);
  return save_backup_json(*made);
}

Result restore_save_backup(const Caller&, AppState& state, Elf elf, Text<"id"> id) {
  // Whether the game runs is looked up just before the restore and handed to it, so the decision
  // is made there and a refusal comes back as its error text.
  bool running = game_recorded(state);
  auto restored = restore_card_backup(card_of(elf), *id, running, unix_seconds_now());
  if (!restored) return fail(restored.error().text);
  return json::Value(nullptr);
}

// The request is written whether or not a game runs. The answer then says whether one is recorded
// as running: false means that the request was written with no running game on record, while a
// failed write is an error.
Result load_save_slot(const Caller&, AppState& state, Elf elf, Count<"index"> index) {
  auto written = write_load_request(card_of(elf), *index, unix_seconds_now());
  if (!written) return fail(written.error().text);
  return json::Value(game_recorded(state));
}

// Works from the stored ELF and ISO, unlike the card commands, which take the ELF from the page.
Result save_art(const Caller&, AppState& state, U16List<"points"> points) {
  Settings s = settings_snapshot(state);
  return save_art_json(load_save_art(s.elf, s.iso, *points));
}

}  // namespace

void add_save_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("memory_card_file", K::main_thread, "string", memory_card_file));
  t.push_back(entry("card_slots", K::async, "SaveSlot[]", card_slots));
  t.push_back(entry("save_backups", K::async, "SaveBackup[]", save_backups));
  t.push_back(entry("save_backup_slots", K::async, "SaveSlot[]", save_backup_slots));
  t.push_back(entry("backup_card_now", K::async, "SaveBackup", backup_card_now));
  t.push_back(entry("restore_save_backup", K::async, "null", restore_save_backup));
  t.push_back(entry("save_art", K::blocking, "SaveArt", save_art));
  t.push_back(entry("load_save_slot", K::async, "boolean", load_save_slot));
}

}  // namespace launcher

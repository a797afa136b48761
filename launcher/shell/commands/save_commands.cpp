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

Result memory_card_file(const wv::Call& call, AppState&) {
  return json::Value(memory_card_path(call.arg_string("elf").value()));
}

std::filesystem::path card_of(const wv::Call& call) {
  return common::path_from_utf8(memory_card_path(call.arg_string("elf").value()));
}

Result card_slots(const wv::Call& call, AppState&) {
  auto card = card_of(call);
  return save_slots_json(card.empty() ? std::vector<SaveSlot>{} : read_card_slots(card));
}

Result save_backups(const wv::Call& call, AppState&) {
  json::Array out;
  for (const SaveBackup& b : list_save_backups(card_of(call))) out.push_back(save_backup_json(b));
  return json::Value(std::move(out));
}

Result save_backup_slots(const wv::Call& call, AppState&) {
  return save_slots_json(backup_card_slots(card_of(call), call.arg_string("id").value()));
}

Result backup_card_now(const wv::Call& call, AppState&) {
  auto made = backup_card(card_of(call), "manual", unix_seconds_now());
  if (!made) return fail(made.error().text);
  return save_backup_json(*made);
}

Result restore_save_backup(const wv::Call& call, AppState& state) {
  bool running = game_recorded(state);
  auto restored = restore_card_backup(card_of(call), call.arg_string("id").value(), running, unix_seconds_now());
  if (!restored) return fail(restored.error().text);
  return json::Value(nullptr);
}

Result load_save_slot(const wv::Call& call, AppState& state) {
  auto written = write_load_request(card_of(call), call.arg_u64("index").value(), unix_seconds_now());
  if (!written) return fail(written.error().text);
  return json::Value(game_recorded(state));
}

Result save_art(const wv::Call& call, AppState& state) {
  Settings s = settings_snapshot(state);
  return save_art_json(load_save_art(s.elf, s.iso, call.arg_u16_list("points").value()));
}

}  // namespace

void add_save_commands(CommandTable& t) {
  using K = DispatchKind;
  const std::vector<ArgumentRule> elf{{"elf", Arg::text}};
  t.push_back(entry("memory_card_file", K::main_thread, elf, memory_card_file));
  t.push_back(entry("card_slots", K::async, elf, card_slots));
  t.push_back(entry("save_backups", K::async, elf, save_backups));
  t.push_back(entry("save_backup_slots", K::async, {{"elf", Arg::text}, {"id", Arg::text}}, save_backup_slots));
  t.push_back(entry("backup_card_now", K::async, elf, backup_card_now));
  t.push_back(entry("restore_save_backup", K::async, {{"elf", Arg::text}, {"id", Arg::text}}, restore_save_backup));
  t.push_back(entry("save_art", K::blocking, {{"points", Arg::u16_list}}, save_art));
  t.push_back(entry("load_save_slot", K::async, {{"elf", Arg::text}, {"index", Arg::u64}}, load_save_slot));
}

}  // namespace launcher

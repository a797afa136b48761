// The game's commands: its readiness and paths, the start, the stop and whether it runs.
#include "launcher/settings/install_layout.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/hosts.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

Result game_status(const Caller&, AppState& state) {
  Settings s = settings_snapshot(state);
  GameElfCheck game = check_game_elf(s.elf, s.executable);
  GameDataLocation data = locate_game_data(s.elf, s.iso);
  ProgramFile exe = is_program_file(s.executable);
  return json::Object()
      .add("game", json::Object()
                       .add("exists", game.exists)
                       .add("valid", game.valid)
                       .add("modified", game.modified)
                       .add("crc", game.crc))
      .add("data", json::Object()
                       .add("ok", data.ok)
                       .add("iso", data.iso)
                       .add("extracted", data.extracted)
                       .add("chosenIsoMissing", data.chosenIsoMissing))
      .add("executable", json::Object().add("exists", exe.regular).add("executable", exe.program))
      .add("ready", data.ok && game.valid && exe.program);
}

Result detect_paths(const Caller&, AppState& state, Flag<"force"> forced) {
  bool force = *forced;
  // The search runs before update_settings takes the settings lock, which is then held only for
  // the assignments and the save.
  DetectedPaths found = detect_game_paths(launcher_dir(), default_install_root());
  return json::Value(settings_object(update_settings(state, [&](Settings& settings) {
    // An empty find never erases a stored path, not even with force. With "A" stored and "B"
    // found, A stays without force and B replaces it with force; with nothing found, A stays
    // either way.
    if ((force || settings.elf.empty()) && !found.elf.empty()) settings.elf = found.elf;
    if ((force || settings.executable.empty()) && !found.executable.empty()) settings.executable = found.executable;
    (void)save_settings(settings, settings_file(state.dirs));
  })));
}

// Only answers with the ISO found; detect_paths does not store that one.
Result detected_iso(const Caller&, AppState&) {
  return json::Value(detect_game_paths(launcher_dir(), default_install_root()).iso);
}

Result start_game(const Caller& call, AppState& state) {
  auto shared = call.app().state<AppState>();
  if (!shared) return fail(shared.error());
  auto started = launch_game_guarded(state, make_game_host(call.app(), *shared));
  // The launch error goes to the page as JSON of its own, while the failed state lookup above goes
  // through fail.
  if (!started) return std::unexpected(launch_error_json(started.error()));
  return json::Value(nullptr);
}

Result stop_game(const Caller&, AppState& state) {
  stop_running_game(state);
  return json::Value(nullptr);
}

Result is_game_running(const Caller&, AppState& state) { return json::Value(game_recorded(state)); }

}  // namespace

void add_game_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("game_status", K::async, "GameStatus", game_status));
  t.push_back(entry("detect_paths", K::async, "Settings", detect_paths));
  t.push_back(entry("detected_iso", K::async, "string", detected_iso));
  t.push_back(entry("start_game", K::main_thread, "null", start_game));
  t.push_back(entry("stop_game", K::main_thread, "null", stop_game));
  t.push_back(entry("is_game_running", K::main_thread, "boolean", is_game_running));
}

}  // namespace launcher

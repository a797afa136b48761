// The session report's commands: a marker in the running session, and the report exported and shown.
#include "common/files.hpp"
#include "launcher/game/session_record.hpp"
#include "launcher/report/report.hpp"
#include "launcher/shell/commands/commands.hpp"
#include "launcher/shell/startup_log.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

// Tells three outcomes apart: a failed write is an error, a call that succeeds without storing a
// marker answers false, and a stored marker answers true.
Result report_mark(const Caller&, AppState& state, Text<"text"> text) {
  bool running = game_recorded(state);
  std::int64_t now = unix_seconds_now();
  // A clock at or before 1970 is recorded as 0; cast directly, -1 would become
  // 18446744073709551615.
  auto stored = append_marker(state.dirs.data, *text, now > 0 ? static_cast<std::uint64_t>(now) : 0, running);
  if (!stored) return fail(stored.error().message());
  return json::Value(stored->has_value());
}

// Fills the context with copies first and hands it over complete, so the export itself reads
// neither the live settings nor the optimizer.
Result report_export(const Caller& call, AppState& state) {
  ReportContext context;
  context.settings = settings_snapshot(state);
  Display display = calling_display(call);
  context.widthPx = display.width;
  context.heightPx = display.height;
  context.hz = current_refresh_rate(call.app());
  context.dataDirs = state.dirs;
  context.optimizer = state.optimizer().take_snapshot();
  context.capturesFolder = state.optimizer().captures_dir();  // the game's QOR_VU1_CAPTURE
  // A report made while a game is recorded as running covers an unfinished session.
  context.partial = game_recorded(state);
  // The rest is gathered on this blocking-pool thread: the machine, the environment, the clock.
  context.launcherVersion = std::string(common::product::version);
  context.graphicsCards = state.subsystems.game->gpu_choices();
  context.createdAt = static_cast<std::uint64_t>(unix_seconds_now());
  auto exported = export_report(context, collect_system_info(), launcher_environment());
  if (!exported) return fail(exported.error());
  (void)open_with_explorer(state, common::path_to_utf8(reports_dir(state.dirs)));
  // The answer is the report's name even when the folder could not be opened, since the export has
  // already succeeded.
  return json::Value(exported->name);
}

}  // namespace

void add_report_commands(CommandTable& t) {
  using K = DispatchKind;
  // The trailing true is also given to bootstrap and reset_game_options; these three are the
  // handlers that call calling_display.
  t.push_back(entry("report_export", K::blocking, "string", report_export, true));
  t.push_back(entry("report_mark", K::main_thread, "boolean", report_mark));
}

}  // namespace launcher

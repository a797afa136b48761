// The optimizer's commands: its state, an optimize run now, the profile and rebuild runs (refused while the
// launcher is busy), and the rebuild's state.
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/shell/commands/commands.hpp"

namespace launcher {

namespace {

using Result = wv::CommandResult;

Result optimizer_snapshot(const Caller&, AppState& state) {
  return optimizer_snapshot_json(state.optimizer().take_snapshot());
}

Result optimize_now(const Caller&, AppState& state) {
  state.optimizer().optimize_now();
  return json::Value(nullptr);
}

// The busy refusal first; the start happens after the locks are released, so the optimizer's own conditions
// catch what started in between.
Result start_when_idle(AppState& state, bool (OptimizerServices::*start)()) {
  if (auto busy = first_activity(activity_flags(state))) return fail(busy_text(*busy));
  if (!(state.optimizer().*start)()) return fail("notAvailable");
  return json::Value(nullptr);
}

Result rebuild_start(const Caller&, AppState& state) {
  return start_when_idle(state, &OptimizerServices::start_rebuild);
}
Result profile_start(const Caller&, AppState& state) {
  return start_when_idle(state, &OptimizerServices::start_profile);
}

Result profile_cancel(const Caller&, AppState& state) { return json::Value(state.optimizer().cancel_profile()); }

Result rebuild_state(const Caller&, AppState& state) {
  std::string destination(common::trim_white_space(settings_snapshot(state).optimizationDestination));
  if (destination.empty()) return rebuild_state_json(RebuildState{});
  return rebuild_state_json(announce_rebuild_once(
      state.dirs.data, compute_rebuild_state(kit_dir(state.dirs), common::path_from_utf8(destination))));
}

}  // namespace

void add_optimizer_commands(CommandTable& t) {
  using K = DispatchKind;
  t.push_back(entry("optimizer_snapshot", K::main_thread, "OptimizerSnapshot", optimizer_snapshot));
  t.push_back(entry("optimize_now", K::main_thread, "null", optimize_now));
  t.push_back(entry("profile_start", K::main_thread, "null", profile_start));
  t.push_back(entry("profile_cancel", K::main_thread, "boolean", profile_cancel));
  t.push_back(entry("rebuild_state", K::async, "RebuildState", rebuild_state));
  t.push_back(entry("rebuild_start", K::main_thread, "null", rebuild_start));
}

}  // namespace launcher

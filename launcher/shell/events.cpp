// The shell's emitters. Every emit goes to all web views; its outcome is dropped by design: an event that
// finds no listener is lost, which is why what the interface must not miss is also kept for a command.
#include "launcher/settings/settings.hpp"
#include "launcher/shell/shell.hpp"

namespace launcher {

void emit_start_notice(const wv::AppHandle& app, const RunOutcome& notice) {
  (void)app.emit("start-notice", run_outcome_json(notice));
}

void emit_settings_changed(const wv::AppHandle& app, const Settings& settings) {
  (void)app.emit_json("settings-changed", settings_json(settings));
}

std::function<void(const OptimizerSnapshot&)> emit_optimizer_snapshot(const wv::AppHandle& app) {
  // The optimizer lives in AppState, which the application owns: hold the application weakly.
  std::weak_ptr<wv::AppCore> weak = app.core();
  return [weak](const OptimizerSnapshot& snapshot) {
    if (auto core = weak.lock()) (void)wv::AppHandle(core).emit("optimizer", optimizer_snapshot_json(snapshot));
  };
}

}  // namespace launcher

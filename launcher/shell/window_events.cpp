/*
 * Holds back a window close or a launcher exit while work depends on it, and stops that work once
 * the window or the process really goes. A close arrives at on_window_event first as a request,
 * which may be refused, and later as destroyed; on_run_event handles the exit of the whole
 * launcher. Returning without a prevent call lets the event proceed.
 */
#include <cstdio>
#include <cstdlib>

#include "launcher/shell/shell.hpp"

namespace launcher {

namespace {

// For window events a missing state ends the process; on_run_event looks the state up itself and
// tolerates its absence.
AppState& required_state(const wv::AppHandle& app) {
  auto state = app.state<AppState>();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    std::abort();
  }
  return **state;
}

}  // namespace

void on_window_event(const wv::Window& window, wv::WindowEvent& event) {
  switch (event.kind) {
    case wv::WindowEvent::Kind::close_requested: {
      AppState& state = required_state(window.app());
      // The snapshot is taken only when no texture download runs.
      bool refuse = state.texture_download_running.load() || state.optimizer().take_snapshot().profiling;
      if (!refuse) return;
      event.prevent_close();
      (void)window.app().emit("close-blocked", nullptr);
      return;
    }
    case wv::WindowEvent::Kind::destroyed: {
      AppState& state = required_state(window.app());
      state.optimizer().kill_run();
      cancel_installation(state);
      return;
    }
  }
}

void on_run_event(const wv::AppHandle& app, wv::RunEvent& event) {
  switch (event.kind) {
    case wv::RunEvent::Kind::exit_requested: {
      if (event.code) return;  // the launcher's own exit always proceeds
      auto state = app.state<AppState>();
      if (!state || !(*state)->started_directly.load()) return;
      // With a game recorded, a directly started launcher stays alive without a window; with none,
      // the exit proceeds.
      if (!game_recorded(**state)) return;
      (*state)->windowless.store(true);
      event.prevent_exit();
      return;
    }
    case wv::RunEvent::Kind::exit: {
      if (auto state = app.state<AppState>()) (*state)->optimizer().kill_run();
      return;
    }
  }
}

}  // namespace launcher

#pragma once
// The hosts through which the game and update subsystems reach the launcher's state and window.
#include <memory>

#include "launcher/shell/state.hpp"
#include "platform/webview/webview.hpp"

namespace launcher {

// Events to every web view through a weakly held application.
EventSink make_event_sink(const platform::webview::AppHandle& app);
std::shared_ptr<GameHost> make_game_host(const platform::webview::AppHandle& app, std::shared_ptr<AppState> state);
std::shared_ptr<InstallHost> make_install_host(const platform::webview::AppHandle& app,
                                               std::shared_ptr<AppState> state);
std::shared_ptr<UpdateHost> make_update_host(const platform::webview::AppHandle& app, std::shared_ptr<AppState> state);

}  // namespace launcher

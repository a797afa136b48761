#pragma once
// The application's configuration: identity, its one window "main", the pages' content security policy,
// the updater plugin's settings, what the window's pages may call, and the embedded web assets.
#include <expected>
#include <string>
#include <string_view>

#include "common/product.hpp"
#include "platform/webview/webview.hpp"

namespace launcher::app {

using AppContext = platform::webview::AppConfig;

inline constexpr std::string_view window_title = "Qor Valen (2005): PC Launcher";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view updater_pubkey_placeholder = "REPLACE_WITH_THE_UPDATER_PUBLIC_KEY";

// Built once on the start-up thread; an error ends the launcher with exit code 101.
std::expected<AppContext, std::string> build_app_context();

}  // namespace launcher::app

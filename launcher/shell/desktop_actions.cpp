/*
 * Small helpers for the desktop: open a path through a replaceable opener, write a desktop entry
 * for an executable, and put the product's user agent into HTTP settings. None keeps state of its
 * own.
 */
#include <system_error>

#include "common/files.hpp"
#include "launcher/shell/shell.hpp"
#include "platform/desktop/shell_open.hpp"

namespace launcher {

std::expected<void, std::string> open_with_explorer(AppState& state, std::string_view path) {
  platform::Opener& opener = state.subsystems.opener ? *state.subsystems.opener : platform::system_opener();
  return opener.open_path(path);
}

// A regular file, or a link to one, gives its parent, so /games/disc.iso gives /games; another
// path comes back unchanged.
std::filesystem::path open_target_folder(const std::filesystem::path& path) {
  if (common::is_regular_file(path, common::Links::followed)) return path.parent_path();
  return path;
}

std::expected<void, std::string> make_shortcut(const std::filesystem::path& executable, bool desktop) {
  auto folder = platform::shortcut_folder(desktop);
  if (!folder) return std::unexpected("shortcut folder not found");
  // A bare file name has no parent, so "." serves as working directory.
  std::filesystem::path work_dir = executable.has_parent_path() ? executable.parent_path() : ".";
  auto written = platform::write_desktop_entry(*folder, common::product::name, executable, work_dir);
  if (!written) return std::unexpected(written.error());
  return {};
}

HttpSettings launcher_user_agent(HttpSettings config) {
  config.user_agent = std::string(common::product::user_agent);
  return config;
}

}  // namespace launcher

/*
 * Derives the launcher's folders and the file names under them, then measures free space by path.
 * A non-empty override replaces both known folders at once; otherwise each comes from its own
 * known folder. The name helpers only join text to a DataDirs the caller already holds, so a name
 * says nothing about whether the file exists. The free-space query does look at the disk, climbing
 * to an existing ancestor before it asks for the volume's bytes.
 */
#include "launcher/settings/data_dirs.hpp"

#include <cstdlib>
#include <system_error>

#include "common/files.hpp"

namespace launcher {

namespace fs = std::filesystem;

DataDirs resolve_data_dirs() {
  const char* value = std::getenv("QOR_LAUNCHER_DATA_DIR");
  return resolve_data_dirs(platform::system_known_folders(),
                           value ? std::optional<std::string_view>(value) : std::nullopt);
}

DataDirs resolve_data_dirs(const platform::KnownFolders& folders, std::optional<std::string_view> data_dir_override) {
  // An empty variable counts as unset; taken literally it would make the cache the relative path
  // "cache" in the working folder.
  if (data_dir_override && !data_dir_override->empty()) {
    fs::path data(*data_dir_override);  // an OS string, taken as it is
    return DataDirs{data, data / "cache"};
  }
  fs::path roaming = folders.known_folder_or_temp(platform::KnownFolder::RoamingAppData);
  fs::path local = folders.known_folder_or_temp(platform::KnownFolder::LocalAppData);
  return DataDirs{roaming / "QOR_PC" / "Launcher", local / "QOR_PC" / "Launcher" / "cache"};
}

fs::path settings_file(const DataDirs& d) { return d.data / "settings.json"; }
fs::path ingame_state_file(const DataDirs& d) { return d.data / "ingame-state.json"; }
fs::path icon_file(const DataDirs& d) { return d.data / "icon.png"; }
fs::path kit_dir(const DataDirs& d) { return d.data / "kit"; }
fs::path pad_devices_file(const DataDirs& d) { return d.data / "pads" / "devices.json"; }
fs::path live_pads_file(const DataDirs& d) { return d.data / "pads" / "live.json"; }
fs::path pad_probe_file(const DataDirs& d) { return d.data / "pads" / "probe"; }
fs::path logs_dir(const DataDirs& d) { return d.data / "logs"; }
fs::path game_log_file(const DataDirs& d) { return d.data / "logs" / "last.log"; }
fs::path reports_dir(const DataDirs& d) { return d.data / "reports"; }
fs::path shaders_dir(const DataDirs& d) { return d.cache / "shaders"; }
fs::path registry_dir(const DataDirs& d) { return d.data / "registry"; }

double free_space_gb(std::string_view path) { return free_space_gb(path, platform::system_disk_space()); }

double free_space_gb(std::string_view path_text, const platform::DiskSpace& space) {
  fs::path path = common::path_from_utf8(path_text);
  while (true) {
    if (common::path_exists(path, common::Links::followed)) break;
    fs::path parent = path.parent_path();
    // The parent of a root is the root itself, so the equality test is what ends the climb there.
    if (parent.empty() || parent == path) break;
    path = parent;
  }
  auto bytes = space.available_bytes(path);
  if (!bytes) return 0.0;
  // The divisor is 2^30: 53687091200 bytes give 50.0.
  return static_cast<double>(*bytes) / 1073741824.0;
}

}  // namespace launcher

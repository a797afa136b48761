#pragma once
// The launcher's data and cache folders and the names joined to them.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/disk_space.hpp"
#include "platform/known_folders.hpp"

namespace launcher {

struct DataDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// QOR_LAUNCHER_DATA_DIR, when set and not empty, is the data folder as given and <it>/cache the cache folder;
// otherwise <RoamingAppData>/QOR_PC/Launcher and <LocalAppData>/QOR_PC/Launcher/cache, each known folder
// falling back to the temporary folder on its own. Creates nothing.
DataDirs resolve_data_dirs();
DataDirs resolve_data_dirs(const platform::KnownFolders& folders, std::optional<std::string_view> data_dir_override);

std::filesystem::path settings_file(const DataDirs& dirs);
std::filesystem::path ingame_state_file(const DataDirs& dirs);
std::filesystem::path icon_file(const DataDirs& dirs);
std::filesystem::path kit_dir(const DataDirs& dirs);
std::filesystem::path pad_devices_file(const DataDirs& dirs);
std::filesystem::path live_pads_file(const DataDirs& dirs);
std::filesystem::path pad_probe_file(const DataDirs& dirs);
std::filesystem::path logs_dir(const DataDirs& dirs);
std::filesystem::path game_log_file(const DataDirs& dirs);
std::filesystem::path reports_dir(const DataDirs& dirs);
std::filesystem::path shaders_dir(const DataDirs& dirs);
// Root of the file store that stands in for the registry on Linux.
std::filesystem::path registry_dir(const DataDirs& dirs);

// Free space in GiB of the volume holding the path or its nearest existing ancestor; 0.0 when unknown.
double free_space_gb(std::string_view path);
double free_space_gb(std::string_view path, const platform::DiskSpace& space);

}  // namespace launcher

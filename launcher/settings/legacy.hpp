#pragma once
// Import of the settings an older launcher kept in the registry or in Launcher.conf.
#include <filesystem>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace launcher {

inline constexpr std::string_view legacy_registry_key = "HKEY_CURRENT_USER\\Software\\QOR_PC\\Launcher\\settings";

// Key text -> value text; keys compared exactly.
using LegacyMap = std::map<std::string, std::string, std::less<>>;

// The registry's values when it has any, else Launcher.conf in <RoamingAppData>/QOR_PC; none when neither gives
// anything. Only reads.
std::optional<Settings> import_legacy_settings(const platform::Registry& registry,
                                               const platform::KnownFolders& folders);
// The same with this system's sources: the registry store under <data>/registry and the real known folders.
std::optional<Settings> import_legacy_settings(const DataDirs& dirs);
std::optional<LegacyMap> read_legacy_registry(const platform::Registry& registry);
std::optional<Settings> read_legacy_conf_file(const std::filesystem::path& path);
LegacyMap parse_legacy_conf(std::string_view text);
Settings settings_from_legacy_map(const LegacyMap& map);

}  // namespace launcher

#pragma once
// Marker files: one line of text that the kit, the installer and the build leave beside what they made (the kit's
// version and runtime digest, the kit a build was made from). Several subsystems read them: the installation,
// the rebuild decision and the session report.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace launcher {

// The marker's text without surrounding white space; none when the file is missing, empty, over 1 MiB or not
// UTF-8.
std::optional<std::string> read_marker_file(const std::filesystem::path& path);
// Writes the marker through "<path>.tmp".
std::error_code write_marker_file(const std::filesystem::path& path, std::string_view text);
// The runtime digest of the kit that the game folder's build was made from (build/.built-from-kit).
std::optional<std::string> read_built_from_kit(const std::filesystem::path& game);

}  // namespace launcher

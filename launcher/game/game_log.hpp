#pragma once
// The game log (the game's standard output and error in one file) and what a failed run's log says: its
// failure class and a short summary for the interface.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/records.hpp"
#include "launcher/settings/data_dirs.hpp"

namespace launcher {

// The failure names a game run can give.
inline constexpr std::string_view failure_open_gl = "failureOpenGl";
inline constexpr std::string_view failure_missing_dll = "failureMissingDll";
inline constexpr std::string_view failure_bad_image = "failureBadImage";

// A start failure of the game start: kind 0 to 3 (errorExecutable, errorElf, errorElfMismatch, errorArranque)
// with its detail text.
struct StartFailure {
  unsigned kind = 3;
  std::string detail;
};

// Keeps last.log as previous.log and makes sure a log file for the new run can be written: last.log, else
// logs/last-<now>.log, else PC-last.log in the temporary folder, each created when missing and never truncated.
// The answer is the path the game appends to.
std::expected<std::filesystem::path, StartFailure> prepare_game_log(const DataDirs& dirs, std::uint64_t now,
                                                                    const std::filesystem::path& temp_dir);

// "failureOpenGl" when the log names an unavailable core OpenGL context, else the Windows status codes of a
// missing library or a bad image; none otherwise.
std::optional<std::string> classify_game_failure(std::string_view log, bool code_known, std::int32_t code);
// The last six lines that mention an error, fatal or failed (else the last four lines), each cut to 200
// characters, joined by "\n".
std::string summarize_game_log(std::string_view log);

}  // namespace launcher

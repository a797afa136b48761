/*
 * Chooses the file a new run logs to and, after a failed run, reads that log's text for a failure
 * class and a summary. The start code asks for the path before it spawns the process and points
 * both output streams at it; the watcher later passes the log's text to the other two functions.
 * Nothing is held in memory between the calls, so the files on disk are the only link.
 */
#include "launcher/game/game_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/game/session_record.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t summary_error_lines = 6;
constexpr std::size_t summary_tail_lines = 4;
constexpr std::size_t summary_line_chars = 200;
// The exit code arrives as a signed 32-bit number, so the status is cast to compare equal:
// 0xC0000135 becomes -1073741515.
constexpr std::int32_t status_dll_not_found = static_cast<std::int32_t>(0xC0000135u);
constexpr std::int32_t status_invalid_image_format = static_cast<std::int32_t>(0xC000007Bu);

// Opens for appending, creating the file when missing; the file is closed again at once, the game opens it
// itself for its two streams. Only a regular file will do: a pipe, a device or a link under the name is
// refused at once (and the next name tried), never waited on.
std::error_code touch_for_append(const fs::path& path) {
  auto file = common::open_append_file(path);
  return file ? std::error_code() : file.error();
}

// The first n characters (scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += common::decode_utf8(text, i).length;
  return text.substr(0, i);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<fs::path, StartFailure> prepare_game_log(const DataDirs& dirs, std::uint64_t now,
                                                       const fs::path& temp_dir) {
  fs::path logs = logs_dir(dirs);
  std::error_code ec;
  fs::create_directories(logs, ec);
  // Errors of these steps are dropped on purpose: a first run has neither file, and a rename that
  // fails leaves last.log in place to be appended to.
  fs::remove(logs / "previous.log", ec);
  fs::rename(logs / "last.log", logs / "previous.log", ec);
  const fs::path candidates[] = {logs / "last.log", logs / fmt::format("last-{}.log", now), temp_dir / "PC-last.log"};
  std::error_code first_error;
  for (const fs::path& candidate : candidates) {
    std::error_code opened = touch_for_append(candidate);
    if (!opened) return candidate;
    // The first error belongs to candidates[0], the path the failure text names, so later errors
    // must not replace it.
    if (!first_error) first_error = opened;
  }
  return std::unexpected(
      StartFailure{3, fmt::format("{}: {}", common::path_to_utf8(candidates[0]), common::os_error_text(first_error))});
}

std::optional<std::string> classify_game_failure(std::string_view log, bool code_known, std::int32_t code) {
  constexpr std::string_view marker = "OpenGL ";
  constexpr std::string_view tail = " core context unavailable";
  // Resumes one character after each hit, so an earlier "OpenGL " in some other message does not
  // hide the real one.
  for (std::size_t at = log.find(marker); at != std::string_view::npos; at = log.find(marker, at + 1)) {
    std::string_view rest = log.substr(at + marker.size());
    // The length test comes first because it guards the indexing after it. "4.6 core context
    // unavailable" passes, while "4.10 core..." fails, as only one digit may follow the dot.
    if (rest.size() >= 3 + tail.size() && is_digit(rest[0]) && rest[1] == '.' && is_digit(rest[2]) &&
        rest.substr(3, tail.size()) == tail)
      return std::string(failure_open_gl);
  }
  if (code_known && code == status_dll_not_found) return std::string(failure_missing_dll);
  if (code_known && code == status_invalid_image_format) return std::string(failure_bad_image);
  return std::nullopt;
}

std::string summarize_game_log(std::string_view log) {
  std::vector<std::string> lines = split_log_lines(log);
  std::vector<std::string_view> taken;
  // Walks from the newest line back, so the limit keeps the latest matches; the reverse below
  // restores log order. An empty list never enters the loop.
  for (std::size_t i = lines.size(); i-- > 0 && taken.size() < summary_error_lines;) {
    if (lines[i].ends_with('\r')) lines[i].pop_back();
    std::string lower = common::to_lower_full(lines[i]);
    if (lower.find("error") != std::string::npos || lower.find("fatal") != std::string::npos ||
        lower.find("failed") != std::string::npos)
      taken.push_back(lines[i]);
  }
  std::reverse(taken.begin(), taken.end());
  // With ten lines this starts at index 6; with four or fewer it starts at 0, as the unsigned
  // subtraction would otherwise wrap.
  if (taken.empty())
    for (std::size_t i = lines.size() > summary_tail_lines ? lines.size() - summary_tail_lines : 0; i < lines.size();
         ++i)
      taken.push_back(lines[i]);
  for (std::string_view& line : taken)
    if (line.ends_with('\r')) line.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) out += '\n';
    // Cuts by characters rather than bytes, so a multi-byte character is not split.
    out += first_chars(taken[i], summary_line_chars);
  }
  return out;
}

}  // namespace launcher

#pragma once
// The record of the current or last game run (logs/last-session.json) and the player's markers
// (logs/markers.jsonl). Both files are small and rewritten whole through a temporary file moved over them, so
// a kill at any moment leaves the old content or the new; a reader treats whatever it cannot parse as absent,
// so a file damaged by hand simply reads as no record (or, for markers, loses the damaged lines at the next
// append).
//
// last-session.json is written before the game runs and completed when it ends, so a record that still says
// running while no game runs is the trace of a run the launcher did not see end; it is left as it is until the
// next start replaces it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "launcher/core/records.hpp"

namespace launcher {

struct LastSession {
  std::uint64_t startedAt = 0;
  std::optional<std::uint64_t> endedAt;
  bool running = false;
  std::optional<std::int32_t> exitCode;
  bool failed = false;
  std::uint64_t seconds = 0;
  std::vector<std::string> summary;
  std::optional<std::string> failureKind;
  bool operator==(const LastSession&) const = default;
};

std::filesystem::path last_session_file(const std::filesystem::path& data);
std::filesystem::path markers_file(const std::filesystem::path& data);

// The running record a start writes.
LastSession running_session(std::uint64_t started_at);
// The file's text: two-space pretty layout, all eight keys in order, no final line feed.
std::string last_session_text(const LastSession& record);
// Reads the text strictly (exact keys, each at most once, values of their type and range; unknown keys skipped).
std::optional<LastSession> parse_last_session(std::string_view text);

std::optional<LastSession> read_last_session(const std::filesystem::path& data);
std::error_code write_last_session(const std::filesystem::path& data, const LastSession& record);
// Completes the record of a run that started at started_at and ended at ended_at.
std::error_code finish_last_session(const std::filesystem::path& data, std::uint64_t started_at, const RunFinished& run,
                                    std::uint64_t ended_at);
// Puts back what read_last_session gave before a start: the record, or no file when there was none.
void restore_last_session(const std::filesystem::path& data, const std::optional<LastSession>& previous);

// The summary text as the record's lines: cut after each line feed, a carriage return before it dropped; a
// final line feed adds no empty line.
std::vector<std::string> split_log_lines(std::string_view text);

// ---- Markers ----

inline constexpr std::size_t marker_text_limit = 200;  // characters, after cleaning
inline constexpr std::size_t markers_kept = 50;

struct Marker {
  std::uint64_t at = 0;
  std::optional<std::uint64_t> sinceGameStart;
  std::string text;
  bool operator==(const Marker&) const = default;
};

// Tabs and line breaks become spaces, other control characters vanish, white space is trimmed, the text is cut
// to 200 characters and trimmed again at its end. Bytes that are not UTF-8 become U+FFFD first.
std::string clean_marker_text(std::string_view text);
// One compact JSON line (without its line feed).
std::string marker_line(const Marker& marker);
std::vector<Marker> read_markers(const std::filesystem::path& data);
// None when the cleaned text is empty (nothing is written); the stored marker; or the error that stopped it.
std::expected<std::optional<Marker>, std::error_code> append_marker(const std::filesystem::path& data,
                                                                    std::string_view text, std::uint64_t now,
                                                                    bool game_running);

}  // namespace launcher

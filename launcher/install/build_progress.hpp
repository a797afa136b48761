#pragma once
// How the launcher reads the kit scripts' console output. The scripts report only through their lines:
//   "==> title"        a new step begins
//   "[n/m] name"       item n of m of the current step is done
//   "[error] text"     an error message of the script
//   anything else      plain output, shown among the recent lines
// `update_activity` keeps a run's `BuildActivity` current from those lines, `install_stage_of` maps a step
// title to one of the eight installation stages, `parse_step_counter` reads a counter's fraction and
// `classify_install_error` sorts a failed installation's error text into a `FailureKind`.
//
// Everything here is pure and takes no lock: the caller holds whatever guards the record.
#include <cstdint>
#include <optional>
#include <string_view>

#include "launcher/install/install_records.hpp"

namespace launcher {

// How many output lines a BuildActivity keeps, and how many characters of each.
inline constexpr std::size_t activity_lines = 8;
inline constexpr std::size_t activity_line_chars = 240;

// A record for a run that starts now: empty texts, no counts, CPU load not measured (-1).
BuildActivity fresh_activity(std::uint64_t started_at_ms);

// Applies one output line; now is the current Unix time in milliseconds. A line of only white space changes
// nothing.
void update_activity(BuildActivity& activity, std::string_view line, std::uint64_t now_ms);

// The stage 0..7 of the first step title of the install step table that occurs in the line.
std::optional<std::int32_t> install_stage_of(std::string_view line);

// n / m of a line that begins "[n/m]" (numbers not trimmed, m not 0); not capped at 1.
std::optional<double> parse_step_counter(std::string_view line);

std::optional<FailureKind> classify_install_error(std::string_view text);

// Unix time now in milliseconds.
std::uint64_t unix_ms_now();

}  // namespace launcher

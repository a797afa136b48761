#pragma once
// The process start instant, the setup duration and launcher-startup.log (at most its last 200 lines, each
// "[startup] {unix seconds} {sentence}").
#include <cstdint>
#include <string_view>

#include "launcher/settings/data_dirs.hpp"

namespace launcher {

inline constexpr std::size_t startup_log_max_lines = 200;

// Records the process start instant once; later calls keep the first.
void record_process_start();
// Whole milliseconds since the process start instant; 0 when it was never recorded.
std::uint64_t ms_since_process_start();
void store_setup_duration_ms(std::uint64_t ms);
std::uint64_t setup_duration_ms();
// Whole Unix seconds now (UTC); 0 for a clock before 1970.
std::int64_t unix_seconds_now();

// Appends one line to <data>/logs/launcher-startup.log, keeping the last 200; never fails towards the caller.
void append_startup_log(const DataDirs& dirs, std::string_view line);

}  // namespace launcher

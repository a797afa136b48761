#include "launcher/shell/startup_log.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace {

using clock = std::chrono::steady_clock;
std::atomic<clock::rep> start_ticks{0};
std::atomic<bool> start_recorded{false};
std::atomic<std::uint64_t> setup_ms{0};
// Appends come from the main thread, second-start threads and an async command. They share one temporary
// file name, so two at once could mix their writes or drop a line: one at a time within the process.
std::mutex startup_log_mutex;

}  // namespace

void record_process_start() {
  static std::once_flag once;
  std::call_once(once, [] {
    start_ticks.store(clock::now().time_since_epoch().count());
    start_recorded.store(true);
  });
}

std::uint64_t ms_since_process_start() {
  if (!start_recorded.load()) return 0;
  auto elapsed = clock::now() - clock::time_point(clock::duration(start_ticks.load()));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void store_setup_duration_ms(std::uint64_t ms) { setup_ms.store(ms); }
std::uint64_t setup_duration_ms() { return setup_ms.load(); }

std::int64_t unix_seconds_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

void append_startup_log(const DataDirs& dirs, std::string_view line) {
  std::filesystem::path path = logs_dir(dirs) / "launcher-startup.log";
  std::lock_guard serialised(startup_log_mutex);
  std::deque<std::string> lines;
  // An unreadable file or one that is not UTF-8 starts over with the new line alone.
  if (auto text = common::read_text_file(path, 64u << 20); text && common::is_valid_utf8(*text)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      std::string_view one = rest.substr(0, lf);
      if (lf != std::string_view::npos && !one.empty() && one.back() == '\r') one.remove_suffix(1);
      lines.emplace_back(one);
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
  }
  lines.emplace_back(line);
  while (lines.size() > startup_log_max_lines) lines.pop_front();
  std::string out;
  for (const std::string& l : lines) {
    out += l;
    out += '\n';
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)common::write_stored_file(path, out, path.parent_path() / "launcher-startup.log.tmp");
}

}  // namespace launcher

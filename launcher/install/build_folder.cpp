/*
 * Answers questions about a game's build and keeps a second copy of its executable to run from.
 * The instrumentation test reads a bounded piece of the file and walks its PE section table for
 * two names; the clang test scans the CMake cache line by line. Both ways of making the active
 * copy go through one helper, which carries over the modification time, because the refresh later
 * compares that time and the size to tell whether the copy is out of date.
 */
#include "launcher/install/build_folder.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/install/kit.hpp"

namespace launcher {

namespace {

constexpr std::string_view executable_name = "qor-2005.exe";
constexpr std::string_view digest_name = "game-elf.sha256";
// Only the headers are examined: a section table beyond them does not count.
constexpr std::size_t pe_header_window = 8192;
constexpr std::size_t dos_header_size = 64, e_lfanew_offset = 60;
// Offsets counted from the PE signature. The section table follows the optional header, which
// starts at 24 and whose length is the 16-bit field at 20.
constexpr std::size_t section_count_offset = 6, optional_size_offset = 20, section_table_offset = 24;
constexpr std::size_t section_entry_size = 40, section_name_size = 8;
constexpr std::string_view cxx_compiler_key = "CMAKE_CXX_COMPILER:";

bool has_profile_section(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < dos_header_size || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  // The size test above covers these four bytes at 60 to 63. Held in 64 bits, the offset cannot
  // wrap in the sums below, even at 0xFFFFFFFF.
  std::uint64_t pe = common::le32(bytes, e_lfanew_offset);
  if (pe + 4 > n || bytes[pe] != 'P' || bytes[pe + 1] != 'E' || bytes[pe + 2] != 0 || bytes[pe + 3] != 0) return false;
  if (pe + optional_size_offset + 2 > n) return false;
  std::uint32_t sections = common::le16(bytes, pe + section_count_offset);
  // With the signature at 128 and an optional header of 240 bytes, the table starts at 128 + 24 +
  // 240 = 392 and its third entry at 392 + 80 = 472.
  std::uint64_t table = pe + section_table_offset + common::le16(bytes, pe + optional_size_offset);
  for (std::uint32_t i = 0; i < sections; ++i) {
    std::uint64_t at = table + std::uint64_t(i) * section_entry_size;
    // Later entries lie further on, so the first name that runs past the bytes read ends the
    // search.
    if (at + section_name_size > n) break;
    std::string name =
        common::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), section_name_size));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    if (name == ".lprfc" || name == ".lprfd") return true;
  }
  return false;
}

// The copy's temporary name beside the target; a leftover of an earlier failure is simply replaced.
fs::path temporary_beside(const fs::path& target) {
  fs::path temp = target;
  temp += ".copy-part";
  return temp;
}

fs::path active_executable_path(const fs::path& game) { return game / "active" / executable_name; }

// Copies the executable (and the digest file beside it, when there is one) over target, keeping the source's
// modification time. The previous target stays until the new copy is complete.
std::error_code copy_executable_with_digest(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return ec;
  std::error_code time_error;
  auto stamp = fs::last_write_time(source, time_error);
  // A source whose time cannot be read is still copied, just without a stamp. The stamp matters:
  // without it the next refresh would see differing times and copy again.
  if (auto failed = copy_via_temporary(source, target, temporary_beside(target),
                                       time_error ? std::nullopt : std::optional(stamp)))
    return failed;
  fs::path digest = source.parent_path() / digest_name;
  if (common::path_exists(digest, common::Links::not_followed)) {
    // The digest is secondary: when its copy fails, the result still reports success for the
    // executable.
    fs::path target_digest = target.parent_path() / digest_name;
    (void)copy_via_temporary(digest, target_digest, temporary_beside(target_digest), std::nullopt);
  }
  return {};
}

}  // namespace

fs::path built_executable_path(const fs::path& game) { return game / "build" / "vrxRuntime" / executable_name; }
fs::path captures_path(const fs::path& game) { return game / "vu1_captures"; }
fs::path profile_data_path(const fs::path& game) { return game / "build" / "pgo" / "qor.profdata"; }

bool is_instrumented_executable(const fs::path& executable) {
  // The start asks this on the main thread of whatever the settings name: only a regular file is read.
  auto file = common::open_regular_file(executable);
  if (!file) return false;
  std::array<std::uint8_t, pe_header_window> buffer;
  auto got = file->read_at(0, buffer);
  if (!got) return false;
  // A short file fills only part of the buffer; the span ends at the bytes read, so the
  // uninitialised rest is never looked at.
  return has_profile_section(std::span<const std::uint8_t>(buffer.data(), *got));
}

bool build_compiler_is_clang(const fs::path& game) {
  auto text = common::read_text_file(game / "build" / "CMakeCache.txt");
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The colon in the key keeps out longer names such as CMAKE_CXX_COMPILER_AR. A line like
    // "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/clang++" matches.
    if (line.starts_with(cxx_compiler_key) && common::to_lower_full(line).find("clang") != std::string::npos)
      return true;
  }
  return false;
}

bool build_is_instrumented(const fs::path& game) {
  return is_instrumented_executable(built_executable_path(game)) ||
         is_instrumented_executable(active_executable_path(game));
}

fs::path prepare_active_executable(const fs::path& executable, const fs::path& game) {
  fs::path active = active_executable_path(game);
  std::error_code ec;
  fs::create_directories(captures_path(game), ec);
  if (copy_executable_with_digest(executable, active)) return executable;
  return active;
}

void refresh_active_executable(const fs::path& game, bool game_running) {
  fs::path built = built_executable_path(game), active = active_executable_path(game);
  std::error_code ec;
  auto built_size = fs::file_size(built, ec);
  if (ec) return;
  auto built_time = fs::last_write_time(built, ec);
  if (ec) return;
  if (is_instrumented_executable(built)) return;
  // Stays true when the active copy is missing or its size cannot be read, so the copy is then
  // made anew.
  bool stale = true;
  auto active_size = fs::file_size(active, ec);
  if (!ec) {
    auto active_time = fs::last_write_time(active, ec);
    stale = ec || active_size != built_size || active_time != built_time;
  }
  if (stale && !game_running) (void)copy_executable_with_digest(built, active);
}

}  // namespace launcher

// The operating-system half of common/files.hpp for Windows: wide paths at the system boundary, identity from
// the volume serial number and file index, moves through MoveFileExW.
#include <windows.h>

#include "common/files.hpp"

namespace common {

std::error_code windows_error(unsigned long code) {
  const std::error_condition condition = std::system_category().default_error_condition(static_cast<int>(code));
  if (condition.category() == std::generic_category()) return {condition.value(), std::generic_category()};
  return {static_cast<int>(code), std::system_category()};
}

namespace {

std::error_code last_error() { return windows_error(::GetLastError()); }

// Opens an existing file or folder for the given access; folders open too, so callers can tell them apart.
HANDLE open_existing(const fs::path& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  HANDLE h = open_existing(path, 0);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

namespace {
// FILETIME-style counts of 100 ns since 1601 as nanoseconds since 1970.
std::int64_t nanoseconds_since_1970(std::int64_t ticks_since_1601) {
  constexpr std::int64_t TICKS_1601_TO_1970 = 116444736000000000;
  return ticks_since_1601 < TICKS_1601_TO_1970 ? 0 : (ticks_since_1601 - TICKS_1601_TO_1970) * 100;
}
}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  HANDLE h = open_existing(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0 &&
                  ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
  ::CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return FileStamp{
      .identity = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
      .size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
      .modified_ns = nanoseconds_since_1970(basic.LastWriteTime.QuadPart),
      .changed_ns = nanoseconds_since_1970(basic.ChangeTime.QuadPart)};
}

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const fs::path& path, std::uint64_t max_bytes) {
  HANDLE h = open_existing(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  auto fail = [h](std::error_code ec) {
    ::CloseHandle(h);
    return std::unexpected(ec);
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(last_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(std::make_error_code(std::errc::is_a_directory));
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) return fail(std::make_error_code(std::errc::file_too_large));
  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(size));
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(last_error());
    }
    if (got == 0) break;
    // The file may grow while it is read; the limit holds for what is actually read.
    if (data.size() + got > max_bytes) return fail(std::make_error_code(std::errc::file_too_large));
    data.insert(data.end(), buffer.data(), buffer.data() + got);
  }
  ::CloseHandle(h);
  return data;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target in the same step as the move.
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
      return std::make_error_code(std::errc::file_exists);
    return windows_error(code);
  }
  return {};
}

std::error_code sync_file(const fs::path& path) {
  HANDLE h = open_existing(path, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (!::FlushFileBuffers(h)) ec = last_error();
  ::CloseHandle(h);
  return ec;
}

}  // namespace common

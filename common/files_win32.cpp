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

// Opens the name itself: a link or another reparse point is not followed.
HANDLE open_entry(const fs::path& path) {
  return ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The identity of an opened file or folder (the handle is closed); none when it did not open.
std::optional<FileIdentity> identity_closing(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool is_missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Reparse points that stand for another name (symbolic links, junctions); others (deduplicated or cloud
// files) hold their own data and count as what their attributes say.
bool is_name_surrogate(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag);
}

}  // namespace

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

std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path) {
  HANDLE h = open_entry(path);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (is_missing(code)) return EntryKind::missing;
    return std::unexpected(windows_error(code));
  }
  EntryKind kind = EntryKind::other;
  BY_HANDLE_FILE_INFORMATION info{};
  // Devices (NUL, CON, COM1 ...) and pipes are not disk files, whatever attributes they report.
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info)) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_name_surrogate(h))
      kind = EntryKind::link;
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      kind = EntryKind::regular;
  }
  ::CloseHandle(h);
  return kind;
}

std::optional<FileIdentity> entry_identity(const fs::path& path) { return identity_closing(open_entry(path)); }

std::error_code remove_entry(const fs::path& path) {
  // A link to a folder is itself a folder entry: it goes with RemoveDirectoryW, which removes the link only.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
  const bool folder_link = (attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !folder_link) return std::make_error_code(std::errc::is_a_directory);
  if (!(folder_link ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str()))) return last_error();
  return {};
}

std::optional<FileIdentity> file_identity(const fs::path& path) { return identity_closing(open_existing(path, 0)); }

std::expected<File, std::error_code> open_regular_file(const fs::path& path) {
  HANDLE h = open_existing(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  // Pipes, consoles and devices are not files on a disk (and have no file information to ask for).
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(make_error_code(FileError::not_regular));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return file;
}

std::expected<File, std::error_code> open_append_file(const fs::path& path) {
  // The name itself is opened (a link is not followed) and checked before anything is written.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  File file = File::adopt(reinterpret_cast<std::intptr_t>(h));
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(make_error_code(FileError::not_regular));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_name_surrogate(h))
    return std::unexpected(make_error_code(FileError::not_regular));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return file;
}

std::error_code replace_file(const fs::path& from, const fs::path& to, FinalLink links) {
  // The move would replace a link (not its target) or a file that is not a disk file: look first.
  if (auto kind = entry_kind(to); kind && *kind != EntryKind::missing && *kind != EntryKind::regular &&
                                  !(*kind == EntryKind::link && links == FinalLink::followed))
    return OutputError::not_a_regular_file;
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
  return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target in the same step as the move.
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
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

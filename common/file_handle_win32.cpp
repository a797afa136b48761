// Windows half of common/file_handle.hpp: wide paths, positioned calls through OVERLAPPED offsets (on a handle opened
// for synchronous use the call still completes before it returns), errors mapped to portable codes.
#include <windows.h>

#include <algorithm>

#include "common/file_handle.hpp"
#include "common/files.hpp"

namespace common {

namespace {

std::error_code last_error() { return windows_error(::GetLastError()); }

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// One call moves at most 4 GiB - 1; stay well below.
constexpr std::size_t MAX_IO = std::size_t{1} << 30;

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

}  // namespace

std::expected<File, std::error_code> File::open(const std::filesystem::path& path, Mode mode, Access access) {
  DWORD rights = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::read:
      rights = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::read_write: break;
    case Mode::create_exclusive: disposition = CREATE_NEW; break;
  }
  // Other handles may be opened on the file meanwhile, as on POSIX (sync_file of a temporary name opens it for
  // writing to flush it).
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (access == Access::sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  HANDLE h = ::CreateFileW(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A folder cannot be opened as a file ("access denied"); say what it is, as other systems do.
    std::error_code ignored;
    if (code == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ignored))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
      return std::unexpected(std::make_error_code(std::errc::file_exists));
    return std::unexpected(windows_error(code));
  }
  return adopt(reinterpret_cast<std::intptr_t>(h));
}

std::expected<std::size_t, std::error_code> File::read(std::span<std::uint8_t> out) {
  if (!is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  DWORD got = 0;
  if (!::ReadFile(as_handle(handle_), out.data(), static_cast<DWORD>(std::min(out.size(), MAX_IO)), &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_error());
  }
  return got;
}

std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED at = at_offset(offset + done);
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), out.data() + done, static_cast<DWORD>(std::min(out.size() - done, MAX_IO)),
                    &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

namespace {

// Writes all of bytes, each piece where `where(done)` places it.
template <class Where>
std::error_code write_all(HANDLE h, std::span<const std::uint8_t> bytes, Where where) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at = where(done);
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(std::min(bytes.size() - done, MAX_IO)), &put, &at))
      return last_error();
    // A write that moves nothing would repeat forever.
    if (put == 0) return std::make_error_code(std::errc::io_error);
    done += put;
  }
  return {};
}

}  // namespace

std::error_code File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  return write_all(as_handle(handle_), bytes, [&](std::size_t done) { return at_offset(offset + done); });
}

std::error_code File::append(std::span<const std::uint8_t> bytes) const {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  // Both offset halves set to all ones: the system writes at the end of the file.
  return write_all(as_handle(handle_), bytes, [](std::size_t) {
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFF;
    at.OffsetHigh = 0xFFFFFFFF;
    return at;
  });
}

std::expected<std::uint64_t, std::error_code> File::size() const {
  LARGE_INTEGER s{};
  if (!::GetFileSizeEx(as_handle(handle_), &s)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(s.QuadPart);
}

bool File::is_regular() const { return is_open() && ::GetFileType(as_handle(handle_)) == FILE_TYPE_DISK; }

std::optional<FileIdentity> File::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!is_open() || !::GetFileInformationByHandle(as_handle(handle_), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::error_code File::sync() const {
  if (!::FlushFileBuffers(as_handle(handle_))) return last_error();
  return {};
}

bool File::try_hold() const {
  OVERLAPPED whole{};
  return ::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole) != 0;
}

void File::writeback_hint(std::uint64_t, std::uint64_t) const {}

void File::close() {
  if (handle_ != -1) {
    ::CloseHandle(as_handle(handle_));
    handle_ = -1;
  }
}

}  // namespace common

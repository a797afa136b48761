/*
 * Opens, reads, writes and flushes files through a raw system handle, with one set of methods for
 * Windows and another for POSIX systems. open() passes its handle to adopt(), and the object then
 * owns it until close() or a move takes it away; -1 stands for no handle. read() advances the
 * file's own position, while read_at() and write_at() name their offset and loop over the whole
 * range. Failures of the system calls come back as error codes.
 */
#include "disc/xdelta/file_io.hpp"

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <windows.h>

#include "common/files.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace disc {

// The handle already held is closed first, because overwriting it would leak it, and `other` is
// left at -1 so that its close() does nothing. Without the self check, a self-move would close the
// handle and lose it.
XdeltaFile& XdeltaFile::operator=(XdeltaFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

XdeltaFile XdeltaFile::adopt(std::intptr_t native_handle) {
  XdeltaFile file;
  file.handle_ = native_handle;
  return file;
}

#ifdef _WIN32

namespace {
std::error_code last_error() { return common::windows_error(::GetLastError()); }
HANDLE native(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// Windows moves at most 4 GiB - 1 per call; stay well below.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;
}  // namespace

// Write mode empties a file already there and keeps other writers out while it is open. Delete
// sharing is on in both modes, so the file can be renamed or removed while this handle exists.
std::expected<XdeltaFile, std::error_code> XdeltaFile::open(const std::filesystem::path& path, Mode mode) {
  const bool write = mode == Mode::create_read_write;
  HANDLE h = ::CreateFileW(path.c_str(), write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ,
                           FILE_SHARE_READ | (write ? 0 : FILE_SHARE_WRITE) | FILE_SHARE_DELETE, nullptr,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved before is_directory(), whose own system calls may overwrite the last error.
    const DWORD code = ::GetLastError();
    // A folder cannot be opened as a file ("access denied"); say what it is, as other systems do.
    std::error_code ignored;
    if (code == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ignored))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(common::windows_error(code));
  }
  return adopt(reinterpret_cast<std::intptr_t>(h));
}

// Makes one call, so the count can be below `size`; for a nonzero size, 0 means the end of the
// file.
std::expected<std::size_t, std::error_code> XdeltaFile::read(void* buffer, std::size_t size) {
  DWORD got = 0;
  if (!::ReadFile(native(handle_), buffer, static_cast<DWORD>(std::min(size, kMaxIo)), &got, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_error());
  }
  return got;
}

std::expected<std::size_t, std::error_code> XdeltaFile::read_at(std::uint64_t offset, void* buffer,
                                                                std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // The 64-bit offset travels in two halves: 0x180000000 becomes Offset 0x80000000 and
    // OffsetHigh 1. On a synchronous handle this read also moves the position that read()
    // continues from.
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD got = 0;
    if (!::ReadFile(native(handle_), static_cast<char*>(buffer) + done,
                    static_cast<DWORD>(std::min(size - done, kMaxIo)), &got, &at)) {
      // The end of the file is not a failure here: the bytes gathered so far are returned, so a
      // short count means that the file ended.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::error_code XdeltaFile::write_at(std::uint64_t offset, const void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t where = offset + done;
    at.Offset = static_cast<DWORD>(where);
    at.OffsetHigh = static_cast<DWORD>(where >> 32);
    DWORD put = 0;
    if (!::WriteFile(native(handle_), static_cast<const char*>(buffer) + done,
                     static_cast<DWORD>(std::min(size - done, kMaxIo)), &put, &at))
      return last_error();
    done += put;
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> XdeltaFile::size() const {
  LARGE_INTEGER s{};
  if (!::GetFileSizeEx(native(handle_), &s)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(s.QuadPart);
}

bool XdeltaFile::is_regular() const { return ::GetFileType(native(handle_)) == FILE_TYPE_DISK; }

std::error_code XdeltaFile::flush() {
  if (!::FlushFileBuffers(native(handle_))) return last_error();
  return {};
}

void XdeltaFile::start_writeback(std::uint64_t, std::uint64_t) {}

void XdeltaFile::close() {
  if (handle_ != -1) {
    ::CloseHandle(native(handle_));
    handle_ = -1;
  }
}

#else

namespace {
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
constexpr std::size_t kMaxIo = std::size_t{1} << 30;
}  // namespace

std::expected<XdeltaFile, std::error_code> XdeltaFile::open(const std::filesystem::path& path, Mode mode) {
  const int flags = mode == Mode::read ? (O_RDONLY | O_CLOEXEC) : (O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
  int fd;
  do fd = ::open(path.c_str(), flags, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  // POSIX lets a folder be opened for reading, so without this check the error would surface only
  // at the first read. The descriptor is closed by hand because no XdeltaFile owns it yet.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  return adopt(fd);
}

std::expected<std::size_t, std::error_code> XdeltaFile::read(void* buffer, std::size_t size) {
  // EINTR means that a signal arrived before any byte was read, so repeating the call loses
  // nothing.
  for (;;) {
    ssize_t got = ::read(static_cast<int>(handle_), buffer, std::min(size, kMaxIo));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> XdeltaFile::read_at(std::uint64_t offset, void* buffer,
                                                                std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = ::pread(static_cast<int>(handle_), static_cast<char*>(buffer) + done,
                          std::min(size - done, kMaxIo), static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// After an error, part of the range may already be written; the caller is not told how much.
std::error_code XdeltaFile::write_at(std::uint64_t offset, const void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = ::pwrite(static_cast<int>(handle_), static_cast<const char*>(buffer) + done,
                           std::min(size - done, kMaxIo), static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// For anything but a regular file the seek leaves the position at the end, which affects a later
// read() but not read_at().
std::expected<std::uint64_t, std::error_code> XdeltaFile::size() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_error());
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // Block devices report no size in stat; their end is found by seeking.
  off_t end = ::lseek(static_cast<int>(handle_), 0, SEEK_END);
  if (end < 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(end);
}

bool XdeltaFile::is_regular() const {
  struct stat st{};
  return ::fstat(static_cast<int>(handle_), &st) == 0 && S_ISREG(st.st_mode);
}

std::error_code XdeltaFile::flush() {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

// Asks Linux to start writing the range to disk without waiting for it. The result is ignored
// because this is only a hint; flush() is the call that waits and reports errors.
void XdeltaFile::start_writeback(std::uint64_t offset, std::uint64_t size) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset), static_cast<off_t>(size),
                    SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)size;
#endif
}

void XdeltaFile::close() {
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    // A second close() must do nothing: the system may have given the same number to another file
    // by then.
    handle_ = -1;
  }
}

#endif

}  // namespace disc

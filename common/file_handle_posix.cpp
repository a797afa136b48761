#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_handle.hpp"
#include "common/files.hpp"

namespace common {

namespace {

// Larger requests are split so that one call never asks for more than the system moves at once.
constexpr std::size_t MAX_IO = std::size_t{1} << 30;

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::expected<File, std::error_code> File::open(const std::filesystem::path& path, Mode mode, Access access) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::read: flags |= O_RDONLY; break;
    case Mode::read_write: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::create_exclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
  }
  int fd;
  do fd = ::open(path.c_str(), flags, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error());
  File file = adopt(fd);
  // Only a read-only open succeeds on a folder (the writing modes fail with EISDIR), so only it needs the test:
  // extracting thousands of files saves a call per file.
  if (mode == Mode::read) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
#ifdef POSIX_FADV_SEQUENTIAL
  if (access == Access::sequential) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)access;
#endif
  return file;
}

std::expected<std::size_t, std::error_code> File::read(std::span<std::uint8_t> out) {
  if (!is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  for (;;) {
    ssize_t got = ::read(fd_of(handle_), out.data(), std::min(out.size(), MAX_IO));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno_error());
  }
}

std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(fd_of(handle_), out.data() + done, std::min(out.size() - done, MAX_IO),
                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

namespace {

// Writes all of bytes, `put(data, size, done)` moving some of them each time; interrupted and partial writes
// are repeated.
template <typename Put>
std::error_code write_all(std::span<const std::uint8_t> bytes, Put put) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t moved = put(bytes.data() + done, std::min(bytes.size() - done, MAX_IO), done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    // A write that moves nothing would repeat forever.
    if (moved == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(moved);
  }
  return {};
}

}  // namespace

std::error_code File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  return write_all(bytes, [&](const std::uint8_t* data, std::size_t size, std::size_t done) {
    return ::pwrite(fd_of(handle_), data, size, static_cast<off_t>(offset + done));
  });
}

std::error_code File::append(std::span<const std::uint8_t> bytes) const {
  if (!is_open()) return std::make_error_code(std::errc::bad_file_descriptor);
  // Each write goes to the end on a descriptor opened with O_APPEND; others are moved there first.
  if ((::fcntl(fd_of(handle_), F_GETFL) & O_APPEND) == 0 && ::lseek(fd_of(handle_), 0, SEEK_END) < 0)
    return errno_error();
  return write_all(bytes, [&](const std::uint8_t* data, std::size_t size, std::size_t) {
    return ::write(fd_of(handle_), data, size);
  });
}

std::expected<std::uint64_t, std::error_code> File::size() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return std::unexpected(errno_error());
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // Block devices report no size in stat; their end is found by seeking (and the position put back).
  const off_t here = ::lseek(fd_of(handle_), 0, SEEK_CUR);
  const off_t end = ::lseek(fd_of(handle_), 0, SEEK_END);
  if (end < 0) return std::unexpected(errno_error());
  if (here >= 0) ::lseek(fd_of(handle_), here, SEEK_SET);
  return static_cast<std::uint64_t>(end);
}

bool File::is_regular() const {
  struct stat st {};
  return ::fstat(fd_of(handle_), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<FileIdentity> File::identity() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::error_code File::sync() const {
  if (::fsync(fd_of(handle_)) != 0) return errno_error();
  return {};
}

bool File::try_hold() const {
  int done;
  do done = ::flock(fd_of(handle_), LOCK_EX | LOCK_NB);
  while (done != 0 && errno == EINTR);
  return done == 0;
}

void File::writeback_hint(std::uint64_t offset, std::uint64_t size) const {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)size;
#endif
}

void File::close() {
  if (handle_ != -1) {
    ::close(fd_of(handle_));
    handle_ = -1;
  }
}

}  // namespace common

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.hpp"

namespace common {

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {
std::int64_t nanoseconds(const struct timespec& t) {
  return t.tv_sec < 0 ? 0 : static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                   .size = static_cast<std::uint64_t>(st.st_size),
                   .modified_ns = nanoseconds(st.st_mtim),
                   .changed_ns = nanoseconds(st.st_ctim)};
}

std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EntryKind::missing;
    return std::unexpected(errno_error());
  }
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

std::optional<FileIdentity> entry_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::error_code remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return errno_error();
  return {};
}

std::expected<File, std::error_code> open_regular_file(const fs::path& path) {
  // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer; O_NOCTTY: a terminal never becomes
  // the launcher's.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_error());
  File file = File::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::not_regular));
  // A regular file's reads do not wait either way; the flag goes so the handle reads as any other.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_error());
  return file;
}

std::expected<File, std::error_code> open_append_file(const fs::path& path) {
  // O_NOFOLLOW: a link under the name fails with ELOOP; O_NONBLOCK: a pipe without a reader fails with ENXIO
  // instead of waiting for one. Both are names that are not regular files.
  int fd;
  do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(make_error_code(FileError::not_regular));
    return std::unexpected(errno_error());
  }
  File file = File::adopt(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileError::not_regular));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(errno_error());
  return file;
}

std::error_code replace_file(const fs::path& from, const fs::path& to, FinalLink links) {
  // rename replaces whatever it finds (a device node, a pipe, a link, an empty folder): look first.
  if (auto kind = entry_kind(to); kind && *kind != EntryKind::missing && *kind != EntryKind::regular &&
                                  !(*kind == EntryKind::link && links == FinalLink::followed))
    return OutputError::not_a_regular_file;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // renameat2(RENAME_NOREPLACE) is atomic; file systems without it fall back to link + unlink, which also
  // refuses an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return errno_error();
  if (::link(from.c_str(), to.c_str()) != 0) return errno_error();
  ::unlink(from.c_str());
  return {};
}

std::error_code sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  std::error_code ec;
  if (::fsync(fd) != 0) ec = errno_error();
  ::close(fd);
  return ec;
}

}  // namespace common

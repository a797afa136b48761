#include "disc/iso/image_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace disc {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Copies through user memory are done in pieces of this size: large enough that a multi-GiB file takes few
// system calls, small enough to stay in the cache.
constexpr std::size_t COPY_CHUNK = std::size_t{1} << 20;

}  // namespace

std::expected<std::size_t, std::error_code> MemoryImage::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
  if (n > 0) std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) {
#ifdef _WIN32
      ::_close(static_cast<int>(handle_));
#else
      ::close(static_cast<int>(handle_));
#endif
    }
    handle_ = other.handle_;
    other.handle_ = -1;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ImageFile::~ImageFile() {
  if (handle_ >= 0) {
#ifdef _WIN32
    ::_close(static_cast<int>(handle_));
#else
    ::close(static_cast<int>(handle_));
#endif
  }
}

#ifdef _WIN32

std::expected<ImageFile, std::error_code> ImageFile::open(const std::filesystem::path& path) {
  int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    const std::error_code error = last_error();
    // Windows refuses to open a folder as a file with "access denied"; say what it is, as other systems do.
    std::error_code ignored;
    if (error == std::errc::permission_denied && std::filesystem::is_directory(path, ignored))
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return std::unexpected(error);
  }
  struct _stati64 st{};
  if (::_fstati64(fd, &st) != 0 || (st.st_mode & _S_IFDIR)) {
    auto ec = (st.st_mode & _S_IFDIR) ? std::make_error_code(std::errc::is_a_directory) : last_error();
    ::_close(fd);
    return std::unexpected(ec);
  }
  ImageFile image;
  image.handle_ = fd;
  return image;
}

std::expected<std::size_t, std::error_code> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const int fd = static_cast<int>(handle_);
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < out.size()) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(out.size() - done, 1u << 30));
    int n = ::_read(fd, out.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::uint64_t, std::error_code> ImageFile::size() {
  struct _stati64 st{};
  if (::_fstati64(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<common::FileIdentity> ImageFile::identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(static_cast<int>(handle_)));
  if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return common::FileIdentity{info.dwVolumeSerialNumber,
                              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

#else

std::expected<ImageFile, std::error_code> ImageFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    auto ec = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory) : last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  ImageFile image;
  image.handle_ = fd;
  return image;
}

std::expected<std::size_t, std::error_code> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(static_cast<int>(handle_), out.data() + done, out.size() - done,
                        static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::uint64_t, std::error_code> ImageFile::size() {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<common::FileIdentity> ImageFile::identity() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::nullopt;
  return common::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#endif

std::expected<std::uint64_t, std::error_code> ImageFile::copy_to(std::uint64_t offset, std::uint64_t count,
                                                                 common::AtomicOutput& output) {
  std::uint64_t done = 0;
#ifdef __linux__
  // In-kernel copy: no pass through user memory, and a reflink where the file system can share extents.
  // Anything it cannot do (another file system, an old kernel) falls back to plain reads and writes.
  {
    const int out_fd = static_cast<int>(output.native_handle());
    while (done < count) {
      loff_t in_off = static_cast<loff_t>(offset + done);
      loff_t out_off = static_cast<loff_t>(done);
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, 1u << 30));
      ssize_t n = ::copy_file_range(static_cast<int>(handle_), &in_off, out_fd, &out_off, piece, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (done == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                          errno == EPERM || errno == EBADF))
          break;
        return std::unexpected(last_error());
      }
      if (n == 0) return done;  // the image ends here
      done += static_cast<std::uint64_t>(n);
    }
    if (done == count) return done;
  }
#endif
  if (buffer_.size() < COPY_CHUNK) buffer_.resize(COPY_CHUNK);
  while (done < count) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, buffer_.size()));
    auto n = read_at(offset + done, std::span(buffer_.data(), piece));
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      if (auto ec = output.write_at(done, std::span<const std::uint8_t>(buffer_.data(), *n))) return std::unexpected(ec);
      done += *n;
    }
    if (*n < piece) break;
  }
  return done;
}

}  // namespace disc

#include "disc/iso/image_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <unistd.h>
#endif

namespace disc {

namespace {

#ifdef __linux__
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }
#endif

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

std::expected<ImageFile, std::error_code> ImageFile::open(const std::filesystem::path& path) {
  auto file = common::File::open(path, common::File::Mode::read, common::File::Access::sequential);
  if (!file) return std::unexpected(file.error());
  ImageFile image;
  image.file_ = std::move(*file);
  return image;
}

std::expected<std::size_t, std::error_code> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return file_.read_at(offset, out);
}

std::expected<std::uint64_t, std::error_code> ImageFile::size() {
  auto length = file_.size();
  // A pipe has no length: it reads as an empty image, which the reader reports in its own words.
  if (!length && file_.is_open() && !file_.is_regular()) return 0;
  return length;
}

std::optional<common::FileIdentity> ImageFile::identity() const { return file_.identity(); }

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
      ssize_t n = ::copy_file_range(static_cast<int>(file_.native_handle()), &in_off, out_fd, &out_off, piece, 0);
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

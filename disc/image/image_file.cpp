#include "disc/image/image_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace disc {

namespace {

// File data is copied through user memory in pieces of this size. Measured on ext4 with a warm cache against
// `7z x`: 128 KiB pieces stay in the processor's cache between the read and the write and match 7z; 256 KiB
// and 1 MiB pieces were 1.5-3 times slower under load, and copy_file_range (splice into ext4's buffered
// write) 1.5 times slower.
constexpr std::size_t COPY_PIECE = std::size_t{128} << 10;

}  // namespace

std::expected<ImageFile, std::error_code> ImageFile::open(const std::filesystem::path& path) {
  // An image is a file the user or a disc put in place: a named pipe or a device under its name is refused at
  // once instead of waiting for a writer that never comes.
  auto file = common::open_regular_file(path);
  if (!file) return std::unexpected(file.error());
#if defined(__linux__) && defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(static_cast<int>(file->native_handle()), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return adopt(std::move(*file), path);
}

std::expected<ImageFile, std::error_code> ImageFile::adopt(common::File file, const std::filesystem::path& path) {
  auto length = file.size();
  // A pipe has no length: it reads as an empty image, which each reader reports in its own words.
  if (!length && file.is_open() && !file.is_regular()) length = 0;
  if (!length) return std::unexpected(length.error());
  ImageFile image;
  image.path_ = path;
  image.file_ = std::move(file);
  image.size_ = *length;
#ifdef __linux__
  // Fewer blocks than the length needs: the file has holes, which the copy keeps as holes.
  struct stat st {};
  image.sparse_ = ::fstat(static_cast<int>(image.file_.native_handle()), &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
#endif
  return image;
}

std::expected<std::size_t, std::error_code> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  return file_.read_at(offset, out);
}

std::optional<common::FileIdentity> ImageFile::identity() const { return file_.identity(); }

namespace {

#ifdef __linux__
// The part of [from, end) of the image that holds data: the first data byte at or after from, and the hole that
// follows it. A system that cannot say treats everything as data.
struct DataRun {
  std::uint64_t start, end;
};
DataRun next_data(int fd, std::uint64_t from, std::uint64_t end) {
  const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? DataRun{end, end} : DataRun{from, end};
  const std::uint64_t start = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), end);
  const off_t hole = ::lseek(fd, data, SEEK_HOLE);
  const std::uint64_t stop = hole < 0 ? end : std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
  return {start, std::max(start, stop)};
}
#endif

}  // namespace

std::expected<std::uint64_t, common::PathError> ImageFile::copy_range(std::uint64_t offset, std::uint64_t count,
                                                                      common::AtomicOutput& output, std::uint64_t at) {
  if (buffer_.size() < COPY_PIECE) buffer_.resize(COPY_PIECE);
  std::uint64_t done = 0;
  while (done < count) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, COPY_PIECE));
    auto n = read_at(offset + done, std::span(buffer_.data(), piece));
    if (!n) return std::unexpected(common::PathError{n.error(), path_});
    if (*n > 0) {
      if (auto ec = output.write_at(at + done, std::span<const std::uint8_t>(buffer_.data(), *n)))
        return std::unexpected(common::PathError{ec, output.temp_path()});
      done += *n;
    }
    if (*n < piece) break;  // the image ends here
  }
  return done;
}

std::expected<std::uint64_t, common::PathError> ImageFile::copy_to(std::uint64_t offset, std::uint64_t count,
                                                                   common::AtomicOutput& output, std::uint64_t at) {
#ifdef __linux__
  if (!sparse_) return copy_range(offset, count, output, at);
  const std::uint64_t length = size();
  const std::uint64_t available = offset >= length ? 0 : std::min(count, length - offset);
  const int fd = static_cast<int>(file_.native_handle());
  std::uint64_t done = 0;
  bool ends_in_hole = false;
  while (done < available) {
    const DataRun run = next_data(fd, offset + done, offset + available);
    if (run.start > offset + done) {
      done = run.start - offset;
      ends_in_hole = true;
      continue;
    }
    const std::uint64_t want = run.end - run.start;
    auto copied = copy_range(run.start, want, output, at + done);
    if (!copied) return copied;
    done += *copied;
    ends_in_hole = false;
    if (*copied < want) return done;  // the image shrank while being read
  }
  // A file that ends in a hole still gets its full length.
  if (ends_in_hole) {
    static const std::uint8_t zero = 0;
    if (auto ec = output.write_at(at + done - 1, std::span(&zero, 1)))
      return std::unexpected(common::PathError{ec, output.temp_path()});
  }
  return done;
#else
  return copy_range(offset, count, output, at);
#endif
}

}  // namespace disc

#pragma once
// The plain image file: an ImageReader (image_reader.hpp) over a file on disk, with the file's identity and a
// fast copy of a byte range into an output file. The ISO reader reads ISO files through it, the CHD reader the
// CHD container file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "disc/image/image_reader.hpp"

namespace disc {

class ImageFile final : public ImageReader {
 public:
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ImageFile(ImageFile&& other) noexcept = default;
  ImageFile& operator=(ImageFile&& other) noexcept = default;
  ~ImageFile() override = default;

  // Opens an existing image for reading as common::open_regular_file does: without ever waiting, a folder
  // refused with errc::is_a_directory and anything else that is not a regular file (a named pipe, a device)
  // with common::FileError::not_regular. The image's length is the file's length now.
  static std::expected<ImageFile, std::error_code> open(const std::filesystem::path& path);
  // The same over a file the caller has opened by its own rule; path is the name it was opened by. A pipe,
  // which has no length, reads as an empty image.
  static std::expected<ImageFile, std::error_code> adopt(common::File file, const std::filesystem::path& path);

  // Safe from several threads at once: every read names its offset.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::uint64_t size() const override { return size_; }
  // The identity of the open file, so that no output replaces it whatever its spelling.
  std::optional<common::FileIdentity> identity() const;
  // Copies up to count bytes that start at offset into output at byte `at`, and returns how many were copied:
  // fewer than count only when the image ends first. Where the image has a hole (a sparse file) the output
  // gets one too instead of written zeros, as `cp` does. A failure names the image (the path it was opened
  // by) or the output's temporary file, whichever failed. It copies through a buffer of the image's own: one
  // copy at a time (reads may go on beside it).
  std::expected<std::uint64_t, common::PathError> copy_to(std::uint64_t offset, std::uint64_t count,
                                                          common::AtomicOutput& output, std::uint64_t at = 0);
  // The path the image was opened by.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::expected<std::uint64_t, common::PathError> copy_range(std::uint64_t offset, std::uint64_t count,
                                                             common::AtomicOutput& output, std::uint64_t at);

  std::filesystem::path path_;
  common::File file_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  bool sparse_ = false;  // the image has holes
};

}  // namespace disc

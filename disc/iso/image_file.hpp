#pragma once
// Read access to a disc image: positioned reads that never move a shared file position, the image's length
// and identity, and a fast copy of a byte range of the image into an output file.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/file.hpp"
#include "common/files.hpp"

namespace disc {

// What the ISO 9660 reader reads from: an open image file, or bytes in memory (tests, fuzzing).
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Reads up to out.size() bytes at offset; fewer only at the end of the image. Interrupted reads are repeated.
  virtual std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // The image's length in bytes.
  virtual std::expected<std::uint64_t, std::error_code> size() = 0;
};

class MemoryImage final : public ImageSource {
 public:
  explicit MemoryImage(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, std::error_code> size() override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

class ImageFile final : public ImageSource {
 public:
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ImageFile(ImageFile&& other) noexcept = default;
  ImageFile& operator=(ImageFile&& other) noexcept = default;
  ~ImageFile() override = default;

  // Opens an existing image for reading; a folder is refused with errc::is_a_directory.
  static std::expected<ImageFile, std::error_code> open(const std::filesystem::path& path);

  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, std::error_code> size() override;
  // The identity of the open file, so that no output replaces it whatever its spelling.
  std::optional<common::FileIdentity> identity() const;
  // Copies up to count bytes that start at offset into output at byte `at`, and returns how many were copied:
  // fewer than count only when the image ends first. Where the image has a hole (a sparse file) the output
  // gets one too instead of written zeros, as `cp` does. A failure names the image (the path it was opened
  // by) or the output's temporary file, whichever failed.
  std::expected<std::uint64_t, common::PathError> copy_to(std::uint64_t offset, std::uint64_t count,
                                                          common::AtomicOutput& output, std::uint64_t at = 0);
  // The path the image was opened by.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::expected<std::uint64_t, common::PathError> copy_range(std::uint64_t offset, std::uint64_t count,
                                                             common::AtomicOutput& output, std::uint64_t at);

  std::filesystem::path path_;
  common::File file_;
  std::vector<std::uint8_t> buffer_;
  bool sparse_ = false;  // the image has holes
};

}  // namespace disc

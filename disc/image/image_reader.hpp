#pragma once
// Disc images as the disc library reads them. An image is a run of bytes of a fixed length, whatever holds
// it: a plain image file (ImageFile, image_file.hpp), bytes in memory (tests, fuzzing), or the ISO view decoded
// from a CHD container (ChdIsoView, disc/chd/chd_iso_view.hpp). Readers of what an image holds (the ISO 9660
// directories, the disc check) read through ImageReader and never know which container they read.
//
// Reads are positioned: each names its offset, so no reader keeps a file position that another read could
// move. Thread safety: a reader that holds no state beyond its bytes or its file (MemoryImage, ImageFile) may be
// read from several threads at once; one that keeps state between reads (the CHD view keeps its last decoded
// hunk) is used by one thread at a time, and each thread that needs one makes its own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace disc {

class ImageReader {
 public:
  virtual ~ImageReader() = default;
  // Reads up to out.size() bytes at offset: fewer only at the end of the image, none past it. A failing read
  // is the system's error (interrupted reads are repeated), never a short read, so a failing disk is not
  // taken for a short image.
  virtual std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // The image's length in bytes, fixed when the reader was made.
  virtual std::uint64_t size() const = 0;
};

class MemoryImage final : public ImageReader {
 public:
  explicit MemoryImage(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace disc

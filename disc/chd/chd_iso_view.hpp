#pragma once
// The ISO view of a CHD image as an ImageReader (disc/image/image_reader.hpp): the 2048-byte sectors of a CD
// image's data track, or a DVD image's bytes as they are, decoded hunk by hunk as they are read. The last
// decoded hunk is kept, so consecutive small reads inside one hunk decode it once. The view has its own file
// handle and decoder state: one thread at a time; a thread that needs another makes its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "disc/chd/chd_reader.hpp"
#include "disc/image/image_reader.hpp"

namespace disc {

class ChdIsoView final : public ImageReader {
 public:
  // The image opened and checked as open_chd does; its errors are open_chd's texts.
  static std::expected<ChdIsoView, ChdError> open(const std::filesystem::path& path);

  // A hunk that does not decode (or cannot be read) fails the read with errc::illegal_byte_sequence;
  // failure() then says why, in the CHD reader's words.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  // The length of the ISO view.
  std::uint64_t size() const override { return reader_.image->summary.iso_bytes; }
  const ChdError& failure() const { return failure_; }

 private:
  explicit ChdIsoView(ChdReader reader) : reader_(std::move(reader)) {}
  ChdReader reader_;
  std::optional<std::uint32_t> cached_;
  std::vector<std::uint8_t> hunk_;
  ChdError failure_;
};

}  // namespace disc

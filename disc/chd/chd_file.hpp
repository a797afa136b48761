#pragma once
// A read-only file handle for CHD images with positioned reads, so that several readers (each with its own
// handle) never share a file position.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "common/file.hpp"

namespace disc {

class ChdFile {
 public:
  ChdFile() = default;
  ChdFile(const ChdFile&) = delete;
  ChdFile& operator=(const ChdFile&) = delete;
  ChdFile(ChdFile&& other) noexcept;
  ChdFile& operator=(ChdFile&& other) noexcept;
  ~ChdFile() = default;

  static std::expected<ChdFile, std::error_code> open(const std::filesystem::path& path);

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Up to bytes.size() bytes at offset, fewer only at the end of the file; the system's error when reading fails
  // (the same shape as common::File, so that a failing disk is not taken for a short file).
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
  void close();

 private:
  common::File file_;
  std::uint64_t size_ = 0;
};

}  // namespace disc

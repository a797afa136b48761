#include "disc/chd/chd_file.hpp"

#include <utility>

namespace disc {

ChdFile::ChdFile(ChdFile&& other) noexcept
    : file_(std::move(other.file_)), size_(std::exchange(other.size_, 0)) {}

ChdFile& ChdFile::operator=(ChdFile&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::expected<ChdFile, std::error_code> ChdFile::open(const std::filesystem::path& path) {
  auto file = common::File::open(path, common::File::Mode::read, common::File::Access::sequential);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  // A pipe has no length: it reads as an empty file, which the header check reports in its own words.
  if (!size && !file->is_regular()) size = 0;
  if (!size) return std::unexpected(size.error());
  ChdFile chd;
  chd.file_ = std::move(*file);
  chd.size_ = *size;
  return chd;
}

std::expected<std::size_t, std::error_code> ChdFile::read_at(std::uint64_t offset,
                                                             std::span<std::uint8_t> bytes) const {
  return file_.read_at(offset, bytes);
}

void ChdFile::close() {
  file_.close();
}

}  // namespace disc

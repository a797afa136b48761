/*
 * Handle ownership transfer and exact-length reads for File, built on the close and read_at of
 * each system.
 */
#include "common/file_handle.hpp"

namespace common {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    // Otherwise both destructors would close the same handle.
    other.handle_ = -1;
  }
  return *this;
}

File File::adopt(std::intptr_t native_handle) {
  File file;
  file.handle_ = native_handle;
  return file;
}

std::error_code File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  auto got = read_at(offset, out);
  if (!got) return got.error();
  // Asking for 10 bytes with 6 left fails, though those 6 are already in out.
  if (*got != out.size()) return std::make_error_code(std::errc::io_error);
  return {};
}

}  // namespace common

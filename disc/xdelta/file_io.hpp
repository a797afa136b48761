#pragma once
// The files of one patch application: the patch read front to back, the base disc read by position, and the
// partial output written and re-read by position (windows may copy from output written earlier).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace disc {

class XdeltaFile {
 public:
  enum class Mode {
    read,               // an existing file, read only
    create_read_write,  // created when missing, truncated when present
  };

  XdeltaFile() = default;
  XdeltaFile(const XdeltaFile&) = delete;
  XdeltaFile& operator=(const XdeltaFile&) = delete;
  XdeltaFile(XdeltaFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  XdeltaFile& operator=(XdeltaFile&& other) noexcept;
  ~XdeltaFile() { close(); }

  static std::expected<XdeltaFile, std::error_code> open(const std::filesystem::path& path, Mode mode);
  // Takes ownership of an open native handle (a descriptor on POSIX, a HANDLE on Windows).
  static XdeltaFile adopt(std::intptr_t native_handle);

  bool is_open() const { return handle_ != -1; }
  // Up to `size` bytes from the current position; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read(void* buffer, std::size_t size);
  // Up to `size` bytes at `offset`; fewer only at the end of the file. The current position is not used.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  // All `size` bytes at `offset`.
  std::error_code write_at(std::uint64_t offset, const void* buffer, std::size_t size);
  std::expected<std::uint64_t, std::error_code> size() const;
  // True for a regular file (its size is meaningful as the amount left to read).
  bool is_regular() const;
  // Asks the system to put the file's data on the disk.
  std::error_code flush();
  // Starts writing a range to the disk without waiting, so that the final flush finds little left to do.
  void start_writeback(std::uint64_t offset, std::uint64_t size);
  void close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace disc

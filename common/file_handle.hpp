#pragma once
// An open file with positioned reads and writes. Positioned calls carry their offset with them (pread/pwrite,
// OVERLAPPED offsets on Windows), so several threads may read and write one handle at once without sharing a
// file position. Errors come back as portable error codes where the system has one, so message texts read the
// same on every system.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace common {

// A file's identity (device and inode on POSIX, volume serial and file index on Windows).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

class File {
 public:
  enum class Mode {
    read,              // an existing file, read only
    read_write,        // read and write; created when missing, truncated when present
    create_exclusive,  // read and write; a new file, errc::file_exists when the name is taken
  };
  // How the file will be read, so the system can read ahead accordingly.
  enum class Access { normal, sequential };

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  File& operator=(File&& other) noexcept;
  ~File() { close(); }

  // Opens a file; a folder is refused with errc::is_a_directory.
  static std::expected<File, std::error_code> open(const std::filesystem::path& path, Mode mode,
                                                   Access access = Access::normal);
  // Takes ownership of an open native handle (a descriptor on POSIX, a HANDLE on Windows).
  static File adopt(std::intptr_t native_handle);

  bool is_open() const { return handle_ != -1; }
  // The descriptor on POSIX, the HANDLE on Windows; -1 when closed.
  std::intptr_t native_handle() const { return handle_; }

  // Up to out.size() bytes from the current position; 0 at the end of the file. On Windows a positioned call
  // moves the position too, so a handle read front to back should not also be read by position.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> out);
  // Up to out.size() bytes at offset; fewer only at the end of the file. Interrupted reads are repeated.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Exactly out.size() bytes at offset; errc::io_error when the file ends first.
  std::error_code read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // All of bytes at offset (the file grows as needed).
  std::error_code write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  // All of bytes at the end of the file, wherever it ends by then (for files opened for appending: lines that
  // two writers add never overwrite each other).
  std::error_code append(std::span<const std::uint8_t> bytes) const;

  // The length in bytes (found by seeking for devices, whose metadata reports none).
  std::expected<std::uint64_t, std::error_code> size() const;
  // True for a regular file (its size is meaningful as the amount left to read).
  bool is_regular() const;
  // The identity of the open file; none when it cannot be queried.
  std::optional<FileIdentity> identity() const;

  // Waits until the file's data is on the disk (fsync / FlushFileBuffers).
  std::error_code sync() const;
  // Takes the file for this open alone without waiting (an advisory lock on POSIX, a byte-range lock of the
  // whole file on Windows), until it is closed: false while another open of the same file holds it.
  bool try_hold() const;
  // Starts writing a range to the disk without waiting, so that a later sync finds little left to do. Does
  // nothing where the system has no such call.
  void writeback_hint(std::uint64_t offset, std::uint64_t size) const;
  void close();

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace common

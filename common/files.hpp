#pragma once
// File helpers shared by both programs: the "cannot open" message, temporary names, identity checks that keep an
// output from replacing its own input, and writes that never leave a half-written file under the final name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file.hpp"

namespace common {

namespace fs = std::filesystem;

// "{}: {}": the path as the user typed it, then the system's error text.
std::string path_error_text(std::string_view display, const std::error_code& error);

// The system's message for an error followed by " (os error N)", the form the launcher and the generators show
// for a failed file operation.
std::string os_error_text(const std::error_code& error);

// The temporary name of an output: ".part" appended to the file name.
fs::path part_path(const fs::path& output);

// The identity of an existing file (links followed); none when it cannot be queried (missing, no access).
std::optional<FileIdentity> file_identity(const fs::path& path);

// What the system says about a file without reading it: enough to tell that a file was changed, replaced or
// touched since the stamp was taken. Both times are nanoseconds since 1970 (0 before it); the change time is the
// one a program cannot set back (inode change time on POSIX, ChangeTime on Windows).
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of an existing regular file (links followed); none for a folder or when it cannot be queried.
std::optional<FileStamp> file_stamp(const fs::path& path);

// True when both paths name one existing file, whatever their spelling (hard links, "..", links).
bool same_file(const fs::path& a, const fs::path& b);

// True when two path texts name the same file by their spelling alone: "/" and "\" both separate, repeated
// separators and "." components do not count, letter case does. The file system is not consulted, so this also
// holds for names that do not exist yet.
bool same_path_spelling(std::string_view a, std::string_view b);

// The guard of every job that writes an output beside its inputs: true when writing `output`, or its temporary
// name `temp`, would overwrite or replace `input`, because the names are spelt alike or because they lead to
// one existing file (hard links, symbolic links, ".."). `input_identity` is the input as the job opened it,
// when it did; it counts even when the input's name has been moved since.
bool output_hits_input(const fs::path& output, const fs::path& temp, const fs::path& input,
                       const std::optional<FileIdentity>& input_identity = std::nullopt);

// Reads a whole file. A file larger than max_bytes is refused with errc::file_too_large before reading.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const fs::path& path,
                                                                    std::uint64_t max_bytes = UINT64_MAX);
std::expected<std::string, std::error_code> read_text_file(const fs::path& path,
                                                           std::uint64_t max_bytes = UINT64_MAX);

// Moves from over to, replacing to (atomic on one volume).
std::error_code replace_file(const fs::path& from, const fs::path& to);
// Moves from to to only when to does not exist; errc::file_exists otherwise (no window in which a file that
// appeared meanwhile could be replaced).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

// Flushes a file's data to the disk (fsync / FlushFileBuffers).
std::error_code sync_file(const fs::path& path);

// Writes bytes to temp (created fresh), flushes them, then moves temp over final. On any failure temp is
// removed and final is left as it was.
std::error_code write_file_atomic(const fs::path& final_path, std::span<const std::uint8_t> bytes,
                                  const fs::path& temp_path);
std::error_code write_file_atomic(const fs::path& final_path, std::string_view text, const fs::path& temp_path);

// An output file written under a temporary name. commit() flushes and moves it over the final name;
// destroying an uncommitted output removes the temporary file.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  AtomicOutput(AtomicOutput&& other) noexcept;
  AtomicOutput& operator=(AtomicOutput&& other) noexcept;
  ~AtomicOutput();

  // Creates (truncating) the temporary file.
  static std::expected<AtomicOutput, std::error_code> create(const fs::path& final_path, const fs::path& temp_path);

  std::error_code write(std::span<const std::uint8_t> bytes);
  // Writes at an absolute offset (the file grows as needed); safe to call from several threads at once.
  std::error_code write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::error_code commit();
  // As commit(), without waiting for the data to reach the disk: for bulk outputs that can be made again,
  // where a flush per file would cost more than the work itself.
  std::error_code commit_unsynced();
  // As commit_unsynced(), but a failed move leaves the temporary file where it is (for outputs whose data was
  // already checked and would be costly to make again); the object no longer owns it either way.
  std::error_code commit_unsynced_keep_on_failure();
  void discard();

  const fs::path& temp_path() const { return temp_; }
  const fs::path& final_path() const { return final_; }
  std::uint64_t written() const { return offset_; }
  // Native handle (fd on POSIX, HANDLE on Windows as intptr_t); -1 when closed.
  std::intptr_t native_handle() const { return file_.native_handle(); }
  // The temporary file itself, for outputs that read back what they wrote earlier.
  const File& file() const { return file_; }

 private:
  fs::path final_, temp_;
  File file_;
  std::uint64_t offset_ = 0;
};

}  // namespace common

#ifdef _WIN32
namespace common {
// A Windows error code as a portable error where it has one (generic category), so that comparisons with
// std::errc values and message texts read the same as on other systems; other codes stay system errors.
std::error_code windows_error(unsigned long code);
}  // namespace common
#endif

namespace common {
// Paths travel as UTF-8 text inside the programs; these convert at the boundary (wide on Windows).
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& path);
}  // namespace common

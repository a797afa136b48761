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

#include "common/file_handle.hpp"

namespace common {

namespace fs = std::filesystem;

// "{}: {}": the path as the user typed it, then the system's error text.
std::string path_error_text(std::string_view display, const std::error_code& error);

// The system's message for an error followed by " (os error N)", the form the launcher and the generators show
// for a failed file operation. An error of this program's own (OutputError) has no system number: its text
// stands alone.
std::string os_error_text(const std::error_code& error);

// What the last failed C or POSIX call left in errno, as a portable error code (generic category), so that
// it compares with std::errc values and reads through the two texts above.
std::error_code errno_error();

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

// The guard of every command and job that writes outputs beside its inputs. An output hits an input when
// writing it, or its temporary name, would overwrite or replace the input: because the names are spelt alike
// (see same_path_spelling) or because they lead to one existing file (hard links, symbolic links, "..").
// The identity of an input as the command opened it counts even when its name has been moved since. The
// identities of the outputs are taken once, when they are added, so one guard serves many inputs.
class OutputGuard {
 public:
  // Adds an output and its temporary name.
  void add(const fs::path& output, const fs::path& temp);
  // The first output that hits `input` (the output as added, also when its temporary name is what hits), or
  // none. The pointer stays valid until the next add.
  const fs::path* hit(const fs::path& input, const std::optional<FileIdentity>& input_identity = std::nullopt) const;

 private:
  struct Name {
    fs::path output;  // the output this name belongs to
    std::string spelt;
    std::optional<FileIdentity> identity;
  };
  std::vector<Name> names_;
  bool any_identity_ = false;
};

// The guard for one output and one input.
bool output_hits_input(const fs::path& output, const fs::path& temp, const fs::path& input,
                       const std::optional<FileIdentity>& input_identity = std::nullopt);

// Errors of the shared writer that do not come from the system.
enum class OutputError {
  // An existing output that is a folder, a symbolic link, a device, a pipe or a socket: it is never replaced
  // (a device or a pipe would otherwise be turned into a plain file, a link cut off from its target).
  not_a_regular_file = 1,
  // A temporary name taken by something other than a file or a link: not a leftover of ours, so not removed.
  temporary_in_the_way,
  // The temporary name no longer leads to the file that was written: another program moved or replaced it,
  // and what now stands under the name is not published.
  temporary_replaced,
  // A file under the temporary name that another output still holds while it writes: not a leftover.
  temporary_in_use,
};
std::error_code make_error_code(OutputError e);

// An error together with the path it concerns, for operations that touch more than one name (an output, its
// temporary name). It is an error code in every other respect.
struct PathError : std::error_code {
  PathError() = default;
  PathError(std::error_code error, fs::path concerned) : std::error_code(error), path(std::move(concerned)) {}
  fs::path path;
};

// How a name is looked at: through symbolic links to what they lead to, or as the name itself.
enum class Links { followed, not_followed };
// True when something exists under the path. With links followed a link counts only when what it leads to
// exists (a dangling link is nothing); with links not followed the link itself counts, whatever it leads to. A
// name that cannot be looked at (no access to its folder, a name too long) counts as nothing.
bool path_exists(const fs::path& path, Links links);
// True when the path is a regular file. With links followed a link to a regular file is one; with links not
// followed only the file itself is. A name that cannot be looked at is not one.
bool is_regular_file(const fs::path& path, Links links);
// True when the path is a folder, by the same link rule.
bool is_directory(const fs::path& path, Links links);

// What a name itself is: a symbolic link (or, on Windows, another name-surrogate reparse point) is not
// followed.
enum class EntryKind { missing, regular, link, other };
std::expected<EntryKind, std::error_code> entry_kind(const fs::path& path);
// The identity of what a name itself is, links not followed; none when it cannot be queried.
std::optional<FileIdentity> entry_identity(const fs::path& path);
// Removes a file or a symbolic link (the link itself, never its target); a folder is not removed.
std::error_code remove_entry(const fs::path& path);

// Why an entry that is not a regular file (a named pipe, a device, a socket) is not read: opening or reading
// one can wait for a writer forever, or never end.
enum class FileError { not_regular = 1 };
std::error_code make_error_code(FileError error);

// Opens a regular file for reading without ever waiting: the open cannot block (a named pipe is opened without
// waiting for a writer) and anything but a regular file is refused, a folder with errc::is_a_directory, others
// with FileError::not_regular. Links are followed. Every read of a file the user or the game may have put in
// place goes through here.
std::expected<File, std::error_code> open_regular_file(const fs::path& path);

// Opens a file for appending (created when missing) without ever waiting and without writing through a link:
// the open cannot block (a named pipe is not waited on), a symbolic link under the name itself is refused
// instead of followed, and anything but a regular file is refused, a folder with errc::is_a_directory, a link,
// a pipe, a device or a socket with FileError::not_regular. Every log that lines are added to goes through
// here; File::append writes to it.
std::expected<File, std::error_code> open_append_file(const fs::path& path);
// Adds text at the end of a file opened as open_append_file opens it.
std::error_code append_to_file(const fs::path& path, std::string_view text);

// Reads a whole regular file (opened as open_regular_file opens it). A file larger than max_bytes is refused
// with errc::file_too_large before reading.
std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const fs::path& path,
                                                                    std::uint64_t max_bytes = UINT64_MAX);
std::expected<std::string, std::error_code> read_text_file(const fs::path& path, std::uint64_t max_bytes = UINT64_MAX);

// What a symbolic link under an output's final name means to the shared writer.
enum class FinalLink {
  // Refused like any other name that is not a regular file (OutputError::not_a_regular_file): the outputs of
  // the tool's commands and of the jobs, where a link is as likely a mistake as a way round the guard.
  refused,
  // A stored file the user may keep elsewhere through a link (settings, records, markers): a link that leads
  // to a regular file is written through, that is, the temporary file goes beside the file it leads to and is
  // moved onto it, so the link stays; any other link (dangling, to a folder, a loop) is replaced by the file,
  // as a rename replaces it.
  followed,
};

// Moves from over to, replacing to (atomic on one volume). Only a regular file is replaced, and with
// FinalLink::followed also a link (the link itself): anything else under to (see
// OutputError::not_a_regular_file) is refused with that error and left as it is.
std::error_code replace_file(const fs::path& from, const fs::path& to, FinalLink links = FinalLink::refused);
// Moves from to to only when to does not exist; errc::file_exists otherwise (no window in which a file that
// appeared meanwhile could be replaced).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

// Flushes a file's data to the disk (fsync / FlushFileBuffers).
std::error_code sync_file(const fs::path& path);

// Writes bytes to temp (created fresh, as AtomicOutput::create), flushes them, then moves temp over final. On
// any failure temp is removed and final is left as it was; the error names the path it concerns.
PathError write_file_atomic(const fs::path& final_path, std::span<const std::uint8_t> bytes, const fs::path& temp_path,
                            FinalLink links = FinalLink::refused);
PathError write_file_atomic(const fs::path& final_path, std::string_view text, const fs::path& temp_path,
                            FinalLink links = FinalLink::refused);
// The launcher's stored files: write_file_atomic with links under the final name followed (FinalLink::followed).
PathError write_stored_file(const fs::path& final_path, std::span<const std::uint8_t> bytes, const fs::path& temp_path);
PathError write_stored_file(const fs::path& final_path, std::string_view text, const fs::path& temp_path);

// An output file written under a temporary name. commit() flushes and moves it over the final name;
// destroying an uncommitted output removes the temporary file.
//
// The final name is only ever a regular file or nothing: an output that exists as anything else is refused
// when the output is created and again when it is committed (OutputError::not_a_regular_file); a stored file
// (FinalLink::followed) may also be a link, written through or replaced as FinalLink says. The temporary
// file is always created new (never opened through a link) and held by the output until it is published or
// removed: a leftover under its name that is a symbolic link (the link itself) or a regular file nobody holds is
// removed first, a file another output holds is refused (OutputError::temporary_in_use) and anything else too
// (OutputError::temporary_in_the_way). So two outputs racing for one temporary name never publish each other's
// file. The output removes and publishes only the file it created: when the
// temporary name no longer leads to it, commit fails with OutputError::temporary_replaced and nothing is
// removed.
class AtomicOutput {
 public:
  AtomicOutput() = default;
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  AtomicOutput(AtomicOutput&& other) noexcept;
  AtomicOutput& operator=(AtomicOutput&& other) noexcept;
  ~AtomicOutput();

  // Creates the temporary file; the error names the final path or the temporary one, whichever it concerns.
  // With FinalLink::followed, a final name that is a link to a regular file is written through: final_path()
  // and temp_path() are then the file the link leads to and the temporary beside it (the temporary's file name
  // takes the target's name in place of the link's when it began with the link's name, as "settings.json.tmp").
  static std::expected<AtomicOutput, PathError> create(const fs::path& final_path, const fs::path& temp_path,
                                                       FinalLink links = FinalLink::refused);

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
  // As commit_unsynced(), but never replacing: errc::file_exists when something exists under the final name
  // (the temporary file is removed then, as on any failure).
  std::error_code commit_unsynced_no_replace();
  void discard();

  const fs::path& temp_path() const { return temp_; }
  const fs::path& final_path() const { return final_; }
  std::uint64_t written() const { return offset_; }
  // Native handle (fd on POSIX, HANDLE on Windows as intptr_t); -1 when closed.
  std::intptr_t native_handle() const { return file_.native_handle(); }
  // The temporary file itself, for outputs that read back what they wrote earlier.
  const File& file() const { return file_; }

 private:
  enum class Publish { replace, no_replace };
  std::error_code publish(Publish how, bool keep_on_failure);

  fs::path final_, temp_;
  FinalLink links_ = FinalLink::refused;
  File file_;
  FileIdentity identity_;  // of the temporary file as created
  std::uint64_t offset_ = 0;
};

}  // namespace common

namespace std {
template <>
struct is_error_code_enum<common::FileError> : true_type {};
}  // namespace std
template <>
struct std::is_error_code_enum<common::OutputError> : std::true_type {};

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
// A path as people read it (messages, the interface, logs): its UTF-8 text with every byte sequence that is not
// UTF-8 replaced by U+FFFD, so the text is always valid. It need not lead back to the path; path_to_utf8 does.
std::string path_text(const fs::path& path);
}  // namespace common

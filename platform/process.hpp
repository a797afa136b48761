#pragma once
// Child processes: start a program with its standard streams on pipes, files or nothing, in a working folder
// and with an environment block of its own, wait for its end and read how it ended, and end it. Also the
// system-wide process list that tree kills and CPU measurements walk.
//
// A started process stays known to the system until its `Process` is released (destroyed or `release()`d):
// waiting reads the exit status without consuming it, so the process id can never be handed to another
// process while someone may still signal it. Whoever owns the `Process` decides when that moment has come.
//
// Thread rules: `wait`, `try_wait`, `kill`, `pid` may be called from several threads at once; `release` and
// destruction only when no other thread uses the object. A `PipeReader` belongs to one reading thread;
// `interrupt` may be called from any thread.
//
// On Linux the process is made with posix_spawn in a process group of its own (its id is the group's id),
// every pipe end is close-on-exec, the child starts with default signal dispositions and an empty signal mask,
// and the launcher's own environment is never changed: a different environment is built as a block for the
// child.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The reading end of a child's output pipe.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Up to buffer.size() bytes; 0 at the end of the pipe, after a read error or once interrupted (bytes that
  // were already waiting are still handed out first).
  virtual std::size_t read(std::span<std::uint8_t> buffer) = 0;
  // Makes the reader stop waiting: reads return what is waiting at once, then 0. Any thread.
  virtual void interrupt() = 0;
};

// Where one standard stream of the child goes.
struct StreamTarget {
  enum class Kind { nothing, pipe, inherit, file_truncate, file_append };
  Kind kind = Kind::nothing;
  std::filesystem::path file;  // for the file kinds

  static StreamTarget nothing() { return {}; }
  static StreamTarget pipe() { return {Kind::pipe, {}}; }
  static StreamTarget inherit() { return {Kind::inherit, {}}; }
  static StreamTarget truncate(std::filesystem::path f) { return {Kind::file_truncate, std::move(f)}; }
  static StreamTarget append(std::filesystem::path f) { return {Kind::file_append, std::move(f)}; }
};

struct ProcessOptions {
  // A name without a folder is looked up in the PATH of the child's environment.
  std::string program;
  std::vector<std::string> arguments;
  std::filesystem::path working_folder;  // empty: the launcher's own
  // The whole environment of the child as NAME=value entries; none: the launcher's environment unchanged.
  std::optional<std::vector<std::string>> environment;
  StreamTarget input = StreamTarget::nothing();  // pipe is not offered for input
  StreamTarget output = StreamTarget::nothing();
  StreamTarget error = StreamTarget::nothing();
  bool lower_priority = false;  // below-normal scheduling priority
};

// How a process ended.
struct ExitStatus {
  // The exit code; for a process ended by a signal, 128 plus the signal number, the way shells report it.
  std::int32_t code = 0;
  bool signalled = false;
  bool operator==(const ExitStatus&) const = default;
};

class Process {
 public:
  class Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // releases

  std::uint32_t pid() const;
  // The pipe ends of output and error when they were asked for; each can be taken once.
  std::unique_ptr<PipeReader> take_output();
  std::unique_ptr<PipeReader> take_error();
  // Blocks until the process has ended; the error is the system's text.
  std::expected<ExitStatus, std::string> wait();
  // The status when it has ended, none while it runs.
  std::optional<ExitStatus> try_wait();
  // Ends the process at once (not its children); no effect once it has ended.
  void kill();
  // Asks the process to end (its chance to save and close); no effect once it has ended.
  void terminate();
  // Gives the process up: once it has ended its id may be reused, and this object only answers pid().
  void release();

 private:
  std::unique_ptr<Impl> impl_;
};

// The error is the system's text, e.g. "No such file or directory".
std::expected<Process, std::string> start_process(const ProcessOptions& options);
// The same with the system's error itself, for callers that report its code too.
std::expected<Process, std::error_code> spawn_process(const ProcessOptions& options);

// The launcher's environment as NAME=value entries with the given entries set (replacing one of the same
// name) and the named ones removed; for ProcessOptions::environment.
std::vector<std::string> environment_with(const std::vector<std::string>& set,
                                          const std::vector<std::string>& remove = {});

// ---- The system's processes ----

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
  std::chrono::nanoseconds cpu{0};  // user plus system time used so far
  std::uint64_t started = 0;        // the moment it started, in the system's own units: with pid, its identity
  bool stopped = false;
};

// Every process the system lists, in listing order; none when the list cannot be read at all. Entries that
// vanish while the list is read are left out.
std::optional<std::vector<ProcessEntry>> list_processes();

enum class Signal { stop, kill };
// Signals the process only while it is still the one listed (same id and start); false when it is gone.
bool signal_listed_process(const ProcessEntry& entry, Signal signal);
// Signals every member of the process group whose id is the given one.
void signal_process_group(std::uint32_t group, Signal signal);

}  // namespace platform

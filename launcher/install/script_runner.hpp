#pragma once
// Running the kit's PowerShell scripts and asking tools short questions.
//
// `script_command` builds the PowerShell call that runs a script with its console output forced to UTF-8 and
// the script's exit code passed through; every text spliced into that command is quoted by
// `powershell_quote`, which doubles each of the five characters PowerShell takes for a single quote, so a path
// or value can never end the literal early. `ScriptRun` starts such a command with its two output pipes each
// read by a thread of its own that hands every non-empty trimmed line to one shared `LineSink`.
// `run_with_timeout` runs a tool, collects its standard output and stops waiting after a limit.
//
// Threads: a `LineSink` is called by both pump threads of one run, one line at a time (its own mutex);
// `ScriptRun` is owned by one thread, except `pid()`, which any thread may read.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_handle.hpp"
#include "platform/process.hpp"

namespace launcher {

// The program to start and its arguments, in order.
struct ScriptCommand {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const ScriptCommand&) const = default;
};

// text enclosed in single quotes, every U+0027, U+2018, U+2019, U+201A and U+201B in it doubled.
std::string powershell_quote(std::string_view text);

// windows: PowerShell with "-NoProfile -ExecutionPolicy Bypass -Command <text>"; otherwise bash with the script
// path and the arguments. The arguments are used unchanged (callers quote values themselves).
ScriptCommand script_command(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                             bool windows);

// Receives one script run's output lines: never empty, no line terminator, no white space at either end.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Serialises the two pump threads: accept_line runs for one line at a time.
  void deliver(std::string_view line) {
    std::lock_guard lock(mutex_);
    accept_line(line);
  }

 protected:
  virtual void accept_line(std::string_view line) = 0;

 private:
  std::mutex mutex_;
};

// The plain log of one script run (install.log, optimize.log): emptied when the run starts, then one line per
// call, each written at once so that whoever opens the log during the run sees what the page shows. The empty
// log is published through the shared writer and then opened for appending without following a link, so a
// pipe, a device or a link found under its name is refused at the start instead of waited on or written
// through. Safe to call from several threads.
class RunLog {
 public:
  static std::expected<std::shared_ptr<RunLog>, std::error_code> create(const std::filesystem::path& path);
  explicit RunLog(common::File file) : file_(std::move(file)) {}
  // The text and a line feed; a write error is ignored (the line still counts for the run's progress).
  void line(std::string_view text);

 private:
  std::mutex mutex_;
  common::File file_;
};

// Cuts a byte stream into lines at every CR or LF and hands each non-empty trimmed line (decoded as UTF-8,
// invalid sequences as U+FFFD) to the sink. Pending bytes are kept only until their line is complete.
class LineSplitter {
 public:
  explicit LineSplitter(LineSink& sink) : sink_(sink) {}
  void feed(std::string_view bytes);
  // The end of the stream: the pending bytes become the last line.
  void finish();

 private:
  void deliver(std::string_view bytes);
  LineSink& sink_;
  std::string pending_;
};

// A started script process and the two threads that read its output.
class ScriptRun {
 public:
  // How long the output pipes are still read after the script process ended. A process the script left behind
  // may hold them open for ever; its later output is not the script's.
  static constexpr std::chrono::milliseconds default_linger{2000};

  // Starts the command in the working folder, no standard input, both output streams into the sink. The error
  // is the system's text.
  static std::expected<std::unique_ptr<ScriptRun>, std::string> start(const ScriptCommand& command,
                                                                      const std::filesystem::path& working_folder,
                                                                      std::shared_ptr<LineSink> sink,
                                                                      bool lower_priority = false);
  ~ScriptRun();  // stops reading and joins the pumps; releases the process

  std::uint32_t pid() const { return pid_; }
  // Waits for the script process, then for its output (all of it, or what came within the linger time), and
  // joins both pumps. Every line the sink received was delivered before this returns.
  std::expected<platform::ExitStatus, std::string> wait(std::chrono::milliseconds linger = default_linger);
  // The process, for releasing it at the caller's moment.
  platform::Process& process() { return process_; }

 private:
  struct Pumps;
  ScriptRun(platform::Process process, std::shared_ptr<Pumps> pumps);
  void join_pumps(std::chrono::milliseconds linger);

  platform::Process process_;
  std::uint32_t pid_;
  std::shared_ptr<Pumps> pumps_;
};

// The pair (exit code was 0, standard output as UTF-8 with U+FFFD) of a command that ended within the limit.
struct TimedOutput {
  bool success = false;
  std::string output;
  bool operator==(const TimedOutput&) const = default;
};

// Runs the command (its streams are set here: no input, output to a pipe, errors discarded) and waits at most
// the limit. None when it cannot start, cannot be read or is still running at the limit; such a command is
// left running and its late result is dropped.
std::optional<TimedOutput> run_with_timeout(platform::ProcessOptions command, std::chrono::nanoseconds limit);

}  // namespace launcher

#include "launcher/install/script_runner.hpp"

#include <condition_variable>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace {

// Read size of the pumps; a line is delivered as soon as its terminator has arrived.
constexpr std::size_t pump_buffer = 4096;

// The preamble forces the console's output to UTF-8 (the script's and that of every program it starts), the
// call operator runs the script, a failed invocation exits with 1 and otherwise the last exit code of a program
// the script started is the process's exit code.
constexpr std::string_view command_text =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $global:LASTEXITCODE=0; & {} {}; "
    "if (-not $?) {{ exit 1 }}; exit $LASTEXITCODE";

bool is_powershell_quote(char32_t c) {
  return c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B';
}

// The PowerShell program of this platform: PowerShell 7 takes the arguments of Windows PowerShell.
std::string_view powershell_program() {
#ifdef _WIN32
  return "powershell.exe";
#else
  return "pwsh";
#endif
}

}  // namespace

std::string powershell_quote(std::string_view text) {
  std::string out = "'";
  std::string valid = common::utf8_lossy(text);
  std::size_t i = 0;
  while (i < valid.size()) {
    // Decode one scalar value (the text is valid UTF-8 here).
    unsigned char b = static_cast<unsigned char>(valid[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len && i + k < valid.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    std::string_view one(valid.data() + i, std::min(len, valid.size() - i));
    out += one;
    if (is_powershell_quote(cp)) out += one;
    i += len;
  }
  out += "'";
  return out;
}

ScriptCommand script_command(const std::filesystem::path& script, const std::vector<std::string>& arguments,
                             bool windows) {
  std::string path = common::path_to_utf8(script);
  if (!windows) {
    ScriptCommand c{"bash", {common::utf8_lossy(path)}};
    c.arguments.insert(c.arguments.end(), arguments.begin(), arguments.end());
    return c;
  }
  std::string joined;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) joined += ' ';
    joined += arguments[i];
  }
  std::string text = fmt::format(fmt::runtime(command_text), powershell_quote(path), joined);
  return ScriptCommand{std::string(powershell_program()),
                       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", text}};
}

// ---- Lines ----

void LineSplitter::deliver(std::string_view bytes) {
  if (bytes.empty()) return;
  std::string text = common::utf8_lossy(bytes);
  std::string_view trimmed = common::trim_white_space(text);
  if (!trimmed.empty()) sink_.deliver(trimmed);
}

void LineSplitter::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    if (pending_.empty()) {
      deliver(bytes.substr(start, end - start));
    } else {
      pending_.append(bytes.substr(start, end - start));
      deliver(pending_);
      pending_.clear();
    }
    start = end + 1;
  }
  pending_.append(bytes.substr(start));
}

void LineSplitter::finish() {
  deliver(pending_);
  pending_.clear();
}

namespace {

// Thread body: reads the pipe 4096 bytes at a time until it ends (or fails, or is interrupted) and delivers its
// lines; then drops the pipe and the sink.
void pump_output_lines(std::shared_ptr<platform::PipeReader> reader, std::shared_ptr<LineSink> sink) {
  if (!reader || !sink) return;
  LineSplitter lines(*sink);
  std::uint8_t buffer[pump_buffer];
  for (;;) {
    std::size_t n = reader->read(buffer);
    if (n == 0) break;
    lines.feed(std::string_view(reinterpret_cast<const char*>(buffer), n));
  }
  lines.finish();
}

}  // namespace

// ---- Script processes ----

struct ScriptRun::Pumps {
  std::shared_ptr<platform::PipeReader> readers[2];
  std::thread threads[2];
  std::mutex mutex;
  std::condition_variable done_changed;
  int running = 0;
  bool joined = false;
};

ScriptRun::ScriptRun(platform::Process process, std::shared_ptr<Pumps> pumps)
    : process_(std::move(process)), pid_(process_.pid()), pumps_(std::move(pumps)) {}

std::expected<std::unique_ptr<ScriptRun>, std::string> ScriptRun::start(const ScriptCommand& command,
                                                                        const std::filesystem::path& working_folder,
                                                                        std::shared_ptr<LineSink> sink,
                                                                        bool lower_priority) {
  platform::ProcessOptions o;
  o.program = command.program;
  o.arguments = command.arguments;
  o.working_folder = working_folder;
  o.input = platform::StreamTarget::nothing();
  o.output = platform::StreamTarget::pipe();
  o.error = platform::StreamTarget::pipe();
  o.lower_priority = lower_priority;
  auto process = platform::start_process(o);
  if (!process) return std::unexpected(process.error());
  auto pumps = std::make_shared<Pumps>();
  pumps->readers[0] = process->take_output();
  pumps->readers[1] = process->take_error();
  pumps->running = 2;
  for (int i = 0; i < 2; ++i)
    // The threads are joined before Pumps goes, so they may hold it plainly.
    pumps->threads[i] = std::thread([reader = pumps->readers[i], sink, raw = pumps.get()]() mutable {
      pump_output_lines(std::move(reader), std::move(sink));
      std::lock_guard lock(raw->mutex);
      --raw->running;
      raw->done_changed.notify_all();
    });
  return std::unique_ptr<ScriptRun>(new ScriptRun(std::move(*process), std::move(pumps)));
}

void ScriptRun::join_pumps(std::chrono::milliseconds linger) {
  if (!pumps_ || pumps_->joined) return;
  {
    std::unique_lock lock(pumps_->mutex);
    pumps_->done_changed.wait_for(lock, linger, [&] { return pumps_->running == 0; });
  }
  for (auto& r : pumps_->readers)
    if (r) r->interrupt();
  for (auto& t : pumps_->threads)
    if (t.joinable()) t.join();
  for (auto& r : pumps_->readers) r.reset();  // closes the pipes: a writer left behind gets EPIPE
  pumps_->joined = true;
}

std::expected<platform::ExitStatus, std::string> ScriptRun::wait(std::chrono::milliseconds linger) {
  auto status = process_.wait();
  join_pumps(linger);
  return status;
}

ScriptRun::~ScriptRun() { join_pumps(std::chrono::milliseconds(0)); }

// ---- Short commands ----

namespace {

struct TimedChannel {
  std::mutex mutex;
  std::condition_variable arrived;
  bool sent = false;
  std::optional<TimedOutput> result;
};

}  // namespace

std::optional<TimedOutput> run_with_timeout(platform::ProcessOptions command, std::chrono::nanoseconds limit) {
  command.input = platform::StreamTarget::nothing();
  command.output = platform::StreamTarget::pipe();
  command.error = platform::StreamTarget::nothing();
  auto channel = std::make_shared<TimedChannel>();
  // The worker owns the command; when the caller has stopped waiting it still collects the child, and its
  // result goes nowhere.
  std::thread([channel, command = std::move(command)] {
    std::optional<TimedOutput> result;
    if (auto process = platform::start_process(command)) {
      std::string bytes;
      if (auto out = process->take_output()) {
        std::uint8_t buffer[pump_buffer];
        while (std::size_t n = out->read(buffer)) bytes.append(reinterpret_cast<const char*>(buffer), n);
      }
      if (auto status = process->wait())
        result = TimedOutput{status->code == 0 && !status->signalled, common::utf8_lossy(bytes)};
    }
    std::lock_guard lock(channel->mutex);
    channel->result = std::move(result);
    channel->sent = true;
    channel->arrived.notify_all();
  }).detach();

  std::unique_lock lock(channel->mutex);
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::steady_clock::time_point::max() - now;
  if (limit < std::chrono::nanoseconds(0)) limit = std::chrono::nanoseconds(0);
  if (limit >= room) {
    channel->arrived.wait(lock, [&] { return channel->sent; });
  } else if (!channel->arrived.wait_until(lock,
                                          now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                                          [&] { return channel->sent; })) {
    return std::nullopt;
  }
  return channel->result;
}

std::expected<std::shared_ptr<RunLog>, std::error_code> RunLog::create(const std::filesystem::path& path) {
  if (auto ec = common::write_file_atomic(path, std::string_view(), common::part_path(path)))
    return std::unexpected(std::error_code(ec));
  auto file = common::open_append_file(path);
  if (!file) return std::unexpected(file.error());
  return std::make_shared<RunLog>(std::move(*file));
}

void RunLog::line(std::string_view text) {
  std::string whole = fmt::format("{}\n", text);
  std::lock_guard lock(mutex_);
  (void)file_.append(std::span(reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()));
}

}  // namespace launcher

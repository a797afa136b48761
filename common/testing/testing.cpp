/*
 * Gives tests temporary folders, child processes with captured output, polling for a condition,
 * file helpers and a named pipe that detects blocked opens. The shell, program lookup, checksum
 * and discwright helpers go through run(), which feeds input and collects both outputs in one poll
 * loop. Fifo::answers_without_help instead uses a second thread, which shares a mutex, a condition
 * variable and a flag with the caller.
 */
#include "common/testing/testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("qor-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::error_code ec;
    // create_directory answers false for a folder that already exists, so a name in use leads to
    // another attempt and the destructor never removes a folder this object did not make.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  fs::remove_all(path_, ec);
}

// Spawns the child with three pipes, serves them until both outputs reach their end, and only then
// collects the exit status. Waiting for the exit first could hang, since a child blocks once an
// output pipe is full and nobody reads it. argv must hold at least the program name.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec leaves the child only the copies made on 0, 1 and 2. If it inherited the writing
  // end of its own input, it would never see that input end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Inherited entries that env_extra replaces are left out, so the child does not get two values
    // for one name.
    if (eq != std::string::npos && options.env_extra.contains(entry.substr(0, eq))) continue;
    env_strings.push_back(entry);
  }
  for (auto& [k, v] : options.env_extra) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only after env_strings is complete, because a later push_back could
  // move the strings and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), envp.data());
  // After the spawn the parent drops its copies of the child's ends. While it held a writing end
  // of an output pipe, the loop below would never read an end of file there.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawnp returns the error number itself. A failed start is reported as a result with 127,
  // the shell's code for a command not found, and not as an exception.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.exit_code = 127;
    result.err = "cannot start " + argv[0];
    return result;
  }
  std::string input = options.input.value_or("");
  std::size_t written = 0;
  // Without input the pipe is closed at once, so a child that reads sees the end immediately. With
  // input, writes must not block, or parent and child could each wait for the other to empty a
  // full pipe.
  if (input.empty()) {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  } else {
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buffer[65536];
  // The loop ends with the two outputs, even if some input was never taken.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      fds[n] = {out_pipe[0], POLLIN, 0};
      out_i = n++;
    }
    if (err_open) {
      fds[n] = {err_pipe[0], POLLIN, 0};
      err_i = n++;
    }
    if (in_pipe[1] >= 0) {
      fds[n] = {in_pipe[1], POLLOUT, 0};
      in_i = n++;
    }
    // A poll interrupted by a signal starts over with a freshly built list.
    if (::poll(fds, n, -1) < 0) continue;
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      // An index of -1 means the pipe was not polled this round. A hang-up can arrive with data
      // still buffered, so only a read that returns nothing closes the stream.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0)
        open = false;
      else
        into.append(buffer, static_cast<std::size_t>(got));
    };
    drain(out_i, out_pipe[0], result.out, out_open);
    drain(err_i, err_pipe[0], result.err, err_open);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in_pipe[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // A write may take just part of the input, and the rest waits for the next round. Closing
      // after the last byte is what shows the child the end of its input.
      if (put < 0 || written == input.size()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
      }
    }
  }
  if (in_pipe[1] >= 0) ::close(in_pipe[1]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {}
  // A child killed by signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

RunResult sh(const std::string& command_line, const RunOptions& options) {
  auto r = run({"/bin/sh", "-c", command_line}, options);
  // A non-fatal expectation: the test goes on and the caller still gets the result.
  EXPECT_EQ(r.exit_code, 0) << "fixture command failed: " << command_line << "\n" << r.err;
  return r;
}

bool have_program(const std::string& name) {
  return run({"/bin/sh", "-c", "command -v '" + name + "' >/dev/null"}).exit_code == 0;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && (std::string_view(ci) == "true" || std::string_view(ci) == "1");
}

std::string missing_programs(std::initializer_list<std::string_view> names) {
  std::string missing;
  std::size_t count = 0;
  for (std::string_view name : names) {
    if (have_program(std::string(name))) continue;
    // The separator goes before each name but the first, and the final count picks "is" or "are".
    missing += (count++ ? ", " : "") + std::string(name);
  }
  if (count == 0) return "";
  return missing + (count == 1 ? " is not installed" : " are not installed");
}

::testing::AssertionResult wait_until(const std::function<bool()>& holds, std::string_view what,
                                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Short pauses first, so a condition that comes at once costs nothing, then at most 50 ms between checks.
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (holds()) return ::testing::AssertionSuccess();
    // The condition is asked once more after the deadline, so one that came true between the last
    // check and the clock reading still succeeds. The pauses run 1, 2, 4, 8, 16, 32 and then 50
    // ms.
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (holds()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gave up waiting for " << what << " after "
                                       << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
}

RunResult run_discwright(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv;
  // An empty variable counts as unset. The words are split on white space with no regard to
  // quotes, so a path containing a space cannot be given here.
  if (const char* over = std::getenv("QOR_DISCWRIGHT"); over && *over) {
    std::istringstream words(over);
    for (std::string w; words >> w;) argv.push_back(w);
  } else {
    argv.push_back(std::string(QOR_BINARY_DIR) + "/tool/discwright");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as empty text, with no error raised.
  ss << in.rdbuf();
  return ss.str();
}

std::vector<unsigned char> read_bytes(const fs::path& path) {
  auto text = read_text(path);
  return {text.begin(), text.end()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> out(n);
  // Keeps the low byte of each draw. The standard fixes the mt19937 sequence, so a seed gives the
  // same bytes on every platform.
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

std::string random_string(std::size_t n, unsigned seed) {
  auto bytes = random_bytes(n, seed);
  return std::string(bytes.begin(), bytes.end());
}

std::string sha1sum(const fs::path& path) {
  auto r = run({"sha1sum", path.string()});
  // The digest is the first 40 characters of the output, before the file name; if the program
  // fails without output, the result is empty.
  return r.out.substr(0, 40);
}

Fifo::Fifo(fs::path path) : path_(std::move(path)) {
  fs::create_directories(path_.parent_path());
  if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
}

// Runs the call on the calling thread while a helper waits for done or the safety net. The helper
// uses locals of this function by reference, so it has to be joined before they go.
bool Fifo::answers_without_help(const std::function<void()>& call, std::chrono::milliseconds safety_net) const {
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::atomic<bool> helped{false};
  std::thread helper([&] {
    std::unique_lock lock(mutex);
    if (returned.wait_for(lock, safety_net, [&] { return done; })) return;
    helped = true;
    // A writer that comes and goes lets a waiting open for reading return and its read see the end of the
    // pipe. A reader that stays (and drains what it is sent) lets a waiting open for writing return; the writer
    // may outlive it, so a write after it left must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // The reader is opened first because a non-blocking open for writing fails while nobody reads,
    // and this descriptor lets the opens in the loop succeed. Its own open does not wait for a
    // writer.
    int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (!returned.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; })) {
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      char sink[4096];
      // Emptying the pipe lets a writer blocked on a full one carry on.
      while (reader >= 0 && ::read(reader, sink, sizeof sink) > 0) {}
    }
    if (reader >= 0) ::close(reader);
  });
  call();
  {
    // Setting done under the mutex keeps the helper from missing the notification between checking
    // the flag and going to sleep.
    std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_all();
  helper.join();
  return !helped.load();
}

}  // namespace testing_support

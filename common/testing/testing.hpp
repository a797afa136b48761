#pragma once
// Test support: fresh temporary folders, running real programs (fixture makers such as chdman, xorriso and
// xdelta3, and our own discwright) with captured output, waiting for a condition, and small file helpers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  fs::path cwd;                                  // empty: the current folder
  std::optional<std::string> input;              // written to standard input
  std::map<std::string, std::string> env_extra;  // added to the environment
};

// Runs argv[0] (searched on PATH) with the arguments; never through a shell.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs a shell command line (for fixture recipes with pipes); fails the test when it exits non-zero.
RunResult sh(const std::string& command_line, const RunOptions& options = {});

// True when a program is on PATH.
bool have_program(const std::string& name);

// True in CI (CI=true): the set-up has installed every program the tests use, so none may be missing there.
bool in_ci();
// "NAME is not installed" (or "A, B are not installed") for those of NAMES that are not on PATH; empty when
// all are there.
std::string missing_programs(std::initializer_list<std::string_view> names);

// For a test that needs a program nobody here wrote (chdman, xorriso, flac, the MIPS toolchain...): outside CI
// the test is skipped with REASON, in CI it fails, so a machine without the tool never passes silently. For a
// test body or SetUp (it returns from the function).
#define QOR_MISSING_TOOL(reason)                                                                              \
  do {                                                                                                        \
    const std::string qor_missing_reason_ = (reason);                                                         \
    if (::testing_support::in_ci())                                                                           \
      GTEST_FAIL() << qor_missing_reason_ << "; in CI (CI=true) every tool the set-up installs must be here"; \
    GTEST_SKIP() << qor_missing_reason_;                                                                      \
  } while (false)

// QOR_MISSING_TOOL when any of the named programs is not on PATH.
#define QOR_REQUIRE_PROGRAMS(...)                                                        \
  do {                                                                                   \
    const std::string qor_missing_ = ::testing_support::missing_programs({__VA_ARGS__}); \
    if (!qor_missing_.empty()) QOR_MISSING_TOOL(qor_missing_);                           \
  } while (false)

// How long wait_until waits at most unless told otherwise. A bound for a hang only: far beyond what any
// awaited step needs on a loaded machine under the sanitizers, so it never decides a result.
inline constexpr std::chrono::milliseconds wait_limit = std::chrono::seconds(90);

// Asks `holds` again and again (a few milliseconds apart) until it answers true, and succeeds then; after
// `limit` it fails with "gave up waiting for WHAT". The one way tests here wait for something another thread
// or process does: wait for the condition itself, never for a time. Use it as ASSERT_TRUE(wait_until(...))
// or EXPECT_TRUE(...).
[[nodiscard]] ::testing::AssertionResult wait_until(const std::function<bool()>& holds, std::string_view what,
                                                    std::chrono::milliseconds limit = wait_limit);

// True once `held` is the last pointer to its object: every thread that was handed a copy (a detached worker)
// has let it go, so it has ended and whatever it did before is seen by the caller. The signal that a moment
// in which something might still have happened is over.
template <typename T>
bool last_holder(const std::shared_ptr<T>& held) {
  if (held.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the release of the copy dropped last
  return true;
}

// The console tool under test: QOR_DISCWRIGHT (a command line split on spaces, e.g. "wine discwright.exe")
// when set, else the discwright that this build made. Tests run it with relative paths and cwd set to their
// fixture folder, so the same tests serve a Windows build under Wine.
RunResult run_discwright(const std::vector<std::string>& args, const RunOptions& options = {});

std::string read_text(const fs::path& path);
std::vector<unsigned char> read_bytes(const fs::path& path);
void write_text(const fs::path& path, const std::string& text);
void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes);
// Bytes that do not compress, the same for the same seed.
std::vector<unsigned char> random_bytes(std::size_t n, unsigned seed);
std::string random_string(std::size_t n, unsigned seed);
// Hex SHA-1 of a file by the system's sha1sum.
std::string sha1sum(const fs::path& path);

// A named pipe where the program expects a file. Opening one for reading the ordinary way waits for a writer,
// reading it waits for data, and opening one for writing waits for a reader. `answers_without_help` runs a call
// and, should it still be running after the safety net, holds the pipe's reading end open (releasing a waiting
// writer) and opens and closes its writing end until the call returns (each time releasing a waiting reader
// with an empty read) and answers false; true when the call returned by itself.
class Fifo {
 public:
  explicit Fifo(fs::path path);
  const fs::path& path() const { return path_; }
  bool answers_without_help(const std::function<void()>& call,
                            std::chrono::milliseconds safety_net = std::chrono::seconds(20)) const;

 private:
  fs::path path_;
};

}  // namespace testing_support

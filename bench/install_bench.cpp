// Load of the installer and of the process-tree kill, run by bench/install.sh.
//   install_bench writer N     prints N install-protocol lines as fast as it can; writes the longest time one
//                              write call was blocked (microseconds) to $BENCH_BLOCK_FILE
//   install_bench lines KIT N  runs the installer on KIT (whose install.ps1 execs the writer) and prints wall
//                              time, progress events sent, the writer's longest block and the peak RSS
//   install_bench tree N       starts a tree of N processes, kills it with kill_process_tree and prints the
//                              time until every one of them is gone
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/install/installer.hpp"
#include "launcher/install/process_tree.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Only the time spent inside write calls is measured, so a reader that leaves the pipe full shows
// up in longest_us while building the text does not.
int writer(long n) {
  std::string buffer;
  long longest_us = 0;
  auto flush = [&] {
    std::size_t done = 0;
    // A pipe may take only part of the buffer, so the loop goes on from done until all of it has
    // been accepted.
    while (done < buffer.size()) {
      auto start = Clock::now();
      ssize_t w = ::write(1, buffer.data() + done, buffer.size() - done);
      long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      longest_us = std::max(longest_us, us);
      if (w <= 0) return;
      done += static_cast<std::size_t>(w);
    }
    buffer.clear();
  };
  for (long i = 0; i < n; ++i) {
    if (i % 100000 == 0) buffer += "==> Building the game\n";
    buffer += "[" + std::to_string(i) + "/" + std::to_string(n) + "] src/unit_" + std::to_string(i) + ".o\n";
    // Lines are gathered to about 4 KiB per write, so the cost of system calls does not hide how
    // fast the reader is.
    if (buffer.size() >= 4096) flush();
  }
  buffer += "==> Done\n";
  flush();
  // Standard output carries the protocol lines, so the measurement leaves through a file instead.
  if (const char* f = std::getenv("BENCH_BLOCK_FILE")) std::ofstream(f) << longest_us << "\n";
  return 0;
}

// Stands in for the launcher and only counts what the installer emits. mutex_ covers progress and
// done, while the installation record sits in slot_ behind that slot's own lock.
class CountingHost final : public launcher::InstallHost {
 public:
  explicit CountingHost(launcher::DataDirs d) : dirs_(std::move(d)) {}
  const launcher::DataDirs& dirs() const override { return dirs_; }
  fs::path launcher_folder() const override { return {}; }
  bool installation_recorded() override { return slot_.lock()->has_value(); }
  void record_installation(launcher::InstallJob job) override { *slot_.lock() = std::move(job); }
  void clear_installation() override { slot_.lock()->reset(); }
  void emit(std::string_view event, common::json::Value) override {
    std::lock_guard lock(mutex_);
    if (event == "install-progress") ++progress;
    if (event == "install-done") done = true;
    changed_.notify_all();
  }
  // The predicate tests done under the mutex, so an install-done emitted before this call is not
  // missed and other events do not end the wait.
  void wait_done() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done; });
  }
  long progress = 0;

 private:
  launcher::DataDirs dirs_;
  launcher::InstallSlot slot_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done = false;
};

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  // No VmHWM line was found; -1 cannot be mistaken for a real size.
  return -1;
}

// Reports 1 TiB free for every path, so the result does not depend on the disk of the machine.
class AnySpace final : public platform::DiskSpace {
 public:
  std::optional<std::uint64_t> available_bytes(const fs::path&) const override { return std::uint64_t(1) << 40; }
};

int lines(const fs::path& data, long n) {
  auto host = std::make_shared<CountingHost>(launcher::DataDirs{data, data / "cache"});
  AnySpace space;
  auto start = Clock::now();
  auto r = launcher::launch_installer(host, {"/bench.iso", (data / "dest").string(), false, 6}, space);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  // The clock runs on until install-done arrives, since the launch call returning does not mark
  // the end of the installation.
  host->wait_done();
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("lines %ld seconds %.3f events %ld peak_rss_kib %ld\n", n, s, host->progress, peak_rss_kib());
  return 0;
}

// A file that does not exist yet gives an empty list, which lets tree poll before the first
// process has written its id.
std::vector<pid_t> read_pids(const fs::path& f) {
  std::ifstream in(f);
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Each shell records itself and splits the rest between two children: for n = 6 it passes on 2 and
// 3, and 1 + 2 + 3 makes 6 again. A count of 0 returns before recording, so exactly n ids are
// written.
int tree(long n) {
  fs::path dir = fs::temp_directory_path() / ("qor-bench-tree-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A binary tree of bash processes, each recording its id, with sleep as the leaves' work.
  std::string script =
      "spawn() { local left=$1; [ $left -le 0 ] && return; echo $BASHPID >> pids;"
      " ( spawn $(( (left - 1) / 2 )) ) & ( spawn $(( left - 1 - (left - 1) / 2 )) ) & sleep 300; };"
      " spawn " +
      std::to_string(n) + "; wait";
  platform::ProcessOptions o;
  o.program = "bash";
  o.arguments = {"-c", script};
  o.working_folder = dir;
  auto root = platform::start_process(o);
  if (!root) return 1;
  // Killing starts only once all n ids are recorded; otherwise the time would be for a tree still
  // growing.
  while (read_pids(dir / "pids").size() < static_cast<std::size_t>(n))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<pid_t> pids = read_pids(dir / "pids");
  auto start = Clock::now();
  launcher::kill_process_tree(root->pid());
  (void)root->wait();
  for (pid_t p : pids) {
    // The first shell is the root itself, already collected by the wait above.
    if (static_cast<std::uint32_t>(p) == root->pid()) continue;
    // A killed process keeps its /proc entry until its parent reaps it. Orphans pass to this
    // process, so waitid collects them here; until that happens it merely fails and the loop tries
    // again.
    while (fs::exists("/proc/" + std::to_string(p))) {
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOHANG);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  root->release();
  fs::remove_all(dir);
  std::printf("tree %zu seconds %.3f\n", pids.size(), s);
  return 0;
}

}  // namespace

// Becoming a child subreaper makes orphaned descendants reparent to this process rather than to
// init, which tree relies on to reap them. A wrong argument count for a mode falls through to the
// usage text and exit code 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (mode == "writer" && argc == 3) return writer(std::stol(argv[2]));
  if (mode == "lines" && argc == 4) return lines(argv[2], std::stol(argv[3]));
  if (mode == "tree" && argc == 3) return tree(std::stol(argv[2]));
  std::fprintf(stderr, "usage: install_bench writer N | lines DATA N | tree N\n");
  return 2;
}

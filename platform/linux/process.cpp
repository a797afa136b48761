// Child processes on Linux: posix_spawn, close-on-exec pipes, a pidfd for signals, and waitid with WNOWAIT so
// that the child stays a zombie (its id reserved) until its owner releases it.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/files.hpp"

extern char** environ;

namespace platform {

namespace {

// Once a reader is interrupted it hands out what is already waiting, but no more than this, so a child that
// keeps writing cannot hold the reader forever.
constexpr std::size_t drain_limit = 1 << 20;
// What a child may write ahead of its reader.
constexpr int pipe_room = 1 << 20;
// Below-normal priority, as a nice value.
constexpr int lower_nice = 10;

// Sole owner of a descriptor, with -1 for none. A move leaves -1 in the source, so the same number
// is not closed twice; a second close could hit an unrelated file that has since been given that
// number.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int take() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// When the build headers lack the call number this fails with ENOSYS, just as a kernel without the
// call does, so callers need a single fallback to plain kill.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// read() sleeps in poll on both the pipe and an eventfd; interrupt(), called from another thread,
// makes the eventfd readable to end that sleep. After that, read() hands out waiting bytes without
// blocking and then returns 0.
class LinuxPipeReader final : public PipeReader {
 public:
  explicit LinuxPipeReader(Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Returns 0 for end of file, a failed read, an empty buffer or a finished drain alike, so a
  // caller can treat 0 as the end of the stream.
  std::size_t read(std::span<std::uint8_t> buffer) override {
    if (fd_.get() < 0 || buffer.empty()) return 0;
    for (;;) {
      // The flag is sampled once per pass so that the poll set, the timeout and the drain count
      // agree. An interrupt arriving just after the sample still ends the poll, through the
      // eventfd.
      bool interrupted = interrupted_.load();
      if (interrupted && drained_ >= drain_limit) return 0;
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // The eventfd is not read back and so stays readable after an interrupt; it is left out once
      // the flag has been seen.
      int nfds = wake_.get() >= 0 && !interrupted ? 2 : 1;
      int ready = ::poll(fds, nfds, interrupted ? 0 : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      // Tests for any event, not just POLLIN: when the writers have closed an empty pipe, poll may
      // report only POLLHUP, and the read then returns the 0 that marks the end.
      if (fds[0].revents != 0) {
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        if (interrupted) drained_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
      if (interrupted) return 0;  // nothing waiting
      // Woken by interrupt(): loop once more to hand out what is waiting.
    }
  }

  void interrupt() override {
    // The flag must be set before the wake-up is written; otherwise the reader could wake, still
    // see false and go round again.
    interrupted_.store(true);
    if (wake_.get() >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    }
  }

 private:
  Fd fd_;
  Fd wake_;
  std::atomic<bool> interrupted_{false};
  std::size_t drained_ = 0;
};

// Death by a signal is reported the way shells do it, as 128 plus the signal number: SIGKILL (9)
// gives 137 with the flag true.
ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, false};
  return ExitStatus{128 + info.si_status, true};
}

// The program file to run: a name with a folder is taken as it is (made absolute, since the child changes its
// folder before it starts the program); a bare name is searched in the PATH the child will have.
std::expected<std::string, int> resolve_program(const ProcessOptions& o) {
  if (o.program.empty()) return std::unexpected(ENOENT);
  if (o.program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(o.program, ec);
    if (ec) return std::unexpected(ec.value());
    return absolute.string();
  }
  std::string path;
  bool have_path = false;
  // A given environment replaces the launcher's entirely: if it has no PATH entry the default list
  // below is used, not the launcher's PATH. With several PATH entries the last one counts.
  if (o.environment) {
    for (const std::string& e : *o.environment)
      if (e.starts_with("PATH=")) {
        path = e.substr(5);
        have_path = true;
      }
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
    have_path = true;
  }
  if (!have_path) path = "/usr/local/bin:/usr/bin:/bin";
  // The search goes on past a file that may not be executed, but remembers it: if nothing better
  // turns up, the error is EACCES instead of ENOENT.
  int last = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH element means the current folder, so ":/bin" tries "./name" first.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + o.program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        // The candidate now contains a slash, so this call takes the branch above that makes it
        // absolute and does not search again.
        if (candidate.front() != '/') return resolve_program(ProcessOptions{.program = candidate});
        return candidate;
      }
      last = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected(last);
}

// Ties the cleanup to scope, because spawn_process has many early returns.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Reads one process from /proc. After the name, f[0] is the state, the third field of the stat
// line, so f[i] is field i + 3: f[1] parent, f[2] group, f[11] and f[12] user and system ticks,
// f[19] start time. None when the process has gone or a field does not parse.
std::optional<ProcessEntry> read_stat(const std::string& pid_text) {
  std::ifstream in("/proc/" + pid_text + "/stat", std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name in parentheses may hold anything, spaces and parentheses included: the fields start after
  // the last closing parenthesis.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  std::string token;
  while (fields >> token && f.size() < 20) f.push_back(token);
  if (f.size() < 20) return std::nullopt;
  auto number = [](const std::string& s) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole token must be digits; "12x" or "-1" gives none instead of a partial number.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  ProcessEntry e;
  auto pid = number(pid_text), parent = number(f[1]), group = number(f[2]), user = number(f[11]),
       system = number(f[12]), started = number(f[19]);
  if (!pid || !parent || !group || !user || !system || !started) return std::nullopt;
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  e.pid = static_cast<std::uint32_t>(*pid);
  e.parent = static_cast<std::uint32_t>(*parent);
  e.group = static_cast<std::uint32_t>(*group);
  // Converts clock ticks to nanoseconds: at 100 ticks a second one tick is 10,000,000 ns, so 150
  // user and 100 system ticks give 2.5 s.
  e.cpu = std::chrono::nanoseconds(static_cast<std::int64_t>((*user + *system) * (1'000'000'000 / ticks)));
  // Kept in raw ticks, since signal_listed_process compares it for equality to tell a process from
  // a later one with the same id.
  e.started = *started;
  e.stopped = f[0] == "T" || f[0] == "t";
  return e;
}

int signal_number(Signal s) { return s == Signal::stop ? SIGSTOP : SIGKILL; }

}  // namespace

// Watching for the child's end and collecting it are separate steps: wait_for records the status
// but leaves the zombie, and release() collects it. Until then the process id cannot be reused.
// The mutex guards status and released.
class Process::Impl {
 public:
  pid_t pid = -1;
  Fd pidfd;
  std::unique_ptr<PipeReader> output, error;
  std::mutex mutex;
  std::optional<ExitStatus> status;
  bool released = false;

  // With block false, a child that is still running is reported as an error with an empty text.
  // The mutex is not held during waitid, so another thread can signal the child while this one
  // waits.
  std::expected<ExitStatus, std::string> wait_for(bool block) {
    {
      std::lock_guard lock(mutex);
      if (status) return *status;
      if (released) return std::unexpected(std::make_error_code(std::errc::no_child_process).message());
    }
    siginfo_t info{};
    for (;;) {
      // Cleared on each pass because a WNOHANG call that finds no ended child also returns 0; a
      // si_pid of zero is what tells the two apart.
      info = siginfo_t{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
      if (r == 0) break;
      if (errno == EINTR) continue;
      return std::unexpected(common::errno_error().message());
    }
    if (info.si_pid == 0) return std::unexpected(std::string());  // still running (WNOHANG)
    std::lock_guard lock(mutex);
    status = status_of(info);
    return *status;
  }

  void signal(int sig) {
    // Held across the check and the kill, so release() cannot collect the child in between and
    // free its id for another process.
    std::lock_guard lock(mutex);
    if (released || status) return;
    // Not yet collected, so the id still names this child even if it has just ended.
    if (pidfd.get() >= 0 && pidfd_send_signal(pidfd.get(), sig) == 0) return;
    ::kill(pid, sig);
  }

  void release() {
    std::lock_guard lock(mutex);
    if (released || pid <= 0) return;
    released = true;
    pidfd.reset();
    // A known status means the child has already ended, so this waitid collects it without a real
    // wait.
    if (status) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {}
      return;
    }
    // Still running: someone must collect it when it ends, or it would stay a zombie for the launcher's life.
    pid_t p = pid;
    // The thread gets a copy of the id, not this, because the Impl may be destroyed long before
    // the child ends.
    std::thread([p] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED) != 0 && errno == EINTR) {}
    }).detach();
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
// Releases the child held so far before taking the new one; simply replacing the pointer would
// destroy its Impl and leave that child uncollected.
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
// Destruction does not kill the child: a running one carries on and is collected in the background
// when it ends.
Process::~Process() {
  if (impl_) impl_->release();
}

std::uint32_t Process::pid() const { return impl_ ? static_cast<std::uint32_t>(impl_->pid) : 0; }
// Hands over ownership, so a second call returns null. The reader owns its pipe end and can
// outlive this object.
std::unique_ptr<PipeReader> Process::take_output() { return impl_ ? std::move(impl_->output) : nullptr; }
std::unique_ptr<PipeReader> Process::take_error() { return impl_ ? std::move(impl_->error) : nullptr; }

std::expected<ExitStatus, std::string> Process::wait() {
  if (!impl_) return std::unexpected(std::make_error_code(std::errc::no_child_process).message());
  return impl_->wait_for(true);
}

// None covers both a child that is still running and a failed query; wait() tells the reason for a
// failure.
std::optional<ExitStatus> Process::try_wait() {
  if (!impl_) return std::nullopt;
  auto s = impl_->wait_for(false);
  if (!s) return std::nullopt;
  return *s;
}

void Process::kill() {
  if (impl_) impl_->signal(SIGKILL);
}

void Process::terminate() {
  if (impl_) impl_->signal(SIGTERM);
}

void Process::release() {
  if (impl_) impl_->release();
}

std::expected<Process, std::error_code> spawn_process(const ProcessOptions& o) {
  auto program = resolve_program(o);
  if (!program) return std::unexpected(std::error_code(program.error(), std::system_category()));

  SpawnActions actions;
  std::vector<Fd> child_ends;  // closed in the launcher once the child has them
  Fd out_read, err_read;
  // Adds the file action for one standard stream and returns 0 or an errno value. Only the pipe
  // case fills read_end, which is how the code after the spawn knows that a reader is needed.
  auto plan = [&](const StreamTarget& t, int target, Fd& read_end) -> int {
    switch (t.kind) {
      case StreamTarget::Kind::inherit: return 0;
      case StreamTarget::Kind::nothing:
        return posix_spawn_file_actions_addopen(&actions.actions, target, "/dev/null",
                                                target == 0 ? O_RDONLY : O_WRONLY, 0);
      case StreamTarget::Kind::file_truncate:
      case StreamTarget::Kind::file_append: {
        int flags = O_WRONLY | O_CREAT | (t.kind == StreamTarget::Kind::file_append ? O_APPEND : O_TRUNC);
        return posix_spawn_file_actions_addopen(&actions.actions, target, t.file.c_str(), flags, 0644);
      }
      case StreamTarget::Kind::pipe: {
        if (target == 0) return EINVAL;
        int fds[2];
        // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of
        // the write end would hold back the end of file. The dup2 in the child makes a copy
        // without that flag, so the target stream survives the exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        // Room for bursts: a child printing fast waits less often for the reader (the system may give less).
        (void)::fcntl(fds[0], F_SETPIPE_SZ, pipe_room);
        read_end = Fd(fds[0]);
        child_ends.emplace_back(fds[1]);
        return posix_spawn_file_actions_adddup2(&actions.actions, fds[1], target);
      }
    }
    return EINVAL;
  };
  if (int e = plan(o.output, 1, out_read)) return std::unexpected(std::error_code(e, std::system_category()));
  if (int e = plan(o.error, 2, err_read)) return std::unexpected(std::error_code(e, std::system_category()));
  Fd unused;
  if (int e = plan(o.input, 0, unused)) return std::unexpected(std::error_code(e, std::system_category()));
  // File actions run in the order they were added, so relative output files are opened from the
  // launcher's folder, before the child changes to its own.
  if (!o.working_folder.empty())
    if (int e = posix_spawn_file_actions_addchdir_np(&actions.actions, o.working_folder.c_str()))
      return std::unexpected(std::error_code(e, std::system_category()));

  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored and blocked signals are inherited through exec. Resetting both keeps the child from,
  // say, ignoring SIGTERM because the launcher does.
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  // Group 0 puts the child in a new group whose id is its own pid, so signal_process_group can
  // reach it together with descendants that stay in the group.
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The child sees the name the caller gave as argv[0], not the resolved path. These pointers
  // borrow from the options, which must stay unchanged until the spawn returns.
  argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const std::string& a : o.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.environment) {
    for (const std::string& e : *o.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int e = ::posix_spawn(&pid, program->c_str(), &actions.actions, &attributes.attributes, argv.data(),
                        o.environment ? envp.data() : environ);
  // Must happen before anyone reads: while the launcher holds a write end, the reader would not
  // see end of file even after the child has ended.
  child_ends.clear();
  if (e != 0) return std::unexpected(std::error_code(e, std::system_category()));
  if (o.lower_priority) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), lower_nice);

  auto impl = std::make_unique<Process::Impl>();
  impl->pid = pid;
  // The child has not been collected, so its id is still its own here. If this fails the Fd holds
  // -1 and signal() falls back to kill.
  impl->pidfd = Fd(pidfd_open(pid));
  if (impl->pidfd.get() >= 0) (void)::fcntl(impl->pidfd.get(), F_SETFD, FD_CLOEXEC);
  if (out_read.get() >= 0) impl->output = std::make_unique<LinuxPipeReader>(std::move(out_read));
  if (err_read.get() >= 0) impl->error = std::make_unique<LinuxPipeReader>(std::move(err_read));
  return Process(std::move(impl));
}

std::expected<Process, std::string> start_process(const ProcessOptions& o) {
  auto started = spawn_process(o);
  if (!started) return std::unexpected(started.error().message());
  return std::move(*started);
}

// Copies the launcher's environment without the names in either list, then appends set. With A=1,
// B=2 and C=3, set {"A=9"} and remove {"B"} give C=3, A=9. A name in both lists ends up set.
std::vector<std::string> environment_with(const std::vector<std::string>& set, const std::vector<std::string>& remove) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = name_of(entry);
    bool drop = false;
    for (const std::string& r : remove) drop |= name == r;
    for (const std::string& s : set) drop |= name == name_of(s);
    if (!drop) out.emplace_back(entry);
  }
  for (const std::string& s : set) out.push_back(s);
  return out;
}

std::optional<std::vector<ProcessEntry>> list_processes() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  std::vector<ProcessEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and this read is left out, not treated as a failure.
    if (auto e = read_stat(name)) out.push_back(*e);
  }
  return out;
}

bool signal_listed_process(const ProcessEntry& entry, Signal signal) {
  // For kill, id 0 would mean the caller's own process group.
  if (entry.pid == 0) return false;
  pid_t pid = static_cast<pid_t>(entry.pid);
  Fd fd(pidfd_open(pid));
  bool have_fd = fd.get() >= 0;
  // Only a missing system call leads to the plain kill below; other errors, such as a process that
  // has gone, end here.
  if (!have_fd && errno != ENOSYS) return false;
  // With the pidfd held the id cannot move to another process; check that it still names the listed one.
  auto now = read_stat(std::to_string(entry.pid));
  // A different start time means the listed process has ended and its id was given to a new one,
  // which must not be signalled.
  if (!now || now->started != entry.started) return false;
  if (have_fd) return pidfd_send_signal(fd.get(), signal_number(signal)) == 0;
  return ::kill(pid, signal_number(signal)) == 0;
}

void signal_process_group(std::uint32_t group, Signal signal) {
  // The negated id addresses a whole group, but kill(0) would hit the caller's own group and
  // kill(-1) every process the user may signal.
  if (group <= 1) return;
  (void)::kill(-static_cast<pid_t>(group), signal_number(signal));
}

}  // namespace platform

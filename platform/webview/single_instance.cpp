/*
 * Decides whether this process is the primary instance for an identifier or hands its start to the
 * one already running. claim tries an exclusive file lock: the winner binds a Unix socket and gets
 * an object that owns both, while a loser sends its arguments and working folder as JSON and waits
 * for "ok". listen then starts a thread in which serve answers such connections one at a time. The
 * lock, not the socket file, settles who is primary, so socket files are removed or replaced only
 * while holding it.
 */
#include "platform/webview/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>

#include "common/files.hpp"
#include "common/json.hpp"

namespace platform::webview {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// Bounds what read_all collects from a peer: exactly 1048576 bytes still pass, one more fails the
// whole read.
constexpr std::size_t max_message = 1u << 20;

// The identifier becomes a file name in the runtime folder, so a slash is refused, which keeps the
// name inside that folder. The leading dot is refused too, which rules out ".." and hidden files.
// The cast matters because isalnum is undefined for negative char values.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return id.front() != '.';
}

// A folder that only this user can reach: owned by us, not a symbolic link, no group or other access.
bool private_folder(const fs::path& dir) {
  struct stat st;
  // lstat looks at the link itself, so a symbolic link to a proper folder fails the S_ISDIR test
  // below.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // The mask 077 covers all group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
  // and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// Waits until fd is ready for events or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so signals that interrupt poll cannot stretch the wait past
    // the deadline. Less than a whole millisecond rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true for a hang-up or socket error; the recv that follows in read_all tells those
    // apart.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a peer that has gone away shows up as an error here instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, within the deadline and the size limit.
std::optional<std::string> read_all(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    // One deadline covers the whole message, so a peer that sends a byte now and then cannot keep
    // the reader beyond it.
    if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > max_message) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The path needs room for its closing zero byte: with the 108 bytes Linux gives sun_path, 107
  // characters fit and 108 are refused.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

std::expected<fs::path, std::string> SingleInstance::default_runtime_dir() {
  // The environment's folder is taken only when it is absolute and passes the private_folder test;
  // otherwise the per-user folder below is used.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && private_folder(xdg)) return fs::path(xdg);
  fs::path dir = fs::temp_directory_path() / fmt::format("qor-runtime-{}", ::getuid());
  // An existing entry is no error here, since the check that follows judges whatever stands at
  // that path, new or old.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(common::path_error_text(dir.string(), common::errno_error()));
  if (!private_folder(dir))
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(::eventfd(0, EFD_CLOEXEC)),
      socket_path_(std::move(socket_path)) {}

// The order matters: the thread is joined before the descriptors it polls are closed, and the
// socket file is removed while the lock is still held. Released earlier, the lock could go to a
// new primary whose fresh socket file would then be deleted here.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // serve never reads this counter, so it stays readable and stops the thread even if the write
    // comes before its first poll.
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  ::close(lock_fd_);  // releases the flock
}

// Returns an object for the primary, null after a completed hand-over, and an error text
// otherwise. Expect it to block for about ten seconds when the lock holder never acknowledges.
std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(std::string_view identifier,
                                                                                  const std::vector<std::string>& args,
                                                                                  std::optional<fs::path> runtime_dir) {
  if (!valid_identifier(identifier))
    return std::unexpected(fmt::format("invalid application identifier {}", identifier));
  fs::path dir;
  if (runtime_dir) {
    dir = *runtime_dir;
  } else {
    auto d = default_runtime_dir();
    if (!d) return std::unexpected(d.error());
    dir = *d;
  }
  fs::path lock_path = dir / (std::string(identifier) + ".lock");
  fs::path socket_path = dir / (std::string(identifier) + ".sock");
  sockaddr_un addr;
  if (!fill_address(addr, socket_path))
    return std::unexpected(fmt::format("socket path too long: {}", socket_path.string()));

  // Another instance may hold the lock. It may still be binding its socket, or be on its way out (socket gone
  // or no acknowledgement while the lock is still held): keep trying the lock and the hand-over in turn, so a
  // start right after the running one ended becomes the primary instead of failing.
  std::error_code ec;
  // With the error code form a deleted working folder gives an empty path instead of an exception.
  fs::path cwd = fs::current_path(ec);
  json::Array list;
  for (const std::string& a : args) list.emplace_back(a);
  std::string message = json::write(json::Object().add("args", std::move(list)).add("cwd", cwd.string()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool refused = false;
  for (;;) {
    // The lock file is left in place for good: if it were deleted, two processes could each lock a
    // different file of the same name. O_CLOEXEC keeps programs started later from inheriting the
    // lock.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(common::path_error_text(lock_path.string(), common::errno_error()));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left by a process that ended without cleaning up
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        ::close(lock_fd);
        return std::unexpected(common::path_error_text("socket", common::errno_error()));
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socket_path.c_str(), 0600) != 0 ||
          ::listen(fd, 16) != 0) {
        std::string e = common::path_error_text(socket_path.string(), common::errno_error());
        ::close(fd);
        ::close(lock_fd);
        return std::unexpected(e);
      }
      return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, socket_path));
    }
    // Saved at once, because close may overwrite errno.
    int lock_error = errno;
    ::close(lock_fd);
    if (lock_error != EWOULDBLOCK)
      return std::unexpected(
          common::path_error_text(lock_path.string(), std::error_code(lock_error, std::generic_category())));

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(common::path_error_text("socket", common::errno_error()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Closing only the writing side marks the end of the message for the peer's read_all and
      // leaves this side open for the answer.
      bool sent = send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
      std::optional<std::string> answer = sent ? read_all(fd, deadline) : std::nullopt;
      ::close(fd);
      if (answer && *answer == "ok") return std::unique_ptr<SingleInstance>();
      refused = true;
    } else {
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(100 * 1000);
  }
  // Set by any attempt that connected without getting "ok", so it selects this text even if later
  // attempts could not connect.
  if (refused) return std::unexpected(std::string("the running instance did not take the hand-over"));
  return std::unexpected(std::string("the running instance does not answer"));
}

void SingleInstance::listen(Handler handler) {
  // A second call changes nothing, and without a stop descriptor no thread starts, since the
  // destructor could not wake it.
  if (thread_.joinable() || stop_fd_ < 0) return;
  thread_ = std::thread([this, handler = std::move(handler)] { serve(handler); });
}

void SingleInstance::serve(Handler handler) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping goes before waiting connections; those get no answer from this instance.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t len = sizeof peer;
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    std::optional<std::string> text;
    // Connections are served in turn, so the limit of five seconds keeps a silent one from
    // blocking later starts, and the destructor's join, for longer.
    if (same_user) text = read_all(fd, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::optional<json::Value> message;
    if (text) {
      if (auto v = json::parse(*text)) message = std::move(*v);
    }
    // list and cwd point into message, which therefore has to stay alive and unchanged until the
    // handler has been called.
    const json::Array* list = message && message->find("args") ? message->find("args")->if_array() : nullptr;
    const std::string* cwd = message && message->find("cwd") ? message->find("cwd")->if_string() : nullptr;
    std::vector<std::string> args;
    bool ok = list && cwd;
    if (ok) {
      // One element that is not a string refuses the whole start, rather than passing on a
      // shortened argument list.
      for (const json::Value& a : *list) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        args.push_back(*a.if_string());
      }
    }
    // Acknowledged only once the handler took the start: an instance on its way out refuses, and the
    // second process then waits for the lock instead of exiting with its start lost.
    if (ok) ok = handler(std::move(args), *cwd);
    // Without this reply the sender reads an empty answer, which claim treats as a refusal and
    // retries.
    if (ok) send_all(fd, "ok");
    ::close(fd);
  }
}

}  // namespace platform::webview

#pragma once
// One running instance per user and identifier. The first process holds an exclusive flock on
// "<identifier>.lock" and listens on the Unix socket "<identifier>.sock" (mode 0600) in the user's runtime
// folder ($XDG_RUNTIME_DIR, else a private folder under /tmp). A later process finds the lock taken, sends
// its arguments and working folder to the socket, waits for the acknowledgement and is told to exit. Without
// an acknowledgement it tries the lock again until a deadline: the running one may be ending.
// Connections from other users are refused (peer credentials).
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::webview {

class SingleInstance {
 public:
  // False refuses the start (the instance is ending); the second process is then not acknowledged.
  using Handler = std::function<bool(std::vector<std::string> args, std::string cwd)>;

  // The primary instance, or null when the arguments were handed to the running one (the caller exits).
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
      std::string_view identifier, const std::vector<std::string>& args,
      std::optional<std::filesystem::path> runtime_dir = std::nullopt);
  // The folder used when none is given.
  static std::expected<std::filesystem::path, std::string> default_runtime_dir();

  // Starts the listener thread; handler runs on it for each second start.
  void listen(Handler handler);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve(Handler handler);
  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_path_;
  std::thread thread_;
};

}  // namespace platform::webview

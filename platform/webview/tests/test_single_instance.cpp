// Single instance: a second process hands its arguments and working folder to the first and exits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <future>
#include <thread>

#include "common/testing/testing.hpp"
#include "platform/webview/single_instance.hpp"

namespace wv = platform::webview;
namespace ts = testing_support;

namespace {
constexpr const char* id = "com.PC.qor-launcher";

// Closing the write side tells the listener that the message is complete. The read loop then runs
// until the listener closes the connection, so on return the message has been dealt with and the
// test needs no sleep.
void send_raw(const std::filesystem::path& socket_path, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminator have to fit into sun_path, so the runtime folder's path must stay
  // short.
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::shutdown(fd, SHUT_WR);
  char buf[8];
  while (::read(fd, buf, sizeof buf) > 0) {}
  ::close(fd);
}
}  // namespace

TEST(SingleInstance, SecondProcessHandsOverArgumentsAndFolder) {
  ts::TempDir runtime, cwd;
  auto primary = wv::SingleInstance::claim(id, {"first"}, runtime.path());
  ASSERT_TRUE(primary) << primary.error();
  // A claim has three results: an error, a null pointer when the start was handed over, or an
  // object when this process is the primary.
  ASSERT_TRUE(*primary);
  struct stat st;
  ASSERT_EQ(::stat((*primary)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A promise takes one value only, so a call caused by the junk messages would also spoil the
  // real hand-over.
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  (*primary)->listen([&](std::vector<std::string> args, std::string folder) {
    got.set_value({args, folder});
    return true;
  });
  // Junk on the socket is dropped without a call.
  send_raw((*primary)->socket_path(), "not json");
  // This is valid JSON, but args holds a number where a string is needed.
  send_raw((*primary)->socket_path(), R"({"args":[1],"cwd":"/"})");

  auto second =
      ts::run({QOR_WEBVIEW_PROBE, "--claim", runtime.path().string(), "--play", "two words"}, {.cwd = cwd.path()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "handed-over\n");
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(ts::wait_limit), std::future_status::ready);
  auto [args, folder] = future.get();
  EXPECT_EQ(args,
            (std::vector<std::string>{QOR_WEBVIEW_PROBE, "--claim", runtime.path().string(), "--play", "two words"}));
  // The temporary folder may be reached through a symbolic link, so the comparison uses its
  // resolved path.
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::canonical(cwd.path()));

  // Once the first instance is gone, the next start becomes the primary.
  primary->reset();
  auto third = ts::run({QOR_WEBVIEW_PROBE, "--claim", runtime.path().string()});
  EXPECT_EQ(third.exit_code, 3);
  EXPECT_EQ(third.out, "primary\n");
}

TEST(SingleInstance, RuntimeFolderMustBePrivate) {
  ts::TempDir open_dir;
  ::chmod(open_dir.path().c_str(), 0755);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer from getenv. The pointer is
  // still used below to tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", open_dir.path().c_str(), 1);
  auto dir = wv::SingleInstance::default_runtime_dir();
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  // The assertion waits until the environment is restored, since a failing ASSERT leaves the test
  // at once.
  ASSERT_TRUE(dir) << dir.error();
  // Mode 0755 opens the folder to group and others, so a different one has to be chosen.
  EXPECT_NE(*dir, open_dir.path());
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(wv::SingleInstance::claim("../x", {}, open_dir.path()));
}

TEST(SingleInstance, StartWhileTheRunningOneEndsBecomesThePrimary) {
  ts::TempDir runtime;
  auto primary = wv::SingleInstance::claim(id, {"first"}, runtime.path());
  ASSERT_TRUE(primary && *primary);
  // Atomic because the count is changed by the listener's callback and polled from the test's
  // thread.
  std::atomic<int> offered{0};
  // An instance on its way out refuses the hand-over.
  (*primary)->listen([&](std::vector<std::string>, std::string) {
    ++offered;
    return false;
  });
  std::optional<std::string> error;
  bool became_primary = false;
  // The claim runs in its own thread because it has to overlap with the end of the first instance.
  std::thread second([&] {
    auto claimed = wv::SingleInstance::claim(id, {"second"}, runtime.path());
    if (!claimed)
      error = claimed.error();
    else
      became_primary = *claimed != nullptr;
  });
  // Without this wait the reset could come first, and the second start would never meet a refusal.
  EXPECT_TRUE(ts::wait_until([&] { return offered.load() != 0; }, "the running instance to be offered the start"));
  primary->reset();
  second.join();
  // The message is evaluated only on failure, when error holds a value.
  EXPECT_FALSE(error) << *error;
  EXPECT_TRUE(became_primary);  // not "handed over": that start would have been lost
}

// The built launcher in a real X server (Xvfb): the frameless window at its configured size on its
// background colour, the start page's spinner, the page's bootstrap and startup_ready calls, and a second
// start with --play handing its command line over, whose failed game start reaches the page as an event.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness.hpp"

namespace shell_test {
namespace {

struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts argv with extra environment; output goes to log. keep_fd stays open in the child.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log,
            int keep_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    for (int fd = 3; fd < 256; ++fd)
      if (fd != keep_fd) close(fd);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

struct Rgb {
  int r, g, b;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  Rgb at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {pixels[i], pixels[i + 1], pixels[i + 2]};
  }
};

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::optional<Screenshot> screenshot(const std::string& display, const fs::path& file) {
  auto r = testing_support::run({"import", "-display", display, "-window", "root", "-depth", "8", "ppm:" + file.string()});
  if (r.exit_code != 0) return std::nullopt;
  auto bytes = testing_support::read_bytes(file);
  std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
  Screenshot s;
  int max = 0, consumed = 0;
  if (std::sscanf(head.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &max, &consumed) != 3 || max != 255)
    return std::nullopt;
  std::size_t start = static_cast<std::size_t>(consumed) + 1;
  if (bytes.size() < start + static_cast<std::size_t>(s.width) * s.height * 3) return std::nullopt;
  s.pixels.assign(bytes.begin() + start, bytes.end());
  return s;
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

TEST(LauncherOnX11, WindowPageAndSecondStart) {
  QOR_REQUIRE_PROGRAMS("Xvfb", "import");
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "runtime");
  fs::permissions(tmp / "runtime", fs::perms::owner_all);
  fs::create_directories(tmp / "data");
  ASSERT_TRUE(launcher::save_settings(ready_install(tmp / "install"), tmp / "data" / "settings.json").has_value());

  // The X server picks a free display number and writes it to the pipe.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child xvfb;
  xvfb.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
                   {}, tmp / "xvfb.log", fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) GTEST_SKIP() << "the X server did not start: " << testing_support::read_text(tmp / "xvfb.log");
  std::string display = ":" + number;

  std::string launcher_exe = std::string(QOR_BINARY_DIR) + "/launcher/shell/qor_launcher";
  std::vector<std::string> env = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + (tmp / "runtime").string(),
                                  "QOR_LAUNCHER_DATA_DIR=" + (tmp / "data").string(),
                                  "QOR_LAUNCHER_NO_UPDATE_CHECK=1", "HOME=" + tmp.path().string(),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
  Child first;
  first.pid = spawn({launcher_exe}, env, tmp / "launcher.log");
  fs::path startup_log = tmp / "data" / "logs" / "launcher-startup.log";
  auto log_has = [&](std::string_view text) {
    return testing_support::read_text(startup_log).find(text) != std::string::npos;
  };
  ASSERT_TRUE(wait_for([&] { return fs::exists(startup_log) && log_has("interface ready"); }, std::chrono::seconds(40)))
      << testing_support::read_text(tmp / "launcher.log");
  EXPECT_FALSE(log_has("direct start"));

  // 1440 x 1000 centred on the 1920 x 1200 screen, no frame: the background colour reaches the corners.
  const int x0 = (1920 - 1440) / 2, y0 = (1200 - 1000) / 2;
  const Rgb background{0x1a, 0x11, 0x0b}, ring{0x5a, 0x3d, 0x22}, arc{0xe0, 0xb2, 0x5c}, notice{0x9b, 0x2c, 0x1c};
  std::optional<Screenshot> shot;
  ASSERT_TRUE(wait_for(
      [&] {
        shot = screenshot(display, tmp / "shot.ppm");
        return shot && near(shot->at(x0 + 2, y0 + 997), background, 2) && near(shot->at(x0 + 1437, y0 + 2), background, 2);
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(shot->width, 1920);
  EXPECT_TRUE(near(shot->at(x0 + 1, y0 + 1), background, 2));
  EXPECT_TRUE(near(shot->at(x0 + 1438, y0 + 998), background, 2));
  EXPECT_FALSE(near(shot->at(x0 - 3, y0 + 500), background, 2));
  EXPECT_FALSE(near(shot->at(x0 + 1443, y0 + 500), background, 2));
  EXPECT_FALSE(near(shot->at(x0 + 700, y0 - 3), background, 2));
  int ring_pixels = 0, arc_pixels = 0;
  for (int y = 600 - 24; y < 600 + 24; ++y)
    for (int x = 960 - 24; x < 960 + 24; ++x) {
      ring_pixels += near(shot->at(x, y), ring, 12);
      arc_pixels += near(shot->at(x, y), arc, 24);
    }
  EXPECT_GT(ring_pixels, 20);
  EXPECT_GT(arc_pixels, 10);

  // A second start hands --play over and ends; the running launcher finds the installation ready, its game
  // start fails (the game subsystem is not built) and the page receives the start-notice event.
  auto second = testing_support::run({"env", env[0], env[1], env[2], env[3], env[4], env[5], launcher_exe, "--play"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_for(
      [&] {
        shot = screenshot(display, tmp / "shot.ppm");
        return shot && near(shot->at(x0 + 300, y0 + 24), notice, 8);
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(near(shot->at(x0 + 2, y0 + 997), background, 2));
  EXPECT_FALSE(log_has("direct start"));
  first.stop();
  xvfb.stop();
}

}  // namespace
}  // namespace shell_test

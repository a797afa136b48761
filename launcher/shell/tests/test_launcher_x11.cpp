// The built launcher in a real X server (Xvfb) showing the built web interface: the frameless window at its configured
// size, bootstrap answered by the real backend, a setting changed through the page (pointer and keys from xdotool) and
// found in settings.json, a second start with --play whose failed game start reaches the page as an event and opens its
// error dialog, PLAY pressed on the page with the plaque's running state and the session's toast, two sections driven
// through the real backend (a graphics switch found in settings.json, a report exported from the Other page), a card
// backup restored from the Saves page, and the page without the host bridge, which must stay on its loading screen
// instead of running on the mock's canned data; and the setup wizard on a fresh data folder, from a disc image chosen
// in the native file dialog to the result screen, with the kit's script run by the PowerShell stand-in.
//
// Nothing here waits for a time: each step waits for what it needs, a log line, a file, the picture, or the
// element that has the keyboard focus, which the window names on its output (QOR_WEBVIEW_REPORT_FOCUS).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "disc/memcard/memcard.hpp"
#include "harness.hpp"
#include "launcher/game/save_backups.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/disc_jobs/tests/disc_fixtures.hpp"

namespace shell_test {
namespace {

struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Two seconds to end of its own, then it is killed.
    if (testing_support::wait_until([this] { return waitpid(pid, nullptr, WNOHANG) == pid; }, "the launcher to end",
                                    std::chrono::seconds(2))) {
      pid = -1;
      return;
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
  auto r =
      testing_support::run({"import", "-display", display, "-window", "root", "-depth", "8", "ppm:" + file.string()});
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

using testing_support::wait_until;

int brightness(Rgb c) { return c.r + c.g + c.b; }

// Pixels of a screenshot region that match a colour (within a tolerance) or are darker than a brightness.
int count_pixels(const Screenshot& s, int left, int top, int right, int bottom, auto&& pred) {
  int n = 0;
  for (int y = top; y < bottom; ++y)
    for (int x1 = left; x1 < right; ++x1) n += pred(s.at(x1, y)) ? 1 : 0;
  return n;
}

// The accent red of the interface's current step marks and enabled red buttons, undimmed.
bool accent_red(Rgb c) { return c.r > 130 && c.g < 60 && c.b < 50; }

// Xvfb on a display number it picks itself, and the launcher on it with a fresh data folder.
struct X11Launcher {
  testing_support::TempDir tmp;
  Child xvfb, launcher;
  std::string display;
  std::vector<std::string> env;
  fs::path startup_log = tmp / "data" / "logs" / "launcher-startup.log";
  std::string exe = std::string(QOR_BINARY_DIR) + "/launcher/shell/qor_launcher";

  bool start_display() {
    fs::create_directories(tmp / "runtime");
    fs::permissions(tmp / "runtime", fs::perms::owner_all);
    fs::create_directories(tmp / "data");
    int fds[2];
    if (pipe(fds) != 0) return false;
    xvfb.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"},
                     {}, tmp / "xvfb.log", fds[1]);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    display = ":" + number;
    env = {"DISPLAY=" + display,
           "XDG_RUNTIME_DIR=" + (tmp / "runtime").string(),
           "QOR_LAUNCHER_DATA_DIR=" + (tmp / "data").string(),
           "QOR_LAUNCHER_NO_UPDATE_CHECK=1",
           "HOME=" + tmp.path().string(),
           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
           "LANG=C.UTF-8",
           "QOR_WEBVIEW_REPORT_FOCUS=1"};
    return true;
  }
  // Screenshots that differ in fewer pixels than this count as the same picture (a caret may blink).
  static constexpr int still_pixels = 400;
  // Waits until two screenshots in a row show the same picture: what was drawn last is all there is.
  testing::AssertionResult settle() {
    std::optional<Screenshot> before = shot();
    return wait_until(
        [&] {
          std::optional<Screenshot> now = shot();
          if (!now || !before || now->pixels.size() != before->pixels.size()) {
            before = now;
            return false;
          }
          int differing = 0;
          for (std::size_t p = 0; p + 2 < now->pixels.size(); p += 3)
            differing += now->pixels[p] != before->pixels[p] || now->pixels[p + 1] != before->pixels[p + 1] ||
                         now->pixels[p + 2] != before->pixels[p + 2];
          before = now;
          return differing < still_pixels;
        },
        "the window to stop changing");
  }
  // Waits until a screenshot shows what `drawn` looks for; `shown` holds that screenshot then.
  testing::AssertionResult wait_drawn(std::string_view what, const std::function<bool(const Screenshot&)>& drawn,
                                      std::optional<Screenshot>* shown = nullptr) {
    std::optional<Screenshot> last;
    auto result = wait_until([&] { return (last = shot()) && drawn(*last); }, what);
    if (shown) *shown = last;
    return result;
  }
  // The current picture, kept beside the test for a person to look at.
  void keep(const std::string& name) {
    if (shot())
      fs::copy_file(tmp / "shot.ppm", fs::path(QOR_BINARY_DIR) / "launcher" / "shell" / name,
                    fs::copy_options::overwrite_existing);
  }
  void start(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> all = env;
    all.insert(all.end(), extra_env.begin(), extra_env.end());
    launcher.pid = spawn({exe}, all, tmp / "launcher.log");
  }
  bool log_has(std::string_view text) const {
    return testing_support::read_text(startup_log).find(text) != std::string::npos;
  }
  bool output_has(std::string_view text) const {
    return testing_support::read_text(tmp / "launcher.log").find(text) != std::string::npos;
  }
  // The names of the elements that took the keyboard focus, in order, as the window reported them (whole
  // lines only: the last one may still be being written).
  std::vector<std::string> focus_names() const {
    std::vector<std::string> names;
    const std::string output = testing_support::read_text(tmp / "launcher.log");
    constexpr std::string_view mark = "CONSOLE INFO [focus] ";
    for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line = std::string_view(output).substr(start, end - start);
      if (auto at = line.find(mark); at != std::string_view::npos) names.emplace_back(line.substr(at + mark.size()));
    }
    return names;
  }
  std::string focused() const {
    auto names = focus_names();
    return names.empty() ? "" : names.back();
  }
  testing::AssertionResult wait_focused(const std::string& name) {
    return wait_until([&] { return focused() == name; }, "the focus on \"" + name + "\"");
  }
  // Presses `key` (each press once the focus has moved from the one before) until the element named `name`
  // has the focus, at most `most` times.
  testing::AssertionResult press_until_focused(const std::string& key, const std::string& name, int most) {
    std::vector<std::string> path;
    for (int press = 0; press < most; ++press) {
      const std::size_t before = focus_names().size();
      xdotool({"key", key});
      auto moved = wait_until([&] { return focus_names().size() > before; }, "the focus to move on " + key);
      if (!moved) return moved;
      path.push_back(focused());
      if (path.back() == name) return testing::AssertionSuccess();
    }
    std::string went;
    for (const std::string& p : path) went += (went.empty() ? "" : ", ") + p;
    return testing::AssertionFailure() << most << " presses of " << key << " did not reach \"" << name
                                       << "\"; the focus went to " << went;
  }
  std::optional<Screenshot> shot() { return screenshot(display, tmp / "shot.ppm"); }
  void xdotool(std::vector<std::string> args) {
    // A window that never comes (a launcher that died) fails the step instead of waiting for ever.
    args.insert(args.begin(), {"timeout", "60", "xdotool"});
    testing_support::RunOptions options;
    options.env_extra["DISPLAY"] = display;
    auto r = testing_support::run(args, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ~X11Launcher() {
    launcher.stop();
    xvfb.stop();
  }
};

// Each test gets its own X server and a data folder holding a ready installation; without the X tools the
// tests are skipped, except in CI, where a missing tool fails them.
class LauncherOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_PROGRAMS("Xvfb", "import", "xdotool");
    fs::create_directories(x.tmp / "data");
    ASSERT_TRUE(
        launcher::save_settings(ready_install(x.tmp / "install"), x.tmp / "data" / "settings.json").has_value());
    if (!x.start_display())
      QOR_MISSING_TOOL("the X server did not start: " + testing_support::read_text(x.tmp / "xvfb.log"));
  }
  X11Launcher x;
};

// The window of 1440 x 1000 centred on the 1920 x 1200 screen.
constexpr int x0 = (1920 - 1440) / 2, y0 = (1200 - 1000) / 2;

TEST_F(LauncherOnX11, InterfaceThroughTheRealBackend) {
  x.start();
  // startup_ready comes after the first frame of the main window, which needs bootstrap and detect_paths.
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  EXPECT_FALSE(x.log_has("direct start"));

  // No frame: the window's own title bar (dark) is its top row, the parchment lies below it, the screen's
  // black root window around it.
  std::optional<Screenshot> shot;
  const Rgb black{0, 0, 0};
  ASSERT_TRUE(x.wait_drawn(
      "the window's title bar and parchment",
      [&](const Screenshot& s) {
        return brightness(s.at(x0 + 700, y0 + 120)) > 360 && brightness(s.at(x0 + 700, y0 + 4)) < 250;
      },
      &shot));
  EXPECT_TRUE(near(shot->at(x0 - 3, y0 + 500), black, 2));
  EXPECT_TRUE(near(shot->at(x0 + 1443, y0 + 500), black, 2));
  EXPECT_TRUE(near(shot->at(x0 + 700, y0 - 3), black, 2));
  EXPECT_GT(brightness(shot->at(x0 + 4, y0 + 997)), 300);  // parchment to the bottom-left corner
  EXPECT_GT(brightness(shot->at(x0 + 1436, y0 + 997)), 300);
  // The game is ready, so the setup wizard stays closed: the section panel is not dimmed.
  const Rgb panel_before = shot->at(x0 + 900, y0 + 800);
  EXPECT_GT(brightness(panel_before), 450);

  // The language, changed through the page: "Other" in the section list (its eighth button), then the
  // language box by keyboard: Tab past "Achievements" to it, open, one up to "Português (Brasil)", choose.
  x.xdotool({"mousemove", "--sync", std::to_string(x0 + 124), std::to_string(y0 + 637)});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(x.wait_focused("Other"));
  ASSERT_TRUE(x.press_until_focused("Tab", "Language", 2));
  x.xdotool({"key", "--delay", "120", "Down", "Up", "Return"});
  fs::path settings = x.tmp / "data" / "settings.json";
  EXPECT_TRUE(wait_until(
      [&] { return testing_support::read_text(settings).find("\"language\": \"pt-BR\"") != std::string::npos; },
      "the language in settings.json"))
      << testing_support::read_text(settings);
  // The current section's button is now the red plaque.
  EXPECT_TRUE(x.wait_drawn("the red plaque of the current section", [&](const Screenshot& s) {
    Rgb plaque = s.at(x0 + 40, y0 + 637);
    return plaque.r > plaque.g + 40;
  }));
  // The picture of the real window is kept beside the test for a person to look at, once the web view has
  // painted the last key's result.
  EXPECT_TRUE(x.settle());
  x.keep("real-window.ppm");

  // A second start hands --play over and ends; the running launcher finds the installation ready, its game
  // start fails (its program is not executable) and the page's error dialog dims the window.
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), x.env.begin(), x.env.end());
  argv.push_back(x.exe);
  argv.push_back("--play");
  auto second = testing_support::run(argv);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(x.wait_drawn("the error dialog over the dimmed window", [&](const Screenshot& s) {
    return brightness(s.at(x0 + 1300, y0 + 950)) * 2 < brightness(panel_before);
  }));
  EXPECT_FALSE(x.log_has("direct start"));
}

// Two sections through the real backend: the Graphics page's widescreen switch lands in settings.json, and the
// Other page's report export writes its zip.
TEST_F(LauncherOnX11, SectionsThroughTheRealBackend) {
  x.start();
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  fs::path settings = x.tmp / "data" / "settings.json";
  auto widescreen = [&]() -> std::optional<bool> {
    std::string text = testing_support::read_text(settings);
    if (text.find("\"widescreen\": true") != std::string::npos) return true;
    if (text.find("\"widescreen\": false") != std::string::npos) return false;
    return std::nullopt;
  };
  std::optional<bool> before = widescreen();
  ASSERT_TRUE(before.has_value()) << testing_support::read_text(settings);
  // The Graphics page is the first one shown; its widescreen switch is the second row's control.
  x.xdotool({"mousemove", "--sync", std::to_string(x0 + 1357), std::to_string(y0 + 473)});
  x.xdotool({"click", "1"});
  EXPECT_TRUE(wait_until([&] { return widescreen() == !*before; }, "the widescreen switch in settings.json"))
      << testing_support::read_text(settings);

  // "Other", then by keyboard past "Achievements", the language box, four switches, the Steam button, one
  // switch, two shortcut buttons and the log button to "Export report".
  x.xdotool({"mousemove", "--sync", std::to_string(x0 + 124), std::to_string(y0 + 637)});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(x.wait_focused("Other"));
  ASSERT_TRUE(x.press_until_focused("Tab", "Export report", 12));
  x.xdotool({"key", "Return"});
  auto report = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(x.tmp.path(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("qor-report-") && name.ends_with(".zip")) return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until(report, "the report's zip")) << testing_support::read_text(x.tmp / "launcher.log");
}

// PLAY through the page: the plaque goes to its running state while the game runs (the game waits for the
// test's go-ahead), and the session's toast rises over the window's foot when it ends.
TEST_F(LauncherOnX11, PlayShowsTheRunningStateAndTheOutcome) {
  launcher::Settings s = ready_install(x.tmp / "install");
  fs::path started = x.tmp / "game-started", go = x.tmp / "game-may-end";
  testing_support::write_text(s.executable, "#!/bin/sh\ntouch '" + started.string() + "'\nwhile [ ! -e '" +
                                                go.string() + "' ]; do sleep 0.1; done\nexit 0\n");
  fs::permissions(s.executable, fs::perms::owner_all);
  s.minimizeOnPlay = false;
  ASSERT_TRUE(launcher::save_settings(s, x.tmp / "data" / "settings.json").has_value());
  x.start();
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  std::optional<Screenshot> shot;
  // The plaque's red face, bright while PLAY can be pressed; the window's foot, parchment while no toast shows.
  const int plaque_x = x0 + 1300, plaque_y = y0 + 170, foot_x = x0 + 720, foot_y = y0 + 955;
  ASSERT_TRUE(x.wait_drawn(
      "the window's foot without a toast", [&](const Screenshot& s) { return brightness(s.at(foot_x, foot_y)) > 300; },
      &shot));
  const Rgb plaque_ready = shot->at(plaque_x, plaque_y);
  x.xdotool({"mousemove", "--sync", std::to_string(x0 + 1258), std::to_string(y0 + 189)});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }, "the game's start"))
      << testing_support::read_text(x.tmp / "launcher.log");
  // Disabled, the plaque is drawn faded: its colour moves away from the ready one.
  EXPECT_TRUE(x.wait_drawn("the faded plaque", [&](const Screenshot& s) {
    return std::abs(brightness(s.at(plaque_x, plaque_y)) - brightness(plaque_ready)) > 40;
  }));
  testing_support::write_text(go, "");
  EXPECT_TRUE(x.wait_drawn("the session's toast", [&](const Screenshot& s) {
    return brightness(s.at(foot_x, foot_y)) < 200;
  })) << testing_support::read_text(x.tmp / "launcher.log");
}

// The Saves page lists the card's backup made before the start and restores it: the card holds the backup's
// bytes again, and the card replaced is kept as a backup of its own.
TEST_F(LauncherOnX11, SavesPageRestoresABackup) {
  launcher::Settings s = ready_install(x.tmp / "install");
  fs::path card = launcher::memory_card_path(s.elf);
  fs::create_directories(card.parent_path());
  std::string kept(disc::kCardImageSize, 'A'), current(disc::kCardImageSize, 'B');
  testing_support::write_text(card, kept);
  auto made = launcher::backup_card(card, "manual", 1767225600);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  testing_support::write_text(card, current);
  x.start();
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  // "Saves" (the fifth section button), then by keyboard past the four buttons below it to the page: Back up
  // now, the backup's Show, its Restore; the confirmation that replaces Restore takes the focus.
  x.xdotool({"mousemove", "--sync", std::to_string(x0 + 124), std::to_string(y0 + 486)});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(x.wait_focused("Saves"));
  // The page lists the backups through an asynchronous command: the keyboard walks its buttons once the
  // backup's row shows them (the texts of Show saves and Restore).
  ASSERT_TRUE(x.wait_drawn("the backup's row", [](const Screenshot& s) {
    auto ink = [](Rgb c) { return brightness(c) < 200; };
    return count_pixels(s, 1226, 708, 1422, 734, ink) > 30 && count_pixels(s, 1440, 708, 1610, 734, ink) > 30;
  }));
  ASSERT_TRUE(x.press_until_focused("Tab", "Restore", 7));
  const std::size_t before_confirmation = x.focus_names().size();
  x.xdotool({"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return x.focus_names().size() > before_confirmation && x.focused() == "Restore"; },
                         "the confirmation's focus"));
  x.xdotool({"key", "Return"});
  EXPECT_TRUE(wait_until([&] { return testing_support::read_text(card) == kept; }, "the restored card"))
      << testing_support::read_text(x.tmp / "launcher.log");
  auto after = launcher::list_save_backups(card);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.front().source, "before-restore");
}

TEST_F(LauncherOnX11, WithoutTheHostBridgeThePageStaysOnItsLoadingScreen) {
  x.start({"QOR_WEBVIEW_WITHHOLD_HOST_BRIDGE=1"});
  // The interface's loading screen (its emblem above the ring, red with a gold edge) replaces the start page.
  const Rgb emblem{0xa3, 0x19, 0x0f}, background{0x1a, 0x11, 0x0b};
  std::optional<Screenshot> shot;
  auto emblem_pixels = [&] {
    int n = 0;
    for (int y = 600 - 70; y < 600 - 30; ++y)
      for (int x1 = 960 - 20; x1 < 960 + 20; ++x1) n += near(shot->at(x1, y), emblem, 30);
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return (shot = x.shot()) && emblem_pixels() > 40; }, "the loading screen"))
      << testing_support::read_text(x.tmp / "launcher.log");
  // It stays there: no bootstrap, no start-up report, no main window drawn from canned data. The page's
  // report that it could not start is its last act.
  ASSERT_TRUE(wait_until([&] { return x.output_has("CONSOLE ERROR the interface could not start"); },
                         "the page's report that it could not start"))
      << testing_support::read_text(x.tmp / "launcher.log");
  ASSERT_TRUE(x.settle());
  ASSERT_TRUE((shot = x.shot()));
  EXPECT_GT(emblem_pixels(), 40);
  EXPECT_TRUE(near(shot->at(x0 + 700, y0 + 120), background, 3));
  EXPECT_TRUE(near(shot->at(x0 + 900, y0 + 800), background, 3));
  EXPECT_FALSE(x.log_has("interface ready"));
}

// The wizard's step marks (ISO, Location, Install) stand at these places across the screen in its centred dialog,
// whose height changes from step to step; the current one is filled with the accent red. -1: no mark (the
// steps after the summary).
int wizard_step(const Screenshot& s) {
  const int marks[] = {615, 724, 870};
  for (int k = 0; k < 3; ++k)
    if (count_pixels(s, marks[k] - 8, 300, marks[k] + 8, 500, accent_red) > 100) return k;
  return -1;
}
// The wizard's primary button, at the dialog's foot on the right, is red while it can be pressed.
bool wizard_primary_enabled(const Screenshot& s) { return count_pixels(s, 1180, 740, 1320, 900, accent_red) > 1000; }

// A kit whose install script (bash, run by the PowerShell stand-in) speaks the installer's protocol: stage
// headings and step counters, and the game files it is expected to leave in the destination.
void make_fake_kit(const fs::path& kit, const fs::path& arguments_file) {
  for (const std::string& f : launcher::required_kit_files()) {
    fs::create_directories((kit / f).parent_path());
    testing_support::write_text(kit / f, "x");
  }
  testing_support::write_text(kit / "install.ps1", R"(#!/bin/bash
echo "$@" > ')" + arguments_file.string() + R"('
while [ $# -gt 0 ]; do [ "$1" = -Destination ] && dest="$2"; shift; done
echo "==> Checking tools"
echo "==> Game data"
echo "==> Building the game"
for n in 1 2 3 4; do echo "[$n/4] Building CXX object game/part$n.cpp.o"; sleep 1; done
mkdir -p "$dest/game" "$dest/build/vrxRuntime"
echo elf > "$dest/game/SCUS_912.04"
printf '#!/bin/sh\n' > "$dest/build/vrxRuntime/qor-2005.exe"
chmod +x "$dest/build/vrxRuntime/qor-2005.exe"
echo "==> Done"
)");
}

// A fresh data folder: the game is not installed, so the wizard opens by itself.
class WizardOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    QOR_REQUIRE_PROGRAMS("Xvfb", "import", "xdotool", "xorriso", "mipsel-linux-gnu-as", "mipsel-linux-gnu-ld");
    if (!x.start_display())
      QOR_MISSING_TOOL("the X server did not start: " + testing_support::read_text(x.tmp / "xvfb.log"));
  }
  X11Launcher x;
};

TEST_F(WizardOnX11, FromTheFileDialogToTheResultScreen) {
  namespace df = disc_fixtures;
  const fs::path discs = x.tmp / "discs";
  const df::Executables exe = df::make_executables(discs / "elf");
  // In the home folder under a name no other entry there starts with, so the file dialog's completion of
  // typed names has nothing to add.
  const fs::path iso = x.tmp / "Z.iso";
  fs::rename(df::make_game_disc(discs, "reference.iso", "SCUS_912.04", exe.reference), iso);
  const fs::path arguments = x.tmp / "install-arguments.txt";
  make_fake_kit(x.tmp / "resources" / "kit", arguments);
  std::string path = std::string(QOR_FAKE_PWSH_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  x.start({"QOR_RESOURCE_DIR=" + (x.tmp / "resources").string(), "PATH=" + path});
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  // Without a window manager the keyboard goes to the window under the pointer: the wizard's panel. (The
  // pointer starts there, at the screen's centre, and --sync would wait for a move that never comes.)
  x.xdotool({"mousemove", std::to_string(x0 + 720), std::to_string(y0 + 500)});
  const std::string path_field = "Path to the ISO or CHD file";
  ASSERT_TRUE(x.wait_focused(path_field));
  ASSERT_TRUE(x.settle());
  x.keep("wizard-0-disc.ppm");

  // Step 0: the path field has the focus; Shift+Tab reaches Browse, which opens the native file dialog.
  ASSERT_TRUE(x.press_until_focused("shift+Tab", "Browse", 1));
  x.xdotool({"key", "Return"});
  x.xdotool({"search", "--sync", "--name", "Choose the ISO or CHD"});
  ASSERT_TRUE(x.settle());
  x.keep("wizard-0-file-dialog.ppm");
  x.xdotool({"key", "ctrl+l"});
  x.xdotool({"type", "--delay", "300", "~/Z.iso"});
  ASSERT_TRUE(x.settle());  // the dialog has taken in what was typed
  x.xdotool({"key", "Return"});
  ASSERT_TRUE(x.wait_drawn("the verified image",
                           [](const Screenshot& s) { return wizard_step(s) == 0 && wizard_primary_enabled(s); }));
  x.keep("wizard-0-verified.ppm");
  // Back in the path field (Tab from Browse); Enter moves on, the image being verified.
  x.xdotool({"mousemove", std::to_string(x0 + 720), std::to_string(y0 + 500)});
  ASSERT_TRUE(x.press_until_focused("Tab", path_field, 1));
  x.xdotool({"key", "Return"});
  // Step 1: the proposed destination, once its free space is known; the components step is skipped (tools
  // found); Enter at the summary installs.
  ASSERT_TRUE(x.wait_drawn("the destination checked",
                           [](const Screenshot& s) { return wizard_step(s) == 1 && wizard_primary_enabled(s); }));
  x.keep("wizard-1-location.ppm");
  x.xdotool({"key", "Return"});
  ASSERT_TRUE(x.wait_drawn("the summary",
                           [](const Screenshot& s) { return wizard_step(s) == 2 && wizard_primary_enabled(s); }));
  x.keep("wizard-3-summary.ppm");
  x.xdotool({"key", "Return"});
  ASSERT_TRUE(wait_until([&] { return testing_support::read_text(arguments).ends_with("\n"); }, "the kit's script"))
      << testing_support::read_text(x.tmp / "launcher.log");
  EXPECT_TRUE(x.wait_drawn("the compiling step", [](const Screenshot& s) { return wizard_step(s) < 0; }));
  x.keep("wizard-4-compiling.ppm");
  std::string sent = testing_support::read_text(arguments);
  EXPECT_NE(sent.find("-Iso " + iso.string() + " -Destination "), std::string::npos) << sent;
  EXPECT_NE(sent.find("-Vu1MemoryLimitGB 4"), std::string::npos) << sent;
  // The result screen: the gold disc of the check mark at the dialog's centre, once the script has ended and
  // left the game files where the destination it was given says.
  const std::size_t at = sent.find("-Destination ") + 13;
  const fs::path destination = sent.substr(at, sent.find(" -NoPause") - at);
  const Rgb gold{0x8a, 0x5c, 0x26};
  std::optional<Screenshot> shot;
  auto result_drawn = [&] {
    return (shot = x.shot()) && near(shot->at(925, 486), gold, 6) && near(shot->at(995, 486), gold, 6) &&
           near(shot->at(960, 455), gold, 6) && near(shot->at(960, 520), gold, 6);
  };
  EXPECT_TRUE(wait_until(result_drawn, "the result screen")) << testing_support::read_text(x.tmp / "launcher.log");
  x.keep("wizard-5-result.ppm");
  EXPECT_TRUE(fs::is_regular_file(destination / "game" / "SCUS_912.04")) << destination;
  EXPECT_TRUE(fs::is_regular_file(destination / "build" / "vrxRuntime" / "qor-2005.exe"));

  // OK registers the installation: its game lands in settings.json.
  x.xdotool({"key", "Return"});
  fs::path settings = x.tmp / "data" / "settings.json";
  EXPECT_TRUE(wait_until([&] { return testing_support::read_text(settings).find("SCUS_912.04") != std::string::npos; },
                         "the installation in settings.json"))
      << testing_support::read_text(settings);
  EXPECT_TRUE(x.settle());
  x.keep("wizard-after-ok.ppm");
}

// At the window's minimum size (1120 x 720) the section buttons give up some height and stay inside the
// navigation's frame: its bottom band, below the inner ink line and above the outer one, holds no ink of the
// last button's icon and name. The window keeps its top-left corner when xdotool resizes it.
TEST_F(LauncherOnX11, MinimumSizeKeepsTheSectionButtonsInsideTheirFrame) {
  x.start();
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  // The name is a pattern to xdotool, so the title's parentheses would not match themselves: its tail does.
  x.xdotool({"search", "--sync", "--onlyvisible", "--name", "PC Launcher$", "windowsize", "1120", "720"});
  // The navigation: 10 px from the window's left and bottom edges, 252 px wide; its frame is 30 px deep.
  const int nav_bottom = y0 + 720 - 10;
  std::optional<Screenshot> shot;
  auto laid_out = [&] {
    // The window's foot at its new height: parchment just above the bottom edge, black screen just below.
    return (shot = x.shot()) && brightness(shot->at(x0 + 600, y0 + 716)) > 300 &&
           brightness(shot->at(x0 + 600, y0 + 724)) < 10;
  };
  ASSERT_TRUE(wait_until(laid_out, "the window at its minimum size"));
  ASSERT_TRUE(x.settle());
  x.keep("minimum-size.ppm");
  ASSERT_TRUE((shot = x.shot()));
  const int ink = count_pixels(*shot, x0 + 50, nav_bottom - 26, x0 + 230, nav_bottom - 5,
                               [](Rgb c) { return brightness(c) < 150; });
  EXPECT_LT(ink, 5) << "the last section button lies over the frame (kept as minimum-size.ppm)";
}

// The controller row at the window's own size (1440 x 1000): once a device without a button layout is chosen,
// the row keeps its Refresh button inside the section, so the section never scrolls sideways (its horizontal
// scroll bar would run along the section's foot in the thumb's colour).
TEST_F(LauncherOnX11, ChoosingAControllerKeepsTheRowInsideTheSection) {
  fs::create_directories(x.tmp / "data" / "pads");
  testing_support::write_text(
      x.tmp / "data" / "pads" / "devices.json",
      R"({"schema":2,"preferred":"","choice":"automatic","active":0,"devices":[{"index":0,"name":"Generic X-Box pad",)"
      R"("guid":"0300dddd5e040000a102000000010000","mapped":false,"buttons":15,"hats":1,"axes":6}]})");
  x.start();
  ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
      << testing_support::read_text(x.tmp / "launcher.log");
  // "Controls" (the sixth section button), then by keyboard past the three buttons below it to the controller
  // box: open it, one down to the device, choose. The page reads the device list with an asynchronous command:
  // the open list shows the device below Automatic once it has come.
  x.xdotool({"mousemove", "--sync", std::to_string(x0 + 124), std::to_string(y0 + 537)});
  x.xdotool({"click", "1"});
  ASSERT_TRUE(x.wait_focused("Controls"));
  ASSERT_TRUE(x.press_until_focused("Tab", "Controller", 4));
  x.xdotool({"key", "Down"});
  ASSERT_TRUE(x.wait_drawn("the device in the open list", [](const Screenshot& s) {
    return count_pixels(s, 1130, 547, 1330, 557, [](Rgb c) { return brightness(c) < 250; }) > 150;
  }));
  x.xdotool({"key", "--delay", "120", "Down", "Return"});
  fs::path settings = x.tmp / "data" / "settings.json";
  EXPECT_TRUE(wait_until(
      [&] {
        return testing_support::read_text(settings).find("\"padDevice\": \"0300dddd5e040000a102000000010000\"") !=
               std::string::npos;
      },
      "the device in settings.json"))
      << testing_support::read_text(settings);
  ASSERT_TRUE(x.settle());
  x.keep("controller-row.ppm");
  std::optional<Screenshot> shot = x.shot();
  ASSERT_TRUE(shot);
  // The section's scrolling body: from 306 px to 1402 px across, its foot 966 px down the window.
  const Rgb thumb{0xa9, 0x8a, 0x5f};
  const int bar =
      count_pixels(*shot, x0 + 320, y0 + 957, x0 + 1390, y0 + 966, [&](Rgb c) { return near(c, thumb, 16); });
  EXPECT_LT(bar, 200) << "the section scrolls sideways (kept as controller-row.ppm)";
}

// A direct start with the installed program: a clean run ends the launcher with 0 and never shows the window;
// a failed run opens the window, whose page shows the run's notice in its dialog over the dimmed window.
TEST_F(LauncherOnX11, AFileSizeLimitFailsTheSaveInsteadOfEndingTheLauncher) {
  QOR_REQUIRE_PROGRAMS("prlimit");
  // A settings.json of 300 KB under a limit of 100 KiB per file: the save after the run fails as it is written.
  // A direct start makes no window, so only the launcher's own files meet the limit.
  launcher::Settings s = ready_install(x.tmp / "install");
  testing_support::write_text(s.executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(s.executable, fs::perms::owner_all);
  s.minimizeOnPlay = false;
  s.optimizationDestination = std::string(300'000, 'x');  // a text the game's environment does not carry
  s.optimizationEnabled = false;
  const fs::path file = x.tmp / "data" / "settings.json";
  ASSERT_TRUE(launcher::save_settings(s, file));
  const std::string before = testing_support::read_text(file);
  x.launcher.pid = spawn({"prlimit", "--fsize=102400", "--", x.exe, "--play"}, x.env, x.tmp / "launcher.log");
  int wait_status = 0;
  ASSERT_TRUE(wait_until([&] { return waitpid(x.launcher.pid, &wait_status, WNOHANG) == x.launcher.pid; },
                         "the launcher's end"))
      << testing_support::read_text(x.tmp / "launcher.log");
  x.launcher.pid = -1;
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
      << "wait status " << wait_status << ": " << testing_support::read_text(x.tmp / "launcher.log");
  EXPECT_TRUE(x.log_has("direct start: game opened"));
  EXPECT_EQ(testing_support::read_text(file), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(x.tmp / "data" / "settings.json.tmp")));
}

TEST_F(LauncherOnX11, DirectStartEndsWithTheGame) {
  for (int status : {0, 5}) {
    launcher::Settings s = ready_install(x.tmp / "install");
    testing_support::write_text(s.executable,
                                "#!/bin/sh\necho 'fatal: no stage'\nexit " + std::to_string(status) + "\n");
    fs::permissions(s.executable, fs::perms::owner_all);
    s.minimizeOnPlay = false;
    ASSERT_TRUE(launcher::save_settings(s, x.tmp / "data" / "settings.json").has_value());
    x.launcher.pid = spawn({x.exe, "--play"}, x.env, x.tmp / "launcher.log");
    if (status == 0) {
      int wait_status = 0;
      ASSERT_TRUE(wait_until([&] { return waitpid(x.launcher.pid, &wait_status, WNOHANG) == x.launcher.pid; },
                             "the launcher's end"))
          << testing_support::read_text(x.tmp / "launcher.log");
      x.launcher.pid = -1;
      EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
      EXPECT_TRUE(x.log_has("direct start: game opened"));
      EXPECT_FALSE(x.log_has("interface ready"));  // no window was ever made
      EXPECT_EQ(testing_support::read_text(x.tmp / "data" / "logs" / "last.log"), "fatal: no stage\n");
      continue;
    }
    ASSERT_TRUE(wait_until([&] { return x.log_has("interface ready"); }, "the interface"))
        << testing_support::read_text(x.tmp / "launcher.log");
    std::optional<Screenshot> shot;
    EXPECT_TRUE(x.wait_drawn(
        "the run's notice over the dimmed window",
        [&](const Screenshot& s) {
          // The panel (above 450 when nothing covers it) dimmed to about half, the dialog's text field bright in
          // the middle of the screen.
          int dimmed = brightness(s.at(x0 + 1300, y0 + 950));
          return dimmed > 100 && dimmed < 300 && brightness(s.at(960, 564)) > 450;
        },
        &shot))
        << "the picture is kept as failed-run-window.ppm";
    if (shot)
      fs::copy_file(x.tmp / "shot.ppm", fs::path(QOR_BINARY_DIR) / "launcher" / "shell" / "failed-run-window.ppm",
                    fs::copy_options::overwrite_existing);
    x.launcher.stop();
  }
}

}  // namespace
}  // namespace shell_test

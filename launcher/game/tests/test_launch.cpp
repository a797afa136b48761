// The game start, watcher and stop with a real process: the game stand-in, started the way the launcher starts
// the game, reports what it saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "game_host.hpp"
#include "launcher/game/gpu.hpp"
#include "launcher/game/session_record.hpp"

namespace game_test {
namespace {

using launcher::GameLauncher;
using launcher::LaunchError;
using testing_support::read_text;
using testing_support::write_text;

GameLauncher quick_launcher() {
  return GameLauncher({.stop_grace = std::chrono::milliseconds(300), .minimize_delay = std::chrono::milliseconds(50)});
}

// A run's payload with its length in seconds shown as S: a loaded machine may take a second longer.
std::string without_seconds(std::string payload) {
  std::size_t at = payload.find("\"seconds\":");
  if (at == std::string::npos) return payload;
  at += 10;
  std::size_t end = payload.find(',', at);
  return payload.replace(at, end - at, "S");
}

// Starts the game and waits for its end; the game-finished payload.
std::string run_to_end(GameLauncher& games, const std::shared_ptr<FakeHost>& host) {
  auto started = games.launch_game(host);
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().key + " " + started.error().detail);
  return without_seconds(host->wait_for("game-finished").value_or("no game-finished event"));
}

// Waits until the game log holds the text.
testing::AssertionResult log_shows(const Install& install, const std::string& text) {
  return testing_support::wait_until([&] { return read_text(install.dirs.data / "logs" / "last.log") == text; },
                                     "the game log to read \"" + text + "\"");
}

TEST(GameEnvironment, WhatTheGameSees) {
  Install install;
  install.behave("env env.txt\n");
  launcher::Settings s = install.settings();
  s.internalResolution = "0.1";
  s.brightness = 150;
  s.contrast = -5;
  s.gamma = 50;
  s.fpsLimit = 144;
  s.aspectMode = "16:9";
  s.filter = "";
  s.sharpness = 0.5;
  s.padDevice = "03000000aaaa00001111000000000000";
  s.padDeviceName = "My, Pad";
  s.padSdlMap = "a:b0,start:b7,";
  s.padMap = "start=start";
  s.cheats = "max_orbs,god_mode";
  s.cheatsShortcut = " 9+11 ";
  s.keys = R"({"square": []})";
  s.language = "";
  s.displayMode = "window";
  s.widthPx = -1;
  s.gpu = "rendimiento";
  s.retroAchievementsEnabled = true;
  s.retroAchievementsUser = " player ";
  s.retroAchievementsHardcore = true;
  s.asyncTextures = false;
  s.customTextures = true;
  write_text(install.root / "game" / "disc.iso", "iso");
  auto host = install.host(s);
  host->hz = 75;
  host->passwords[" player "] = "pa$$ word";
  // Changes to the live record during the start reach only the next start.
  host->during_build = [&] {
    auto live = host->settings().lock();
    live->widthPx = 999;
  };
  host->optimizer_.captures = install.tmp / "captures";
  ::setenv("QOR_PRESENT_BLOCKING", "1", 1);
  ::setenv("QOR_SHARED_WAIT_US", "\xff", 1);  // not Unicode: the launcher's value is replaced
  ::setenv("PC_CHEATS", "inherited", 1);
  GameLauncher games = quick_launcher();
  std::string finished = run_to_end(games, host);
  ::unsetenv("QOR_PRESENT_BLOCKING");
  ::unsetenv("QOR_SHARED_WAIT_US");
  ::unsetenv("PC_CHEATS");
  EXPECT_EQ(finished, R"({"code":0,"failed":false,"seconds":S,"summary":"","failureKind":null})");
  auto env = read_env(install.dirs.data / "env.txt");
  const fs::path data = install.dirs.data;
  const std::pair<std::string, std::string> expected[] = {
      {"VRX_GS_WORKER", "1"},
      {"QOR_PERF_FRAME_PC", "0x001837B8"},
      {"QOR_SKIP_FMV", "1"},
      {"QOR_TEXTURE_REPLACE", (install.root / "textures" / "replacements").string()},
      {"QOR_TEXTURE_REPLACE_SYNC", "1"},
      {"PC_DMC5_CONTROLS", "0"},
      {"QOR_PAD_LIST_FILE", (data / "pads" / "devices.json").string()},
      {"QOR_PAD_DEVICE", "03000000aaaa00001111000000000000"},
      {"QOR_PAD_SDL_MAPPING", "03000000aaaa00001111000000000000,My  Pad,a:b0,start:b7"},
      {"PC_PAD_MAP", "start=start"},
      {"PC_CHEATS_SHORTCUT", "9+11"},
      {"PC_LANGUAGE", "en"},
      {"PC_SCREEN", "window"},
      {"PC_WIDTH", "-1"},
      {"PC_HEIGHT", "800"},
      {"PC_TITLE", "Qor Valen"},
      {"PC_WIDESCREEN", "16:9"},
      {"PC_ASPECT", "16:9"},
      {"PC_FILTER", "fsr"},
      {"PC_SHARPNESS", "1.00"},
      {"QOR_SCALER", "sharp"},
      {"QOR_SHARPEN", "0.25"},
      {"PC_BRIGHTNESS", "100"},
      {"PC_CONTRAST", "0"},
      {"VRX_GS_SCALE", "0.25"},
      {"VRX_GS_HW_SCALE", "0.25"},
      {"QOR_PRESENT_BLOCKING", "1"},
      {"QOR_SHARED_WAIT_US", "0"},
      {"PC_WINDOW_FPS", "75"},
      {"PC_LOGIC_FPS", "120"},
      {"QOR_PRESENT_MIN_INTERVAL_US", "6666"},
      {"QOR_ISO", (install.root / "game" / "disc.iso").string()},
      {"QOR_VU1_CAPTURE", (install.tmp / "captures").string()},
      {"PC_RA_ENABLED", "1"},
      {"PC_RA_USERNAME", "player"},
      {"PC_RA_PASSWORD", "pa$$ word"},
      {"PC_RA_HARDCORE", "1"},
      {"PC_RA_NOTIFICATIONS", "1"},
      {"VRX_GS_SHADER_CACHE_DIR", (install.tmp / "cache" / "shaders").string()},
      {"QOR_INGAME_STATE", (data / "ingame-state.json").string()},
      {"DRI_PRIME", "1"},
      {"__NV_PRIME_RENDER_OFFLOAD", "1"},
      {"__GLX_VENDOR_LIBRARY_NAME", "nvidia"},
      {"ARG", install.elf.string() + " ARGC=2"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env[name], value) << name;
  EXPECT_EQ(std::getenv("PC_RA_PASSWORD"), nullptr);  // the child's block only, never the launcher's own
  // Removed (hardcore takes the cheats, the launcher's own included), or left out when unusable or default.
  for (const char* absent : {"PC_CHEATS", "PC_GAMMA", "PC_FXAA_X", "PC_ICON", "QOR_FAST_BOOT", "PC_VSYNC"})
    EXPECT_EQ(env.count(absent), 0u) << absent;
  EXPECT_EQ(env["PC_KEYS"].find("square="), std::string::npos);
  EXPECT_TRUE(fs::is_directory(install.tmp / "cache" / "shaders"));
  platform::FileRegistry registry(launcher::registry_dir(install.dirs));
  std::string value_name = s.executable;
  std::replace(value_name.begin(), value_name.end(), '/', '\\');
  auto preference = registry.get_value(launcher::gpu_preferences_key, value_name);
  ASSERT_TRUE(preference.has_value());
  EXPECT_EQ(preference->data, platform::registry_sz_data("GpuPreference=2;"));
}

TEST(GameEnvironment, AchievementsNeedTheUnchangedGame) {
  Install install;
  install.behave("env env.txt\n");
  testing_support::write_bytes(install.elf, {0x7f, 'E', 'L', 'F', 9, 9, 9, 9});
  // A translated build: valid through its recorded digest, but not the edition the achievements know.
  testing_support::write_text(install.root / "game-elf.sha256",
                              testing_support::sh("sha256sum '" + install.elf.string() + "' | cut -c1-64").out);
  launcher::Settings s = install.settings();
  s.retroAchievementsEnabled = true;
  s.retroAchievementsUser = "player";
  s.cheats = "god_mode";
  s.retroAchievementsHardcore = true;
  fs::create_directories(install.root / "game" / ".disc_layout");
  write_text(install.root / "game" / "disc.iso", "iso");
  write_text(install.dirs.data / "icon.png", "png");
  auto host = install.host(s);
  host->passwords["player"] = "secret";
  ::setenv("PC_RA_USERNAME", "inherited", 1);
  GameLauncher games = quick_launcher();
  run_to_end(games, host);
  ::unsetenv("PC_RA_USERNAME");
  auto env = read_env(install.dirs.data / "env.txt");
  EXPECT_EQ(env["PC_RA_ENABLED"], "0");
  for (const char* absent :
       {"PC_RA_USERNAME", "PC_RA_PASSWORD", "PC_RA_HARDCORE", "PC_RA_NOTIFICATIONS", "QOR_ISO", "DRI_PRIME"})
    EXPECT_EQ(env.count(absent), 0u) << absent;
  EXPECT_EQ(env["PC_CHEATS"], "god_mode");
  EXPECT_EQ(env["PC_ICON"], (install.dirs.data / "icon.png").string());
  EXPECT_EQ(env["VRX_GS_SCALE"], "2.0");
  EXPECT_EQ(env["PC_WINDOW_FPS"], "60");
  EXPECT_EQ(env["QOR_PRESENT_MIN_INTERVAL_US"], "13333");
  EXPECT_EQ(env.count("PC_LOGIC_FPS"), 0u);
}

TEST(GameRun, OutcomesRecordsAndSettings) {
  struct Case {
    std::string behaviour;
    std::string finished;
  };
  const Case cases[] = {
      {"out hello\n", R"({"code":0,"failed":false,"seconds":S,"summary":"","failureKind":null})"},
      {"out loading\nerr Error: missing file\nout ok\nexit 1\n",
       R"({"code":1,"failed":true,"seconds":S,"summary":"Error: missing file","failureKind":null})"},
      {"err OpenGL 3.3 core context unavailable\nexit 3\n",
       R"({"code":3,"failed":true,"seconds":S,"summary":"OpenGL 3.3 core context unavailable","failureKind":"failureOpenGl"})"},
      {"out a\nsignal 11\n", R"({"code":139,"failed":true,"seconds":S,"summary":"a","failureKind":null})"},
      {"signal 9\n", R"({"code":137,"failed":true,"seconds":S,"summary":"","failureKind":null})"},
      {"fork\nout parent done\n", R"({"code":0,"failed":false,"seconds":S,"summary":"","failureKind":null})"},
      {"sleep 1100\n", R"({"code":0,"failed":false,"seconds":S,"summary":"","failureKind":null})"},
  };
  for (const Case& c : cases) {
    Install install;
    install.behave("ingame {\"fpsLimit\": 120, \"cheats\": \"god_mode\"}\n" + c.behaviour);
    fs::create_directories(install.dirs.data / "logs");
    write_text(install.dirs.data / "logs" / "last.log", "the run before\n");
    launcher::Settings s = install.settings();
    s.secondsPlayed = 100;
    auto host = install.host(s);
    GameLauncher games = quick_launcher();
    EXPECT_EQ(run_to_end(games, host), c.finished) << c.behaviour;
    EXPECT_EQ(host->names(), (std::vector<std::string>{"game-running", "finish-run", "settings-changed", "game-running",
                                                       "game-finished"}));
    EXPECT_FALSE(host->running_game().lock()->has_value());
    EXPECT_EQ(host->optimizer_.running_calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(read_text(install.dirs.data / "logs" / "previous.log"), "the run before\n");
    auto record = launcher::read_last_session(install.dirs.data);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->running);
    EXPECT_TRUE(record->endedAt.has_value());
    // The in-game options are merged and saved once, with the play time.
    launcher::Settings saved = launcher::load_settings(install.dirs.data / "settings.json");
    EXPECT_EQ(saved.fpsLimit, 120);
    EXPECT_EQ(saved.cheats, "god_mode");
    EXPECT_EQ(saved.secondsPlayed, 100u + record->seconds);
    EXPECT_EQ(saved.lastSession, record->seconds);
    if (c.behaviour.starts_with("sleep")) {
      EXPECT_GE(record->seconds, 1u);
    }
    EXPECT_EQ(saved, *host->settings().lock());
    EXPECT_FALSE(fs::exists(install.dirs.data / "ingame-state.json"));
  }
}

TEST(GameRun, StopAsksThenEndsByForce) {
  // The grace decides nothing: a game that ends on the polite stop has far more time than it needs, one that
  // ignores it is ended by force whenever the grace is over.
  struct Case {
    std::string behaviour;
    std::chrono::milliseconds grace;
    std::string finished;
  } cases[] = {
      {"wait\n", std::chrono::minutes(5), R"({"code":143,"failed":true,"seconds":S,"summary":"","failureKind":null})"},
      {"ignore-term\nout ready\nwait\n", std::chrono::milliseconds(300),
       R"({"code":1,"failed":true,"seconds":S,"summary":"ready","failureKind":null})"},
  };
  for (const auto& [behaviour, grace, finished] : cases) {
    Install install;
    install.behave(behaviour);
    auto host = install.host();
    GameLauncher games({.stop_grace = grace, .minimize_delay = std::chrono::milliseconds(50)});
    ASSERT_TRUE(games.launch_game(host).has_value());
    std::uint32_t pid = **host->running_game().lock();
    auto record = launcher::read_last_session(install.dirs.data);
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->running);
    EXPECT_EQ(record->endedAt, std::nullopt);
    // Only once the stand-in has said it is ready is its SIGTERM disposition in place.
    if (behaviour != "wait\n") {
      ASSERT_TRUE(log_shows(install, "ready\n"));
    }
    games.stop_game_process(pid);
    games.stop_game_process(pid);  // two timers end one process
    EXPECT_EQ(without_seconds(host->wait_for("game-finished").value_or("")), finished) << behaviour;
  }
  // No game: nothing happens.
  GameLauncher games = quick_launcher();
  games.stop_game_process(12345);
}

bool start_succeeds(const Install& install, const std::shared_ptr<FakeHost>& host) {
  GameLauncher games(launcher::GameLauncherOptions{.temp_dir = install.dirs.data / "logs"});
  return games.launch_game(host).has_value();
}

TEST(GameStart, RefusalsLeaveTheRecordAsItWas) {
  struct Case {
    std::string name;
    std::function<void(Install&, launcher::Settings&, FakeHost&)> arrange;
    LaunchError error;
  };
  const std::string previous = launcher::last_session_text(launcher::LastSession{42, 50});
  const Case cases[] = {
      {"profiling",
       [](Install&, launcher::Settings&, FakeHost& h) { h.optimizer_.profiling = true; },
       {"errorProfiling", ""}},
      {"instrumented",
       [](Install&, launcher::Settings&, FakeHost& h) { h.optimizer_.instrumented = true; },
       {"errorInstrumented", "@exe"}},
      {"empty executable",
       [](Install&, launcher::Settings& s, FakeHost&) { s.executable = ""; },
       {"errorExecutable", ""}},
      {"missing executable",
       [](Install& i, launcher::Settings& s, FakeHost&) { s.executable = (i.root / "gone.exe").string(); },
       {"errorExecutable", "@root/gone.exe"}},
      {"deleted after the check",
       [](Install& i, launcher::Settings& s, FakeHost& h) {
         // The credential is read while the environment is built, after the game files were checked.
         s.retroAchievementsEnabled = true;
         h.during_build = [exe = i.exe] { fs::remove(exe); };
       },
       {"errorArranque", "No such file or directory (os error 2)"}},
      {"folder",
       [](Install& i, launcher::Settings& s, FakeHost&) {
         fs::create_directories(i.root / "dir.exe");
         s.executable = (i.root / "dir.exe").string();
       },
       {"errorExecutable", "@root/dir.exe"}},
      {"text file",
       [](Install& i, launcher::Settings& s, FakeHost&) {
         write_text(i.root / "notes.txt", "x");
         s.executable = (i.root / "notes.txt").string();
       },
       {"errorExecutable", "@root/notes.txt"}},
      {"missing elf",
       [](Install& i, launcher::Settings& s, FakeHost&) { s.elf = (i.root / "none").string(); },
       {"errorElf", "@root/none"}},
      {"elf link",
       [](Install& i, launcher::Settings& s, FakeHost&) {
         fs::create_symlink(i.elf, i.root / "link");
         s.elf = (i.root / "link").string();
       },
       {"errorElf", "@root/link"}},
      {"other elf",
       [](Install& i, launcher::Settings& s, FakeHost&) {
         write_text(i.root / "other",
                    "\x7f"
                    "ELF other");
         s.elf = (i.root / "other").string();
       },
       {"errorElfMismatch", "@root/other"}},
      {"not executable",
       [](Install& i, launcher::Settings&, FakeHost&) {
         fs::permissions(i.exe, fs::perms::owner_read | fs::perms::owner_write);
       },
       {"errorArranque", "Permission denied (os error 13)"}},
      {"no log",
       [](Install& i, launcher::Settings&, FakeHost&) {
         fs::remove_all(i.dirs.data / "logs");
         write_text(i.dirs.data / "logs", "a file");
       },
       {"errorArranque", "@data/logs/last.log: Not a directory (os error 20)"}},
  };
  for (const Case& c : cases) {
    for (bool had_record : {true, false}) {
      Install install;
      launcher::Settings s = install.settings();
      auto host = install.host(s);
      c.arrange(install, s, *host);
      *host->settings().lock() = s;
      if (had_record && c.name == "missing executable") {
        // A damaged record counts as none: the failed start removes it.
        write_text(launcher::last_session_file(install.dirs.data), "{\"startedAt\": 1,");
        ASSERT_FALSE(start_succeeds(install, host));
        EXPECT_FALSE(fs::exists(launcher::last_session_file(install.dirs.data)));
      }
      if (had_record) {
        std::error_code ec;
        fs::create_directories(install.dirs.data / "logs", ec);  // a file there in one case
        write_text(launcher::last_session_file(install.dirs.data), previous);
      }
      // Where the logs folder is a file no record can be there before the start.
      if (had_record && !fs::exists(launcher::last_session_file(install.dirs.data))) continue;
      write_text(install.dirs.data / "ingame-state.json", R"({"brightness": 30})");
      GameLauncher games(launcher::GameLauncherOptions{.temp_dir = install.dirs.data / "logs"});
      auto started = games.launch_game(host);
      ASSERT_FALSE(started.has_value()) << c.name;
      std::string detail = c.error.detail;
      for (auto [mark, path] : {std::pair{"@exe", install.exe}, {"@root", install.root}, {"@data", install.dirs.data}})
        if (detail.starts_with(mark)) detail = path.string() + detail.substr(std::string(mark).size());
      EXPECT_EQ(started.error(), (LaunchError{c.error.key, detail})) << c.name;
      EXPECT_FALSE(host->running_game().lock()->has_value());
      EXPECT_TRUE(host->names().empty());
      if (had_record)
        EXPECT_EQ(read_text(launcher::last_session_file(install.dirs.data)), previous) << c.name;
      else
        EXPECT_FALSE(fs::exists(launcher::last_session_file(install.dirs.data))) << c.name;
      // The options the last run left are taken before any refusal after the profiling check.
      if (c.name != "profiling") {
        EXPECT_EQ(host->settings().lock()->brightness, 30) << c.name;
      }
    }
  }
}

TEST(GameStart, TwoStartsAtOnceGiveOneGame) {
  Install install;
  install.behave("out started\nwait\n");
  auto host = install.host();
  GameLauncher games = quick_launcher();
  std::expected<void, LaunchError> a, b;
  std::thread first([&] { a = games.launch_game(host); });
  std::thread second([&] { b = games.launch_game(host); });
  first.join();
  second.join();
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
  ASSERT_TRUE(host->wait_for("game-running"));
  ASSERT_TRUE(log_shows(install, "started\n"));
  EXPECT_TRUE(games.launch_game(host).has_value());  // while it runs: nothing more starts
  games.stop_game_process(**host->running_game().lock());
  ASSERT_TRUE(host->wait_for("game-finished"));
  EXPECT_EQ(read_text(install.dirs.data / "logs" / "last.log"), "started\n");
  EXPECT_EQ(host->optimizer_.running_calls, (std::vector<bool>{true, false}));
}

// A game run whose watcher has cleared the running record but holds back the rest of its report (the end
// events) until released.
struct HeldReport {
  std::shared_ptr<FakeHost> host;
  std::promise<void> release;
};

std::unique_ptr<HeldReport> run_with_held_report(const Install& install, GameLauncher& games) {
  auto held = std::make_unique<HeldReport>();
  held->host = install.host();
  auto in_finish = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = held->release.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  held->host->hold_finish = [in_finish, released, first] {
    if (!first->exchange(false)) return;
    in_finish->set_value();
    released.wait();
  };
  EXPECT_TRUE(games.launch_game(held->host).has_value());
  in_finish->get_future().wait();
  EXPECT_FALSE(held->host->running_game().lock()->has_value());  // cleared, but the end is not told yet
  return held;
}

GameLauncher launcher_waiting(std::chrono::milliseconds wait) {
  return GameLauncher({.stop_grace = std::chrono::milliseconds(300),
                       .minimize_delay = std::chrono::milliseconds(50),
                       .last_run_wait = wait});
}

// A start made just after a run ended, while its watcher still reports that end, waits for the report and then
// starts the game; when the report does not come in time it fails. It never answers success and starts nothing.
TEST(GameStart, AStartWhileTheLastRunIsReportedWaitsForTheReport) {
  Install install;
  install.behave("out run\n");
  {
    GameLauncher games = launcher_waiting(std::chrono::milliseconds(0));
    auto held = run_with_held_report(install, games);
    auto refused = games.launch_game(held->host);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().key, "errorArranque");
    EXPECT_FALSE(held->host->running_game().lock()->has_value());
    held->release.set_value();
    ASSERT_TRUE(held->host->wait_for("game-finished"));
    EXPECT_EQ(read_text(install.dirs.data / "logs" / "previous.log"), "");  // no second run rotated the log
  }
  // The wait is a safety net here: the report is released at once.
  Install fresh;
  fresh.behave("out run\n");
  GameLauncher games = launcher_waiting(std::chrono::seconds(60));
  auto held = run_with_held_report(fresh, games);
  std::expected<void, LaunchError> second;
  std::thread start([&] { second = games.launch_game(held->host); });
  held->release.set_value();
  start.join();
  ASSERT_TRUE(second.has_value()) << second.error().key << " " << second.error().detail;
  ASSERT_TRUE(held->host->wait_for("game-finished", 2));
  EXPECT_EQ(std::ranges::count(held->host->names(), std::string("game-running")), 4);  // true, false, true, false
  EXPECT_EQ(read_text(fresh.dirs.data / "logs" / "previous.log"), "run\n");
}

TEST(GameStart, MinimizesWhileTheGameRunsAndHandsTheEndToTheHost) {
  Install install;
  install.behave("wait\n");
  launcher::Settings s = install.settings();
  s.minimizeOnPlay = true;
  auto host = install.host(s);
  host->windowless = true;  // the host takes over: no events after the run
  GameLauncher games = quick_launcher();
  ASSERT_TRUE(games.launch_game(host).has_value());
  EXPECT_TRUE(host->wait_for("minimized"));
  games.stop_game_process(**host->running_game().lock());
  ASSERT_TRUE(host->wait_for("finish-run"));
  // Every thread of the run holds the host: once the test's pointer is the only one left, they have ended and
  // anything they would have told the host after the run is in.
  EXPECT_TRUE(
      testing_support::wait_until([&] { return testing_support::last_holder(host); }, "the run's threads to end"));
  EXPECT_EQ(host->names(), (std::vector<std::string>{"game-running", "minimized", "finish-run"}));
}

}  // namespace
}  // namespace game_test

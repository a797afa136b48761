// The game commands and the direct start with the real game start: the installed program is a small script.
#include "harness.hpp"
#include "launcher/game/launch.hpp"
#include "launcher/game/session_record.hpp"

namespace shell_test {
namespace {

// The installation with its program replaced by a script that ends with the given status.
launcher::Settings install_ending_with(const fs::path& root, int status) {
  launcher::Settings s = ready_install(root);
  testing_support::write_text(s.executable,
                              "#!/bin/sh\necho 'fatal: no display'\nexit " + std::to_string(status) + "\n");
  // The file must be executable to be started as the program; writing the text alone does not
  // ensure that.
  fs::permissions(s.executable, fs::perms::owner_all);
  s.minimizeOnPlay = false;
  return s;
}

TEST(GameCommands, ReportMarkStoresTheCleanedNote) {
  Launcher l;
  l.start();
  // Blanks and control characters clean down to nothing. An empty note is answered with false and
  // does not even create the markers file.
  EXPECT_EQ(l.value("report_mark", json::Object().add("text", " \t\n\x01")), json::Value(false));
  EXPECT_FALSE(fs::exists(launcher::markers_file(l.data)));
  // The line break becomes a space, which keeps the note on one line.
  EXPECT_EQ(l.value("report_mark", json::Object().add("text", "boss\nroom")), json::Value(true));
  auto markers = launcher::read_markers(l.data);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].text, "boss room");
  // No game has been started in this launcher, so there is no start to measure the time from.
  EXPECT_EQ(markers[0].sinceGameStart, std::nullopt);
  EXPECT_EQ(l.error("report_mark", json::Object().add("text", 5)),
            "command report_mark: invalid argument text: expected a string");
  fs::remove(launcher::markers_file(l.data));
  // A directory in the place of the markers file makes the write fail, and the system's own
  // message becomes the command's error.
  fs::create_directories(launcher::markers_file(l.data));
  EXPECT_EQ(l.error("report_mark", json::Object().add("text", "x")), "Is a directory");
}

TEST(GameCommands, StartCommandRunsTheGameToItsEnd) {
  Launcher l;
  // Puts the real game start in place before the launcher starts, so that start_game runs the
  // script as a process.
  l.real_game = std::make_shared<launcher::GameLauncher>();
  l.write_settings(install_ending_with(l.tmp / "install", 4));
  l.start();
  ASSERT_TRUE(l.value("start_game").is_null());
  auto finished = [&]() -> std::optional<json::Value> {
    for (const auto& e : l.control->emits())
      if (e.event == "game-finished") return e.payload;
    return std::nullopt;
  };
  l.run_until([&] { return finished().has_value(); });
  ASSERT_TRUE(finished().has_value());
  json::Object run = *finished()->if_object();
  // The duration varies with the machine, so it is taken out before the exact comparison; the
  // result of erase still proves that the member was there.
  EXPECT_TRUE(run.erase("seconds"));  // whole seconds: 0 unless the machine is very busy
  // The summary is the line the script printed, and status 4 alone makes the run a failure. No
  // failureKind is assigned to this text.
  EXPECT_EQ(json::write(json::Value(run)),
            R"({"code":4,"failed":true,"summary":"fatal: no display","failureKind":null})");
  EXPECT_EQ(l.value("is_game_running"), json::Value(false));
  std::vector<std::string> order;
  for (const auto& e : l.control->emits()) order.push_back(e.event);
  // The first game-running belongs to the start and the second to the end, so the page learns that
  // the game has stopped before it receives the result.
  EXPECT_EQ(order, (std::vector<std::string>{"game-running", "settings-changed", "game-running", "game-finished"}));
  EXPECT_FALSE(launcher::read_last_session(l.data)->running);
}

TEST(GameCommands, TheStoredPasswordReachesOnlyTheGame) {
  Launcher l;
  l.real_game = std::make_shared<launcher::GameLauncher>();
  launcher::Settings s = install_ending_with(l.tmp / "install", 0);
  // Replaces the script with one that records its environment. It relies on the execute permission
  // set by install_ending_with, and on the game running in the data directory, where the file is
  // read back.
  testing_support::write_text(s.executable, "#!/bin/sh\nenv > \"$PWD/game-env.txt\"\n");
  s.retroAchievementsEnabled = true;
  s.retroAchievementsUser = "Player";
  l.write_settings(s);
  l.start();
  // The credential is saved for "player" while the settings say "Player". The two still match, and
  // the game receives the spelling from the settings.
  ASSERT_EQ(l.value("ra_save_credential", json::Object().add("user", "player").add("password", "hunter 2")),
            json::Value(true));
  ASSERT_TRUE(l.value("start_game").is_null());
  // The check for an empty list comes first because back() must not be called on one.
  l.run_until([&] { return !l.control->emits().empty() && l.control->emits().back().event == "game-finished"; });
  // The added line break lets the first variable match as well: the searches below include the
  // breaks on both sides, so they accept only whole lines.
  std::string env = "\n" + testing_support::read_text(l.data / "game-env.txt");
  EXPECT_NE(env.find("\nPC_RA_PASSWORD=hunter 2\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nPC_RA_USERNAME=Player\n"), std::string::npos);
  // Only the first word of the password is searched for, so a shortened or differently escaped
  // copy in an event would be found too.
  for (const auto& e : l.control->emits())
    EXPECT_EQ(json::write(e.payload).find("hunter"), std::string::npos) << e.event;
  EXPECT_EQ(testing_support::read_text(l.data / "logs" / "last.log").find("hunter"), std::string::npos);
}

TEST(GameCommands, DirectStartWithoutWindow) {
  {
    // A clean run ends the launcher without ever showing the window.
    Launcher l;
    l.real_game = std::make_shared<launcher::GameLauncher>();
    l.write_settings(install_ending_with(l.tmp / "install", 0));
    l.start({"qor_launcher", "--play"});
    EXPECT_TRUE(l.state().windowless.load());
    l.run_until([&] { return l.control->quit; });
    EXPECT_TRUE(l.control->quit);
    EXPECT_FALSE(l.control->window("main").has_value());
    // Without a window there may be no events at all; if there are some, the first must be the
    // game's start.
    EXPECT_TRUE(l.control->emits().empty() || l.control->emits().front().event == "game-running");
  }
  {
    // A failed run opens the window, whose first bootstrap carries the run.
    Launcher l;
    l.real_game = std::make_shared<launcher::GameLauncher>();
    l.write_settings(install_ending_with(l.tmp / "install", 7));
    l.start({"qor_launcher", "--play"});
    l.run_until([&] { return l.control->window("main").has_value(); });
    ASSERT_TRUE(l.control->window("main").has_value());
    // Once the window is open the launcher counts as an ordinary one: both marks of the direct
    // start are cleared.
    EXPECT_FALSE(l.state().windowless.load());
    EXPECT_FALSE(l.state().started_directly.load());
    json::Value info = l.value("bootstrap", json::Object().add("locale", "en"));
    std::string notice = json::write(*info.find("notice"));
    // The text is checked in two parts, before and after the value of seconds, because that number
    // is not fixed. Here launchError is null: the game did start, and then ended with status 7.
    EXPECT_TRUE(notice.starts_with(R"({"finished":{"code":7,"failed":true,"seconds":)")) << notice;
    EXPECT_NE(notice.find(R"("summary":"fatal: no display","failureKind":null},"launchError":null})"),
              std::string::npos)
        << notice;
  }
}

}  // namespace
}  // namespace shell_test

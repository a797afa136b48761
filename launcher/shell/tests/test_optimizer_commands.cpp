// The optimizer and rebuild commands, and the end of an installation, through the dispatcher with a fake
// optimizer.
#include <gtest/gtest.h>

#include "launcher/shell/tests/harness.hpp"

namespace {

using namespace shell_test;

// Each refusal is provoked while lesser blockers are still set, so every expected answer also
// proves a rank: game before installation, installation before optimizer, optimizer before texture
// pack. Once nothing blocks, the fake optimizer's own answers and call counters show what got
// through to it.
TEST(OptimizerCommands, BusyBlockersInOrderThenTheOptimizersAnswer) {
  Launcher l;
  l.start();
  AppState& state = l.state();
  l.optimizer->compiling = true;
  state.texture_download_running = true;
  // Two blockers are set here, the compiling optimizer and the texture download; the optimizer is
  // the one named.
  EXPECT_EQ(l.error("rebuild_start"), "busy:optimizer");
  {
    // The braces end the guard's life before the next command runs; a guard still held could block
    // a command that locks the same job.
    auto job = state.install_job.lock();
    *job = launcher::InstallJob{};
  }
  EXPECT_EQ(l.error("profile_start"), "busy:installation");
  {
    auto game = state.running_game.lock();
    *game = 77;
  }
  EXPECT_EQ(l.error("profile_start"), "busy:game");  // a game and a texture download: the game is named
  // The temporary guard lives until the semicolon, so each reset has let go of its lock before the
  // next line.
  state.running_game.lock()->reset();
  state.install_job.lock()->reset();
  l.optimizer->compiling = false;
  EXPECT_EQ(l.error("rebuild_start"), "busy:texturePack");
  state.texture_download_running = false;
  // Four starts were refused above, two of each kind. The sum stays 0 only if each was turned away
  // before the optimizer was called.
  EXPECT_EQ(l.optimizer->rebuild_calls + l.optimizer->profile_calls, 0);  // no start while busy

  // A start that goes through answers null, so success shows as a value without content and not as
  // an error.
  EXPECT_TRUE(l.value("rebuild_start").is_null());
  l.optimizer->available = false;
  EXPECT_EQ(l.error("profile_start"), "notAvailable");
  // The count went from 0 to 1 although the command failed: with no blocker left the call reaches
  // the optimizer, and notAvailable is its answer.
  EXPECT_EQ(l.optimizer->profile_calls, 1);
  // Cancelling with no profile under way is no error; the boolean tells whether there was one to
  // cancel.
  EXPECT_EQ(l.value("profile_cancel"), json::Value(false));
  l.optimizer->profiling = true;
  EXPECT_EQ(l.value("profile_cancel"), json::Value(true));
  EXPECT_TRUE(l.value("optimize_now").is_null());
  EXPECT_EQ(l.optimizer->optimize_calls, 1);
}

// The built executable is copied from the build folder to the active folder, and the settings name
// the copy. The answer, the optimizer's fields and the settings file are each checked, since each
// could be missed on its own.
TEST(OptimizerCommands, InstallCompleteRecordsTheInstallationAndHandsItToTheOptimizer) {
  Launcher l;
  l.start();
  fs::path dest = l.tmp / "Qor";
  fs::create_directories(dest / "build" / "vrxRuntime");
  testing_support::write_text(dest / "build" / "vrxRuntime" / "qor-2005.exe", "exe");
  // A distinctive number: 7 can reach optimizationCompiled below only by way of the optimizer.
  l.optimizer->compiled_count = 7;
  // Taken after start, so configuring done by the start itself doesn't count; the command must add
  // exactly one.
  int configured = l.optimizer->configured;
  json::Value settings =
      l.value("install_complete",
              json::Object().add("arguments",
                                 json::Object()
                                     .add("destination", dest.string())
                                     .add("elf", (dest / "game" / "SCUS_912.04").string())
                                     .add("executable", (dest / "build" / "vrxRuntime" / "qor-2005.exe").string())));
  EXPECT_EQ(*settings.find("iso"), json::Value(""));
  EXPECT_EQ(*settings.find("elf"), json::Value((dest / "game" / "SCUS_912.04").string()));
  EXPECT_EQ(*settings.find("executable"), json::Value((dest / "active" / "qor-2005.exe").string()));
  EXPECT_EQ(*settings.find("optimizationDestination"), json::Value(dest.string()));
  EXPECT_EQ(*settings.find("optimizationCompiled"), json::Value(7));
  EXPECT_EQ(testing_support::read_text(dest / "active" / "qor-2005.exe"), "exe");
  EXPECT_EQ(l.optimizer->game_folder, dest.string());
  EXPECT_EQ(l.optimizer->configured, configured + 1);
  EXPECT_EQ(l.optimizer->configured_destination, dest.string());
  // Read again from disk, because a correct answer alone wouldn't show that the settings were
  // saved.
  EXPECT_EQ(launcher::load_settings(l.data / "settings.json").executable, (dest / "active" / "qor-2005.exe").string());

  // The copy fails (a file stands where the active folder goes): the built executable is kept.
  fs::create_directories(l.tmp / "blocked");
  testing_support::write_text(l.tmp / "blocked" / "active", "x");
  settings =
      l.value("install_complete", json::Object().add("arguments", json::Object()
                                                                      .add("destination", (l.tmp / "blocked").string())
                                                                      .add("elf", "e")
                                                                      .add("executable", "/built/qor-2005.exe")));
  // The command still answers with settings, so a failed copy doesn't fail the installation; the
  // path falls back to the one passed in.
  EXPECT_EQ(*settings.find("executable"), json::Value("/built/qor-2005.exe"));
}

// The folder is taken as the installer took it (trimmed); a blank or relative one is refused before anything is
// written, so nothing lands under the launcher's working folder.
TEST(OptimizerCommands, InstallCompleteKeepsToTheInstallationFolder) {
  Launcher l;
  l.start();
  const fs::path dest = l.tmp / "Qor";
  const fs::path built = dest / "build" / "vrxRuntime" / "qor-2005.exe";
  fs::create_directories(built.parent_path());
  testing_support::write_text(built, "exe");
  // Only the destination varies. The other two arguments stay as in the accepted call, so a
  // refusal can come only from the folder.
  auto complete = [&](const std::string& destination) {
    return json::Object().add("arguments", json::Object()
                                               .add("destination", destination)
                                               .add("elf", (dest / "game" / "SCUS_912.04").string())
                                               .add("executable", built.string()));
  };
  // A missing key becomes "(none)" and fails the comparison with readable output, where
  // dereferencing the null pointer would crash the test.
  auto text = [](const json::Value* v) { return v ? json::write(*v) : std::string("(none)"); };
  const fs::path working = l.tmp / "working";
  fs::create_directories(working);
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. Moving it to an empty folder makes a stray
  // relative write visible, and "../Elsewhere" would then land in the test's temporary folder.
  fs::current_path(working);

  // Blanks and a tab surround the path; both ends must be gone in the settings and in what the
  // optimizer receives.
  json::Value settings = l.value("install_complete", complete(" \t" + dest.string() + "  "));
  EXPECT_EQ(text(settings.find("optimizationDestination")), json::write(json::Value(dest.string())));
  EXPECT_EQ(text(settings.find("executable")), json::write(json::Value((dest / "active" / "qor-2005.exe").string())));
  EXPECT_EQ(l.optimizer->game_folder, dest.string());
  EXPECT_EQ(l.optimizer->configured_destination, dest.string());

  const int configured = l.optimizer->configured;
  // Something other than a folder where the installation should be holds no installation: refused as the
  // installer's start refuses it.
  testing_support::Fifo pipe(l.tmp / "pipe");
  testing_support::write_text(l.tmp / "a-file", "x");
  struct Case {
    std::string destination, error;
  };
  // The messages quote the trimmed path, so "  Qor " is reported as Qor. For a-file/Qor the
  // message names a-file, the parent that is in the way, and the pipe shows that any non-folder
  // counts as a file.
  for (const Case& c :
       {Case{"", "Choose a folder for the installation."}, Case{" \t ", "Choose a folder for the installation."},
        Case{"  Qor ", "The installation folder must be a full path: Qor"},
        Case{"../Elsewhere", "The installation folder must be a full path: ../Elsewhere"},
        Case{pipe.path().string(), "The installation folder is a file: " + pipe.path().string()},
        Case{(l.tmp / "a-file").string(), "The installation folder is a file: " + (l.tmp / "a-file").string()},
        Case{(l.tmp / "a-file" / "Qor").string(), "The installation folder is a file: " + (l.tmp / "a-file").string()}})
    EXPECT_EQ(l.error("install_complete", complete(c.destination)), c.error) << c.destination;
  // Restored before the checks, so later tests don't inherit a folder that goes away with this
  // test's temporary files.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(working));
  EXPECT_FALSE(fs::exists(l.tmp / "Elsewhere"));
  // No refusal reached the optimizer, and the saved destination below is still that of the
  // accepted call.
  EXPECT_EQ(l.optimizer->configured, configured);
  EXPECT_EQ(launcher::load_settings(l.data / "settings.json").optimizationDestination, dest.string());
}

}  // namespace

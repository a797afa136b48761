// The installation commands through the dispatcher, with the real installer and a fake kit run by the
// PowerShell stand-in.
#include <gtest/gtest.h>

#include "launcher/install/installer.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/online/release_feed.hpp"
#include "launcher/shell/tests/harness.hpp"
#include "platform/fake/fakes.hpp"

namespace {

using namespace shell_test;

// The stand-in first on PATH, before any test starts a thread.
const bool path_ready = [] {
  std::string path = QOR_FAKE_PWSH_DIR;
  // With PATH unset nothing is appended, not even the colon: an empty entry at the end would mean
  // the current directory.
  if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
  ::setenv("PATH", path.c_str(), 1);
  // The value itself carries nothing; a namespace-scope constant needs an initializer, and that is
  // what runs the code before main.
  return true;
}();

// Every destination of these tests has room.
const platform::fake::FakeDiskSpace plenty = [] {
  platform::fake::FakeDiskSpace s;
  // 100 GiB. The cast comes before the shift because 100 << 30 does not fit in a 32-bit int.
  s.bytes = std::uint64_t(100) << 30;
  return s;
}();

// The fields sit one level down, under the single key "arguments", which is why a bad field is
// reported as "invalid argument arguments".
json::Value install_arguments(const std::string& destination, int gb) {
  return json::Object().add("arguments", json::Object()
                                             .add("iso", "/discs/q.iso")
                                             .add("destination", destination)
                                             .add("installTools", false)
                                             .add("vu1MemoryLimitGb", gb));
}

// Fills every required file with a placeholder, then writes install.ps1 last, so the script
// replaces its own placeholder if the list names it. The body runs under bash because of the line
// put before it.
void make_kit(const fs::path& kit, const std::string& body) {
  for (const std::string& f : launcher::required_kit_files()) {
    fs::create_directories((kit / f).parent_path());
    testing_support::write_text(kit / f, "x");
  }
  testing_support::write_text(kit / "install.ps1", "#!/bin/bash\n" + body);
}

// Gives the payload of the first event with that name as JSON text; later ones of the same name
// are not looked at, and nullopt means that none was recorded.
std::optional<std::string> emitted(Launcher& l, std::string_view event) {
  for (const auto& e : l.control->emits())
    if (e.event == event) return json::write(e.payload);
  return std::nullopt;
}

TEST(InstallCommands, StartRefuseASecondCancelAndReport) {
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  // The script writes to the parent of its working directory, and the test reads the result in the
  // data folder, so this also checks that the script runs inside the kit folder. The long sleep
  // keeps the job alive for the second start and the cancel.
  make_kit(l.data / "kit", "echo \"==> Installing\"\necho \"$@\" > \"$PWD/../args.txt\"\nsleep 300\n");
  l.start();
  // 300 is refused while the arguments are read, before a job exists: the start after it succeeds.
  EXPECT_NE(l.error("install_start", install_arguments("/games/x", 300)).find("invalid argument arguments"),
            std::string::npos);
  // Two values change on the way to the script, as the argument check below shows: the spaces
  // around the destination are trimmed, and the limit of 16 arrives as 8.
  EXPECT_TRUE(l.value("install_start", install_arguments(" " + (l.tmp / "Qor").string() + " ", 16)).is_null());
  EXPECT_EQ(l.error("install_start", install_arguments((l.tmp / "Qor").string(), 6)),
            "an installation is already running");
  // The file is there before the script's line is in it: wait for the line.
  l.run_until([&] { return testing_support::read_text(l.data / "args.txt").ends_with("\n"); },
              "the script's arguments");
  // The whole line is compared, so an extra option would fail here too; with installTools false
  // none is passed for the tools.
  EXPECT_EQ(testing_support::read_text(l.data / "args.txt"),
            "-Iso /discs/q.iso -Destination " + (l.tmp / "Qor").string() + " -NoPause -Vu1MemoryLimitGB 8\n");
  EXPECT_TRUE(l.value("install_cancel").is_null());
  l.run_until([&] { return emitted(l, "install-done").has_value(); });
  // A cancelled run is not ok, yet it carries no error text and no failure kind; "cancelled" is
  // what tells it from a failed one.
  EXPECT_EQ(emitted(l, "install-done"),
            R"({"ok":false,"cancelled":true,"error":"","elf":"","executable":"","failureKind":null})");
  // value_or turns a missing event into an empty text, which fails the search instead of throwing.
  EXPECT_NE(emitted(l, "install-progress").value_or("").find(R"("stage":0)"), std::string::npos);
  EXPECT_TRUE(l.value("install_cancel").is_null());  // no job: nothing happens
}

TEST(InstallCommands, NoScriptWizardDestinationAndRebuildState) {
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  l.start();
  // No kit was made for this launcher, so the start is refused for the missing script although the
  // destination is fine.
  EXPECT_EQ(l.error("install_start", install_arguments((l.tmp / "Qor").string(), 6)),
            "install.ps1 was not found next to the launcher.");
  // Blanks alone count as empty. The free space stays 0.0 for a refused path, although the fake
  // disk would report 100 GiB.
  EXPECT_EQ(json::write(l.value("validate_destination", json::Object().add("path", "   "))),
            R"({"ok":false,"reason":"empty","freeGb":0.0})");
  EXPECT_EQ(json::write(l.value("validate_destination", json::Object().add("path", "/games/\x01"))),
            R"({"ok":false,"reason":"characters","freeGb":0.0})");
  json::Value info = l.value("wizard_info");
  ASSERT_TRUE(info.find("environment"));
  EXPECT_EQ(json::write(*info.find("environment")->find("installer")), "false");
  EXPECT_NE(json::write(*info.find("environment")->find("kitMissing")).find("install.ps1"), std::string::npos);
  EXPECT_EQ(json::write(*info.find("hasManifest")), "false");
  EXPECT_EQ(json::write(l.value("rebuild_state")),
            R"({"needed":false,"kit":"","built":"","announce":false,"legacy":false})");
}

// What the installer refuses, the wizard's check has refused already, with one of the wizard's reasons.
TEST(InstallCommands, TheWizardRefusesWhatTheInstallerWould) {
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  // The kit is complete here, so each refusal below comes from the destination and not from a
  // missing script.
  make_kit(l.data / "kit", "exit 0\n");
  l.start();
  const fs::path file = l.tmp / "a-file";
  testing_support::write_text(file, "x");
  // The wizard has no reason of its own for a file or a relative path: both are answered as
  // "empty", while the installer's message tells them apart.
  const std::string empty = R"({"ok":false,"reason":"empty","freeGb":0.0})";
  struct Case {
    std::string destination, verdict, refusal;
  };
  const Case cases[] = {
      {"   ", empty, "Choose a folder for the installation."},
      {"/games/caf\x01", R"({"ok":false,"reason":"characters","freeGb":0.0})",
       "The installation folder may not hold control characters or bytes that are not UTF-8: /games/caf\x01"},
      {" " + file.string(), empty, "The installation folder is a file: " + file.string()},
      {(file / "Qor").string(), empty, "The installation folder is a file: " + file.string()},
      {"../../../../etc/passwd", empty, "The installation folder must be a full path: ../../../../etc/passwd"},
      {"games/Qor ", empty, "The installation folder must be a full path: games/Qor"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::write(l.value("validate_destination", json::Object().add("path", c.destination))), c.verdict)
        << c.destination;
    EXPECT_EQ(l.error("install_start", install_arguments(c.destination, 6)), c.refusal) << c.destination;
  }
  // A refused start must leave the job slot empty, or the next valid one would be told that an
  // installation is already running.
  EXPECT_FALSE(l.state().install_job.lock()->has_value());
}

}  // namespace

namespace {

TEST(InstallCommands, StartUpRefreshesTheDataFolderKitAndLogsRestoredFiles) {
  {
    Launcher l;
    l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
    // The kit lies only among the resources; the data folder has none until start() copies it
    // there.
    make_kit(l.tmp / "resources" / "kit", "exit 0\n");
    l.start();
    EXPECT_TRUE(launcher::missing_kit_files(l.data / "kit").empty());
    EXPECT_EQ(testing_support::read_text(l.data / "kit" / ".kit-version"), "0.4.0");
    // A first copy is not a repair, so nothing is logged as restored.
    EXPECT_FALSE(fs::exists(l.data / "logs" / "kit.log"));
  }
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  make_kit(l.tmp / "resources" / "kit", "exit 0\n");
  make_kit(l.data / "kit", "exit 0\n");
  testing_support::write_text(l.data / "kit" / ".kit-version", "0.3.9");
  // The kit in the data folder is now both older (0.3.9) and incomplete, so one start has to renew
  // it and put a file back.
  fs::remove(l.data / "kit" / "install.ps1");
  l.start();
  // Only the file that was absent is logged; the others, present under the old version, are not
  // counted.
  EXPECT_EQ(testing_support::read_text(l.data / "logs" / "kit.log"), "[kit] restored 1 missing files: install.ps1\n");
  EXPECT_EQ(testing_support::read_text(l.data / "kit" / ".kit-version"), "0.4.0");
}

}  // namespace

namespace {

// A named pipe (or a link to one) where the launcher expects one of its files: every command that reads or
// writes that file answers on its own instead of waiting for a writer or a reader that never comes, and a
// link is never written through.
TEST(InstallCommands, PipesWhereTheLaunchersFilesBelongAreNeverWaitedOn) {
  // link_to_file serves the cases that write: the file behind the link must keep its text.
  enum class Placed { pipe, link_to_pipe, link_to_file };
  struct Case {
    std::string where;  // below the test's folder
    std::vector<Placed> placed;
    std::function<void(Launcher&)> act;  // runs the commands and checks their answers
  };
  auto report_answers = [](Launcher& l) { EXPECT_TRUE(l.value("report_export").if_string()); };
  const std::vector<Placed> pipes = {Placed::pipe, Placed::link_to_pipe};
  // Each case runs once for each of its placements, 22 rounds in all. install.log and update.log
  // appear twice, first as files the report reads, then as files a command writes.
  const Case cases[] = {
      {"data/logs/last.log", pipes, report_answers},
      {"data/logs/previous.log", pipes, report_answers},
      {"data/logs/install.log", pipes, report_answers},
      {"data/logs/optimize.log", pipes, report_answers},
      {"data/logs/update.log", pipes, report_answers},
      {"data/logs/kit.log", pipes, report_answers},
      {"runner",  // the game executable the settings name, whose digest the report shows
       pipes,
       [&](Launcher& l) {
         (void)launcher::update_settings(l.state(),
                                         [&](launcher::Settings& s) { s.executable = (l.tmp / "runner").string(); });
         report_answers(l);
       }},
      {"data/logs/install.log",
       {Placed::pipe, Placed::link_to_pipe, Placed::link_to_file},
       [](Launcher& l) {
         // Only the beginning is compared, since the rest of the message gives the cause.
         EXPECT_TRUE(l.error("install_start", install_arguments((l.tmp / "Qor").string(), 6))
                         .starts_with("Could not start PowerShell: "));
         EXPECT_FALSE(l.state().install_job.lock()->has_value());
       }},
      {"data/logs/update.log",
       {Placed::pipe, Placed::link_to_pipe, Placed::link_to_file},
       [](Launcher& l) { launcher::append_update_log(l.data / "logs" / "update.log", "checked"); }},
      {"home/.config/user-dirs.dirs", pipes,
       [](Launcher& l) {
         ::setenv("HOME", (l.tmp / "home").c_str(), 1);
         ::setenv("XDG_CONFIG_HOME", (l.tmp / "home/.config").c_str(), 1);
         // The command answers null at once; the search goes on behind it and is followed through
         // its events, "true" at its start and "false" at its end.
         EXPECT_EQ(l.value("find_iso"), json::Value(nullptr));
         l.run_until([&] { return l.emitted("iso-searching").size() == 2; }, "the end of the search");
         EXPECT_EQ(l.emitted("iso-searching"), (std::vector<std::string>{"true", "false"}));
       }},
  };
  const char* old_home = std::getenv("HOME");
  // Copied, because the setenv calls in the cases may invalidate the pointer getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  for (const Case& c : cases)
    for (Placed placed : c.placed) {
      // Declared before the launcher so that it outlives it: the pipe and the file behind the
      // links stay in place until the launcher is gone.
      testing_support::TempDir tmp;
      // Optional, so that the launcher's destruction can be run at a chosen point and under a time
      // limit.
      std::optional<Launcher> l;
      l.emplace();
      l->real_kit = std::make_shared<launcher::InstallKit>(plenty);
      make_kit(l->data / "kit", "exit 0\n");
      // Started before the pipe is placed, so the round tests the case's commands and not the
      // start-up.
      l->start();
      const fs::path where = l->tmp / c.where;
      fs::create_directories(where.parent_path());
      testing_support::Fifo fifo(placed == Placed::pipe ? where : tmp / "pipe");
      testing_support::write_text(tmp / "precious", "kept");
      if (placed == Placed::link_to_pipe) fs::create_symlink(fifo.path(), where);
      if (placed == Placed::link_to_file) fs::create_symlink(tmp / "precious", where);
      // The number in a failure's message is the placement: 0 a pipe, 1 a link to a pipe, 2 a link
      // to a file.
      EXPECT_TRUE(fifo.answers_without_help([&] { c.act(*l); })) << c.where << " " << static_cast<int>(placed);
      // A launcher thread still waiting on the pipe would hold the launcher's end: it is let go there.
      (void)fifo.answers_without_help([&] { l.reset(); }, std::chrono::seconds(1));
      // Read after the launcher has been let go, so a late write from one of its threads would
      // show as well.
      EXPECT_EQ(testing_support::read_text(tmp / "precious"), "kept") << c.where;
      ::setenv("HOME", saved_home.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace

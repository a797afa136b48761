// The installation commands through the dispatcher, with the real installer and a fake kit run by the
// PowerShell stand-in.
#include <gtest/gtest.h>

#include "launcher/install/installer.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/shell/tests/harness.hpp"
#include "platform/fake/fakes.hpp"

namespace {

using namespace shell_test;

// The stand-in first on PATH, before any test starts a thread.
const bool path_ready = [] {
  std::string path = QOR_FAKE_PWSH_DIR;
  if (const char* old = std::getenv("PATH")) path += std::string(":") + old;
  ::setenv("PATH", path.c_str(), 1);
  return true;
}();

// Every destination of these tests has room.
const platform::fake::FakeDiskSpace plenty = [] {
  platform::fake::FakeDiskSpace s;
  s.bytes = std::uint64_t(100) << 30;
  return s;
}();

json::Value install_arguments(const std::string& destination, int gb) {
  return json::Object().add("arguments", json::Object()
                                             .add("iso", "/discs/q.iso")
                                             .add("destination", destination)
                                             .add("installTools", false)
                                             .add("vu1MemoryLimitGb", gb));
}

void make_kit(const fs::path& kit, const std::string& body) {
  for (const std::string& f : launcher::required_kit_files()) {
    fs::create_directories((kit / f).parent_path());
    testing_support::write_text(kit / f, "x");
  }
  testing_support::write_text(kit / "install.ps1", "#!/bin/bash\n" + body);
}

std::optional<std::string> emitted(Launcher& l, std::string_view event) {
  for (const auto& e : l.control->emits())
    if (e.event == event) return json::write(e.payload);
  return std::nullopt;
}

TEST(InstallCommands, StartRefuseASecondCancelAndReport) {
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  make_kit(l.data / "kit", "echo \"==> Installing\"\necho \"$@\" > \"$PWD/../args.txt\"\nsleep 300\n");
  l.start();
  EXPECT_NE(l.error("install_start", install_arguments("/games/x", 300)).find("invalid argument arguments"),
            std::string::npos);
  EXPECT_TRUE(l.value("install_start", install_arguments(" " + (l.tmp / "Qor").string() + " ", 16)).is_null());
  EXPECT_EQ(l.error("install_start", install_arguments((l.tmp / "Qor").string(), 6)),
            "an installation is already running");
  // The file is there before the script's line is in it: wait for the line.
  l.run_until([&] { return testing_support::read_text(l.data / "args.txt").ends_with("\n"); },
              "the script's arguments");
  EXPECT_EQ(testing_support::read_text(l.data / "args.txt"),
            "-Iso /discs/q.iso -Destination " + (l.tmp / "Qor").string() + " -NoPause -Vu1MemoryLimitGB 8\n");
  EXPECT_TRUE(l.value("install_cancel").is_null());
  l.run_until([&] { return emitted(l, "install-done").has_value(); });
  EXPECT_EQ(emitted(l, "install-done"),
            R"({"ok":false,"cancelled":true,"error":"","elf":"","executable":"","failureKind":null})");
  EXPECT_NE(emitted(l, "install-progress").value_or("").find(R"("stage":0)"), std::string::npos);
  EXPECT_TRUE(l.value("install_cancel").is_null());  // no job: nothing happens
}

TEST(InstallCommands, NoScriptWizardDestinationAndRebuildState) {
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  l.start();
  EXPECT_EQ(l.error("install_start", install_arguments((l.tmp / "Qor").string(), 6)),
            "install.ps1 was not found next to the launcher.");
  EXPECT_EQ(json::write(l.value("validate_destination", json::Object().add("path", "   "))),
            R"({"ok":false,"reason":"empty","freeGb":0.0})");
  EXPECT_EQ(json::write(l.value("validate_destination", json::Object().add("path", "/games/\u00e9"))),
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
  make_kit(l.data / "kit", "exit 0\n");
  l.start();
  const fs::path file = l.tmp / "a-file";
  testing_support::write_text(file, "x");
  const std::string empty = R"({"ok":false,"reason":"empty","freeGb":0.0})";
  struct Case {
    std::string destination, verdict, refusal;
  };
  const Case cases[] = {
      {"   ", empty, "Choose a folder for the installation."},
      {"/games/caf\u00e9", R"({"ok":false,"reason":"characters","freeGb":0.0})",
       "The installation folder may hold only plain ASCII letters, digits and signs: /games/caf\u00e9"},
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
  EXPECT_FALSE(l.state().install_job.lock()->has_value());
}

}  // namespace

namespace {

TEST(InstallCommands, StartUpRefreshesTheDataFolderKitAndLogsRestoredFiles) {
  {
    Launcher l;
    l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
    make_kit(l.tmp / "resources" / "kit", "exit 0\n");
    l.start();
    EXPECT_TRUE(launcher::missing_kit_files(l.data / "kit").empty());
    EXPECT_EQ(testing_support::read_text(l.data / "kit" / ".kit-version"), "0.4.0");
    EXPECT_FALSE(fs::exists(l.data / "logs" / "kit.log"));
  }
  Launcher l;
  l.real_kit = std::make_shared<launcher::InstallKit>(plenty);
  make_kit(l.tmp / "resources" / "kit", "exit 0\n");
  make_kit(l.data / "kit", "exit 0\n");
  testing_support::write_text(l.data / "kit" / ".kit-version", "0.3.9");
  fs::remove(l.data / "kit" / "install.ps1");
  l.start();
  EXPECT_EQ(testing_support::read_text(l.data / "logs" / "kit.log"), "[kit] restored 1 missing files: install.ps1\n");
  EXPECT_EQ(testing_support::read_text(l.data / "kit" / ".kit-version"), "0.4.0");
}

}  // namespace

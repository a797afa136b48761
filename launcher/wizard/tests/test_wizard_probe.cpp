/*
 * Checks the wizard's probe at three levels: the parsing of CMake's version line, the search for
 * tools on PATH, and the whole JSON answer of wizard_info. The tools are small scripts or empty
 * files in temporary folders, so most results do not depend on what the machine has installed.
 * PATH and HOME belong to the whole process, so a test copies the old value before setting its
 * own.
 */
#include <gtest/gtest.h>

#include "common/testing/testing.hpp"
#include "launcher/install/kit.hpp"
#include "launcher/install/tests/fixtures.hpp"
#include "launcher/install/destination.hpp"
#include "launcher/wizard/wizard_probe.hpp"

namespace {

using namespace install_test;

TEST(Wizard, CmakeVersionLines) {
  struct Case {
    const char* out;
    bool ok;
  } cases[] = {
      {"cmake version 3.21.0\n", true},
      {"cmake version 3.31.6-msvc6\r\nCMake suite", true},
      {"cmake version 3.20.6", false},
      {"cmake version 2.8.12", false},
      {"cmake version 4.0", true},
      {"cmake version ", false},
      {"3", false},
      {"cmake version 3.x", false},
  };
  // Only the first two numbers decide: 3.31.6-msvc6 passes because its suffix sits in the third
  // part, 4.0 passes on its major number alone, and 3.20.6 fails because 20 is below 21.
  for (const Case& c : cases) EXPECT_EQ(launcher::cmake_version_ok(c.out), c.ok) << c.out;
}

// Fake tools on a PATH of their own: a compiler that answers, and cmake that answers slowly, badly or well.
TEST(Wizard, ProbeAsksToolsWithinTheLimit) {
  testing_support::TempDir tmp;
  std::string old_path = std::getenv("PATH");
  auto probe_with = [&](const std::string& cmake_body) {
    // Each cmake script gets a folder named by the hash of its text, so one probe never finds the
    // tools of another.
    fs::path bin = tmp / ("bin" + std::to_string(std::hash<std::string>{}(cmake_body)));
    write_script(bin / "c++", "echo 'c++ (fake) 12'\n");
    write_script(bin / "cmake", cmake_body);
    // The probe only looks for git as a file and does not run it.
    write_script(bin / "git", "exit 0\n");
    ::setenv("PATH", bin.c_str(), 1);
    auto e = launcher::probe_environment(std::nullopt);
    ::setenv("PATH", old_path.c_str(), 1);
    return e;
  };
  auto good = probe_with("sleep 0.3\necho 'cmake version 3.28.3'\n");
  EXPECT_TRUE(good.vs);
  EXPECT_FALSE(good.cmakeUnusable);
  EXPECT_TRUE(good.git);
  // No script was passed in, so the kit's tools cannot override the results and the values above
  // come from PATH alone.
  EXPECT_FALSE(good.installer);
  EXPECT_TRUE(probe_with("echo 'cmake version 3.20.1'\n").cmakeUnusable);
  // A good version is not enough: the exit status 1 makes the answer count as failed.
  EXPECT_TRUE(probe_with("echo 'cmake version 3.28.3'\nexit 1\n").cmakeUnusable);
  EXPECT_TRUE(good.cpuMissing.empty()) << "this machine has SSE4.1";
}

TEST(Wizard, InfoReportsTheKitBesideTheLauncherOrTheDataFolderKit) {
  testing_support::TempDir tmp;
  launcher::DataDirs dirs{tmp / "data", tmp / "data/cache"};
  auto info = launcher::wizard_info(dirs, tmp / "app");
  auto* env = info.find("environment");
  ASSERT_TRUE(env);
  // No script exists yet, so the missing files are those of the kit in the data folder.
  EXPECT_EQ(json::write(*env->find("kitMissing")).find("install.ps1") != std::string::npos, true);
  EXPECT_EQ(json::write(*info.find("hasManifest")), "false");
  // This script lies beside the launcher and not in the data folder's kit, so the list of missing
  // files is no longer filled.
  write_script(tmp / "app" / "install.ps1", "exit 0\n");
  fs::create_directories(tmp / "app/bin");
  // Empty files will do, since the kit's tools are looked up as regular files and not started.
  testing_support::write_text(tmp / "app/bin/vrxgen", "");
  testing_support::write_text(tmp / "app/bin/discwright", "");
  info = launcher::wizard_info(dirs, tmp / "app");
  EXPECT_EQ(json::write(*info.find("environment")->find("kitMissing")), "[]");
  EXPECT_EQ(json::write(*info.find("environment")->find("portableToolchain")), "true");
  // True even on a machine without a compiler, because the kit's own tools set it.
  EXPECT_EQ(json::write(*info.find("environment")->find("vs")), "true");
  EXPECT_NE(json::write(info).find("\"defaultDestination\":"), std::string::npos);
}

// The folder the wizard proposes always passes the wizard's own check: the profile's, whatever letters its
// name holds, and a stand-in where the name cannot be handed to the kit's tools.
TEST(Wizard, TheProposedFolderPassesTheWizardsCheck) {
  testing_support::TempDir tmp;
  launcher::DataDirs dirs{tmp / "data", tmp / "data/cache"};
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  struct Case {
    std::string home;  // below the test's folder
    bool proposed_as_is;
  } cases[] = {
      {"usu\u00e1rio", true},
      {"plain", true},
      {"with\x01control", false},
      {"not\xffutf8", false},
  };
  for (const Case& c : cases) {
    const fs::path home = tmp / c.home;
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    auto info = launcher::wizard_info(dirs, tmp / "app");
    ASSERT_TRUE(info.find("defaultDestination") && info.find("defaultDestination")->if_string());
    const std::string proposed = *info.find("defaultDestination")->if_string();
    if (c.proposed_as_is) {
      EXPECT_EQ(proposed, (home / "QorValen-PC").string());
    }
    // The text rules have already accepted the proposal, but this fuller check may still answer
    // "space", which the test allows.
    const launcher::DestinationCheck check = launcher::check_destination(proposed);
    EXPECT_TRUE(check.ok || check.reason == std::optional<std::string>("space"))
        << proposed << " " << check.reason.value_or("ok");
  }
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace

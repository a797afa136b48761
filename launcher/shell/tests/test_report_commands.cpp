// report_export through the real command: the report is written, its folder opened, the game environment it
// shows is the one a start would give (the optimizer's capture folder included), and the RetroAchievements
// password that the credential store holds (and that even the launcher's own environment carries here) appears
// nowhere in it.
#include <cstdlib>

#include "harness.hpp"

namespace shell_test {
namespace {

TEST(ReportCommands, ExportWritesTheZipOpensItsFolderAndHoldsNoPassword) {
  Launcher l;
  launcher::Settings s = ready_install(l.tmp / "install");
  s.retroAchievementsEnabled = true;
  s.retroAchievementsUser = "ra_player";
  l.write_settings(s);
  const std::string password = "Pw-7f3c9e1a-never-in-a-report";
  ASSERT_TRUE(launcher::write_ra_credential(*l.credentials, "ra_player", password));
  ::setenv("PC_RA_PASSWORD", password.c_str(), 1);
  l.optimizer->captures = l.tmp / "install" / "vu1_captures";
  l.start();
  json::Value name = l.value("report_export");
  ::unsetenv("PC_RA_PASSWORD");
  ASSERT_TRUE(name.if_string());
  fs::path zip = l.data / "reports" / *name.if_string();
  ASSERT_TRUE(fs::exists(zip));
  EXPECT_EQ(l.opener.opened.back(), "file://" + (l.data / "reports").string());
  auto listing = testing_support::run({"unzip", "-l", zip.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  auto all = testing_support::run({"unzip", "-p", zip.string()});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out.find(password), std::string::npos);
  EXPECT_EQ(all.out.find("ra_player"), std::string::npos);
  EXPECT_NE(all.out.find("\"PC_RA_PASSWORD\": \"<redacted>\""), std::string::npos);
  auto document = testing_support::run({"unzip", "-p", zip.string(), "report.json"});
  auto report = json::parse(document.out);
  ASSERT_TRUE(report) << report.error();
  const json::Value* capture = report->find("gameEnvironment")->find("set")->find("QOR_VU1_CAPTURE");
  ASSERT_TRUE(capture && capture->if_string()) << document.out;
  EXPECT_TRUE(capture->if_string()->ends_with("/vu1_captures")) << *capture->if_string();
}

}  // namespace
}  // namespace shell_test

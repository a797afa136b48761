// The update commands over the real update services: the refusals of update_install in their order, the
// release page only on the release service's hosts, and the game start and texture installation refused while
// an update replaces the launcher.
#include "harness.hpp"
#include "launcher/online/update.hpp"

namespace shell_test {
namespace {

void offer_update(AppState& state, std::uint8_t mode, std::string page) {
  {
    auto status = state.update_status.lock();
    *status = launcher::UpdateStatus{1, mode, "0.5.0", std::move(page), 0, 0, ""};
  }
  auto pending = state.pending_update.lock();
  platform::self_update::Update u;
  u.version = "0.5.0";
  *pending = launcher::PendingUpdate{u, std::nullopt};
}

TEST(UpdateCommands, InstallRefusalsInTheirOrder) {
  Launcher l;
  l.update_services = std::make_shared<launcher::SelfUpdates>();
  l.start();
  EXPECT_EQ(l.error("update_install"), "notAvailable");
  offer_update(l.state(), 2, "");
  EXPECT_EQ(l.error("update_install"), "notAvailable");  // manual
  offer_update(l.state(), 0, "");
  *l.state().running_game.lock() = 9;
  l.state().texture_download_running = true;
  EXPECT_EQ(l.error("update_install"), "busy:game");
  *l.state().running_game.lock() = std::nullopt;
  EXPECT_EQ(l.error("update_install"), "busy:texturePack");
  l.state().texture_download_running = false;
  l.state().update_busy = true;
  EXPECT_EQ(l.error("update_install"), "busy:update");
}

TEST(UpdateCommands, ReleasePageOnlyOnTheReleaseHosts) {
  Launcher l;
  l.start();
  EXPECT_EQ(l.value("update_open_release"), json::Value(false));  // no update found
  for (const char* page : {"https://evil.example/qor", "http://github.com/qor-pc", "https://github.com:443/x",
                           "https://u@github.com/x", "file:///etc/passwd"}) {
    offer_update(l.state(), 2, page);
    EXPECT_EQ(l.value("update_open_release"), json::Value(false)) << page;
  }
  EXPECT_TRUE(l.opener.opened.empty());
  offer_update(l.state(), 2, "https://github.com/qor-pc/qor-launcher/releases/tag/launcher-v0.5.0");
  EXPECT_EQ(l.value("update_open_release"), json::Value(true));
  EXPECT_EQ(l.opener.opened,
            std::vector<std::string>{"https://github.com/qor-pc/qor-launcher/releases/tag/launcher-v0.5.0"});
  l.opener.fail = true;
  EXPECT_EQ(l.value("update_open_release"), json::Value(false));
}

TEST(UpdateCommands, GameAndTextureStartsWaitForAnInstallingUpdate) {
  Launcher l;
  l.write_settings(ready_install(l.tmp / "install"));
  l.start();
  l.state().update_installing = true;
  EXPECT_EQ(l.error("texture_pack_install"), std::string(launcher::update_installing_text));
  EXPECT_FALSE(l.state().texture_download_running.load());
  std::string refused = l.error("start_game");
  EXPECT_NE(refused.find(launcher::update_installing_text), std::string::npos) << refused;
  EXPECT_EQ(l.game->launches, 0);
  l.state().update_installing = false;
  // A start under way already counts as a game for the update, before the process is recorded.
  bool seen = false;
  l.game->during_launch = [&] { seen = launcher::activity_flags(l.state()).game; };
  EXPECT_TRUE(l.value("start_game").is_null());
  EXPECT_EQ(l.game->launches, 1);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace shell_test

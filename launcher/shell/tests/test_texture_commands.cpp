// The texture-pack commands against a real HTTPS server: one installation at a time, its events, and what
// texture_pack_info reports before and after.
#include <atomic>

#include "harness.hpp"
#include "launcher/online/tests/https_server.hpp"

namespace shell_test {
namespace {

TEST(TextureCommands, OneInstallationAtATimeWithItsEvents) {
  Launcher l;
  https_test::Server server(l.tmp / "server", {"textures.qor-pc.net"});
  // Declared outside the block because both handlers capture it by reference and read it while the
  // server runs.
  std::string zip;
  {
    // The archive holds a single entry, a.png, with the four bytes AAAA. That is where "files":1
    // and "bytes":4 in the later status come from.
    auto r =
        testing_support::run({"python3", "-c",
                              "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('a.png','AAAA')\n"
                              "z.close()",
                              (l.tmp / "p.zip").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    zip = testing_support::read_text(l.tmp / "p.zip");
  }
  server.http().Get("/_meta", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"size":)" + std::to_string(zip.size()) + R"(,"etag":"e","uploaded":"u"})", "application/json");
  });
  // The download is answered once the second call has found it busy.
  std::atomic<bool> second_call_answered{false};
  server.http().Get("/qor-textures.zip", [&](const httplib::Request&, httplib::Response& res) {
    EXPECT_TRUE(testing_support::wait_until([&] { return second_call_answered.load(); }, "the second call"));
    res.set_content(zip, "application/zip");
  });
  server.start();
  l.http = server.client();
  launcher::Settings s = launcher::default_settings();
  fs::create_directories(l.tmp / "install" / "game");
  // Only the folder of this path is created, not the file itself; the installation below succeeds
  // all the same.
  s.elf = (l.tmp / "install" / "game" / "SCUS_912.04").string();
  l.write_settings(s);
  l.start();

  json::Value info = l.value("texture_pack_info");
  // The comparison is on the written text, so the order of the fields counts as well as their
  // values.
  EXPECT_EQ(
      json::write(info),
      R"({"meta":{"size":)" + std::to_string(zip.size()) +
          R"(,"etag":"e","uploaded":"u"},"status":{"installed":false,"files":0,"bytes":0,"etag":"","uploaded":""}})");
  // The null comes back while the download handler is still waiting, so the command only starts
  // the work and the outcome arrives later as an event.
  EXPECT_EQ(json::write(l.value("texture_pack_install")), "null");
  EXPECT_EQ(l.error("texture_pack_install"), "a texture download is already running");
  // Set only after the refusal has been checked. Set earlier, the first download could finish
  // before the second call and leave nothing to collide with.
  second_call_answered = true;
  l.run_until([&] { return !l.emitted("texture-pack-done").empty(); });
  EXPECT_EQ(
      l.emitted("texture-pack-done"),
      (std::vector<std::string>{
          R"({"ok":true,"status":{"installed":true,"files":1,"bytes":4,"etag":"e","uploaded":"u"},"error":null,"code":null})"}));
  EXPECT_FALSE(l.emitted("texture-pack-progress").empty());
  // The flag must be down again once the done event has been seen, or every later installation
  // would be refused as already running.
  EXPECT_FALSE(l.state().texture_download_running.load());
  EXPECT_EQ(json::write(*l.value("texture_pack_info").find("status")),
            R"({"installed":true,"files":1,"bytes":4,"etag":"e","uploaded":"u"})");
  server.stop();
  EXPECT_TRUE(l.value("texture_pack_info").find("meta")->is_null());  // no server: no metadata, the status still
}

}  // namespace
}  // namespace shell_test

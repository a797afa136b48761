// The real GTK + WebKitGTK implementation under a private X server: a window from a configuration serving an
// embedded page over the asset scheme, a page script that calls commands and receives an event, the
// window's real pixels, and the single-instance hand-over of a second start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <future>
#include <thread>

#include "common/json.hpp"
#include "common/testing/testing.hpp"

namespace ts = testing_support;
namespace json = common::json;

namespace {
std::optional<json::Value> read_json(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return std::nullopt;
  auto v = json::parse(ts::read_text(p));
  if (!v) return std::nullopt;
  return *v;
}
}  // namespace

TEST(GtkWindow, PageTalksToTheHostAndTheWindowShowsItsBackground) {
  QOR_REQUIRE_PROGRAMS("xvfb-run", "Xvfb");
  ts::TempDir runtime, out, cwd;
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);  // a runtime folder is private
  std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  // WebKit's sandbox cannot start as root; the program's users are not root.
  if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";

  auto first = std::async(std::launch::async, [&] {
    return ts::run({"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", QOR_WEBVIEW_PROBE, "--gui", out.path().string()},
                   {.env_extra = env});
  });
  std::optional<json::Value> report;
  // The probe gives up by itself after 40 seconds, so the wait ends with it.
  (void)ts::wait_until(
      [&] {
        report = read_json(out / "report.json");
        return report || first.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      "the page's report", std::chrono::seconds(45));
  if (!report) {
    auto r = first.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? first.get() : ts::RunResult{};
    if (r.err.find("cannot open the display") != std::string::npos || r.err.find("Xvfb failed") != std::string::npos)
      QOR_MISSING_TOOL("no display server could be started: " + r.err);
    FAIL() << "the page never reported; exit " << r.exit_code << "\n" << r.err;
  }

  const json::Value& results = *report->find("results");
  EXPECT_EQ(*results.find("bridge"), json::Value(true));
  EXPECT_EQ(*results.find("secure"), json::Value(true));
  // A frame of the page reaches the message channel but not the commands.
  EXPECT_EQ(*results.find("frameChannel"), json::Value(true));
  EXPECT_EQ(json::write(*results.find("frame")),
            R"({"ok":false,"error":"the message does not come from the window's page"})");
  EXPECT_EQ(*results.find("inlineRan"), json::Value(false));  // the policy header is in force
  EXPECT_EQ(*results.find("start"), json::Value(42));
  EXPECT_EQ(*results.find("event"), json::Value(json::Object().add("n", 7)));
  EXPECT_EQ(*results.find("fail"), json::Value(json::Object().add("key", "errorElf").add("detail", "d")));
  EXPECT_EQ(*results.find("unknown"), json::Value("command nope not found"));
  EXPECT_EQ(*results.find("resize"),
            json::Value("host operation window:start_resize_dragging is not allowed for window main"));
  EXPECT_EQ(*results.find("fetchStatus"), json::Value(200));
  EXPECT_EQ(*results.find("picked"), json::Value((out / "pick-me.txt").string()));  // the native dialog
  EXPECT_EQ(*results.find("cancelled"), json::Value(nullptr));
  EXPECT_EQ(*results.find("popup"), json::Value(true));                           // no new windows
  EXPECT_EQ(*results.find("stayed"), json::Value("qor://localhost/index.html"));  // no navigation away
  ASSERT_TRUE(report->find("uri"));
  EXPECT_EQ(*report->find("uri"), json::Value("qor://localhost/index.html"));
  EXPECT_EQ(*results.find("missing"), json::Value(404));
  EXPECT_EQ(*results.find("csp"), json::Value("default-src 'self'; style-src 'self' 'unsafe-inline'"));
  EXPECT_EQ(*report->find("shift"), json::Value(false));
  EXPECT_EQ(*report->find("monitor"), json::Value(json::Array{1280, 1024}));
  EXPECT_EQ(*report->find("size"), json::Value(json::Array{320, 240}));
  EXPECT_EQ(*report->find("decorated"), json::Value(false));
  EXPECT_EQ(*report->find("origin"), json::Value(json::Array{(1280 - 320) / 2, (1024 - 240) / 2}));  // centred
  EXPECT_EQ(*report->find("shrunk"), json::Value(json::Array{200, 150}));  // never below the minimum size
  // Real pixels: the configured background in the corners, the page's green block where it was drawn.
  EXPECT_EQ(*report->find("corner"), json::Value(json::Array{0x1a, 0x11, 0x0b}));
  EXPECT_EQ(*report->find("far_corner"), json::Value(json::Array{0x1a, 0x11, 0x0b}));
  EXPECT_EQ(*report->find("mark"), json::Value(json::Array{0, 255, 0}));

  // A second start needs no display: it hands over before GTK starts, and the first one then exits.
  auto second_env = env;
  second_env["DISPLAY"] = ":9999";
  auto second = ts::run({QOR_WEBVIEW_PROBE, "--gui", (cwd / "unused").string(), "--play", "two words"},
                        {.cwd = cwd.path(), .env_extra = second_env});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  auto r = first.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto handed = read_json(out / "second.json");
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed->find("args"),
            json::Value(json::Array{QOR_WEBVIEW_PROBE, "--gui", (cwd / "unused").string(), "--play", "two words"}));
  EXPECT_EQ(std::filesystem::path(*handed->find("cwd")->if_string()), std::filesystem::canonical(cwd.path()));
}

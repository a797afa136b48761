// The self-update against real HTTPS servers on 127.0.0.1 that answer for the release service's own host
// names (and for one other): the release feed and its choice, the check's modes and log lines, redirects, the
// installation thread (retries, a stalled download, a busy launcher, signatures) on a copy of a small program,
// and the loop's cadence on a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/poisonable.hpp"
#include "https_server.hpp"
#include "launcher/online/update.hpp"
#include "platform/self_update/tests/minisign_signer.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace std::chrono_literals;
using launcher::UpdateStatus;

// Time stands still here until someone sleeps, or reads the clock after tick() was given a step.
// The mutex is needed because the test, the installation thread and the server's handlers all use
// the same clock.
class TestClock final : public launcher::UpdateClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(m_);
    now_ += tick_;
    return now_;
  }
  // Every reading of the clock moves it on by d (for the progress rhythm).
  void tick(std::chrono::milliseconds d) {
    std::lock_guard lock(m_);
    tick_ = d;
  }
  // Returns at once after moving the time on, so waits of hours cost nothing. The result tells the
  // caller whether to go on: after stop_after(n) the n-th sleep returns false, and with the
  // initial -1 every sleep returns true.
  bool sleep(std::chrono::milliseconds d) override {
    std::lock_guard lock(m_);
    now_ += d;
    slept_.push_back(d);
    return stop_after_ < 0 || --stop_after_ > 0;
  }
  // Measured from the clock's own start and cut to whole seconds, so tests can write 8s or 1808s
  // whatever the starting point is.
  std::chrono::seconds elapsed() {
    std::lock_guard lock(m_);
    return std::chrono::duration_cast<std::chrono::seconds>(now_ - start_);
  }
  std::vector<std::chrono::milliseconds> slept() {
    std::lock_guard lock(m_);
    return slept_;
  }
  void stop_after(int sleeps) {
    std::lock_guard lock(m_);
    stop_after_ = sleeps;
  }

 private:
  std::mutex m_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point() + 1000h;
  std::chrono::steady_clock::time_point now_ = start_;
  std::vector<std::chrono::milliseconds> slept_;
  int stop_after_ = -1;
  std::chrono::milliseconds tick_{0};
};

// A launcher made of plain members: a test sets them to arrange a situation and reads them
// afterwards. The flags are atomic because the installation thread changes them while the test
// polls.
class Host final : public launcher::UpdateHost {
 public:
  launcher::DataDirs data;
  launcher::Settings settings = launcher::default_settings();
  common::Poisonable<UpdateStatus> status;
  common::Poisonable<std::optional<launcher::PendingUpdate>> pending;
  common::Poisonable<std::optional<std::chrono::steady_clock::time_point>> next;
  std::atomic<bool> busy{false}, installing{false};
  std::atomic<bool> game{false}, texture{false}, optimizer{false};
  std::optional<json::Value> config;
  launcher::HttpSettings client;
  fs::path program;
  std::atomic<int> restarts{0};
  std::mutex m;
  std::vector<std::string> events;

  const launcher::DataDirs& dirs() const override { return data; }
  launcher::Settings settings_copy() override { return settings; }
  UpdateStatus update_status_copy() override { return *status.lock(); }
  // Change and copy happen under one hold of the lock, so the caller gets the state its own change
  // produced and not that of a later one.
  UpdateStatus change_update_status(const std::function<void(UpdateStatus&)>& change) override {
    auto s = status.lock();
    change(*s);
    return *s;
  }
  void with_pending_update(const std::function<void(std::optional<launcher::PendingUpdate>&)>& use) override {
    use(*pending.lock());
  }
  std::optional<std::chrono::steady_clock::time_point> next_update_check() override { return *next.lock(); }
  void set_next_update_check(std::chrono::steady_clock::time_point at) override { *next.lock() = at; }
  bool update_busy() override { return busy.load(); }
  // exchange returns the previous value, so of several callers only the one that turned the flag
  // from false to true gets true. A separate test and set would let two through.
  bool claim_update_busy() override { return !busy.exchange(true); }
  void release_update_busy() override { busy.store(false); }
  void set_update_installing(bool on) override { installing.store(on); }
  launcher::ActivityFlags activity_flags() override {
    // The flags are filled by position: the game first, then one that no test here raises, then
    // the optimizer and the texture pack.
    return launcher::ActivityFlags{game.load(), false, optimizer.load(), texture.load()};
  }
  std::optional<json::Value> updater_config() override { return config; }
  launcher::HttpSettings http() override { return client; }
  fs::path executable() override { return program; }
  // Counts the call and comes back with a text, which the installation reports as its failure. A
  // fully successful installation in these tests therefore ends in phase "error" with "restarted
  // by the test"; look at `restarts` and the program's content to tell it from a real failure.
  std::string restart() override {
    ++restarts;
    return "restarted by the test";
  }
  void emit(std::string_view event, json::Value payload) override {
    std::lock_guard lock(m);
    // Stored as name, space, payload. "update-state " is 13 characters long, so the JSON begins at
    // index 13 and its first key at 14, which tests below rely on.
    events.push_back(std::string(event) + " " + json::write(payload));
  }
  // The order of phases with repeats folded together, so many progress events count as one
  // "downloading". The marker "phase":" is 9 characters long, hence the offset to the value.
  std::vector<std::string> phases() {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const std::string& e : events) {
      auto at = e.find("\"phase\":\"");
      std::string phase = e.substr(at + 9, e.find('"', at + 9) - at - 9);
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }
};

std::string status_json(Host& h) { return json::write(launcher::update_status_json(h.update_status_copy())); }

// Spelled out instead of built from release_repository: were the launcher to ask for another path,
// no handler would match and the checks would fail.
const std::string list_path = "/repos/qor-pc/qor-launcher/releases";
const std::string manifest_url = "https://github.com/qor-pc/qor-launcher/releases/download/launcher-v0.5.0/latest.json";
// The package lies on a different host than the manifest, under the release service's content
// domain, so an ordinary installation already crosses hosts.
const std::string package_url = "https://objects.githubusercontent.com/pkg";

// The manifest is the second asset, so it has to be found by its name and not by its position.
std::string release(std::string tag, std::string page, std::string manifest = manifest_url, bool prerelease = false,
                    std::string asset = "latest.json") {
  return json::write(
      json::Object()
          .add("tag_name", tag)
          .add("html_url", page)
          .add("draft", false)
          .add("prerelease", prerelease)
          .add("assets",
               json::Array{
                   json::Object().add("name", "qor-launcher").add("browser_download_url", "https://github.com/x"),
                   json::Object().add("name", asset).add("browser_download_url", manifest)}));
}

// One server answers for all four names. evil.example is served and certified like the others, so
// a request to it would succeed: when a test sees it refused, the launcher's own address rule did
// it and not a failed connection.
struct Updates : ::testing::Test {
  testing_support::TempDir tmp;
  https_test::Server server{tmp / "tls",
                            {"api.github.com", "github.com", "objects.githubusercontent.com", "evil.example"}};
  minisign_test::Signer signer;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  // Held by the handlers, which run on the server's threads, around the members they read and
  // change.
  std::mutex m;
  std::string releases =
      "[" + release("launcher-v0.5.0", "https://github.com/qor-pc/qor-launcher/releases/tag/v5") + "]";
  int releases_status = 200;
  std::string manifest_version = "0.5.0";
  std::string manifest_package = package_url;
  std::string package;
  std::string signed_package;         // what the signature covers
  std::vector<int> package_statuses;  // answers of the next package requests (200 after the list)
  std::function<void()> on_package;
  std::vector<std::chrono::seconds> list_requests;
  int package_requests = 0;
  std::size_t failing_lists = 0;  // the first requests of the list that fail
  std::string old_program = "#!/bin/sh\necho old\n";

  // Starts over with an idle status, no pending update and the old program on disk, but keeps the
  // server, the clock and the request counters. The data folder is the same one as before, so a
  // test that compares the whole log must remove it itself.
  void fresh_host() {
    host = std::make_shared<Host>();
    // client() carries the server's port, which is known only after start(); SetUp keeps to that
    // order.
    host->client = server.client();
    host->data = {tmp / "data", tmp / "data" / "cache"};
    host->program = tmp / "app" / "qor_launcher";
    fs::create_directories(host->program.parent_path());
    testing_support::write_text(host->program, old_program);
    fs::permissions(host->program, fs::perms(0755));
    // The uninstaller beside the program is what makes this an installed copy. Without it the
    // check would offer the release page only, in mode "portable".
    testing_support::write_text(tmp / "app" / "uninstall.exe", "");
    host->config = json::Object()
                       .add("endpoints", json::Array{json::Value("https://github.com/latest.json")})
                       .add("pubkey", signer.config_key());
  }

  void SetUp() override {
    package = "#!/bin/sh\necho new\n";
    // The signature covers signed_package while package is what gets served. A test that changes
    // one must change the other too, unless it wants a mismatch.
    signed_package = package;
    server.http().Get(list_path, [this](const httplib::Request& req, httplib::Response& res) {
      EXPECT_EQ(req.get_header_value("Accept"), "application/vnd.github+json");
      EXPECT_EQ(req.get_param_value("per_page"), "30");
      std::lock_guard lock(m);
      // The time is taken from the test clock and recorded before the answer is chosen. The
      // request therefore counts itself: with failing_lists at 2, the first and second get 500 and
      // the third is answered normally.
      list_requests.push_back(clock->elapsed());
      res.status = list_requests.size() <= failing_lists ? 500 : releases_status;
      res.set_content(releases, "application/json");
    });
    server.http().Get(
        "/qor-pc/qor-launcher/releases/download/launcher-v0.5.0/latest.json",
        [this](const httplib::Request&, httplib::Response& res) {
          std::lock_guard lock(m);
          // The manifest lists only the platform this test was built for, so the launcher finds an
          // entry wherever the tests run.
          std::string target(platform::self_update::update_target());
          res.set_content(
              json::write(json::Object()
                              .add("version", manifest_version)
                              .add("platforms",
                                   json::Object().add(target, json::Object()
                                                                  .add("url", manifest_package)
                                                                  .add("signature", minisign_test::base64(signer.sign(
                                                                                        signed_package)))))),
              "application/json");
        });
    server.http().Get("/pkg", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m);
      ++package_requests;
      // Runs before the answer is sent, so whatever it changes takes effect in mid-download. `m`
      // is held here, so the callback must not lock it again.
      if (on_package) on_package();
      int status = 200;
      if (!package_statuses.empty()) {
        // Statuses are used up front to back; once the list is empty, every further request gets
        // the package.
        status = package_statuses.front();
        package_statuses.erase(package_statuses.begin());
      }
      res.status = status;
      if (status == 200) res.set_content(package, "application/octet-stream");
    });
    // Release downloads are redirected in practice; these send the request on to another host.
    auto redirect = [this](std::string path, std::string to) {
      // The target is captured by value because the handler outlives the call that registers it.
      server.http().Get(path, [to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, 302); });
    };
    redirect("/redirected/pkg", "https://objects.githubusercontent.com/pkg");
    // On evil.example the /pkg route answers too and would raise package_requests, so an unchanged
    // count proves that the redirect was not followed.
    redirect("/to-evil/pkg", "https://evil.example/pkg");
    redirect("/to-evil/latest.json",
             "https://evil.example/qor-pc/qor-launcher/releases/download/launcher-v0.5.0/latest.json");
    server.start();
    fresh_host();
  }

  // Returns the lines of update.log without their "[<seconds>] " prefix, so tests can compare
  // exact text. Each line must end in a line feed, and a message must not contain a bare one, or
  // the check for '[' fails. A missing file counts as an empty log.
  std::string log() {
    std::error_code ec;
    if (!fs::exists(launcher::update_log_file(host->data), ec)) return "";
    std::string text = testing_support::read_text(launcher::update_log_file(host->data));
    // Without the time stamps.
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::string line = text.substr(start, lf - start);
      EXPECT_EQ(line[0], '[');
      out += line.substr(line.find("] ") + 2) + "\n";
      start = lf + 1;
    }
    return out;
  }
  // Waits for the busy flag to fall. A flag not yet raised would end the wait as well, so this
  // belongs after a call that has started an installation.
  void wait_for_the_installation() {
    ASSERT_TRUE(testing_support::wait_until([this] { return !host->busy.load(); }, "the installation to end"));
  }
};

TEST(ReleaseFeed, NewestUsableRelease) {
  // Folds the outcome into one line: version, page and manifest address, with "-" when the release
  // has no manifest.
  auto pick = [](std::string text) -> std::string {
    auto list = launcher::parse_release_list(text);
    if (!list) return "error: " + list.error();
    auto c = launcher::pick_newest_release(*list);
    if (!c) return "none";
    return c->version.text() + " " + c->pageUrl + " " + c->manifestUrl.value_or("-");
  };
  // The manifest address is the page with "m-" in front, so a mix-up between two releases would
  // show in the result.
  auto r = [](std::string tag, std::string page, bool pre = false, std::string asset = "latest.json",
              bool draft = false) {
    return json::write(
        json::Object()
            .add("tag_name", tag)
            .add("html_url", page)
            .add("draft", draft)
            .add("prerelease", pre)
            .add("assets", json::Array{json::Object().add("name", asset).add("browser_download_url", "m-" + page)}));
  };
  EXPECT_EQ(pick("[]"), "none");
  EXPECT_EQ(
      pick("[" + r("launcher-v0.6.0", "a", true) + "," + r("launcher-v0.7.0", "b", false, "latest.json", true) + "]"),
      "none");
  EXPECT_EQ(pick("[" + r("launcher-v0.5.0", "a") + "," + r("launcher-v0.5.0", "b") + "]"), "0.5.0 b m-b");
  // Only the pre-release flag excludes a release, not the version's own suffix: 0.6.0 is flagged
  // and skipped, while 0.6.0-rc.1 is not flagged and beats 0.5.0.
  EXPECT_EQ(pick("[" + r("launcher-v0.6.0", "a", true) + "," + r("launcher-v0.6.0-rc.1", "b") + "," +
                 r("launcher-v0.5.0", "c") + "]"),
            "0.6.0-rc.1 b m-b");
  EXPECT_EQ(pick("[" + r("launcher-v0.5.0", "a", false, "Latest.json") + "]"), "0.5.0 a -");
  EXPECT_EQ(pick("[" + r("Launcher-v0.9.0", "a") + "," + r("v0.8.0", "b") + "," + r("launcher-v0.5.0", "c") + "]"),
            "0.5.0 c m-c");
  // Absent fields take their defaults and unknown keys are passed over. The page is empty, hence
  // two spaces in a row.
  EXPECT_EQ(pick(R"( [{"tag_name":"launcher-v0.5.0","extra":{"x":[1,2]}}] )"), "0.5.0  -");
  EXPECT_EQ(pick(R"({"message":"Not Found"})"), "error: invalid type: map, expected a sequence");
  EXPECT_EQ(pick(R"([{"tag_name":"launcher-v0.5.0","tag_name":"launcher-v0.6.0"}])").substr(0, 7), "error: ");
  EXPECT_EQ(pick(R"([{"draft":"no"}])"), "error: invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(pick("[1] x").substr(0, 7), "error: ");

  for (const char* tag :
       {"launcher-v", "Launcher-v0.5.0", "launcher0.5.0", "launcher-v0.5", "launcher-v 0.5.0", "launcher-vv0.5.0"})
    EXPECT_FALSE(launcher::parse_release_tag(tag).has_value()) << tag;
  EXPECT_EQ(launcher::parse_release_tag("launcher-v0.5.0-beta.1")->text(), "0.5.0-beta.1");
  EXPECT_FALSE(launcher::is_newer_version(*launcher::parse_release_tag("launcher-v0.4.0"), "0.4.0"));
  // Build metadata counts in this comparison: 0.4.0+1 is newer than 0.4.0, although the precedence
  // rules of semantic versioning would call them equal.
  EXPECT_TRUE(launcher::is_newer_version(*launcher::parse_release_tag("launcher-v0.4.0+1"), "0.4.0"));
  EXPECT_TRUE(launcher::is_newer_version(*launcher::parse_release_tag("launcher-v0.5.0-rc.1"), "0.4.0"));
  // The current version is read without a prefix. "v0.4.0" is not a semantic version, and against
  // such a text no release is newer.
  EXPECT_FALSE(launcher::is_newer_version(*launcher::parse_release_tag("launcher-v0.5.0"), "v0.4.0"));
}

TEST(ReleaseFeed, AllowedAddressesKeysAndPortableCopies) {
  for (const char* ok : {"https://github.com/qor-pc/qor-launcher/releases/tag/x", "https://api.github.com",
                         "https://objects.githubusercontent.com/x?y", "https://a.b.githubusercontent.com#f"})
    EXPECT_TRUE(launcher::is_allowed_update_url(ok)) << ok;
  // Hosts are compared as written: another case, a port or a user name refuses the address. The
  // content domain is accepted only with a label and a dot in front, which rules out both the bare
  // domain and evilgithubusercontent.com. A backslash is refused in the path as well.
  for (const char* bad : {"http://github.com/x", "HTTPS://github.com/x", "https://GitHub.com/x",
                          "https://github.com:443/x", "https://user@github.com/x", "https://github.com@evil.example/",
                          "https://githubusercontent.com/x", "https://evilgithubusercontent.com/x",
                          "https://github.com.evil.example/", "https://gist.github.com/x", "", "https://",
                          // A browser reads "\\" as "/" and drops tabs and line breaks: these open another host.
                          "https://evil.example\\.githubusercontent.com/x", "https://github.com\\@evil.example/",
                          "https://evil.example\t.githubusercontent.com/", "https://github.com/x\\y",
                          "https://evil.example%2f.githubusercontent.com/x", "https://github.com\n/x"})
    EXPECT_FALSE(launcher::is_allowed_update_url(bad)) << bad;

  minisign_test::Signer signer;
  EXPECT_TRUE(launcher::is_usable_updater_key(signer.config_key()));
  // Blanks around the key are ignored, even Unicode ones such as the em space U+2003 at its end.
  EXPECT_TRUE(launcher::is_usable_updater_key(" \t" + signer.config_key() + "\u2003\n"));
  // The inputs are a placeholder that was never replaced, blanks, Base64 with its first character
  // cut off, and well-formed Base64 around texts with a single line, a first line of another form,
  // or a byte that is not UTF-8.
  for (std::string bad :
       {std::string("REPLACE_WITH_THE_UPDATER_PUBLIC_KEY"), std::string("  "), signer.config_key().substr(1),
        minisign_test::base64("untrusted comment: one line\n"), minisign_test::base64("comment\nkey\n"),
        minisign_test::base64("untrusted comment: \xff\nk\n")})
    EXPECT_FALSE(launcher::is_usable_updater_key(bad)) << bad;

  testing_support::TempDir tmp;
  testing_support::write_text(tmp / "launcher", "");
  EXPECT_TRUE(launcher::is_portable_install(tmp / "launcher"));
  EXPECT_TRUE(launcher::is_portable_install(""));
  // A folder of that name does not count as an uninstaller. It has to be removed again before a
  // file can take its place.
  fs::create_directories(tmp / "uninstall.exe");
  EXPECT_TRUE(launcher::is_portable_install(tmp / "launcher"));
  fs::remove(tmp / "uninstall.exe");
  testing_support::write_text(tmp / "uninstall.exe", "");
  EXPECT_FALSE(launcher::is_portable_install(tmp / "launcher"));
}

TEST_F(Updates, AutomaticCheckPreparesTheUpdate) {
  EXPECT_TRUE(launcher::check_for_update(*host));
  EXPECT_EQ(
      status_json(*host),
      R"({"phase":"available","mode":"automatic","version":"0.5.0","pageUrl":"https://github.com/qor-pc/qor-launcher/releases/tag/v5","done":0,"total":0,"error":""})");
  EXPECT_EQ(log(), "0.5.0 is available (mode Automatic)\n");
  {
    // The lock is confined to this block because the next check goes to the pending update itself
    // and would wait for it.
    auto pending = host->pending.lock();
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ((*pending)->update.url, package_url);
    (*pending)->bytes = std::vector<std::uint8_t>{1, 2, 3};  // as if downloaded
  }
  // The same version again keeps the downloaded package.
  EXPECT_TRUE(launcher::check_for_update(*host));
  {
    auto pending = host->pending.lock();
    ASSERT_TRUE(pending->has_value() && (*pending)->bytes);
  }
  ASSERT_EQ(host->events.size(), 2u);
  EXPECT_EQ(host->events[0].substr(0, 13), "update-state ");
  // Nothing newer: idle, the pending update dropped, no line.
  releases = "[]";
  EXPECT_TRUE(launcher::check_for_update(*host));
  EXPECT_EQ(status_json(*host),
            R"({"phase":"idle","mode":"manual","version":"","pageUrl":"","done":0,"total":0,"error":""})");
  EXPECT_FALSE(host->pending.lock()->has_value());
  // The second check logged its line again although the version was known; the third, which found
  // nothing, added none.
  EXPECT_EQ(log(), "0.5.0 is available (mode Automatic)\n0.5.0 is available (mode Automatic)\n");
  // A busy launcher skips the check entirely.
  host->busy = true;
  // Skipping is not a failure, so the result is true. The count stays at the three checks made
  // before.
  EXPECT_TRUE(launcher::check_for_update(*host));
  EXPECT_EQ(list_requests.size(), 3u);
}

// Each way a check fails or falls back to the release page: the result, the status and update.log.
TEST_F(Updates, FailuresAndManualModes) {
  std::string page = "https://github.com/qor-pc/qor-launcher/releases/tag/v5";
  std::string available_manual = R"({"phase":"available","mode":"manual","version":"0.5.0","pageUrl":")" + page +
                                 R"(","done":0,"total":0,"error":""})";
  std::string idle = R"({"phase":"idle","mode":"manual","version":"","pageUrl":"","done":0,"total":0,"error":""})";
  // The result is false only when the release list could not be fetched or read. Once a newer
  // release is known, a missing key or unusable manifest merely lowers the mode to manual, with
  // the reason in the log. The oversized feed is blanks between brackets, which would be a valid
  // empty list, so only the size limit can refuse it.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool result;
    std::string status;
    std::string log;
  } cases[] = {
      {"an error answer", [&] { releases_status = 500; }, false, idle,
       "check failed: the release list could not be fetched: http status: 500\n"},
      {"an object", [&] { releases = R"({"message":"rate limited"})"; }, false, idle,
       "check failed: unexpected release list: invalid type: map, expected a sequence\n"},
      {"a feed over 10 MiB", [&] { releases = "[" + std::string(11 << 20, ' ') + "]"; }, false, idle,
       "check failed: the release list could not be read: the answer is larger than 10485760 bytes\n"},
      {"not UTF-8", [&] { releases = "[\"\xff\"]"; }, false, idle,
       "check failed: the release list could not be read: the answer is not UTF-8\n"},
      {"only the current version", [&] { releases = "[" + release("launcher-v0.4.0", page) + "]"; }, true, idle, ""},
      {"the placeholder key",
       [&] { host->config = json::Object().add("pubkey", "REPLACE_WITH_THE_UPDATER_PUBLIC_KEY"); }, true,
       available_manual,
       "0.5.0 is available but cannot be installed in place: no usable updater public key\n"
       "0.5.0 is available (mode Manual)\n"},
      {"no updater section", [&] { host->config.reset(); }, true, available_manual,
       "0.5.0 is available but cannot be installed in place: no usable updater public key\n"
       "0.5.0 is available (mode Manual)\n"},
      {"no latest.json",
       [&] { releases = "[" + release("launcher-v0.5.0", page, manifest_url, false, "Latest.json") + "]"; }, true,
       available_manual,
       "0.5.0 is available but cannot be installed in place: the release has no latest.json\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a manifest on another host",
       [&] { releases = "[" + release("launcher-v0.5.0", page, "https://example.com/latest.json") + "]"; }, true,
       available_manual,
       "the manifest of 0.5.0 could not be used: refusing to read the manifest from https://example.com/latest.json\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a manifest that is not newer", [&] { manifest_version = "0.4.0"; }, true, available_manual,
       "the manifest of 0.5.0 could not be used: the manifest offers 0.4.0, which is not newer than 0.4.0\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a manifest that redirects to another host",
       [&] { releases = "[" + release("launcher-v0.5.0", page, "https://github.com/to-evil/latest.json") + "]"; }, true,
       available_manual,
       "the manifest of 0.5.0 could not be used: the manifest could not be fetched: refusing to fetch "
       "https://evil.example/qor-pc/qor-launcher/releases/download/launcher-v0.5.0/latest.json\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a manifest address that is not a URL",
       [&] { releases = "[" + release("launcher-v0.5.0", page, "https://github.com/a b/latest.json") + "]"; }, true,
       available_manual,
       "the manifest of 0.5.0 could not be used: bad manifest address: Bad path\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a manifest text with a line break", [&] { manifest_version = "1.0\n[1] installing 6.6.6"; }, true,
       available_manual,
       "the manifest of 0.5.0 could not be used: the manifest's version is not a semantic version: "
       "1.0\\n[1] installing 6.6.6\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a package on another host", [&] { manifest_package = "https://example.com/pkg"; }, true, available_manual,
       "the manifest of 0.5.0 could not be used: refusing to download the package from https://example.com/pkg\n"
       "0.5.0 is available (mode Manual)\n"},
      {"a portable copy", [&] { fs::remove(tmp / "app" / "uninstall.exe"); }, true,
       R"({"phase":"available","mode":"portable","version":"0.5.0","pageUrl":")" + page +
           R"(","done":0,"total":0,"error":""})",
       "0.5.0 is available (mode Portable)\n"},
  };
  for (const Case& c : cases) {
    // The fresh host must come before arrange(), since some cases take away its configuration or
    // its uninstaller.
    fresh_host();
    c.arrange();
    EXPECT_EQ(launcher::check_for_update(*host), c.result) << c.what;
    EXPECT_EQ(status_json(*host), c.status) << c.what;
    EXPECT_EQ(log(), c.log) << c.what;
    EXPECT_FALSE(host->pending.lock()->has_value()) << c.what;
    // The next host writes to the same folder, so the log has to go. The lines below likewise undo
    // what a case may have changed on the server's side.
    fs::remove_all(host->data.data);
    releases = "[" + release("launcher-v0.5.0", page) + "]";
    releases_status = 200;
    manifest_version = "0.5.0";
    manifest_package = package_url;
  }
}

TEST_F(Updates, FailedInstallationStaysVisibleThroughLaterChecks) {
  ASSERT_TRUE(launcher::check_for_update(*host));
  {
    auto s = host->status.lock();
    // Set by hand to stand for an earlier failed installation. As the JSON below shows, phase 4 is
    // written as "error" and mode 2 as "automatic".
    s->phase = 4;
    s->error = "it broke";
    s->mode = 2;
  }
  // Finding the same version again must not turn the error back into "available", or the user
  // would lose the reason for the failure.
  ASSERT_TRUE(launcher::check_for_update(*host));
  EXPECT_EQ(
      status_json(*host),
      R"({"phase":"error","mode":"automatic","version":"0.5.0","pageUrl":"https://github.com/qor-pc/qor-launcher/releases/tag/v5","done":0,"total":0,"error":"it broke"})");
  // Not retried automatically, even with autoUpdate on.
  host->settings.autoUpdate = true;
  // The automatic step starts only from an available update. If it also started from an error, a
  // broken update would be downloaded again on every round.
  launcher::auto_install_step(host, clock);
  EXPECT_FALSE(host->busy.load());
  EXPECT_EQ(package_requests, 0);
}

TEST_F(Updates, InstallationReplacesTheProgramAndRestarts) {
  // Nothing has been found yet, so there is no pending update to install.
  EXPECT_EQ(launcher::start_update_install(host, clock).error(), "notAvailable");
  ASSERT_TRUE(launcher::check_for_update(*host));
  launcher::auto_install_step(host, clock);  // autoUpdate is off
  EXPECT_FALSE(host->busy.load());
  host->settings.autoUpdate = true;
  launcher::auto_install_step(host, clock);
  wait_for_the_installation();
  EXPECT_EQ(testing_support::read_text(host->program), package);
  EXPECT_EQ(host->restarts.load(), 1);
  // The last phase comes from the test's restart(), which returns where a real one would end the
  // program. The replaced file and the single restart show that the installation itself went
  // through.
  EXPECT_EQ(host->phases(), (std::vector<std::string>{"available", "downloading", "installing", "error"}));
  EXPECT_EQ(log(),
            "0.5.0 is available (mode Automatic)\ninstalling 0.5.0\n"
            "update to 0.5.0 failed: restarted by the test\n");
  EXPECT_FALSE(host->installing.load());
}

TEST_F(Updates, RefusalsInTheirOrder) {
  ASSERT_TRUE(launcher::check_for_update(*host));
  // Both flags are raised at once so that the answer shows the order: the game is named before the
  // texture pack.
  host->texture = true;
  host->game = true;
  EXPECT_EQ(launcher::start_update_install(host, clock).error(), "busy:game");
  host->game = false;
  EXPECT_EQ(launcher::start_update_install(host, clock).error(), "busy:texturePack");
  host->texture = false;
  host->optimizer = true;
  EXPECT_EQ(launcher::start_update_install(host, clock).error(), "busy:optimizer");
  host->optimizer = false;
  // Raised by hand, as if a check or another installation were under way. The refused call leaves
  // it as it is, so the test lowers it again.
  host->busy = true;
  EXPECT_EQ(launcher::start_update_install(host, clock).error(), "busy:update");
  host->busy = false;
  // Only mode 2, the automatic one, can be installed in place, so any other mode is refused
  // although the update is still pending.
  host->status.lock()->mode = 1;
  EXPECT_EQ(launcher::start_update_install(host, clock).error(), "notAvailable");
  EXPECT_EQ(package_requests, 0);
}

TEST_F(Updates, NetworkFailuresAreRetriedTwiceThenReported) {
  ASSERT_TRUE(launcher::check_for_update(*host));
  // Every HTTP error counts as a network failure, a 404 included. Three attempts use up the list,
  // so the later installation gets a normal answer.
  package_statuses = {503, 404, 500};
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  EXPECT_EQ(package_requests, 3);
  // The waits run on the test clock and take no real time. There are two for three attempts, since
  // the last failure is reported at once.
  EXPECT_EQ(clock->slept(), (std::vector<std::chrono::milliseconds>{3s, 10s}));
  EXPECT_EQ(log(),
            "0.5.0 is available (mode Automatic)\n"
            "download of 0.5.0 failed (http status: 503); trying again in 3 s\n"
            "download of 0.5.0 failed (http status: 404); trying again in 10 s\n"
            "update to 0.5.0 failed: http status: 500\n");
  EXPECT_EQ(status_json(*host).substr(0, 19), R"({"phase":"error","m)");
  EXPECT_EQ(testing_support::read_text(host->program), old_program);
  {
    // The update stays pending without its package: a later installation needs no new check, only
    // a new download.
    auto pending = host->pending.lock();
    ASSERT_TRUE(pending->has_value());
    EXPECT_FALSE((*pending)->bytes.has_value());
  }
  // The command retries from the error, downloading again.
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  EXPECT_EQ(package_requests, 4);
  EXPECT_EQ(host->restarts.load(), 1);
}

// The package may be redirected among the release service's hosts; a redirect anywhere else is refused at
// once, without the retries of a network failure.
TEST_F(Updates, PackageRedirectsStayOnTheReleaseHosts) {
  manifest_package = "https://github.com/redirected/pkg";
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  EXPECT_EQ(testing_support::read_text(host->program), package);
  // Only the final address reaches the /pkg handler; the redirecting path is not counted.
  EXPECT_EQ(package_requests, 1);
  fresh_host();
  // Removes the log of the first half, so that the comparison below covers the refused
  // installation alone.
  fs::remove_all(host->data.data);
  manifest_package = "https://github.com/to-evil/pkg";
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  EXPECT_EQ(log(),
            "0.5.0 is available (mode Automatic)\n"
            "update to 0.5.0 failed: refusing to fetch https://evil.example/pkg\n");
  EXPECT_EQ(package_requests, 1);  // nothing was asked of the other host
  EXPECT_EQ(testing_support::read_text(host->program), old_program);
}

// A server that holds the package download without sending: each attempt ends after the low-speed window
// (shortened here), the installation ends in phase error with that text, and its flags clear.
TEST_F(Updates, StalledDownloadEndsAndItsFlagsClear) {
  // Declared in the test body, so it lets go of the held handlers before the fixture stops its
  // server and joins the thread.
  https_test::Stall stall;
  server.http().Get("/stall", stall.handler("#!"));
  // Shortens a real wait: the window runs on the client's own time and not on the test clock. The
  // three attempts take about a second each, while the pauses of 3 s and 10 s between them cost
  // nothing.
  host->client.low_speed_seconds = 1;
  manifest_package = "https://objects.githubusercontent.com/stall";
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  const std::string stalled = "the transfer stalled: less than 1024 bytes a second for 1 s";
  EXPECT_EQ(log(),
            "0.5.0 is available (mode Automatic)\n"
            "download of 0.5.0 failed (" +
                stalled +
                "); trying again in 3 s\n"
                "download of 0.5.0 failed (" +
                stalled +
                "); trying again in 10 s\n"
                "update to 0.5.0 failed: " +
                stalled + "\n");
  EXPECT_FALSE(host->installing.load());
  EXPECT_NE(status_json(*host).find(R"("phase":"error")"), std::string::npos) << status_json(*host);
}

// A game that starts during the download: the package is held, and the next installation needs no download.
TEST_F(Updates, BusyLauncherKeepsTheDownloadedPackage) {
  ASSERT_TRUE(launcher::check_for_update(*host));
  // The flag rises in the server's handler, when the check for a busy launcher at the start has
  // already passed. The installation must therefore look again after the download, before it
  // touches the program.
  on_package = [this] { host->game = true; };
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  EXPECT_EQ(log(), "0.5.0 is available (mode Automatic)\nupdate to 0.5.0 downloaded; waiting for game\n");
  EXPECT_EQ(status_json(*host).substr(0, 23), R"({"phase":"available","m)");
  EXPECT_EQ(testing_support::read_text(host->program), old_program);
  host->game = false;
  // Marks where the events of the second installation begin.
  std::size_t before = host->events.size();
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  // The count is still one and the first event is already "installing", so the held package was
  // used without a second download.
  EXPECT_EQ(package_requests, 1);
  EXPECT_EQ(host->events[before].find("\"phase\":\"installing\""), 14u) << host->events[before];
  EXPECT_EQ(testing_support::read_text(host->program), package);
}

// Progress at most every 120 ms of the clock; an answer without a length keeps total 0.
TEST_F(Updates, ProgressRhythmAndUnknownLengths) {
  package = "#!/bin/sh\n#" + std::string(2 << 20, 'x') + "\n";
  // The signature must follow the new package, or the installation would fail at its check.
  signed_package = package;
  clock->tick(50ms);  // every chunk reads the clock once: a report every third chunk
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  // Picks the progress reports out of all events; the first "downloading" event has done at 0 and
  // is left out.
  std::vector<json::Value> downloading;
  for (const std::string& e : host->events) {
    json::Value v = json::parse(e.substr(13)).value();
    if (*v.find("phase") == json::Value("downloading") && v.find("done")->as_integer<std::uint64_t>() > 0u)
      downloading.push_back(v);
  }
  // At least two reports are needed to show a rhythm. The package has 2097164 bytes, so the upper
  // bound below works out as 128 / 2 + 2 = 66.
  ASSERT_GE(downloading.size(), 2u);
  std::uint64_t last = 0;
  for (const json::Value& v : downloading) {
    std::uint64_t done = *v.find("done")->as_integer<std::uint64_t>();
    EXPECT_GT(done, last);
    EXPECT_LE(done, package.size());
    EXPECT_EQ(v.find("total")->as_integer<std::uint64_t>(), package.size());
    last = done;
  }
  // At 16 KiB or less per chunk a report every third chunk is far fewer than one per chunk.
  EXPECT_LT(downloading.size(), package.size() / 16384 / 2 + 2);
  EXPECT_EQ(testing_support::read_text(host->program), package);

  // Chunked: no announced length.
  fresh_host();
  // Chunked encoding sends the same bytes without a Content-Length, so the launcher never learns
  // the total. sink.done() ends the body.
  server.http().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
      sink.write(package.data(), package.size());
      sink.done();
      return true;
    });
  });
  manifest_package = "https://objects.githubusercontent.com/chunked";
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  // Guards against an empty proof: without a single progress event, the check of the total inside
  // the loop would never run.
  bool saw_progress = false;
  for (const std::string& e : host->events) {
    if (e.find("\"phase\":\"downloading\"") != std::string::npos && e.find("\"done\":0,") == std::string::npos) {
      saw_progress = true;
      EXPECT_NE(e.find("\"total\":0,"), std::string::npos) << e;
    }
    // Entering the next phase clears both numbers, so the figures of the download do not linger
    // while the program is replaced.
    if (e.find("\"phase\":\"installing\"") != std::string::npos) {
      EXPECT_NE(e.find("\"done\":0,\"total\":0,"), std::string::npos) << e;
    }
  }
  EXPECT_TRUE(saw_progress);
  EXPECT_EQ(testing_support::read_text(host->program), package);
}

// A package that does not match its signature, or a cut download, installs nothing.
TEST_F(Updates, BadPackagesLeaveTheOldProgram) {
  // The signature is valid but covers one byte more than the package that is served.
  signed_package = package + "#";
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  EXPECT_EQ(
      status_json(*host),
      R"({"phase":"error","mode":"automatic","version":"0.5.0","pageUrl":"https://github.com/qor-pc/qor-launcher/releases/tag/v5","done":0,"total":0,"error":"the package's signature does not match"})");
  EXPECT_EQ(testing_support::read_text(host->program), old_program);
  // The replacement may not stay beside the program either, and the launcher is not restarted.
  EXPECT_FALSE(fs::exists(host->program.string() + ".new"));
  EXPECT_EQ(host->restarts.load(), 0);

  // A connection that ends before the announced length: a network failure, retried.
  server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes and sends 10, so the client can tell that the body is incomplete.
    res.set_content_provider(1000, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      return false;  // the server drops the connection
    });
  });
  manifest_package = "https://objects.githubusercontent.com/cut";
  signed_package = package;
  host->pending.lock()->reset();  // else the check keeps the held update of the same version
  ASSERT_TRUE(launcher::check_for_update(*host));
  ASSERT_TRUE(launcher::start_update_install(host, clock).has_value());
  wait_for_the_installation();
  std::string text = log();
  // The reason for the last failure is left open, because its wording comes from the client. The
  // retry line before it proves that all three attempts were made.
  EXPECT_NE(text.find("trying again in 10 s\nupdate to 0.5.0 failed: "), std::string::npos) << text;
  EXPECT_EQ(testing_support::read_text(host->program), old_program);
}

// The loop on a test clock: first check after 8 s, half an hour after a failure, six hours after a success,
// on the 20-second rhythm.
TEST_F(Updates, LoopCadence) {
  failing_lists = 2;
  // Sleeps are answered at once; run the loop through 30000 simulated seconds.
  clock->stop_after(1 + 1500);
  // Runs in the test's own thread and returns once the clock's sleep answers false.
  launcher::run_update_loop(host, clock);
  // The first check at 8 s fails, the next at 8 + 1800 = 1808 fails too, the one at 3608 succeeds,
  // and six hours later it is 25208. The check after that would be due at 46808, beyond the end.
  EXPECT_EQ(list_requests, (std::vector<std::chrono::seconds>{8s, 1808s, 3608s, 25208s}));
  // One sleep of 8 s and 1500 of 20 s make 30008 s. Both intervals are multiples of 20, so the
  // checks fall exactly on their times.
  EXPECT_EQ(clock->elapsed(), 30008s);
}

}  // namespace

// The session report: scrubbing rules, the cut of long logs, the zip as tools nobody here wrote read it, and
// the report document's shape.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "common/testing/testing.hpp"
#include "launcher/game/session_record.hpp"
#include "launcher/report/report.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using namespace launcher;

// The folder ends in the user's name, so both rules could claim the same text. The expected
// results show that the folder rule goes first: C:/Users/bob/AppData becomes <HOME>/AppData, not
// C:/Users/<USER>/AppData.
ScrubRules home_rules() {
  ScrubRules r;
  add_path_rule(r, "C:/Users/bob", "<HOME>");
  add_name_rule(r, "bob", "<USER>");
  return r;
}

// Covers how a rule matches, which rules are refused when added, and which rule wins when several
// fit.
TEST(Scrub, FoldersAndNamesAtTheirBoundaries) {
  ScrubRules r = home_rules();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/Users/bob/AppData", "<HOME>/AppData"},
      {"c:/users/BOB/x", "<HOME>/x"},
      {"C://Users\\bob/x", "<HOME>/x"},
      {"C:/Users/bobby", "C:/Users/bobby"},
      {"XC:/Users/bob", "XC:/Users/<USER>"},  // not the folder; the name alone
      {"user=bob;", "user=<USER>;"},
      {"x_bob", "x_<USER>"},
      {"bobby bob2", "bobby bob2"},
      {"\\\\?\\C:\\Users\\bob\\x", "<HOME>\\x"},
      {"//?/C:/Users/bob", "<HOME>"},
      {"a_C:/Users/bob", "a_C:/Users/<USER>"},  // a path rule does not match right after an underscore
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_text(r, c.in), c.out) << c.in;
  // Without rules the text comes back unchanged; nothing is folded or normalised on the way.
  EXPECT_EQ(scrub_text({}, "C:/Users/BOB"), "C:/Users/BOB");

  // A rule that could hit ordinary text is dropped when it is added, so the set stays empty after
  // four calls.
  ScrubRules q;
  add_name_rule(q, "bo", "<USER>");      // too short
  add_name_rule(q, "b@b", "<USER>");     // another character
  add_path_rule(q, "C:/", "<INSTALL>");  // a bare drive
  add_path_rule(q, "abc", "<INSTALL>");  // three characters
  EXPECT_TRUE(q.empty());
  // Four characters with a folder after the drive are enough. The size of 1 also shows that the
  // refused rules left nothing behind.
  add_path_rule(q, "C:/a", "<INSTALL>");
  EXPECT_EQ(q.size(), 1u);

  // The longer folder first; at equal length the earlier rule.
  ScrubRules d;
  // The shorter folder is added first on purpose: if rules ran in the order they were added, the
  // data folder would come out as <HOME>/.local/share/QOR.
  add_path_rule(d, "/home/bob", "<HOME>");
  add_path_rule(d, "/home/bob/.local/share/QOR", "<DATA>");
  // The same folder under two placeholders, as when the disc image lies in the game's folder; the
  // one added first gives the text its placeholder.
  add_path_rule(d, "/games/q", "<ISO_DIR>");
  add_path_rule(d, "/games/q", "<GAME>");
  EXPECT_EQ(scrub_text(d, "/home/bob/.local/share/QOR/logs /home/bob/x /games/q/a.iso"),
            "<DATA>/logs <HOME>/x <ISO_DIR>/a.iso");
  // Non-ASCII folders fold too.
  ScrubRules u;
  // In UTF-8 É and é are two bytes each, so lowering ASCII letters alone would not make these two
  // spellings equal.
  add_path_rule(u, "/home/ÉLODIE", "<HOME>");
  EXPECT_EQ(scrub_text(u, "/home/élodie/x"), "<HOME>/x");
}

TEST(Scrub, SecretLookingNamesAreRedacted) {
  // The value is bob throughout, which the name rule would turn into <USER>. Getting <redacted>
  // instead proves that the variable's name decided and the value was not merely scrubbed.
  ScrubRules r = home_rules();
  for (const char* name :
       {"PC_RA_USERNAME", "pc_ra_username", "MY_TOKEN_FILE", "db_password", "X_SECRET", "CREDENTIALS"})
    EXPECT_EQ(redact_env_value(r, name, "bob"), "<redacted>") << name;
  // Sharing the PC_RA_ prefix is not enough to be redacted; this value just goes through the
  // rules.
  EXPECT_EQ(redact_env_value(r, "PC_RA_HARDCORE", "bob"), "<USER>");
}

TEST(Report, LogsAreCutAtLineStarts) {
  // A log of exactly the budget is returned whole, without a marker.
  EXPECT_EQ(cut_log(std::string(100, 'a'), 100), std::string(100, 'a'));
  // Lines are 100 bytes including the newline, so a kept part made of whole lines has a length
  // divisible by 100, which the tail check below relies on.
  std::string lines;
  while (lines.size() < 10 * 1024 * 1024) lines += std::string(99, 'x') + "\n";
  std::string cut = cut_log(lines, 4 * 1024 * 1024);
  // The marker line separates the kept head from the kept tail, and its position is therefore also
  // the length of the head.
  std::size_t marker = cut.find("[... ");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(cut[marker - 1], '\n');  // the head ends at a line end
  // The head gets at most 256 KiB of the budget. With 100-byte lines that is at most 2621 lines,
  // or 262100 bytes, as the next line would end past 262144.
  EXPECT_LE(marker, 262144u);
  std::size_t tail = cut.find('\n', marker) + 1;
  EXPECT_EQ((cut.size() - tail) % 100, 0u);  // whole lines only
  // The marker line is subtracted because the budget covers the kept log text and not the marker.
  EXPECT_LE(cut.size() - (tail - marker), 4u * 1024 * 1024);
  // Without a newline there is no line start to move to, so the cut falls at exact byte counts:
  // 262144 bytes of head, 3932160 of tail and 1048576 reported as omitted. The marker then follows
  // the head directly on the same line.
  std::string one(5 * 1024 * 1024, 'y');
  std::string c = cut_log(one, 4 * 1024 * 1024);
  EXPECT_EQ(c, std::string(262144, 'y') + "[... " + std::to_string(one.size() - 4 * 1024 * 1024) +
                   " bytes omitted ...]\n" + std::string(4 * 1024 * 1024 - 262144, 'y'));
}

// A long log is read only where the cut keeps it, and the result is the cut of the whole log.
TEST(Report, LogsAreReadOnlyWhereTheCutKeepsThem) {
  testing_support::TempDir tmp;
  std::string lines;
  // The line length changes with i, so the cut points land at varying places inside lines and a
  // reader that is off by a few bytes gives a different result.
  for (int i = 0; lines.size() < 3 * 1024 * 1024; ++i)
    lines += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\n";
  const std::size_t budget = 1024 * 1024;
  // Besides the long log, the cases are a log of exactly the budget, one a single byte over it,
  // one without any line end, and one whose omitted middle is only about 300000 bytes, where head
  // and tail lie close together in the file.
  for (const std::string& log : {lines, std::string(budget, 'a'), std::string(budget + 1, 'b'),
                                 std::string(3 * budget, 'c'), lines.substr(0, budget + 300000)}) {
    testing_support::write_text(tmp / "x.log", log);
    // cut_log on the whole text is the reference, so a change to the cutting rules has to be made
    // in both functions or this comparison fails.
    EXPECT_EQ(read_log_for_report(tmp / "x.log", budget), cut_log(log, budget)) << log.size();
  }
  // A missing log is told apart from an empty one: there is no text at all.
  EXPECT_FALSE(read_log_for_report(tmp / "missing.log", budget));
}

TEST(Report, Texts) {
  EXPECT_EQ(utc_iso_text(0), "1970-01-01T00:00:00Z");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(utc_iso_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_iso_text(1700000000), "2023-11-14T22:13:20Z");
  // The last second that still fits a four-digit year.
  EXPECT_EQ(utc_iso_text(253402300799), "9999-12-31T23:59:59Z");
  // Build 22631 is at least 22000, so the 10 in the product name is replaced by 11; build 19045
  // below keeps it.
  EXPECT_EQ(windows_name("Windows 10 Pro", "23H2", "22631"), "Windows 11 Pro 23H2 (build 22631)");
  EXPECT_EQ(windows_name("Windows 10 Pro", "22H2", "19045"), "Windows 10 Pro 22H2 (build 19045)");
  // The spaces around the build are trimmed before it is read, and an empty display version leaves
  // no double space. 22000 and 21999 are the two sides of the limit.
  EXPECT_EQ(windows_name("Windows 10 Home", "", " 22000 "), "Windows 11 Home (build 22000)");
  EXPECT_EQ(windows_name("Windows 10 Home", "", "21999"), "Windows 10 Home (build 21999)");
  // A build that is not a plain number is left out together with its parentheses, and the product
  // name stays as given. Zero, below, is treated the same way.
  for (const char* bad : {"abc", "-1", "+", ""})
    EXPECT_EQ(windows_name("Windows 10 X", "", bad), "Windows 10 X") << bad;
  EXPECT_EQ(windows_name("Windows 10 X", "", "0"), "Windows 10 X");
  // Only the first Windows 10 in the product name is replaced.
  EXPECT_EQ(windows_name("Windows 10 / Windows 10", "", "22000"), "Windows 11 / Windows 10 (build 22000)");
  // PRETTY_NAME is found on a later line, and its quotes are not part of the name.
  EXPECT_EQ(linux_name("ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0"),
            "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)");
  EXPECT_FALSE(linux_name("ID=x\n", "6.1"));
}

// Without the variables the account database names the user and the home folder. Exports run on the blocking
// pool, two at once when the page asks twice: the lookups must not share a buffer (a ThreadSanitizer build
// reports a race here otherwise).
TEST(SystemInfo, AccountFromTheDatabaseOnTwoThreadsAtOnce) {
  // The variables are saved here and put back after the threads have ended, because changing the
  // environment while another thread reads it is a data race.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"USERNAME", "USER", "LOGNAME", "HOME"})
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
  for (const char* name : {"USERNAME", "USER", "LOGNAME", "HOME"}) ::unsetenv(name);
  const passwd* me = getpwuid(getuid());
  ASSERT_TRUE(me);
  // getpwuid returns a pointer into storage that a later call may overwrite, so the texts are
  // copied before the threads start their own lookups.
  const std::string name = me->pw_name, home = me->pw_dir;
  // Both elements exist before the threads start and the vector does not grow, so the references
  // the threads hold stay valid and each thread writes to its own element.
  std::vector<SystemInfo> seen(2);
  {
    std::vector<std::thread> threads;
    for (SystemInfo& s : seen) threads.emplace_back([&s] { s = collect_system_info(); });
    for (std::thread& t : threads) t.join();
  }
  for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
  for (const SystemInfo& s : seen) {
    // userName is an optional, so an empty one fails this comparison too.
    EXPECT_EQ(s.userName, name);
    EXPECT_EQ(s.profileFolder, fs::path(home));
  }
}

// Gives each test its own temporary folder and a context with fixed values. The system facts are
// filled in by hand instead of collected, so the results do not depend on the machine that runs
// the tests.
struct Export : ::testing::Test {
  testing_support::TempDir tmp;
  ReportContext context;
  SystemInfo system;
  void SetUp() override {
    context.dataDirs = DataDirs{tmp / "data", tmp / "cache"};
    context.settings = default_settings();
    context.launcherVersion = "0.4.0";
    // This second is 2023-11-14 22:13:20 UTC, which the report names and time texts expected below
    // are made from.
    context.createdAt = 1700000000;
    system.userName = "bob";
    system.profileFolder = tmp / "home";
    system.tempFolder = tmp / "temp";
  }
  std::vector<std::string> zip_names(const fs::path& zip) {
    // With -1 zipinfo prints one name per line in archive order, so comparing the result also
    // checks the order of the entries.
    auto r = testing_support::run({"zipinfo", "-1", zip.string()});
    // An ASSERT macro returns without a value and therefore cannot be used in a function that
    // returns one; the same holds for unzip_entry.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t nl = r.out.find('\n', at);
      names.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    return names;
  }
  std::string unzip_entry(const fs::path& zip, const std::string& name) {
    // With -p unzip writes the entry's bytes to standard output unconverted, so the tests can tell
    // \r\n from \n.
    auto r = testing_support::run({"unzip", "-p", zip.string(), name});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(Export, WithoutLogsTheZipHoldsTheThreeFixedEntries) {
  auto exported = export_report(context, system, {});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(exported->name, "qor-report-20231114-221320.zip");
  // With -t unzip reads every entry and compares its checksum, which listing the names would not
  // do.
  EXPECT_EQ(testing_support::run({"unzip", "-tq", exported->path.string()}).exit_code, 0);
  EXPECT_EQ(zip_names(exported->path), (std::vector<std::string>{"README.txt", "report.json", "markers.txt"}));
  // The markers entry exists even when no marker was set, so a reader can tell none from a lost
  // file.
  EXPECT_EQ(unzip_entry(exported->path, "markers.txt"), "(no markers)\r\n");
  std::string readme = unzip_entry(exported->path, "README.txt");
  EXPECT_TRUE(readme.starts_with("QOR VALEN (2005) PC PORT: SESSION REPORT\r\n\r\n"));
  EXPECT_TRUE(readme.ends_with("being written.\r\n"));
  // It promises only what the scrub does: logs are not searched for passwords, and other encodings are named.
  EXPECT_EQ(readme.find("screenshots, passwords."), std::string::npos);
  EXPECT_NE(readme.find("Logs are not\r\nsearched for passwords or keys"), std::string::npos);
  EXPECT_NE(readme.find("(Latin-1, UTF-16)"), std::string::npos);
  auto r = testing_support::run({"zipinfo", "-l", exported->path.string()});
  EXPECT_NE(r.out.find("-rw-r--r--"), std::string::npos) << r.out;
  // Entries are deflated and carry 1 January 1980, the earliest date a zip entry's time field can
  // hold, rather than the time of the export.
  EXPECT_NE(r.out.find("defN 80-Jan-01 00:00"), std::string::npos) << r.out;
  // The temporary file has become the finished report, so its name must be free again.
  EXPECT_FALSE(fs::exists(tmp / "data" / "reports" / "qor-report-20231114-221320.zip.part"));
}

TEST_F(Export, LogsAreScrubbedAndLoginLinesRemoved) {
  fs::create_directories(tmp / "data" / "logs");
  // Mixes both line ends and leaves the last line without one. The login line loses its \r along
  // with its text, the other lines keep their bytes, and the upper-case variant stays because that
  // match depends on letter case.
  testing_support::write_text(tmp / "data" / "logs" / "last.log",
                              "start\r\n[ra] Attempting to log in as bob\r\nopened " + (tmp / "home").string() +
                                  "/x\nATTEMPTING TO LOG IN stays\nend");
  testing_support::write_text(tmp / "data" / "logs" / "kit.log", "kit\n");
  ASSERT_TRUE(append_marker(tmp / "data", "boss fight in " + (tmp / "home").string(), 1700000000, false));
  // qor_y is missing from the result because the prefix match depends on letter case, and the
  // remaining keys come out in byte order although QOR_X was passed first.
  auto exported = export_report(context, system, {{"QOR_X", "1"}, {"PC_RA_USERNAME", "x"}, {"qor_y", "1"}});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(zip_names(exported->path),
            (std::vector<std::string>{"README.txt", "report.json", "markers.txt", "logs/last.log", "logs/kit.log"}));
  EXPECT_EQ(unzip_entry(exported->path, "logs/last.log"),
            "start\r\n[login line removed]\nopened <HOME>/x\nATTEMPTING TO LOG IN stays\nend");
  EXPECT_EQ(unzip_entry(exported->path, "markers.txt"), "[2023-11-14T22:13:20Z] boss fight in <HOME>\r\n");
  auto doc = json::parse(unzip_entry(exported->path, "report.json"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(json::write(*doc->find("launcherEnvironment")), R"({"PC_RA_USERNAME":"<redacted>","QOR_X":"1"})");
}

TEST_F(Export, SameSecondGetsSuffixesAndOnlyTenAreKept) {
  std::vector<std::string> names;
  // The time does not change between the exports, so the first gets the plain name and the next
  // two get -2 and -3 instead of overwriting it.
  for (int i = 0; i < 3; ++i) names.push_back(export_report(context, system, {})->name);
  EXPECT_EQ(names, (std::vector<std::string>{"qor-report-20231114-221320.zip", "qor-report-20231114-221320-2.zip",
                                             "qor-report-20231114-221320-3.zip"}));
  fs::path reports = tmp / "data" / "reports";
  testing_support::write_text(reports / "qor-report-notes.txt", "x");
  // Sorted by name this would be the oldest file in the folder, so it would be the first to go if
  // temporaries counted as reports.
  testing_support::write_text(reports / "qor-report-00000000-000000.zip.part", "x");
  // Ten more exports with earlier times bring the total to 13, of which three must go. Age is
  // taken from the time in the name: by file time the three from 2023 would be the oldest, yet it
  // is 2020-09-13 12:26:40 that disappears.
  for (int i = 0; i < 10; ++i) {
    context.createdAt = 1600000000 + i;
    ASSERT_TRUE(export_report(context, system, {}));
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(reports)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left.size(), 12u);  // ten reports, the .txt and the leftover temporary
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.ends_with(".zip"); }), 10);
  EXPECT_FALSE(fs::exists(reports / "qor-report-20200913-122640.zip"));  // the oldest went
  // The zip writer itself refuses entry names it does not know, so a new kind of entry has to be
  // allowed there as well.
  EXPECT_EQ(write_report_zip(tmp / "x.zip", {{"secret.txt", "x"}}).error(), "secret.txt is not allowed in a report");
}

// Every folder and name of the player, in the spellings the rules match, planted in logs, settings values,
// environment values and marker notes: none reaches any entry of the zip.
TEST_F(Export, NoFolderOrNameReachesTheZip) {
  // The folder name contains a space and differs from the user name, so the folder rule has to
  // match it without help from the name rule.
  fs::path home = tmp / "home" / "Alice Smith";
  system.profileFolder = home;
  system.userName = "alicesmith";
  system.computerName = "ALICE-PC";
  system.launcherFolder = tmp / "opt" / "qor-launcher";
  context.settings.optimizationDestination = (tmp / "games" / "QorInstall").string();
  context.settings.iso = (tmp / "discs" / "mine.iso").string();
  context.settings.elf = (tmp / "games" / "QorInstall" / "game" / "SCUS_912.04").string();
  context.settings.executable = (tmp / "runner" / "qor-2005.exe").string();
  context.settings.retroAchievementsUser = "ra_player";
  // For the disc image and the runner the folder is listed, not the file: the path's folder must
  // disappear, while a file name such as mine.iso may stay.
  const std::vector<std::string> secrets = {home.string(),
                                            tmp.path().string() + "/data",
                                            system.tempFolder.string(),
                                            tmp.path().string() + "/discs",
                                            context.settings.optimizationDestination,
                                            tmp.path().string() + "/runner",
                                            system.launcherFolder->string(),
                                            "alicesmith",
                                            "ALICE-PC",
                                            "ra_player"};
  std::string planted;
  for (const std::string& t : secrets) {
    // Each text is planted as given with a file behind it, in upper case, with backslashes, and
    // once more right before the line end, where no separator follows.
    std::string upper = t, back = t;
    // toupper is undefined for negative values other than EOF, so the character goes through
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : back)
      if (c == '/') c = '\\';
    planted += "at " + t + "/f and " + upper + " and " + back + "\\f and " + t + "\n";
  }
  context.settings.padDeviceName = planted;  // a settings text
  fs::create_directories(tmp / "data" / "logs");
  for (const char* log : {"last.log", "install.log", "kit.log"})
    testing_support::write_text(tmp / "data" / "logs" / log, planted);
  ASSERT_TRUE(append_marker(tmp / "data", "note " + home.string() + " alicesmith", 1700000000, false));
  auto exported = export_report(context, system, {{"QOR_WHERE", planted}, {"PC_X", home.string()}});
  ASSERT_TRUE(exported) << exported.error();
  for (const std::string& name : zip_names(exported->path)) {
    if (name == "README.txt") continue;
    std::string text = unzip_entry(exported->path, name);
    // Both sides are lowered before the search, so a copy that survived in upper case is found as
    // well.
    std::string folded = text;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& t : secrets) {
      std::string lower = t;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(folded.find(lower), std::string::npos) << t << " in " << name;
    }
  }
}

// The zip is made in memory and reaches the disk only as its .part (which a later export of the same second
// overwrites); what an export killed while a file-based zip writer held its own temporary left behind
// ("<report>.zip.part." and six characters) is removed.
TEST_F(Export, OnlyItsOwnTemporaryIsWrittenAndWriterLeftoversGo) {
  fs::path reports = tmp / "data" / "reports";
  fs::create_directories(reports);
  testing_support::write_text(reports / "qor-report-20231114-221319.zip.part.Ab3xYz", "x");
  testing_support::write_text(reports / "qor-report-20231114-221318.zip.part", "x");
  // Non-blocking, so the read loop below ends with an error once the queued events are used up
  // instead of waiting for more.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch starts after the two leftovers were written, so they are not counted. A rename
  // inside the folder is reported as a move and not as a creation, which is why the finished .zip
  // does not appear in the list.
  ASSERT_GE(inotify_add_watch(watch, reports.c_str(), IN_CREATE), 0);
  ASSERT_TRUE(export_report(context, system, {}));
  std::vector<std::string> created;
  // The kernel writes inotify_event records into this buffer, so it needs their alignment for the
  // cast below.
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (char* at = events; at < events + n;) {
      auto* e = reinterpret_cast<inotify_event*>(at);
      if (e->len) created.emplace_back(e->name);
      // Records vary in size: a fixed header followed by len bytes of name, padded with zeros.
      // Stepping by the header alone would land inside the name.
      at += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  EXPECT_EQ(created, std::vector<std::string>{"qor-report-20231114-221320.zip.part"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(reports)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The writer's leftover from second 19 is gone, while the plain .part from second 18 stays.
  EXPECT_EQ(left, (std::vector<std::string>{"qor-report-20231114-221318.zip.part", "qor-report-20231114-221320.zip"}));
}

TEST_F(Export, FailuresLeaveNoPartialZipAndKeepEarlierReports) {
  ASSERT_TRUE(export_report(context, system, {}));
  fs::path reports = tmp / "data" / "reports";
  auto before = zip_names(reports / "qor-report-20231114-221320.zip");
  // One second later the report gets a new name, so the first one can serve as the earlier report
  // that must survive.
  context.createdAt += 1;
  // A folder cannot be opened as a file for writing, so the export fails whatever rights the test
  // runs with.
  fs::create_directories(reports / "qor-report-20231114-221321.zip.part");  // the temporary name is taken
  EXPECT_FALSE(export_report(context, system, {}).has_value());
  EXPECT_FALSE(fs::exists(reports / "qor-report-20231114-221321.zip"));
  EXPECT_EQ(zip_names(reports / "qor-report-20231114-221320.zip"), before);
  // A reports folder that is a file.
  fs::remove_all(reports);
  testing_support::write_text(reports, "not a folder");
  EXPECT_FALSE(export_report(context, system, {}).has_value());
}

TEST_F(Export, DocumentShape) {
  // A name of spaces counts as no name: the report shows an empty text, and PC_RA_ENABLED is 0
  // further down although the setting is on.
  context.settings.retroAchievementsUser = "  ";
  context.settings.retroAchievementsEnabled = true;
  context.settings.iso = (tmp / "data" / "x.iso").string();
  context.partial = false;
  fs::create_directories(tmp / "data" / "logs");
  // The record claims that a session is running, but no game runs here. The report therefore shows
  // it as interrupted, and as it has no end time, endedAtIso is left out instead of being null.
  LastSession running;
  running.startedAt = 1700000000;
  running.running = true;
  // The result holds a value on failure, so false means the record was written.
  ASSERT_FALSE(write_last_session(tmp / "data", running));
  ScrubRules rules = build_scrub_rules(context.dataDirs, context.settings, system);
  json::Value doc = build_report_json(context, system, {{"QOR_PRESENT_BLOCKING", ""}}, rules);
  std::vector<std::string> keys;
  std::string text = report_json_text(doc);
  // The checks run on the reread text and not on doc, so they cover what ends up in the file,
  // including the byte order of the keys.
  auto reread = json::parse(text);
  ASSERT_TRUE(reread);
  for (const auto& m : reread->if_object()->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"adapters", "controllers", "cpu", "createdAt", "display", "gameEnvironment",
                                            "graphicsCards", "installation", "lastSession", "launcherEnvironment",
                                            "launcherVersion", "optimizer", "os", "partial", "platform", "ramMb",
                                            "schema", "settings"}));
  const json::Value& settings = *reread->find("settings");
  EXPECT_EQ(*settings.find("retroAchievementsUser"), json::Value(""));
  EXPECT_EQ(*settings.find("iso"), json::Value("<DATA>/x.iso"));
  EXPECT_EQ(json::write(*reread->find("installation")->find("runner")), R"({"exists":false})");
  // No pads file was written, which gives null and not an empty list.
  EXPECT_TRUE(reread->find("controllers")->is_null());
  const json::Value& last = *reread->find("lastSession");
  EXPECT_EQ(*last.find("running"), json::Value(false));
  EXPECT_EQ(*last.find("interrupted"), json::Value(true));
  EXPECT_EQ(*last.find("startedAtIso"), json::Value("2023-11-14T22:13:20Z"));
  EXPECT_EQ(last.find("endedAtIso"), nullptr);
  const json::Value& game = *reread->find("gameEnvironment");
  EXPECT_EQ(*game.find("set")->find("PC_RA_ENABLED"), json::Value("0"));
  // The password variable is not among the values the game gets; its name alone appears in the
  // removed list.
  EXPECT_EQ(game.find("set")->find("PC_RA_PASSWORD"), nullptr);
  EXPECT_EQ(game.find("set")->find("QOR_PRESENT_BLOCKING"), nullptr);
  std::string removed = json::write(*game.find("removed"));
  EXPECT_NE(removed.find("\"PC_RA_PASSWORD\""), std::string::npos);
  EXPECT_EQ(removed.find("QOR_PRESENT_BLOCKING"), std::string::npos);
  EXPECT_EQ(text.find("QOR_INGAME_STATE"), std::string::npos);
  // A real name is replaced by <set>, so the report tells that an account is configured but not
  // which one.
  context.settings.retroAchievementsUser = "abc";
  EXPECT_EQ(*settings_for_report(context.settings, rules).find("retroAchievementsUser"), json::Value("<set>"));
}

// The graphics cards and the pads are the records the interface and devices.json get, here with every
// object's keys in byte order; a pad's name is scrubbed like any other text.
TEST_F(Export, CardsAndPadsWithTheirKeysInByteOrder) {
  context.graphicsCards = {GpuChoice{"rendimiento", "discrete", "Card", "Maker", "31.0", true}};
  fs::create_directories(pad_devices_file(context.dataDirs).parent_path());
  // The file stores a pad as a bare array, and the report names its places: 0 is the index, then
  // name, guid and mapped, then 12 buttons, 1 hat and 6 axes.
  testing_support::write_text(pad_devices_file(context.dataDirs),
                              R"([2,"p","automatic",1,[[0,"Pad of bob","0300",true,12,1,6]],99])");
  ScrubRules rules = build_scrub_rules(context.dataDirs, context.settings, system);
  auto doc = json::parse(report_json_text(build_report_json(context, system, {}, rules)));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::write(*doc->find("graphicsCards")),
            R"([{"displayName":"Card","driver":"31.0","id":"rendimiento","isDefault":true,"kind":"discrete",)"
            R"("manufacturer":"Maker"}])");
  EXPECT_EQ(json::write(*doc->find("controllers")->find("devices")),
            R"([{"axes":6,"buttons":12,"guid":"0300","hats":1,"index":0,"mapped":true,"name":"Pad of <USER>"}])");
}

}  // namespace

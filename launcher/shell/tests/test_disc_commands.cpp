// The disc-image commands through the real dispatcher: argument shapes, the one-job-at-a-time slots, and the
// jobs' events as the page receives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "harness.hpp"
#include "launcher/disc_jobs/tests/disc_fixtures.hpp"

namespace shell_test {
namespace {

namespace df = disc_fixtures;

// Filters the full record of sent events on each call, keeping sending order. Payloads come back
// as JSON text, so callers compare them with literals such as "true" or "0.0", and events from an
// earlier step count too until clear_emits is called.
std::vector<std::string> emitted(Launcher& l, std::string_view event) {
  std::vector<std::string> out;
  for (const auto& e : l.control->emits())
    if (e.event == event) out.push_back(json::write(e.payload));
  return out;
}

// The same kind of shared flag that a job's slot holds: false while the job may go on, true once
// it is asked to cancel.
launcher::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

TEST(DiscCommands, ArgumentsAndAnswersOfTheChecks) {
  Launcher l;
  l.start();
  EXPECT_EQ(l.error("validate_iso"), wv::missing_argument_text("validate_iso", "path"));
  EXPECT_EQ(l.error("validate_iso", json::Object().add("path", 3)),
            wv::invalid_argument_text("validate_iso", "path", "expected a string"));
  // With iso supplied, the refusal names the next key still missing, which is patch.
  EXPECT_EQ(l.error("iso_patch_start", json::Object().add("iso", "a")),
            wv::missing_argument_text("iso_patch_start", "patch"));
  EXPECT_EQ(l.error("iso_chd_start"), wv::missing_argument_text("iso_chd_start", "chd"));
  // A path of blanks counts as no path at all, so the reason is "empty" and not the "not-found"
  // that a real but absent path gets below.
  EXPECT_EQ(json::write(l.value("validate_iso", json::Object().add("path", " \t"))),
            R"({"ok":false,"reason":"empty","hash":"","translation":false,"edition":""})");
  EXPECT_EQ(json::write(l.value("validate_iso", json::Object().add("path", (l.tmp / "none.iso").string()))),
            R"({"ok":false,"reason":"not-found","hash":"","translation":false,"edition":""})");
  // The path names an existing directory, which cannot be read as a patch. The problem comes back
  // as the command's answer, a bare string, and not as a command error.
  EXPECT_EQ(l.value("iso_patch_check", json::Object().add("path", "  " + l.tmp.path().string() + " ")),
            json::Value("patch-unreadable"));
  // The .chd extension is not enough: the content decides, and a file that is no CHD gets a null
  // plan instead of an error.
  testing_support::write_text(l.tmp / "text.chd", "not a CHD at all, only some text");
  EXPECT_EQ(l.value("iso_chd_plan", json::Object().add("path", (l.tmp / "text.chd").string() + "  ")),
            json::Value(nullptr));
}

TEST(DiscCommands, OneJobOfAKindAtATime) {
  Launcher l;
  l.start();
  AppState& s = l.state();
  // A running conversion (its slot holds a flag) refuses a second one and leaves the first alone.
  auto running = flag();
  *s.chd_cancel.lock() = running;
  // The slot is checked before the file matters: /x.chd is never reported as unreadable, only the
  // occupied slot is.
  EXPECT_EQ(l.error("iso_chd_start", json::Object().add("chd", "/x.chd")), "busy");
  EXPECT_EQ(*s.chd_cancel.lock(), running);
  // Cancelling only raises the flag in the slot, so a second cancel is harmless and answers null
  // like the first.
  EXPECT_EQ(l.value("iso_chd_cancel"), json::Value(nullptr));
  EXPECT_EQ(l.value("iso_chd_cancel"), json::Value(nullptr));
  EXPECT_TRUE(running->load());
  EXPECT_EQ(*s.chd_cancel.lock(), running) << "only the job empties its slot";

  // The patch job is independent of it; it ends at once here (no such patch) and empties its slot first.
  EXPECT_EQ(l.value("iso_patch_cancel"), json::Value(nullptr));
  // Starting answers null even though neither file exists. The failure is known only to the job,
  // and arrives later as its done event.
  EXPECT_EQ(l.value("iso_patch_start", json::Object().add("iso", "/no/game.iso").add("patch", "/no/fix.xdelta")),
            json::Value(nullptr));
  l.run_until([&] { return !emitted(l, "iso-patch-done").empty(); });
  EXPECT_EQ(emitted(l, "iso-patch-done"),
            std::vector<std::string>{
                R"({"ok":false,"path":"","validation":null,"error":"patch-unreadable","detail":"/no/fix.xdelta"})"});
  // The slot is already empty when the done event is seen, so a page that reacts to the event by
  // starting another job is not answered "busy".
  EXPECT_FALSE(s.iso_patch_cancel.lock()->has_value());

  // The flag was put in the slot by hand and no job stands behind it to clear it. Without this
  // reset the next start would be refused as "busy".
  s.chd_cancel.lock()->reset();
  // The leading blank is dropped before the path is used: the detail below starts with
  // "/no/game.chd" and has no space in front.
  EXPECT_EQ(l.value("iso_chd_start", json::Object().add("chd", " /no/game.chd")), json::Value(nullptr));
  l.run_until([&] { return !emitted(l, "iso-chd-done").empty(); });
  EXPECT_EQ(
      emitted(l, "iso-chd-done"),
      std::vector<std::string>{
          R"({"ok":false,"path":"","validation":null,"error":"write","detail":"/no/game.chd: No such file or directory"})"});
  EXPECT_FALSE(s.chd_cancel.lock()->has_value());
}

// A named pipe (or a link to one) where a disc image or its CHD should be: each command answers at once, each
// job ends with its done event naming the refused input and frees its slot, so the next job can start.
TEST(DiscCommands, APipeAsTheDiscInputIsRefusedAtOnce) {
  Launcher l;
  l.start();
  AppState& s = l.state();
  const fs::path d = l.tmp / "discs";
  // Opening a named pipe for reading normally blocks until some process opens it for writing. A
  // command or job that did so here would hang, which the five-second limits below turn into a
  // failed expectation.
  const testing_support::Fifo fifo(d / "pipe.chd");
  // The link's target is relative and is resolved from the link's own directory, so it reaches the
  // pipe beside it.
  fs::create_symlink("pipe.chd", d / "to-pipe.chd");
  // A patch whose header the check accepts, so that the job goes on to open the ISO.
  testing_support::write_bytes(d / "fix.xdelta", {0xD6, 0xC3, 0xC4, 0x00, 0x00});
  for (const std::string name : {"pipe.chd", "to-pipe.chd"}) {
    SCOPED_TRACE(name);
    const std::string pipe = (d / name).string();
    // The message carries the path as the caller gave it: for the link it names to-pipe.chd, not
    // the pipe it leads to.
    const std::string refused = pipe + ": not a regular file";
    json::Value plan, check;
    EXPECT_TRUE(fifo.answers_without_help([&] { plan = l.value("iso_chd_plan", json::Object().add("path", pipe)); },
                                          std::chrono::seconds(5)));
    EXPECT_EQ(plan, json::Value(nullptr));
    EXPECT_TRUE(fifo.answers_without_help([&] { check = l.value("validate_iso", json::Object().add("path", pipe)); },
                                          std::chrono::seconds(5)));
    EXPECT_EQ(*check.find("ok"), json::Value(false));

    // The second round of the loop would otherwise find the first round's done event, stop waiting
    // at once and compare the wrong payload.
    l.control->clear_emits();
    EXPECT_TRUE(fifo.answers_without_help(
        [&] {
          EXPECT_EQ(l.value("iso_chd_start", json::Object().add("chd", pipe)), json::Value(nullptr));
          l.run_until([&] { return !emitted(l, "iso-chd-done").empty(); });
        },
        std::chrono::seconds(5)));
    // The expected text is built with the same writer because it contains a temporary path. The
    // order of the keys counts, since the comparison is between strings.
    EXPECT_EQ(emitted(l, "iso-chd-done"),
              std::vector<std::string>{json::write(json::Object()
                                                       .add("ok", false)
                                                       .add("path", "")
                                                       .add("validation", json::Value(nullptr))
                                                       .add("error", "write")
                                                       .add("detail", refused))});
    EXPECT_FALSE(s.chd_cancel.lock()->has_value());

    EXPECT_TRUE(fifo.answers_without_help(
        [&] {
          EXPECT_EQ(
              l.value("iso_patch_start", json::Object().add("iso", pipe).add("patch", (d / "fix.xdelta").string())),
              json::Value(nullptr));
          l.run_until([&] { return !emitted(l, "iso-patch-done").empty(); });
        },
        std::chrono::seconds(5)));
    const auto patch_done = emitted(l, "iso-patch-done");
    ASSERT_EQ(patch_done.size(), 1u);
    auto payload = json::parse(patch_done[0]);
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload->find("ok"), json::Value(false));
    // The detail must name the ISO and not the patch, which shows that the job got past the patch
    // check before it was refused.
    EXPECT_EQ(*payload->find("detail"), json::Value(refused));
    // Both slots must be free at the end of a round, or the starts of the next round would answer
    // "busy" instead of null.
    EXPECT_FALSE(s.iso_patch_cancel.lock()->has_value());
  }
}

TEST(DiscCommands, SearchRunsOnceAndReportsItsEnd) {
  Launcher l;
  l.start();
  // The search gets an empty home directory through HOME and XDG_CONFIG_HOME, so that disc images
  // in the real home of whoever runs the test do not turn up as results.
  const fs::path home = l.tmp / "home";
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  // Copied before the variable is changed, because the pointer from getenv may no longer be valid
  // after setenv.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  AppState& s = l.state();
  // Raised by hand to stand for a search under way. A second request is then ignored quietly: it
  // answers null, not an error, and sends no event.
  s.iso_search_running = true;
  EXPECT_EQ(l.value("find_iso"), json::Value(nullptr));
  EXPECT_TRUE(emitted(l, "iso-searching").empty());
  s.iso_search_running = false;
  EXPECT_EQ(l.value("find_iso"), json::Value(nullptr));
  // A search sends iso-searching twice, true when it begins and false when it ends, so the second
  // event marks the end even when nothing was found.
  l.run_until([&] { return emitted(l, "iso-searching").size() == 2; });
  EXPECT_EQ(emitted(l, "iso-searching"), (std::vector<std::string>{"true", "false"}));
  EXPECT_TRUE(emitted(l, "iso-found").empty());
  EXPECT_FALSE(s.iso_search_running.load());
  ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(DiscCommands, ConvertsAChdThroughTheCommand) {
  REQUIRE_TOOLS(df::kDiscTools);
  Launcher l;
  l.start();
  const fs::path d = l.tmp / "discs";
  auto exe = df::make_executables(d / "exe");
  const fs::path iso = df::make_game_disc(d, "source.iso", "SCUS_912.04", exe.reference);
  // The CHD gets another base name than its source, so Game.iso does not exist yet and the
  // conversion can take that name. The result can then be compared byte for byte with source.iso.
  const fs::path chd = df::make_chd(iso, d / "Game.chd", true);
  EXPECT_EQ(l.value("iso_chd_start", json::Object().add("chd", chd.string())), json::Value(nullptr));
  l.run_until([&] { return !emitted(l, "iso-chd-done").empty(); });
  auto done = emitted(l, "iso-chd-done");
  ASSERT_EQ(done.size(), 1u);
  auto payload = json::parse(done[0]);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload->find("ok"), json::Value(true));
  EXPECT_EQ(*payload->find("path"), json::Value((d / "Game.iso").string()));
  EXPECT_EQ(*payload->find("error"), json::Value(nullptr));
  EXPECT_EQ(testing_support::read_bytes(d / "Game.iso"), testing_support::read_bytes(iso));
  auto progress = emitted(l, "iso-chd-progress");
  // How many steps are reported between the ends is left open; only the first value 0.0 and the
  // last value 1.0 are fixed.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), "0.0");
  EXPECT_EQ(progress.back(), "1.0");
  // A CHD can be validated without converting it first, and must give the same answer as the image
  // made from it.
  EXPECT_EQ(json::write(l.value("validate_iso", json::Object().add("path", (d / "Game.iso").string()))),
            json::write(l.value("validate_iso", json::Object().add("path", chd.string()))));
  // Asked after the conversion, the plan finds Game.iso already in place and says so in existing,
  // while output still names that same path.
  auto plan = l.value("iso_chd_plan", json::Object().add("path", chd.string()));
  EXPECT_EQ(*plan.find("existing"), json::Value(true));
  EXPECT_EQ(*plan.find("output"), json::Value((d / "Game.iso").string()));
}

// A conversion of Fix.chd and a patch Fix.xdelta beside Game.iso both name their output Fix.iso: started back to
// back, each job writes a name of its own and each reported image holds that job's result.
TEST(DiscCommands, TwoJobsOnOneOutputNameEachWriteTheirOwn) {
  // A copy, so that adding xdelta3 does not change the list the other tests use.
  std::vector<std::string> tools = df::kDiscTools;
  tools.push_back("xdelta3");
  REQUIRE_TOOLS(tools);
  Launcher l;
  l.start();
  const fs::path d = l.tmp / "discs";
  auto exe = df::make_executables(d / "exe");
  // Images of a few MiB, so that both jobs are still writing when the second one chooses its name.
  const fs::path converted = df::make_game_disc(d, "converted.iso", "SCUS_912.04", exe.reference, 6000000);
  const fs::path patched = df::make_game_disc(d, "patched.iso", "SCUS_912.04", exe.translated, 6000000);
  const fs::path work = d / "work";
  fs::create_directories(work);
  fs::copy_file(converted, work / "Game.iso");
  df::make_chd(converted, work / "Fix.chd", true);
  // The patch is encoded with the converted image as its source. Game.iso is a copy of that image,
  // so applying the patch to it must yield the patched image.
  testing_support::sh("xdelta3 -f -e -S none -s '" + converted.string() + "' '" + patched.string() + "' '" +
                      (work / "Fix.xdelta").string() + "'");

  // The two kinds of job have separate slots, so the second start is accepted while the first job
  // is running.
  EXPECT_EQ(l.value("iso_chd_start", json::Object().add("chd", (work / "Fix.chd").string())), json::Value(nullptr));
  EXPECT_EQ(
      l.value("iso_patch_start",
              json::Object().add("iso", (work / "Game.iso").string()).add("patch", (work / "Fix.xdelta").string())),
      json::Value(nullptr));
  l.run_until([&] { return !emitted(l, "iso-chd-done").empty() && !emitted(l, "iso-patch-done").empty(); });
  // Returns the file name a job reported, or an empty string if it reported none. An empty name
  // then also fails the comparison of names below.
  auto output_of = [&](std::string_view event, const fs::path& expected) {
    auto done = emitted(l, event);
    EXPECT_EQ(done.size(), 1u) << event;
    if (done.empty()) return std::string();
    auto payload = json::parse(done[0]);
    EXPECT_TRUE(payload && *payload->find("ok") == json::Value(true)) << event << " " << done[0];
    if (!payload || !payload->find("path")->if_string()) return std::string();
    const std::string path = *payload->find("path")->if_string();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two images of several
    // megabytes.
    EXPECT_TRUE(testing_support::read_bytes(path) == testing_support::read_bytes(expected)) << event << " " << path;
    return fs::path(path).filename().string();
  };
  std::vector<std::string> names{output_of("iso-chd-done", converted), output_of("iso-patch-done", patched)};
  // Which job gets Fix.iso and which has to take "Fix (2).iso" depends on timing, so only the pair
  // of names is checked.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Fix (2).iso", "Fix.iso"}));
  // The exact listing also shows that neither job leaves a temporary file behind.
  EXPECT_EQ(df::listing(work),
            (std::vector<std::string>{"Fix (2).iso", "Fix.chd", "Fix.iso", "Fix.xdelta", "Game.iso"}));
}

}  // namespace
}  // namespace shell_test

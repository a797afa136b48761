// The CHD-to-ISO plan and job on CHDs that chdman makes of discs authored during the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "common/json.hpp"
#include "common/testing/testing.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/chd_extract.hpp"
#include "launcher/disc_jobs/chd_job.hpp"
#include "launcher/disc_jobs/tests/job_suite.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace df = disc_fixtures;
namespace json = common::json;

// Runs the CHD-to-ISO plan and job on real CHD images and compares the files left on disk and the
// events sent with what is expected. The authored images are shared through g, so a test first
// copies one into its work folder with place() and damages or converts just that copy. run()
// drives the job to its end and hands back the done event as JSON text, which done_json() spells
// out for comparison. The recorder keeps events between runs, so a test that runs the job again
// clears it first. The last test checks the mapping of error kinds without any image.
struct Images {
  static std::vector<std::string> tools() { return df::kDiscTools; }
  Images() {
    const fs::path d = dir.path();
    auto exe = df::make_executables(d / "exe");
    // Large enough for a few dozen extraction batches.
    game_iso = df::make_game_disc(d, "game.iso", "SCUS_912.04", exe.reference, 3000000);
    // The hunk size of 4096 bytes holds two 2048-byte sectors and is the same as the one the child
    // image below is made with.
    game_chd = df::make_chd(game_iso, d / "game.chd", false, "4096");
    auto other = df::make_iso(d, "other.iso", {{"README.TXT", exe.reference}});
    other_chd = df::make_chd(other, d / "other.chd", true);
    iso_bytes = fs::file_size(game_iso);
    // A delta image of an edited copy, which needs game.chd as its parent.
    std::vector<std::uint8_t> edited = ts::read_bytes(game_iso);
    // XOR with 0xFF changes the byte whatever it was and leaves the size alone, so the edited copy
    // differs from its parent in a single place.
    edited[edited.size() / 2] ^= 0xFF;
    ts::write_bytes(d / "edited.iso", edited);
    child_chd = d / "child.chd";
    ts::RunResult r = ts::run({"chdman", "createraw", "-i", (d / "edited.iso").string(), "-o", child_chd.string(),
                               "-us", "2048", "-hs", "4096", "-op", game_chd.string(), "-f"});
    // An ASSERT cannot be used in a constructor, so a failing chdman is recorded here and
    // construction goes on.
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  ts::TempDir dir;
  fs::path game_iso, game_chd, other_chd, child_chd;
  // Size of the source ISO, from which the tests work out the space a plan needs and tell a
  // partial output from a whole one.
  std::uint64_t iso_bytes = 0;
};

class ChdJob : public df::JobSuite<Images> {
 protected:
  // A folder of its own holding a copy of a CHD under the given name.
  fs::path place(const fs::path& chd, const std::string& name) {
    // copy_file throws when the target exists, so each name can be placed once until the work
    // folder is emptied.
    fs::copy_file(chd, work / name);
    return work / name;
  }

  // Changes two bytes inside the compressed data of a hunk in the middle, so that it fails its checksum.
  static fs::path damage(const fs::path& chd) {
    auto image = disc::open_chd(chd);
    EXPECT_TRUE(image);
    // The map gives the place of each hunk's stored data in the file. The middle one is reached
    // after extraction has begun, so the failure comes partway through and not on opening.
    const auto& e = image->map.at(image->map.size() / 2);
    // A hunk needs stored bytes of its own to be damaged. With the smallest accepted length, 5,
    // the two writes land on bytes 2 and 3 of the entry, still inside it.
    EXPECT_GT(e.length, 4u);
    // Opening for both reading and writing keeps the file's contents; out alone would empty it.
    std::fstream f(chd, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(e.offset + e.length / 2));
    f.put('\x7f');
    f.seekp(static_cast<std::streamoff>(e.offset + e.length / 2 + 1));
    f.put('\x01');
    return chd;
  }

  // Runs the job to its end on this thread; returns the done event's payload as JSON text.
  std::string run(const fs::path& chd,
                  const launcher::CancelFlag& cancel = std::make_shared<std::atomic<bool>>(false)) {
    launcher::ChdJob job;
    job.chd = chd.string();
    // The default argument is evaluated at each call, so runs without an explicit flag do not
    // share one.
    job.cancel = cancel;
    job.emit = jobs.sink();
    job.release = jobs.release();
    job.space = &space;
    job.processors = 4;
    launcher::chd_to_iso_job(job);
    return json::write(jobs.done("iso-chd-done"));
  }
};

// Key order matters, because the result is compared as text. path and detail are plain strings and
// get escaped here, while validation and error are pasted in as finished JSON: callers pass null
// or a text that already has its quotes, such as "not-game" with them.
std::string done_json(bool ok, const std::string& path, const std::string& validation, const std::string& error,
                      const std::string& detail) {
  return R"({"ok":)" + std::string(ok ? "true" : "false") + R"(,"path":)" + json::write(json::Value(path)) +
         R"(,"validation":)" + validation + R"(,"error":)" + error + R"(,"detail":)" +
         json::write(json::Value(detail)) + "}";
}
// The hash covers the boot name and the boot executable, so it has to be renewed when the
// toolchain or the reference executable changes the built bytes.
const std::string kAccepted =
    R"({"ok":true,"reason":null,"hash":"e4fc401d6ff7f7b7cf7947bea311d4fa","translation":false,"edition":""})";

TEST_F(ChdJob, ConvertsThroughPartNamesAndReportsProgress) {
  const fs::path chd = place(g->game_chd, "game.chd");
  EXPECT_EQ(run(chd), done_json(true, (work / "game.iso").string(), kAccepted, "null", ""));
  EXPECT_EQ(ts::read_bytes(work / "game.iso"), ts::read_bytes(g->game_iso));
  // The exact listing also proves that no part file outlives a successful run.
  EXPECT_EQ(df::listing(work), (std::vector<std::string>{"game.chd", "game.iso"}));
  std::vector<double> f = events.fractions("iso-chd-progress");
  // Three values are the least that can hold the start, the 0.99 and the end. Stopping here also
  // keeps front() and the index f.size() - 2 valid.
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f.front(), 0.0);
  EXPECT_EQ(f.back(), 1.0);
  EXPECT_EQ(f[f.size() - 2], 0.99);
  // The last step, from 0.99 to 1.0, is left out of the loop. With steps of at least 0.005 there
  // are at most 198 of them up to 0.99, which bounds the job to about 200 progress events however
  // large the disc is.
  for (std::size_t i = 1; i + 1 < f.size(); ++i) {
    EXPECT_GE(f[i] - f[i - 1], 0.005) << i;
    EXPECT_LE(f[i], 0.99);
  }
}

TEST_F(ChdJob, PlanNamesTheOutputAndTheSpace) {
  const fs::path chd = place(g->game_chd, "game.chd");
  // The plan counts in units of 2^30 bytes. An ISO of 4194304 bytes would be 0.00390625, and with
  // the margin of 0.25 the need comes to 272629760 bytes.
  const double iso_gb = static_cast<double>(g->iso_bytes) / 1073741824.0;
  // Exactly the ISO and the margin is enough; one byte less is not.
  const auto needed = static_cast<std::uint64_t>(std::ceil((iso_gb + 0.25) * 1073741824.0));
  space.bytes = needed;
  auto plan = launcher::plan_chd_conversion(chd, space);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->output, (work / "game.iso").string());
  EXPECT_DOUBLE_EQ(plan->isoGb, iso_gb);
  EXPECT_TRUE(plan->enoughSpace);
  EXPECT_FALSE(plan->existing);
  // The shortfall tried here is 1024 bytes, and the plan still comes back, with enoughSpace false
  // instead of an error.
  space.bytes = needed - 1024;
  EXPECT_FALSE(launcher::plan_chd_conversion(chd, space)->enoughSpace);

  // A refused game.iso beside it is left alone and the next free name is offered.
  ts::write_text(work / "game.iso", "not a disc");
  EXPECT_EQ(launcher::plan_chd_conversion(chd, space)->output, (work / "game (2).iso").string());
  // A folder occupies a name just as a file does, so the numbering moves on to 3.
  fs::create_directory(work / "game (2).iso");
  EXPECT_EQ(launcher::plan_chd_conversion(chd, space)->output, (work / "game (3).iso").string());

  // An accepted ISO of the same stem is the output, whatever the space.
  fs::remove(work / "game.iso");
  fs::copy_file(g->game_iso, work / "game.iso");
  // With no free space at all the plan must still say enoughSpace, because an existing accepted
  // ISO means nothing has to be written.
  space.bytes = 0;
  plan = launcher::plan_chd_conversion(chd, space);
  EXPECT_EQ(json::write(launcher::chd_plan_json(*plan)),
            R"({"output":)" + json::write(json::Value((work / "game.iso").string())) + R"(,"isoGb":)" +
                json::write(json::Value(iso_gb)) + R"(,"freeGb":0.0,"enoughSpace":true,"existing":true})");

  ts::write_text(work / "text.chd", "plain text");
  // Here the error of the plan is the bare kind, without the detail text that the job's done event
  // carries.
  EXPECT_EQ(launcher::plan_chd_conversion(work / "text.chd", space).error(), "unreadable");
  // The root path has no file name to take a stem from, so a fixed fallback name is used.
  EXPECT_EQ(launcher::free_iso_output_path("/"), fs::path("/Qor Valen.iso"));
}

// The output's stem is the CHD's as text, so a byte that is not UTF-8 becomes U+FFFD in the new name too.
TEST_F(ChdJob, ANameThatIsNotUtf8GivesATextName) {
  // A lone 0xE9 is not a complete UTF-8 sequence. The replacement character that takes its place
  // in the output name is the three bytes EF BF BD.
  const fs::path chd = place(g->game_chd, "caf\xe9.chd");
  auto done = json::parse(run(chd));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done->find("ok"), json::Value(true));
  EXPECT_EQ(*done->find("path"), json::Value((work / "caf\xef\xbf\xbd.iso").string()));
  // The file on disk must bear the name that was reported, otherwise the path in the done event
  // would lead nowhere.
  EXPECT_TRUE(fs::is_regular_file(work / "caf\xef\xbf\xbd.iso"));
}

TEST_F(ChdJob, AnAcceptedIsoBesideTheChdIsUsedWithoutWriting) {
  const fs::path chd = place(g->game_chd, "game.chd");
  fs::copy_file(g->game_iso, work / "game.iso");
  // The write time is taken before the run, since equal contents alone would not show that the
  // file was left untouched.
  const auto before = fs::last_write_time(work / "game.iso");
  EXPECT_EQ(run(chd), done_json(true, (work / "game.iso").string(), kAccepted, "null", ""));
  // Without an extraction there is no 0.0 and no 0.99, just the single closing value.
  EXPECT_EQ(events.fractions("iso-chd-progress"), std::vector<double>{1.0});
  EXPECT_EQ(fs::last_write_time(work / "game.iso"), before);
  EXPECT_EQ(df::listing(work), (std::vector<std::string>{"game.chd", "game.iso"}));
}

TEST_F(ChdJob, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* what;
    // The setup is a function because the work folder is wiped for each case; files made while the
    // table is built would be gone by the time their case runs.
    std::function<fs::path()> setup;
    // The detail is compared by its start, as the missing-file case ends in text from the system.
    // The error text "cancelled" also tells the loop to raise the cancel flag.
    std::string error, detail_start;
  } cases[] = {
      {"too little space",
       [&] {
         // The ISO is small next to the margin of 0.25 GB, and any need between 0.25 and 0.35
         // reads as 0.3 with one decimal.
         space.bytes = 1024;
         return place(g->game_chd, "a.chd");
       },
       "space", "0.3 GB needed next to the CHD"},
      {"not a CHD",
       [&] {
         ts::write_text(work / "b.chd", "plain text, long enough to be read as a header");
         return work / "b.chd";
       },
       "unreadable", "not a CHD"},
      {"missing file", [&] { return work / "missing.chd"; }, "write", (work / "missing.chd").string() + ": "},
      {"cancelled", [&] { return place(g->game_chd, "c.chd"); }, "cancelled", "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    jobs.clear();
    // The space is restored before setup() runs, because the first case lowers it there and the
    // others need room.
    space.bytes = std::uint64_t{1} << 40;
    const fs::path chd = c.setup();
    auto cancel = std::make_shared<std::atomic<bool>>(c.error == "cancelled");
    const std::string done = run(chd, cancel);
    auto v = json::parse(done);
    ASSERT_TRUE(v) << done;
    EXPECT_EQ(*v->find("ok"), json::Value(false));
    EXPECT_EQ(*v->find("error"), json::Value(c.error)) << done;
    // rfind with position 0 tries a match at the very start and nowhere else, so this is a prefix
    // test.
    EXPECT_EQ(v->find("detail")->if_string()->rfind(c.detail_start, 0), 0u) << done;
    EXPECT_EQ(*v->find("validation"), json::Value(nullptr));
    // Searching for .iso anywhere in the name catches leftover part files as well as a finished
    // ISO.
    for (const auto& name : df::listing(work)) EXPECT_EQ(name.find(".iso"), std::string::npos) << name;
  }
}

TEST_F(ChdJob, DamageAndOtherGames) {
  // A CHD of another disc converts, the check refuses the ISO, and it is deleted.
  const fs::path other = place(g->other_chd, "other.chd");
  EXPECT_EQ(run(other),
            done_json(false, "", R"({"ok":false,"reason":"other-game","hash":"","translation":false,"edition":""})",
                      R"("not-game")", ""));
  EXPECT_EQ(df::listing(work), std::vector<std::string>{"other.chd"});

  const fs::path bad = damage(place(g->game_chd, "bad.chd"));
  // The recorder still holds the done event of the first conversion, which must not be mistaken
  // for the second one's.
  jobs.clear();
  auto v = json::parse(run(bad));
  EXPECT_EQ(*v->find("error"), json::Value("damaged"));
  EXPECT_EQ(df::listing(work), (std::vector<std::string>{"bad.chd", "other.chd"}));
}

// What the job answers is decided by the kind the disc library gives its refusal, whatever the words.
TEST_F(ChdJob, TheDiscLibrarysKindDecidesTheAnswer) {
  using Kind = disc::ChdError::Kind;
  struct Case {
    const char* what;
    std::function<fs::path()> setup;
    Kind kind;
    std::string answer;
  } cases[] = {
      {"damaged hunk", [&] { return damage(place(g->game_chd, "bad.chd")); }, Kind::damaged, "damaged"},
      {"needs a parent", [&] { return place(g->child_chd, "child.chd"); }, Kind::needs_parent, "unreadable"},
      {"not a CHD",
       [&] {
         ts::write_text(work / "text.chd", "plain text, long enough to be read as a header");
         return work / "text.chd";
       },
       Kind::not_chd, "unreadable"},
      {"missing file", [&] { return work / "missing.chd"; }, Kind::read, "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    jobs.clear();
    const fs::path chd = c.setup();
    // The library is called directly first, with an output outside the work folder, to learn its
    // own kind and wording. The job then runs on the same CHD and must pass that wording on
    // unchanged as its detail.
    auto extracted = disc::extract_chd_to_iso(chd, tmp.path() / "out.iso", {});
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind, c.kind) << extracted.error().text;
    auto v = json::parse(run(chd));
    EXPECT_EQ(*v->find("error"), json::Value(c.answer));
    EXPECT_EQ(*v->find("detail"), json::Value(extracted.error().text));
  }
}

TEST_F(ChdJob, AKilledConversionLeavesNoFinalFileAndTheNextRunReplacesItsPart) {
  const fs::path chd = place(g->game_chd, "game.chd");
  // The job runs in a forked process so that it can be killed outright. The child works on a copy
  // of the memory, so its events do not reach the parent's recorder.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child dies in the middle of the extraction, as a killed launcher would.
    launcher::ChdJob job;
    job.chd = chd.string();
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.emit = [](std::string_view name, json::Value v) {
      // SIGKILL cannot be caught, so no destructor or cleanup of the job runs and the partial file
      // stays. If progress never passed 0.3, the child would leave through _exit(3) and the signal
      // check in the parent would fail.
      if (name == "iso-chd-progress" && v.as_double().value_or(0) > 0.3) ::kill(::getpid(), SIGKILL);
    };
    job.release = [] {};
    job.space = &space;
    launcher::chd_to_iso_job(job);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(fs::exists(work / "game.iso"));
  // While extraction is under way the data lies under a name with .part twice. This has to be an
  // ASSERT, because file_size throws on a missing file.
  ASSERT_TRUE(fs::exists(work / "game.iso.part.part"));
  const auto partial = fs::file_size(work / "game.iso.part.part");
  EXPECT_LT(partial, g->iso_bytes);

  EXPECT_EQ(run(chd), done_json(true, (work / "game.iso").string(), kAccepted, "null", ""));
  EXPECT_EQ(ts::read_bytes(work / "game.iso"), ts::read_bytes(g->game_iso));
  // The leftover of the killed run is gone from the listing, so an abandoned part file neither
  // blocks the next conversion nor piles up.
  EXPECT_EQ(df::listing(work), (std::vector<std::string>{"game.chd", "game.iso"}));
}

TEST(ChdErrors, TheJobsKindFollowsTheDiscLibrarysKind) {
  using Kind = disc::ChdError::Kind;
  // The table includes kinds that no case above provokes with a real file: unsupported, no_iso,
  // write and system.
  const std::pair<Kind, std::string> cases[] = {
      {Kind::cancelled, "cancelled"},
      {Kind::damaged, "damaged"},
      {Kind::not_chd, "unreadable"},
      {Kind::unsupported, "unreadable"},
      {Kind::needs_parent, "unreadable"},
      {Kind::no_iso, "write"},
      {Kind::read, "write"},
      {Kind::write, "write"},
      {Kind::system, "write"},
  };
  for (const auto& [kind, answer] : cases) EXPECT_EQ(launcher::chd_error_kind(kind), answer) << answer;
}

}  // namespace

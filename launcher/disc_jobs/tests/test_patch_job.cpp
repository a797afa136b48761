// The ISO patch check and job with patches that xdelta3 writes between discs authored during the run.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.hpp"
#include "common/testing/testing.hpp"
#include "disc/xdelta/tests/patch_fixtures.hpp"
#include "disc/xdelta/vcdiff.hpp"
#include "disc/xdelta/xdelta_apply.hpp"
#include "launcher/disc_jobs/chd_job.hpp"
#include "launcher/disc_jobs/disc_job_output.hpp"
#include "launcher/disc_jobs/patch_job.hpp"
#include "launcher/disc_jobs/tests/job_suite.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
namespace df = disc_fixtures;
namespace json = common::json;
using launcher::PatchErrorKind;

// Runs xdelta3 as an encoder: -e writes a patch, -f replaces an existing file and -s names the
// disc the patch starts from. The paths are in single quotes so that blanks in them survive the
// shell, while options goes in unquoted so that one string can carry several flags.
void xdelta(const std::string& options, const fs::path& base, const fs::path& target, const fs::path& patch) {
  ts::sh("xdelta3 -f -e " + options + " -s '" + base.string() + "' '" + target.string() + "' '" + patch.string() + "'");
}

// The discs and patches the tests read through g. The three discs are made with the same serial
// and size argument and differ in the executable they carry. Each patch starts from base, so
// applying one to another disc is a wrong-base case. Tests copy from here into work and leave
// these files as they are.
struct Patches {
  static std::vector<std::string> tools() {
    return {"xorriso", "xdelta3", "mipsel-linux-gnu-as", "mipsel-linux-gnu-ld"};
  }
  // The order matters: the executables go into the discs, and the discs must be on disk before
  // xdelta3 compares them.
  Patches() {
    const fs::path d = dir.path();
    auto exe = df::make_executables(d / "exe");
    base = df::make_game_disc(d, "base.iso", "SCUS_912.04", exe.reference, 3000000);
    translated = df::make_game_disc(d, "translated.iso", "SCUS_912.04", exe.translated, 3000000);
    modified = df::make_game_disc(d, "modified.iso", "SCUS_912.04", exe.modified, 3000000);
    // Small windows, so that a patch has many.
    xdelta("-S none -W 16384", base, translated, d / "to_translated.xdelta");
    // -S none turns off xdelta3's secondary compression, which the job refuses. The patch made
    // next has no such option, so it keeps that compression and serves as the "compressed" case.
    xdelta("-S none", base, modified, d / "to_modified.xdelta");
    xdelta("", base, translated, d / "compressed.xdelta");
    to_translated = d / "to_translated.xdelta";
    to_modified = d / "to_modified.xdelta";
    compressed = d / "compressed.xdelta";
  }
  // Declared before the paths and filled by the constructor's body, so the folder exists before a
  // disc or patch is written into it.
  ts::TempDir dir;
  fs::path base, translated, modified;
  fs::path to_translated, to_modified, compressed;
};

class PatchJob : public df::JobSuite<Patches> {
 protected:
  // Each test starts with Game.iso as the one file in work. The tests that compare the whole
  // folder listing rely on this.
  void prepare() override {
    JobSuite::prepare();
    fs::copy_file(g->base, work / "Game.iso");
  }

  // Runs one job to its end and returns the payload of its iso-patch-done event. The blanks added
  // around both paths check that the job trims them, since the tests expect answers with the plain
  // paths.
  json::Value run(const fs::path& patch, const fs::path& iso, std::function<void(double)> on_progress = {}) {
    launcher::PatchJob job;
    job.iso = "  " + iso.string();
    job.patch = patch.string() + " ";
    job.cancel = cancel;
    // The progress callback runs before the event is passed on, because v is moved into the sink
    // and can't be read afterwards. A progress value that is not a number reaches the callback as
    // -1.
    job.emit = [this, on_progress](std::string_view name, json::Value v) {
      if (name == "iso-patch-progress" && on_progress) on_progress(v.as_double().value_or(-1));
      jobs.sink()(name, std::move(v));
    };
    job.release = jobs.release();
    job.space = &space;
    launcher::iso_patch_job(job);
    return jobs.done("iso-patch-done");
  }

  // Shared with the job by pointer, so a test can set it from the progress callback while the job
  // runs. GoogleTest makes a new fixture object for each test, so it starts false each time.
  launcher::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PatchJob, WritesACheckedCopyBesideTheIsoNamedAfterThePatch) {
  fs::copy_file(g->to_translated, work / "English Patch.xdelta");
  json::Value done = run(work / "English Patch.xdelta", work / "Game.iso");
  const fs::path out = work / "English Patch.iso";
  // The answer is compared as text, so the order of its fields counts too. The expected hash comes
  // from checking the translated disc itself, which ties the validation to the right output.
  EXPECT_EQ(json::write(done), R"({"ok":true,"path":)" + json::write(json::Value(out.string())) +
                                   R"(,"validation":{"ok":true,"reason":null,"hash":")" +
                                   launcher::check_disc_image(g->translated.string()).hash +
                                   R"(","translation":true,"edition":""},"error":null,"detail":""})");
  EXPECT_EQ(ts::read_bytes(out), ts::read_bytes(g->translated));
  EXPECT_EQ(ts::read_bytes(work / "Game.iso"), ts::read_bytes(g->base));
  EXPECT_EQ(df::listing(work), (std::vector<std::string>{"English Patch.iso", "English Patch.xdelta", "Game.iso"}));
  std::vector<double> f = events.fractions("iso-patch-progress");
  ASSERT_GE(f.size(), 10u);
  EXPECT_EQ(f.back(), 1.0);
  // The loop stops before the last value because the final step to 1.0 may be smaller than 0.005.
  // The steps before it must be at least 0.005 apart and stay at or below 0.99, so 1.0 is kept for
  // the finished copy.
  for (std::size_t i = 1; i + 1 < f.size(); ++i) {
    EXPECT_GE(f[i] - f[i - 1], 0.005);
    EXPECT_LE(f[i], 0.99);
  }
}

TEST_F(PatchJob, FailuresLeaveNoCopy) {
  // An empty detail means that the case does not compare the detail text.
  struct Case {
    const char* what;
    fs::path patch, iso;
    std::function<void()> setup;
    std::string error, detail;
  } cases[] = {
      {"changes the code", g->to_modified, work / "Game.iso", [] {}, "changes-code", "Some(Modified)"},
      {"made for another disc", g->to_translated, work / "Other.iso",
       [&] { fs::copy_file(g->modified, work / "Other.iso"); }, "wrong-iso", ""},
      {"compressed patch", g->compressed, work / "Game.iso", [] {}, "compressed", g->compressed.string()},
      {"patch is a folder", work, work / "Game.iso", [] {}, "patch-unreadable", work.string()},
      {"too little space", g->to_translated, work / "Game.iso", [&] { space.bytes = 1024; }, "space",
       "0.3 GB needed in " + work.string()},
      {"the ISO is missing", g->to_translated, work / "Missing.iso", [] {}, "write",
       (work / "Missing.iso").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jobs.clear();
    // Set back to 1 TiB before each setup; otherwise the 1024 bytes of the space case would make
    // the case after it fail for lack of space too.
    space.bytes = std::uint64_t{1} << 40;
    c.setup();
    // Taken after the setup, so that an ISO the setup copies in is not mistaken for something the
    // job left behind.
    const auto before = df::listing(work);
    json::Value done = run(c.patch, c.iso);
    EXPECT_EQ(*done.find("ok"), json::Value(false));
    EXPECT_EQ(*done.find("path"), json::Value(""));
    EXPECT_EQ(*done.find("validation"), json::Value(nullptr));
    EXPECT_EQ(*done.find("error"), json::Value(c.error)) << json::write(done);
    if (!c.detail.empty()) {
      EXPECT_EQ(*done.find("detail"), json::Value(c.detail));
    }
    EXPECT_EQ(df::listing(work), before);
  }
}

// What the job answers is decided by the kind the disc library gives its refusal, whatever the words.
TEST_F(PatchJob, TheDiscLibrarysKindDecidesTheAnswer) {
  using Kind = disc::XdeltaError::Kind;
  const fs::path d = tmp.path();
  // The blank after \x04 ends the hex escape. Without it the following letter a would be read as
  // one more hex digit.
  ts::write_text(d / "other.xdelta", "PK\x03\x04 a zip file, not a patch");
  // The first window cut short: the header reads, the window does not.
  const auto whole = ts::read_bytes(g->to_translated);
  ts::write_bytes(d / "cut.xdelta", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40));
  fs::copy_file(g->modified, work / "Other.iso");
  struct Case {
    const char* what;
    fs::path patch, iso;
    Kind kind;
    std::string answer;
  } cases[] = {
      {"secondary compression", g->compressed, work / "Game.iso", Kind::compressed, "compressed"},
      {"made for another ISO", g->to_translated, work / "Other.iso", Kind::wrong_base, "wrong-iso"},
      {"not an xdelta3 file", d / "other.xdelta", work / "Game.iso", Kind::not_xdelta, "not-xdelta"},
      {"damaged patch", d / "cut.xdelta", work / "Game.iso", Kind::damaged, "not-xdelta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jobs.clear();
    // The library is called directly first, then the job gets the same patch and ISO. A wrong
    // answer can thus be placed: either the library gave another kind or the job translated it
    // wrongly.
    auto applied = disc::apply_xdelta_patch(c.patch, c.iso, d / "out.iso", {});
    // An assertion and not an expectation, because error() below may be read only when the call
    // failed.
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.kind) << applied.error().text;
    json::Value done = run(c.patch, c.iso);
    EXPECT_EQ(*done.find("error"), json::Value(c.answer));
    // The check before applying finds the refusals its header shows, with the same kind.
    if (auto header = disc::check_patch_header(c.patch); !header) {
      // The header check gets the patch alone, so it can't tell that a patch belongs to another
      // ISO. Such a patch passes it and skips this comparison.
      EXPECT_EQ(header.error().kind, c.kind);
    }
  }
}

TEST_F(PatchJob, CancelStopsAfterTheWindowAndRemovesThePart) {
  int seen = 0;
  // The flag is set inside the third progress event. As seen must still be 3 at the end, the job
  // may not report progress again after that, and the listing shows that the unfinished output is
  // gone.
  json::Value done = run(g->to_translated, work / "Game.iso", [&](double) {
    if (++seen == 3) cancel->store(true);
  });
  EXPECT_EQ(json::write(done), R"({"ok":false,"path":"","validation":null,"error":"cancelled","detail":"cancelled"})");
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(df::listing(work), std::vector<std::string>{"Game.iso"});
}

TEST_F(PatchJob, PatchFileCheck) {
  const fs::path d = tmp.path();
  ts::write_text(d / "other.xdelta", "PK\x03\x04 a zip file, not a patch");
  // A header made with the value 0x02 is answered with patch_unreadable, not with not_xdelta.
  ts::write_bytes(d / "table.xdelta", patch_fixtures::header(0x02));
  struct Case {
    fs::path path;
    std::optional<PatchErrorKind> kind;
  } cases[] = {
      {g->to_translated, std::nullopt},
      {d, PatchErrorKind::patch_unreadable},
      {d / "missing.xdelta", PatchErrorKind::patch_unreadable},
      {d / "other.xdelta", PatchErrorKind::not_xdelta},
      {g->compressed, PatchErrorKind::compressed},
      {d / "table.xdelta", PatchErrorKind::patch_unreadable},
  };
  // An empty kind means that the check found nothing against the patch.
  for (const auto& c : cases) EXPECT_EQ(launcher::check_patch_file(c.path), c.kind) << c.path;
}

TEST(PatchParts, OutputNames) {
  ts::TempDir tmp;
  const fs::path d = tmp.path();
  ts::write_text(d / "fix.iso", "taken");
  // The folder comes from the ISO and just the name from the patch, so /elsewhere plays no part.
  // As fix.iso exists, the name gets the number 2.
  EXPECT_EQ(launcher::patched_output_path(d / "Game.iso", "/elsewhere/fix.xdelta"), d / "fix (2).iso");
  // std::filesystem treats a name that starts with its one dot as having no extension, so the stem
  // is .xdelta as a whole.
  EXPECT_EQ(launcher::patched_output_path(d / "Game.iso", "/elsewhere/.xdelta"), d / ".xdelta.iso");
  // A stem of blanks gives no usable name, so the ISO's own name with "(patched)" takes its place.
  EXPECT_EQ(launcher::patched_output_path(d / "Game.iso", "/elsewhere/ \t.xdelta"), d / "Game (patched).iso");
  // The ISO itself is never the output, whatever the case of its name.
  EXPECT_EQ(launcher::patched_output_path(d / "New.ISO", "/elsewhere/new.vcdiff"), d / "new (2).iso");
  EXPECT_EQ(launcher::patched_output_path("Game.iso", "p.xdelta"), fs::path("p.iso"));

  // A name a running job holds is taken for both jobs' naming rules, under any spelling of its folder, until
  // the job lets it go.
  {
    // The added "." and empty part spell the same folder as d in another way. No Fix.iso is on
    // disk here, so the numbered names below come from the hold alone.
    launcher::HeldOutputName held = launcher::hold_free_image_name(d / "." / "", "Fix");
    EXPECT_EQ(held.path().filename(), "Fix.iso");
    EXPECT_EQ(launcher::patched_output_path(d / "Game.iso", "/elsewhere/Fix.xdelta"), d / "Fix (2).iso");
    EXPECT_EQ(launcher::free_iso_output_path(d / "Fix.chd"), d / "Fix (2).iso");
    // This second hold is a temporary that ends with the statement, so it takes no name from the
    // check after the block.
    EXPECT_EQ(launcher::hold_free_image_name(d, "Fix").path(), d / "Fix (2).iso");
  }
  EXPECT_EQ(launcher::patched_output_path(d / "Game.iso", "/elsewhere/Fix.xdelta"), d / "Fix.iso");
}

// Several library kinds share one answer: damaged joins not_xdelta, while unsupported and read are
// answered as write. A new library kind needs a row here as well as in the mapping.
TEST(PatchParts, TheJobsKindFollowsTheDiscLibrarysKind) {
  using Kind = disc::XdeltaError::Kind;
  const std::pair<Kind, PatchErrorKind> cases[] = {
      {Kind::cancelled, PatchErrorKind::cancelled},
      {Kind::compressed, PatchErrorKind::compressed},
      {Kind::not_xdelta, PatchErrorKind::not_xdelta},
      {Kind::damaged, PatchErrorKind::not_xdelta},
      {Kind::wrong_base, PatchErrorKind::wrong_iso},
      {Kind::unsupported, PatchErrorKind::write},
      {Kind::read, PatchErrorKind::write},
      {Kind::write, PatchErrorKind::write},
  };
  for (const auto& [kind, answer] : cases)
    EXPECT_EQ(launcher::classify_patch_error(kind), answer) << static_cast<int>(kind);
}

}  // namespace

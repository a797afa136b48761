// The files of a game run (session record, markers, game logs, graphics preference) and what a failed run's
// log says.
#include <gtest/gtest.h>

#include <functional>

#include "common/testing/testing.hpp"
#include "launcher/game/game_log.hpp"
#include "launcher/game/gpu.hpp"
#include "launcher/game/session_record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher;
using testing_support::read_text;
using testing_support::write_text;

// The expected strings are compared byte for byte, so indentation, key order, the "[]" of an empty
// summary and the missing final newline are part of the format. Any change to the writer's layout
// must be made here as well.
TEST(SessionRecord, FileTextIsByteExact) {
  EXPECT_EQ(last_session_text(running_session(1700000000)),
            "{\n  \"startedAt\": 1700000000,\n  \"endedAt\": null,\n  \"running\": true,\n  \"exitCode\": null,\n"
            "  \"failed\": false,\n  \"seconds\": 0,\n  \"summary\": [],\n  \"failureKind\": null\n}");
  LastSession done{5, 70, false, -1073741515, true, 65, {"a\t\"b\"", "", "\x01\xc3\xa9"}, "failureMissingDll"};
  EXPECT_EQ(last_session_text(done),
            "{\n  \"startedAt\": 5,\n  \"endedAt\": 70,\n  \"running\": false,\n  \"exitCode\": -1073741515,\n"
            "  \"failed\": true,\n  \"seconds\": 65,\n  \"summary\": [\n    \"a\\t\\\"b\\\"\",\n    \"\",\n"
            "    \"\\u0001\xc3\xa9\"\n  ],\n  \"failureKind\": \"failureMissingDll\"\n}");
  // Parsing the writer's own text must give an equal record, which ties the strict reader to the
  // same escapes and number forms.
  EXPECT_EQ(parse_last_session(last_session_text(done)), done);
}

TEST(SessionRecord, ReadingIsStrict) {
  struct Case {
    const char* text;
    bool usable;
  };
  // One bad known key rejects the whole text: given twice, of the wrong type, negative or with a
  // fraction. Unknown keys are skipped whatever they hold, and white space around the object is
  // accepted, but other trailing text is not. The exit code must fit a signed 32-bit integer:
  // 2147483648 is one too large, -2147483648 is exactly the lowest value.
  const Case cases[] = {
      {"{}", true},
      {R"({"extra": [1, {"x": null}], "running": true})", true},
      {"  {\"seconds\": 3}\n\t", true},
      {R"({"seconds": 1, "seconds": 2})", false},
      {R"({"startedAt": -1})", false},
      {R"({"startedAt": 1.0})", false},
      {R"({"exitCode": 2147483648})", false},
      {R"({"exitCode": -2147483648})", true},
      {R"({"summary": ["a", 1]})", false},
      {R"({"failureKind": 3})", false},
      {R"({"Running": 5})", true},  // keys match exactly: an unknown key
      {"{} x", false},
      {"[]", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_last_session(c.text).has_value(), c.usable) << c.text;
  // Keys that are absent keep the defaults of LastSession, so an empty object is a usable record.
  auto defaults = parse_last_session("{}");
  EXPECT_EQ(*defaults, LastSession{});
}

TEST(SessionRecord, FinishSplitsTheSummaryAndRestorePutsThePreviousRecordBack) {
  testing_support::TempDir tmp;
  // The summary mixes CRLF and LF, has an empty line inside and ends in a newline. The carriage
  // return goes, the inner empty line stays as an item, and the final newline adds no fifth item.
  RunFinished run{3, true, 12, "first\r\nsecond\n\nfourth\n", std::nullopt};
  // The writers here return something that is true on failure, hence ASSERT_FALSE for success. The
  // last argument, 112, becomes endedAt.
  ASSERT_FALSE(finish_last_session(tmp.path(), 100, run, 112));
  LastSession read = *read_last_session(tmp.path());
  EXPECT_EQ(read.summary, (std::vector<std::string>{"first", "second", "", "fourth"}));
  EXPECT_EQ(read.endedAt, 112u);
  EXPECT_EQ(read.exitCode, 3);
  EXPECT_FALSE(read.running);

  // A previous record with an unknown key comes back in the writer's layout; none deletes the file.
  write_text(last_session_file(tmp.path()), R"({"startedAt": 9, "note": "x"})");
  auto previous = read_last_session(tmp.path());
  ASSERT_FALSE(write_last_session(tmp.path(), running_session(50)));
  restore_last_session(tmp.path(), previous);
  // LastSession{9} sets just startedAt. The "note" key is lost because the record is parsed and
  // then written anew, not copied as raw text.
  EXPECT_EQ(read_text(last_session_file(tmp.path())), last_session_text(LastSession{9}));
  write_text(last_session_file(tmp.path()), "damaged");
  // Damaged text reads as no record, so restoring it removes the file instead of putting the
  // damage back.
  restore_last_session(tmp.path(), read_last_session(tmp.path()));
  EXPECT_FALSE(fs::exists(last_session_file(tmp.path())));
  restore_last_session(tmp.path(), std::nullopt);  // already gone: no error
}

TEST(SessionRecord, BothFilesAreReplacedWholeAndWrittenThroughALink) {
  testing_support::TempDir tmp;
  const fs::path data = tmp.path();
  // Each row pairs a stored file with a call that writes it, so the session record and the markers
  // go through the same steps below.
  struct Case {
    fs::path file;
    std::function<std::error_code()> write;
  };
  const Case cases[] = {
      {last_session_file(data), [&] { return write_last_session(data, running_session(77)); }},
      {markers_file(data),
       [&] {
         // The result is turned into an error code, so that for both rows a true value means the
         // write failed.
         auto stored = append_marker(data, "note", 5, false);
         return stored ? std::error_code() : stored.error();
       }},
  };
  fs::create_directories(tmp / "logs");
  fs::create_directories(tmp / "elsewhere");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    // The writer's temporary name is the file's name plus ".tmp". The blocked save further down
    // depends on this exact name.
    fs::path temp = c.file;
    temp += ".tmp";
    // The earlier content is never truncated in place: a name that still holds the old file keeps it whole.
    write_text(c.file, "old content");
    // The hard link is a second name for the old file. Truncating in place would change what
    // "kept" reads, whereas putting a new file under the name leaves it alone.
    fs::create_hard_link(c.file, tmp / "elsewhere" / "kept");
    ASSERT_FALSE(c.write());
    EXPECT_EQ(read_text(tmp / "elsewhere" / "kept"), "old content");
    const std::string written = read_text(c.file);
    EXPECT_NE(written, "old content");
    // A save that cannot finish leaves the file as it was.
    fs::create_directory(temp);
    // A folder under the temporary name keeps the writer from creating its file there, so it fails
    // before the stored file is replaced.
    EXPECT_TRUE(c.write());
    EXPECT_EQ(read_text(c.file), written);
    fs::remove(temp);
    // A link to a regular file is written through and stays.
    fs::remove(c.file);
    // "kept" still holds the old content here, so a change in it shows that the write reached the
    // link's target, and the link itself must remain.
    fs::create_symlink(tmp / "elsewhere" / "kept", c.file);
    ASSERT_FALSE(c.write());
    EXPECT_TRUE(fs::is_symlink(c.file));
    EXPECT_NE(read_text(tmp / "elsewhere" / "kept"), "old content");
    // symlink_status does not follow links, so even a dangling link left under the temporary name
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    fs::remove(c.file);
    // The next row makes its own hard link under this name, which would fail if it still existed.
    fs::remove(tmp / "elsewhere" / "kept");
  }
}

TEST(Markers, CleaningTable) {
  // Carriage return and newline each turn into a space, so "\r\n" gives two. Other control
  // characters vanish, including U+0085 in its two-byte form, and wide spaces (U+3000) are trimmed
  // at the ends. Trimming also follows the cut: 199 letters plus a space make 200 characters, and
  // the space then goes, leaving 199.
  const std::pair<std::string, std::string> cases[] = {
      {"  \t\r\n ", ""},
      {"a\r\nb", "a  b"},
      {"x\x01y\x7f\xc2\x85z", "xyz"},
      {"\xe3\x80\x80 spaced \xe3\x80\x80", "spaced"},
      {std::string(199, 'a') + " bcd", std::string(199, 'a')},
      {std::string(250, 'q'), std::string(200, 'q')},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(clean_marker_text(raw), cleaned) << raw;
  // Lone lead bytes are one U+FFFD each, counted as characters by the cut.
  std::string lead = clean_marker_text(std::string(300, '\xc3'));
  std::string replacement;
  // The expected text is 200 replacement characters of three bytes each, 600 bytes in all, so a
  // cut by bytes would fail.
  for (int i = 0; i < 200; ++i) replacement += "\xef\xbf\xbd";
  EXPECT_EQ(lead, replacement);
  // A marker line is compact JSON without a newline of its own; the stored file has one after each
  // line.
  EXPECT_EQ(marker_line(Marker{7, std::nullopt, "say \"hi\"\x1f"}),
            R"({"at":7,"sinceGameStart":null,"text":"say \"hi\"\u001f"})");
}

TEST(Markers, AppendKeepsTheLastFiftyAndTimesRunningGames) {
  testing_support::TempDir tmp;
  const fs::path data = tmp.path();
  // Text that is empty once cleaned is a success without a marker, and it must not create the file
  // either.
  EXPECT_EQ(*append_marker(data, " \n\t", 10, true), std::nullopt);
  EXPECT_FALSE(fs::exists(markers_file(data)));

  // A running record counts only while the game is known to run.
  ASSERT_FALSE(write_last_session(data, running_session(1000)));
  // The offset is the marker's time minus startedAt: 1030 - 1000 = 30. A time before the start,
  // 990, gives 0 and not a negative or wrapped number.
  EXPECT_EQ((*append_marker(data, "one", 1030, false))->sinceGameStart, std::nullopt);
  EXPECT_EQ((*append_marker(data, "two", 1030, true))->sinceGameStart, 30u);
  EXPECT_EQ((*append_marker(data, "early", 990, true))->sinceGameStart, 0u);
  // With the record unreadable there is no start time, so the marker is still stored but without
  // an offset, even though the game is said to run.
  write_text(last_session_file(data), "{broken");
  EXPECT_EQ((*append_marker(data, "three", 1040, true))->sinceGameStart, std::nullopt);
  // Lines stand in the order they were appended, not by time: 990 comes after 1030.
  EXPECT_EQ(
      read_text(markers_file(data)),
      "{\"at\":1030,\"sinceGameStart\":null,\"text\":\"one\"}\n{\"at\":1030,\"sinceGameStart\":30,\"text\":\"two\"}\n"
      "{\"at\":990,\"sinceGameStart\":0,\"text\":\"early\"}\n{\"at\":1040,\"sinceGameStart\":null,\"text\":\"three\"}"
      "\n");

  // Damaged lines and carriage returns are read past, and gone after the next append.
  write_text(markers_file(data),
             "{\"at\":1,\"text\":\"a\"}\r\nnot json\n{\"at\":-1,\"text\":\"b\"}\n"
             "{\"at\":2,\"at\":3,\"text\":\"c\"}\n{\"at\":4,\"sinceGameStart\":null,\"text\":\"d\",\"x\":[]}");
  // The negative time and the doubled key drop their lines. The first line lacks sinceGameStart
  // and the last has an unknown key and no final newline, yet both count.
  EXPECT_EQ(read_markers(data), (std::vector<Marker>{{1, std::nullopt, "a"}, {4, std::nullopt, "d"}}));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(append_marker(data, "m" + std::to_string(i), 2000 + i, false).has_value());
  auto kept = read_markers(data);
  // Two old markers and 60 new ones make 62, so the first 12 go: "a", "d" and m0 to m9. That
  // leaves m10 in front.
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().text, "m10");
  EXPECT_EQ(kept.back().text, "m59");

  // A 1 MiB text is stored as its first 200 characters; a file that is not UTF-8 reads as empty.
  EXPECT_EQ((*append_marker(data, std::string(1 << 20, 'z'), 3000, false))->text, std::string(200, 'z'));
  write_text(markers_file(data), "{\"at\":1,\"text\":\"\xff\"}\n");
  EXPECT_TRUE(read_markers(data).empty());
}

TEST(Markers, AnUnwritableFolderIsTheError) {
  testing_support::TempDir tmp;
  // The markers live below "logs", and a regular file with that name keeps the folder from being
  // made.
  write_text(tmp / "logs", "a file where the folder should be");
  auto stored = append_marker(tmp.path(), "note", 1, false);
  ASSERT_FALSE(stored.has_value());
  EXPECT_FALSE(stored.error().message().empty());
}

TEST(GameLog, RotatesAndFallsBack) {
  testing_support::TempDir tmp;
  DataDirs dirs{tmp / "data", tmp / "cache"};
  fs::create_directories(tmp / "temp");
  // The first call finds nothing to move, so it hands out last.log and leaves no previous.log.
  auto first = prepare_game_log(dirs, 77, tmp / "temp");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, tmp / "data" / "logs" / "last.log");
  EXPECT_FALSE(fs::exists(tmp / "data" / "logs" / "previous.log"));
  write_text(*first, "run one\n");
  // The second call moves the earlier run's log to previous.log and starts last.log empty.
  ASSERT_TRUE(prepare_game_log(dirs, 78, tmp / "temp").has_value());
  EXPECT_EQ(read_text(tmp / "data" / "logs" / "previous.log"), "run one\n");
  EXPECT_EQ(read_text(tmp / "data" / "logs" / "last.log"), "");

  // last.log a folder that cannot move: the timed name; logs not writable at all: the temporary folder.
  fs::remove(tmp / "data" / "logs" / "previous.log");
  fs::remove(tmp / "data" / "logs" / "last.log");
  // A folder that is not empty cannot be replaced by a rename, so last.log stays where it is. As
  // it is a folder too, it cannot serve as the log, and the number passed in, 79, makes the next
  // name.
  fs::create_directories(tmp / "data" / "logs" / "previous.log" / "keep");
  fs::create_directories(tmp / "data" / "logs" / "last.log");
  EXPECT_EQ(*prepare_game_log(dirs, 79, tmp / "temp"), tmp / "data" / "logs" / "last-79.log");
  // With last-80.log also taken by a folder, both names in "logs" fail and the temporary folder is
  // next. Preparing that file keeps its earlier content.
  fs::create_directories(tmp / "data" / "logs" / "last-80.log");
  write_text(tmp / "temp" / "PC-last.log", "earlier\n");
  EXPECT_EQ(*prepare_game_log(dirs, 80, tmp / "temp"), tmp / "temp" / "PC-last.log");
  EXPECT_EQ(read_text(tmp / "temp" / "PC-last.log"), "earlier\n");
}

// A pipe (or a link) under a log's name that cannot be moved away is passed over at once for the next name;
// the game's output never goes into a pipe or through a link.
TEST(GameLog, APipeOrALinkUnderTheNameIsPassedOver) {
  for (bool link : {false, true}) {
    testing_support::TempDir tmp;
    const fs::path logs = tmp / "data" / "logs";
    fs::create_directories(logs / "previous.log" / "keep");  // last.log cannot move there
    // In the first round the pipe itself is last.log; in the second it lies outside "logs" and
    // last.log is a link to it.
    testing_support::Fifo fifo(link ? tmp / "pipe" : logs / "last.log");
    if (link) fs::create_symlink(fifo.path(), logs / "last.log");
    // The result starts as a failure, so a call that does not finish cannot pass for a success.
    std::expected<fs::path, launcher::StartFailure> prepared = std::unexpected(launcher::StartFailure{});
    // Opening a pipe for writing can wait until somebody reads from it, so the call has to come
    // back within a time limit.
    EXPECT_TRUE(fifo.answers_without_help(
        [&] {
          prepared = prepare_game_log(DataDirs{tmp / "data", tmp / "cache"}, 81, tmp / "temp");
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(*prepared, logs / "last-81.log");
  }
}

TEST(GameLog, NoCandidateGivesTheFirstPathAndItsError) {
  testing_support::TempDir tmp;
  write_text(tmp / "data", "a file, so no logs folder can exist below it");
  // The temporary folder does not exist either, so the last fallback fails like the names before
  // it.
  auto failed = prepare_game_log(DataDirs{tmp / "data", tmp / "cache"}, 5, tmp / "missing-temp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, 3u);
  // The detail names the first path tried, not the fallback, with the system's error for a path
  // that runs through a regular file.
  EXPECT_EQ(failed.error().detail, (tmp / "data" / "logs" / "last.log").string() + ": Not a directory (os error 20)");
}

TEST(RunOutcome, FailureClasses) {
  struct Case {
    std::string log;
    bool known;
    std::int32_t code;
    std::optional<std::string> kind;
  };
  // The codes are 32-bit Windows status values seen as signed numbers: 0xC0000135 is -1073741515.
  const std::int32_t dll = static_cast<std::int32_t>(0xC0000135u), image = static_cast<std::int32_t>(0xC000007Bu);
  // The OpenGL message wins over the exit code and counts without one. It may stand anywhere in a
  // line, but it is case-sensitive and "10.1" does not match. The exit code decides only when it
  // is known: the missing-DLL code with known false gives no class.
  const Case cases[] = {
      {"x\nOpenGL 3.3 core context unavailable\n", true, 1, "failureOpenGl"},
      {"OpenGL 4.6 core context unavailable", true, image, "failureOpenGl"},
      {"OpenGL 10.1 core context unavailable\nOpenGL 3.3 compat", true, dll, "failureMissingDll"},
      {"OpenGL 3.3 core context unavailable", false, 0, "failureOpenGl"},
      {"OpenGL x OpenGL 2.1 core context unavailable!", true, 0, "failureOpenGl"},
      {"", true, image, "failureBadImage"},
      {"", false, dll, std::nullopt},
      {"opengl 3.3 core context unavailable", true, 139, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_game_failure(c.log, c.known, c.code), c.kind) << c.log;
}

TEST(RunOutcome, SummaryTable) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line " + std::to_string(i) + " ERROR\nok\n";
  // The line has 150 + 7 + 143 = 300 characters and is cut to its first 200.
  std::string long_line = std::string(150, 'a') + " fatal " + std::string(143, 'b');
  const std::pair<std::string, std::string> cases[] = {
      {"loading\nError: missing file\nok\n", "Error: missing file"},
      {ten, "line 4 ERROR\nline 5 ERROR\nline 6 ERROR\nline 7 ERROR\nline 8 ERROR\nline 9 ERROR"},
      {"a\nb\nc\nd\ne\n", "b\nc\nd\ne"},
      {"a\r\nb\r\n", "a\nb"},
      {long_line + "\n", long_line.substr(0, 200)},
      {"\xc3\x89RROR \xc3\xa9\n", "\xc3\x89RROR \xc3\xa9"},
      {"", ""},
  };
  for (const auto& [log, summary] : cases) EXPECT_EQ(summarize_game_log(log), summary) << log;
}

TEST(GpuPreference, ValuePerExecutable) {
  testing_support::TempDir tmp;
  platform::FileRegistry registry(tmp / "registry");
  EXPECT_EQ(gpu_choices().size(), 2u);
  // Choices are matched exactly, so a capital letter makes the name unknown and it falls back to
  // "auto".
  EXPECT_EQ(effective_gpu_choice("Rendimiento"), "auto");
  EXPECT_EQ(effective_gpu_choice("ahorro"), "ahorro");
  ASSERT_FALSE(set_gpu_preference(registry, "rendimiento", "D:/Play/game.exe"));
  // The value is named after the executable with backslashes, although the path was given with
  // forward slashes. A lookup with the unconverted path would use another name.
  auto value = registry.get_value(gpu_preferences_key, "D:\\Play\\game.exe");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->type, platform::registry_type::sz);
  EXPECT_EQ(value->data, platform::registry_sz_data("GpuPreference=2;"));
  // A second choice for the same executable overwrites the value, going from 2 to 1.
  ASSERT_FALSE(set_gpu_preference(registry, "ahorro", "D:/Play/game.exe"));
  EXPECT_EQ(registry.get_value(gpu_preferences_key, "D:\\Play\\game.exe")->data,
            platform::registry_sz_data("GpuPreference=1;"));
  // "auto" is stored as the absence of a value, so choosing it deletes the entry.
  ASSERT_FALSE(set_gpu_preference(registry, "auto", "D:/Play/game.exe"));
  EXPECT_FALSE(registry.get_value(gpu_preferences_key, "D:\\Play\\game.exe").has_value());
  EXPECT_FALSE(set_gpu_preference(registry, "auto", "D:/Play/game.exe"));  // nothing to delete: no error
  EXPECT_EQ(gpu_driver_variables("rendimiento").size(), 3u);
  EXPECT_TRUE(gpu_driver_variables("ahorro").empty());
}

}  // namespace

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/poisonable.hpp"
#include "common/testing/testing.hpp"
#include "common/tests/case_mapping_cases.hpp"
#include "common/text.hpp"

using namespace common;
using testing_support::TempDir;

TEST(Utf8, LossyReplacesEachMaximalBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated three-byte form: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Past runs of ASCII that are read eight bytes at a time.
      {"0123456789abcdef\xC3\xA9"
       "0123456789",
       "0123456789abcdef\xC3\xA9"
       "0123456789"},
      {"01234567\xFF", "01234567\xEF\xBF\xBD"},
      {"0123456\xE2\x82", "0123456\xEF\xBF\xBD"},
      {"012345670123456\xC0\xAF"
       "01234567",
       "012345670123456\xEF\xBF\xBD\xEF\xBF\xBD"
       "01234567"},
      {"\xC3\xA9"
       "0123456789abcdef\xED\xA0\x80",
       "\xC3\xA9"
       "0123456789abcdef\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf16, BothWaysWithPairsAndLoneSurrogates) {
  struct Case {
    std::u16string utf16;
    std::string replaced, kept;
  } cases[] = {
      {u"abc", "abc", "abc"},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                         // a surrogate pair
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xEF\xBF\xBDx", "\xED\xA0\x80x"},  // high, alone
      {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xEF\xBF\xBD", "x\xED\xB0\x80"},  // low, alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.replaced);
    EXPECT_EQ(utf16_to_utf8(c.utf16, LoneSurrogate::keep), c.kept);
    EXPECT_EQ(is_valid_utf8(c.kept), c.kept == c.replaced);
    if (c.kept == c.replaced) {
      EXPECT_EQ(utf8_to_utf16(c.replaced), c.utf16);
    }
  }
  // Bytes that are not UTF-8 become U+FFFD on the way to UTF-16, one per maximal bad sequence.
  EXPECT_EQ(utf8_to_utf16("a\xFF\xE2\x82"), u"a\uFFFD\uFFFD");
  const Utf8Decoded d = decode_utf8("\xF0\x9F\x98\x80!", 0);
  EXPECT_EQ(d.cp, U'\U0001F600');
  EXPECT_EQ(d.length, 4u);
  EXPECT_TRUE(d.valid);
}

TEST(Text, TrimsUnicodeWhiteSpaceAndMapsFullCase) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "x"),
            "\xE2\x80\x8B"
            "x");  // U+200B is not White_Space
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(split_white_space("\xE3\x80\x80R  1\t\xC2\xA0x#y \xE2\x80\x8Bz\n"),
            (std::vector<std::string_view>{"R", "1", "x#y", "\xE2\x80\x8Bz"}));
  EXPECT_TRUE(split_white_space(" \r\n ").empty());
  EXPECT_EQ(to_upper_full("stra\xC3\x9F"
                          "e"),
            "STRASSE");
  EXPECT_EQ(to_upper_full("\xC4\xB1"), "I");       // dotless i
  EXPECT_EQ(to_upper_full("\xEF\xAC\x80"), "FF");  // ligature ff
  EXPECT_EQ(to_lower_full("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(ascii_iequals("SLUS_213.50", "slus_213.50"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(Text, SplitsLinesAndPiecesKeepingEmptyOnes) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Pieces lines;
  } lines[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"\n\nb\n", {"", "", "b"}},
      {"a\rb\r\r\n", {"a\rb\r"}},  // only the carriage return before a line feed is a line end's
      {"a\r", {"a\r"}},
  };
  for (const auto& c : lines) EXPECT_EQ(split_lines(c.text), c.lines) << testing::PrintToString(c.text);
  const struct {
    std::string_view text;
    Pieces pieces;
  } pieces[] = {{"", {""}}, {"a", {"a"}}, {"a,,b", {"a", "", "b"}}, {",a,", {"", "a", ""}}};
  for (const auto& c : pieces) EXPECT_EQ(split_at(c.text, ','), c.pieces) << testing::PrintToString(c.text);
  Pieces kept{"old"};
  split_at("x,y", ',', kept);
  EXPECT_EQ(kept, (Pieces{"x", "y"}));
}

TEST(Text, FullCaseMappingTable) {
  for (const auto& c : test_cases::CASE_MAPPING_CASES) {
    EXPECT_EQ(to_upper_full(c.in), c.upper) << testing::PrintToString(c.in);
    EXPECT_EQ(to_lower_full(c.in), c.lower) << testing::PrintToString(c.in);
  }
}

TEST(Numbers, StrictGrammar) {
  EXPECT_EQ(parse_unsigned<std::uint32_t>("+8"), 8u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_unsigned<std::uint32_t>("4294967296"));
  EXPECT_FALSE(parse_unsigned<std::uint32_t>("-1"));
  EXPECT_FALSE(parse_unsigned<std::uint32_t>(""));
  EXPECT_FALSE(parse_unsigned<std::uint32_t>("+"));
  EXPECT_FALSE(parse_unsigned<std::uint32_t>(" 1"));
  EXPECT_FALSE(parse_unsigned<std::uint32_t>("0x10"));
  EXPECT_EQ(parse_unsigned<std::uint32_t>("0x10", NumberForm::decimal_or_hex), 16u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("+0XfF", NumberForm::decimal_or_hex), 255u);
  EXPECT_FALSE(parse_unsigned<std::uint32_t>("0x", NumberForm::decimal_or_hex));
  EXPECT_EQ(parse_unsigned<std::uint64_t>("+00fFfFfFfFfFfFfFfF", NumberForm::hex), UINT64_MAX);
  EXPECT_FALSE(parse_unsigned<std::uint64_t>("1ffffffffffffffff", NumberForm::hex));
  for (const char* bad : {"0x10", "+", "-1", "", "g"})
    EXPECT_FALSE(parse_unsigned<std::uint64_t>(bad, NumberForm::hex)) << bad;
  EXPECT_EQ(parse_signed<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_FALSE(parse_signed<std::int32_t>("2147483648"));
}

TEST(Files, SameFileComparesIdentityNotSpelling) {
  TempDir dir;
  testing_support::write_text(dir / "a", "x");
  fs::create_directory(dir / "sub");
  fs::create_hard_link(dir / "a", dir / "b");
  EXPECT_TRUE(same_file(dir / "a", dir / "sub" / ".." / "a"));
  EXPECT_TRUE(same_file(dir / "a", dir / "b"));
  EXPECT_FALSE(same_file(dir / "a", dir / "missing"));
  EXPECT_EQ(part_path(dir / "x.iso"), dir / "x.iso.part");
  EXPECT_EQ(path_error_text("in.iso", std::make_error_code(std::errc::no_such_file_or_directory)),
            "in.iso: No such file or directory");
}

TEST(Files, ExistenceAndRegularFilesByTheirLinkRule) {
  TempDir dir;
  testing_support::write_text(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  struct Case {
    std::string name;
    bool exists_followed, exists_itself, regular_followed, regular_itself;
  } cases[] = {
      {"file", true, true, true, true},
      {"folder", true, true, false, false},
      {"to-file", true, true, true, false},
      {"to-folder", true, true, false, false},
      {"dangling", false, true, false, false},
      {"missing", false, false, false, false},
      {"file/below", false, false, false, false},           // a file's name used as a folder
      {"loop", false, true, false, false},                  // a link to itself cannot be followed
      {std::string(300, 'n'), false, false, false, false},  // a name too long to look at
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_exists(dir / c.name, Links::followed), c.exists_followed) << c.name;
    EXPECT_EQ(path_exists(dir / c.name, Links::not_followed), c.exists_itself) << c.name;
    EXPECT_EQ(is_regular_file(dir / c.name, Links::followed), c.regular_followed) << c.name;
    EXPECT_EQ(is_regular_file(dir / c.name, Links::not_followed), c.regular_itself) << c.name;
  }
}

TEST(Files, PathTextReplacesWhatIsNotUtf8) {
  EXPECT_EQ(path_text(path_from_utf8("a/\xC3\xA9.iso")), "a/\xC3\xA9.iso");
  EXPECT_EQ(path_text(fs::path(std::string("a/b\xFF.iso"))), "a/b\xEF\xBF\xBD.iso");
}

TEST(Files, OutputHitsInputBySpellingOrIdentity) {
  EXPECT_TRUE(same_path_spelling("iso//./game.iso", "iso\\game.iso"));
  EXPECT_FALSE(same_path_spelling("/iso/game.iso", "iso/game.iso"));
  EXPECT_FALSE(same_path_spelling("iso/game.iso", "iso/game.iso.part"));
  EXPECT_FALSE(same_path_spelling("iso/Game.iso", "iso/game.iso"));

  TempDir dir;
  testing_support::write_text(dir / "in.iso", "x");
  fs::create_directory(dir / "sub");
  fs::create_hard_link(dir / "in.iso", dir / "link.iso");
  fs::create_symlink(dir / "in.iso", dir / "sym.iso");
  const fs::path in = dir / "in.iso";
  struct Case {
    fs::path output;
    bool hits;
  };
  const Case cases[] = {
      {dir / "in.iso", true},                 // the same name
      {dir / "sub" / ".." / "in.iso", true},  // another spelling of it
      {dir / "link.iso", true},               // a hard link
      {dir / "sym.iso", true},                // a symbolic link
      {dir / "in", true},                     // its temporary name is the input
      {dir / "new.iso", false},
  };
  for (const auto& c : cases) {
    fs::path temp = c.output;
    temp += ".part";
    if (c.output == dir / "in") temp = dir / "in.iso";
    EXPECT_EQ(output_hits_input(c.output, temp, in), c.hits) << c.output;
  }
  // A name that does not exist yet is compared by spelling.
  EXPECT_TRUE(output_hits_input("out/./x.iso", "out/x.iso.part", "out//x.iso"));
  // The identity of the input as opened counts after its name moved away.
  const auto opened = file_identity(in);
  fs::rename(in, dir / "moved.iso");
  fs::create_hard_link(dir / "moved.iso", dir / "again.iso");
  EXPECT_TRUE(output_hits_input(dir / "again.iso", dir / "again.iso.part", in, opened));
  EXPECT_FALSE(output_hits_input(dir / "again.iso", dir / "again.iso.part", in));
}

TEST(Files, AtomicWriteLeavesTheOldFileOnFailure) {
  TempDir dir;
  auto target = dir / "settings.json";
  testing_support::write_text(target, "old");
  ASSERT_FALSE(write_file_atomic(target, std::string_view("new"), dir / "settings.json.tmp"));
  EXPECT_EQ(testing_support::read_text(target), "new");
  // The rename cannot replace a folder: the old content stays and no temporary is left.
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(write_file_atomic(dir / "folder", std::string_view("x"), dir / "folder.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_FALSE(fs::exists(dir / "folder.tmp"));
  {
    auto out = AtomicOutput::create(dir / "out.iso", dir / "out.iso.part");
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  }  // dropped without commit
  EXPECT_FALSE(fs::exists(dir / "out.iso.part"));
  EXPECT_FALSE(fs::exists(dir / "out.iso"));
  testing_support::write_text(dir / "t", "1");
  testing_support::write_text(dir / "exists", "2");
  EXPECT_EQ(rename_no_replace(dir / "t", dir / "exists"), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(testing_support::read_text(dir / "exists"), "2");
  EXPECT_FALSE(rename_no_replace(dir / "t", dir / "fresh"));
}

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

TEST(Files, AnOutputNameThatIsNotARegularFileIsNeverReplaced) {
  TempDir dir;
  testing_support::write_text(dir / "victim", "victim");
  testing_support::write_text(dir / "from", "new");
  fs::create_directory(dir / "empty");
  fs::create_symlink(dir / "victim", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  for (const char* name : {"empty", "link", "pipe"}) {
    SCOPED_TRACE(name);
    const fs::path final_path = dir / name;
    const auto type = fs::symlink_status(final_path).type();
    auto out = AtomicOutput::create(final_path, dir / "out.part");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), make_error_code(OutputError::not_a_regular_file));
    EXPECT_EQ(out.error().path, final_path);  // the message names the output, not its temporary name
    EXPECT_FALSE(fs::exists(dir / "out.part"));
    // The move itself looks too, for a name that changed after the output was created.
    EXPECT_EQ(replace_file(dir / "from", final_path), make_error_code(OutputError::not_a_regular_file));
    const PathError written = write_file_atomic(final_path, std::string_view("x"), dir / "t.part");
    EXPECT_EQ(written, make_error_code(OutputError::not_a_regular_file));
    EXPECT_EQ(written.path, final_path);
    EXPECT_EQ(fs::symlink_status(final_path).type(), type);
  }
  EXPECT_EQ(testing_support::read_text(dir / "victim"), "victim");
  EXPECT_EQ(os_error_text(make_error_code(OutputError::not_a_regular_file)),
            "exists and is not a regular file (a folder, a link, a device or a pipe), so it is not replaced");
  // A regular file is replaced; a name that appeared meanwhile keeps the data under the temporary name when
  // the output asked for that, and loses it otherwise.
  testing_support::write_text(dir / "old", "old");
  ASSERT_FALSE(write_file_atomic(dir / "old", std::string_view("new"), dir / "old.part"));
  EXPECT_EQ(testing_support::read_text(dir / "old"), "new");
  for (const bool keep : {true, false}) {
    fs::remove_all(dir / "late");
    auto out = AtomicOutput::create(dir / "late", dir / "late.part");
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->write(bytes_of("data")));
    fs::create_directories(dir / "late" / "x");
    const auto ec = keep ? out->commit_unsynced_keep_on_failure() : out->commit_unsynced();
    EXPECT_EQ(ec, make_error_code(OutputError::not_a_regular_file));
    EXPECT_EQ(fs::exists(dir / "late.part"), keep);
  }
}

TEST(Files, AStoredFileKeptThroughALinkIsWrittenThroughIt) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere" / "folder");
  testing_support::write_text(dir / "elsewhere" / "mine.json", "old");
  fs::create_symlink(dir / "elsewhere" / "mine.json", dir / "elsewhere" / "hop");
  struct Case {
    const char* name;
    fs::path target;  // what the link leads to
    bool written_through;
  };
  const Case cases[] = {
      {"to a file", dir / "elsewhere" / "mine.json", true},
      {"through another link", dir / "elsewhere" / "hop", true},
      {"dangling", dir / "elsewhere" / "missing.json", false},
      {"to a folder", dir / "elsewhere" / "folder", false},
      {"to itself", dir / "settings.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "settings.json");
    testing_support::write_text(dir / "elsewhere" / "mine.json", "old");
    fs::create_symlink(c.target, dir / "settings.json");
    // The tool's outputs still refuse every link.
    EXPECT_EQ(write_file_atomic(dir / "settings.json", std::string_view("new"), dir / "settings.json.tmp"),
              make_error_code(OutputError::not_a_regular_file));
    ASSERT_FALSE(write_stored_file(dir / "settings.json", std::string_view("new"), dir / "settings.json.tmp"));
    EXPECT_EQ(fs::is_symlink(dir / "settings.json"), c.written_through);
    EXPECT_EQ(testing_support::read_text(dir / "settings.json"), "new");
    EXPECT_EQ(testing_support::read_text(dir / "elsewhere" / "mine.json"), c.written_through ? "new" : "old");
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "folder"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "elsewhere" / "mine.json.tmp")));
  }
  // The temporary file is made beside the file the link leads to, named after it, and moved onto it.
  fs::remove(dir / "settings.json");
  fs::create_symlink(dir / "elsewhere" / "mine.json", dir / "settings.json");
  auto out = AtomicOutput::create(dir / "settings.json", dir / "settings.json.tmp", FinalLink::followed);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->temp_path(), fs::canonical(dir / "elsewhere") / "mine.json.tmp");
  EXPECT_EQ(out->final_path(), fs::canonical(dir / "elsewhere" / "mine.json"));
}

TEST(Files, ATemporaryNameIsCreatedFreshAndOnlyALeftoverFileOrLinkMakesRoom) {
  TempDir dir;
  testing_support::write_text(dir / "victim", "victim");
  const auto write = [&] {
    return write_file_atomic(dir / "settings.json", std::string_view("{}"), dir / "settings.json.tmp");
  };
  // A file left by a run that was killed, longer than the new content: nothing of it survives.
  testing_support::write_text(dir / "settings.json.tmp", std::string(1000, 'x'));
  ASSERT_FALSE(write());
  EXPECT_EQ(testing_support::read_text(dir / "settings.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  // A link: removed itself, never written through.
  fs::create_symlink(dir / "victim", dir / "settings.json.tmp");
  ASSERT_FALSE(write());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "settings.json.tmp")));
  EXPECT_EQ(testing_support::read_text(dir / "victim"), "victim");
  // Anything else is not a leftover of ours: it stays and the error names it.
  fs::create_directory(dir / "settings.json.tmp");
  const PathError in_the_way = write();
  EXPECT_EQ(in_the_way, make_error_code(OutputError::temporary_in_the_way));
  EXPECT_EQ(in_the_way.path, dir / "settings.json.tmp");
  EXPECT_TRUE(fs::is_directory(dir / "settings.json.tmp"));
  EXPECT_EQ(testing_support::read_text(dir / "settings.json"), "{}");
}

TEST(Files, ATemporaryFileThatAnotherOutputHoldsIsNeverTakenOver) {
  // Two writers of one file: the second finds the first's temporary file, which the first still holds, and
  // leaves it; the first then publishes its own bytes whole. Once the first is done the name is free again.
  TempDir dir;
  auto first = AtomicOutput::create(dir / "card", dir / "card.tmp");
  ASSERT_TRUE(first);
  const std::string bytes = "first";
  ASSERT_FALSE(first->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  auto second = AtomicOutput::create(dir / "card", dir / "card.tmp");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), make_error_code(OutputError::temporary_in_use));
  EXPECT_EQ(second.error().path, dir / "card.tmp");
  ASSERT_FALSE(first->commit());
  EXPECT_EQ(testing_support::read_text(dir / "card"), "first");
  EXPECT_FALSE(write_file_atomic(dir / "card", std::string_view("second"), dir / "card.tmp"));
  EXPECT_EQ(testing_support::read_text(dir / "card"), "second");
}

TEST(Files, AnOutputPublishesAndRemovesOnlyTheFileItCreated) {
  TempDir dir;
  for (const int how : {0, 1, 2}) {  // commit, commit keeping the temporary name on failure, discard
    SCOPED_TRACE(how);
    fs::remove(dir / "out");
    auto out = AtomicOutput::create(dir / "out", dir / "out.part");
    ASSERT_TRUE(out);
    ASSERT_FALSE(out->write(bytes_of("ours")));
    // Another program moves the temporary file away and puts its own under the name.
    fs::rename(dir / "out.part", dir / "moved");
    testing_support::write_text(dir / "out.part", "theirs");
    if (how == 2) {
      out->discard();
    } else {
      const auto ec = how == 0 ? out->commit() : out->commit_unsynced_keep_on_failure();
      EXPECT_EQ(ec, make_error_code(OutputError::temporary_replaced));
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_EQ(testing_support::read_text(dir / "out.part"), "theirs");
    fs::remove(dir / "out.part");
  }
  // Never replacing: a name taken meanwhile keeps what it holds, and the temporary file goes.
  testing_support::write_text(dir / "taken", "first");
  auto out = AtomicOutput::create(dir / "taken", dir / "taken.part");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->commit_unsynced_no_replace(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(testing_support::read_text(dir / "taken"), "first");
  EXPECT_FALSE(fs::exists(dir / "taken.part"));
}

TEST(Files, ReadFileRefusesOversizeBeforeReading) {
  TempDir dir;
  testing_support::write_text(dir / "f", std::string(100, 'x'));
  EXPECT_EQ(read_file(dir / "f", 99).error(), std::make_error_code(std::errc::file_too_large));
  EXPECT_EQ(read_file(dir / "f", 100)->size(), 100u);
  EXPECT_FALSE(read_file(dir.path()));
}

// Only regular files are read or appended to, and neither ever waits: a named pipe nobody reads or writes, a
// device or a folder is refused at once; a link to a file is read like the file, but never appended to
// through (the file it names stays as it was).
TEST(Files, ReadsAndAppendsTakeRegularFilesOnlyAndNeverWait) {
  TempDir dir;
  testing_support::write_text(dir / "f", "text");
  fs::create_symlink(dir / "f", dir / "link");
  testing_support::Fifo fifo(dir / "pipe");
  fs::create_symlink(fifo.path(), dir / "link-to-pipe");
  const std::error_code not_regular = make_error_code(FileError::not_regular);
  struct Case {
    fs::path path;
    std::error_code read, append;
  };
  const Case refused[] = {
      {fifo.path(), not_regular, not_regular},
      {dir / "link-to-pipe", not_regular, not_regular},
      {"/dev/null", not_regular, not_regular},
      {dir.path(), std::make_error_code(std::errc::is_a_directory), std::make_error_code(std::errc::is_a_directory)},
      {dir / "link", {}, not_regular},
  };
  for (const Case& c : refused) {
    std::expected<std::string, std::error_code> read;
    std::error_code appended;
    EXPECT_TRUE(fifo.answers_without_help([&] {
      read = read_text_file(c.path);
      appended = append_to_file(c.path, "line\n");
    })) << c.path;
    EXPECT_EQ(read ? std::error_code() : read.error(), c.read) << c.path;
    EXPECT_EQ(appended, c.append) << c.path;
  }
  EXPECT_EQ(testing_support::read_text(dir / "f"), "text");
  EXPECT_EQ(append_to_file(dir / "log", "one\n"), std::error_code());
  EXPECT_EQ(append_to_file(dir / "log", "two\n"), std::error_code());
  EXPECT_EQ(testing_support::read_text(dir / "log"), "one\ntwo\n");
  // A pipe that has a reader opens for writing without waiting, and is refused all the same.
  const int reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(open_append_file(fifo.path()).error(), not_regular);
  ::close(reader);
  EXPECT_EQ(os_error_text(make_error_code(FileError::not_regular)), "not a regular file");
  EXPECT_EQ(path_error_text("x", make_error_code(FileError::not_regular)), "x: not a regular file");
  EXPECT_EQ(read_text_file(dir / "link").value_or(""), "text");
  auto opened = open_regular_file(dir / "link");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->is_regular());
}

TEST(PoisonableDeathTest, NextUserAfterAFailedHolderStops) {
  Poisonable<int> value(1);
  try {
    auto guard = value.lock();
    *guard = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {}
  EXPECT_TRUE(value.poisoned());
  EXPECT_DEATH({ auto guard = value.lock(); }, "poisoned");
}

// The map reader, the layout check, the identity rule and the report text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/elf/tests/mips_fixtures.hpp"
#include "disc/elfcheck/elfcheck.hpp"
#include "disc/hash/sha1.hpp"

namespace {

using namespace elf_fixtures;
using disc::FunctionMapEntry;

// Follows the path from map text to verdict: text becomes named address rows, ELF bytes are
// checked against those rows, and the resulting report is compared with a reference to give an
// identity and a JSON text. Failures come back as results whose error text is compared in full, so
// the wording of each message is fixed here too. Nearly all ELF inputs derive from one small
// hand-made image, damaged for the case at hand. The last test builds its executables from source
// instead, to tie the default reference constants to real code.
TEST(MapAddress, Forms) {
  // The plus sign may stand alone or follow the prefix, as in "0x+100008", but "+0x10" in the
  // refused list shows it may not come before the prefix.
  for (const char* cell : {"0x100008", "100008", "0X00100008", "000100008", "  0x100008\t", "0x+100008", "+100008"}) {
    auto v = disc::parse_map_address(cell);
    ASSERT_TRUE(v) << cell;
    EXPECT_EQ(*v, 0x100008u) << cell;
  }
  EXPECT_EQ(disc::parse_map_address("ffffFFFF"), 0xFFFFFFFFu);
  // The first cell is 2^32, one more than the largest value accepted above. The limit is on the
  // value and not on the digit count: "000100008" also has nine digits and passes.
  for (const char* cell : {"100000000", "", "0x", "+", "0x+", "-1", "0x-1", "12g", "+0x10", "1 2", "0x 10"}) {
    auto v = disc::parse_map_address(cell);
    ASSERT_FALSE(v) << cell;
    EXPECT_EQ(v.error(), std::string("invalid hexadecimal number: ") + cell);
  }
}

TEST(FunctionMap, ReadsRowsAndRefusesMalformedMaps) {
  // Columns are found by header name, and the first of two Name columns wins. Both rows have four
  // cells under five headings and still pass, because the last column needed, Start, is the
  // fourth. The byte order mark, the CRLF endings, the blank lines and the missing final newline
  // are all accepted.
  auto rows =
      disc::parse_function_map("\xEF\xBB\xBFId,End,Name,Start,Name\r\n7,0x10,main, 0x8 \r\n \t\n\n8,20,  odd name ,10");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "main");
  EXPECT_EQ((*rows)[0].start, 8u);
  EXPECT_EQ((*rows)[0].end, 0x10u);
  // Names keep their blanks, while the address cell " 0x8 " in the row before is read as 8.
  EXPECT_EQ((*rows)[1].name, "  odd name ");
  EXPECT_EQ((*rows)[1].start, 0x10u);
  EXPECT_EQ((*rows)[1].end, 0x20u);
  // A header without rows is a valid empty map; text without a header is the error "empty function
  // map" below.
  EXPECT_TRUE(disc::parse_function_map("Name,Start,End")->empty());

  struct Case {
    const char* text;
    const char* error;
  };
  // Headings must match exactly, in case and in blanks, so " Start" is a missing column. Reading
  // stops at the first bad row: the map with "zz" also has the short row "g,1", which goes
  // unreported. A quoted row loses its carriage return, but a quoted cell keeps its blanks, as in
  // " x1 ".
  for (const Case& c :
       {Case{"\xEF\xBB\xBF", "empty function map"}, Case{"", "empty function map"},
        Case{"name,start,end\n", "missing column Name"}, Case{"Name, Start, End\n", "missing column Start"},
        Case{"Name,Start\n", "missing column End"}, Case{"Name,Start,End\nf,0x10\n", "short row: f,0x10"},
        Case{"Start,End,Name\n0x10,0x20\r\n", "short row: 0x10,0x20"},
        Case{"Name,Start,End\nf,0x10,zz\ng,1\n", "invalid hexadecimal number: zz"},
        Case{"Name,Start,End\nf, x1 ,2\n", "invalid hexadecimal number:  x1 "}}) {
    auto r = disc::parse_function_map(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Layout, FunctionsOutsideAndQuoting) {
  const std::vector<disc::AddressRange> ranges = {{0x100000, 0x100100}, {0x200000, 0x200010}};
  // Row a ends exactly where its range ends and counts as inside, so ends are exclusive. Row
  // across starts in one range and ends in the other, which is not enough: one range must hold the
  // whole function. Empty and backward rows are outside even though their addresses lie in a
  // range.
  std::vector<FunctionMapEntry> rows = {{"a", 0x100000, 0x100100},
                                        {"b", 0x200000, 0x200010},
                                        {"same", 0x100010, 0x100010},
                                        {"across", 0x1000F0, 0x200004},
                                        {"back", 0x100020, 0x100010}};
  EXPECT_EQ(disc::functions_outside(rows, ranges), (std::vector<std::string>{"same", "across", "back"}));
  // Without ranges even a and b, which fit before, are outside.
  EXPECT_EQ(disc::functions_outside(rows, {}).size(), rows.size());
  const std::vector<std::string> names = {"x", "y"};
  EXPECT_EQ(disc::quote_names(names, 5), (std::vector<std::string>{"'x'", "'y'"}));
  EXPECT_EQ(disc::quote_names(names, 1), (std::vector<std::string>{"'x'"}));
}

TEST(Layout, WordsAndXor) {
  const std::vector<std::uint8_t> b = {1, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0xFF, 0xFF, 0xFF};
  // Words are little-endian: 0x00000001 ^ 0x40302010 = 0x40302011. The three trailing bytes make
  // no whole word and are left out.
  EXPECT_EQ(disc::elf_word_xor(b), 0x40302011u);
  EXPECT_EQ(disc::elf_word_xor(std::span(b).first(3)), 0u);
  EXPECT_EQ(disc::read_elf_word(b, 4), 0x40302010u);
  EXPECT_EQ(disc::read_elf_word(b, 8).error(), "Truncated ELF");
  // Adding 4 to this offset wraps to 2 in 64 bits, so a bounds test written as offset + 4 <= size
  // would accept it.
  EXPECT_EQ(disc::read_elf_word(b, 0xFFFFFFFFFFFFFFFEull).error(), "Truncated ELF");
}

// A hand-made executable: one PT_LOAD code segment of 0x40 bytes at 0x100000 and optional extra headers.
Bytes executable(const std::vector<Bytes>& extra = {}) {
  Bytes b = elf_header();
  const std::uint16_t count = static_cast<std::uint16_t>(1 + extra.size());
  // The program header table starts at offset 52, the size of an ELF32 header. The code header is
  // appended directly behind elf_header(), so that function has to return exactly 52 bytes.
  put32(b, 28, 52);
  put16(b, 44, count);
  Bytes code(32, 0);
  put32(code, 0, 1);
  // File offset 0 makes the segment cover the ELF header itself, so its 0x40 file bytes exist
  // without any separate code.
  put32(code, 4, 0);
  put32(code, 8, 0x100000);
  put32(code, 16, 0x40);
  put32(code, 20, 0x40);
  // Flags 5 are read and execute, which mark this segment as code.
  put32(code, 24, 5);
  b.insert(b.end(), code.begin(), code.end());
  for (const auto& h : extra) b.insert(b.end(), h.begin(), h.end());
  b.resize(std::max<std::size_t>(b.size(), 0x40), 0);
  return b;
}

TEST(Layout, Refusals) {
  const std::vector<FunctionMapEntry> rows = {{"f", 0x100008, 0x100020}};
  // The undamaged image has to pass first; otherwise the refusals below would not show that the
  // damage caused them.
  ASSERT_TRUE(disc::check_elf_layout(executable(), rows));

  struct Case {
    std::string what;
    Bytes bytes;
    std::string error;
  };
  std::vector<Case> cases;
  // The image is taken by value, so each change works on its own copy.
  auto with = [](Bytes b, auto change) {
    change(b);
    return b;
  };
  // One byte less than an ELF32 header.
  cases.push_back({"short", Bytes(51, 0), "A little-endian ELF32 is required"});
  cases.push_back({"big-endian", with(executable(), [](Bytes& b) { b[5] = 2; }), "A little-endian ELF32 is required"});
  const std::string mismatch = "Type, architecture or entry point does not match the USA map";
  cases.push_back({"relocatable", with(executable(), [](Bytes& b) { put16(b, 16, 1); }), mismatch});
  // Offset 18 holds the machine number.
  cases.push_back({"machine", with(executable(), [](Bytes& b) { put16(b, 18, 40); }), mismatch});
  cases.push_back({"version", with(executable(), [](Bytes& b) { put32(b, 20, 2); }), mismatch});
  // Refused before the segment table (which here is absurd) is looked at.
  cases.push_back({"entry",
                   with(executable(),
                        [](Bytes& b) {
                          // This address lies inside the code segment, so the refusal is for being
                          // a different entry point, not for being out of range.
                          put32(b, 24, 0x100000);
                          put32(b, 28, 0xFFFFFFFF);
                        }),
                   mismatch});
  // An ELF32 program header has 32 bytes, so an entry size of 31 cannot hold one.
  cases.push_back({"entsize", with(executable(), [](Bytes& b) { put16(b, 42, 31); }), "Truncated segment table"});
  // In 32 bits, 0xFFFFFFF0 + 32 wraps to 0x10, which would seem to end within the file.
  cases.push_back(
      {"table end", with(executable(), [](Bytes& b) { put32(b, 28, 0xFFFFFFF0u); }), "Truncated segment table"});
  cases.push_back({"many", with(executable(), [](Bytes& b) { put16(b, 44, 0xFFFF); }), "Truncated segment table"});
  // 0x10 file bytes do not fit in 8 bytes of memory. Flags 6 lack the execute bit, so loadable
  // data is held to the same rule as code.
  cases.push_back({"filesz > memsz, not code", executable({program_header(1, 0, 0x300000, 0x10, 0x8, 6)}),
                   "Truncated or inconsistent segment"});
  // The file has 52 + 32 + 32 = 116 bytes (0x74), and this segment would end at 0x80.
  cases.push_back({"beyond the file", executable({program_header(1, 0x60, 0x300000, 0x20, 0x20, 4)}),
                   "Truncated or inconsistent segment"});
  cases.push_back({"wrapping sum", executable({program_header(1, 0xFFFFFFF0u, 0x300000, 0x20, 0x20, 4)}),
                   "Truncated or inconsistent segment"});
  // Function g ends at 0x100041, one byte past the segment, while f still fits and is not counted.
  cases.push_back({"outside", executable(), "1 functions outside the ELF: ['g']"});
  for (const auto& c : cases) {
    // The case name selects the rows, so renaming "outside" would drop g. The other cases use rows
    // that fit, which leaves the bytes as the cause of the refusal.
    const std::vector<FunctionMapEntry> use =
        c.what == "outside" ? std::vector<FunctionMapEntry>{{"f", 0x100008, 0x100020}, {"g", 0x100030, 0x100041}}
                            : rows;
    auto r = disc::check_elf_layout(c.bytes, use);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Other segment types are read, not judged.
  EXPECT_TRUE(disc::check_elf_layout(executable({program_header(4, 0xFFFFFFF0u, 0, 0x20, 0, 0)}), rows));

  std::vector<FunctionMapEntry> seven;
  // The functions lie four bytes apart from 0x400000, far above the segment. The message must
  // count all seven but name only the first five.
  for (int i = 0; i < 7; ++i) seven.push_back({"fn" + std::to_string(i), 0x400000u + i * 4, 0x400004u + i * 4});
  seven.push_back({"inside", 0x100000, 0x100040});
  auto r = disc::check_elf_layout(executable(), seven);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "7 functions outside the ELF: ['fn0', 'fn1', 'fn2', 'fn3', 'fn4']");
}

TEST(Identity, RuleAndReport) {
  Bytes b = executable();
  auto report = disc::check_elf_layout(b, std::vector<FunctionMapEntry>{{"f", 0x100008, 0x100020}});
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->text_sha1);  // no sections at all
  EXPECT_EQ(report->xor_word, xor_words(b));
  EXPECT_EQ(report->mapped_functions, 1u);

  // The image has no code digest to compare, so a matching XOR word alone is enough for
  // KnownEdition.
  disc::ElfReference known{.elf_word = report->xor_word, .text_sha1 = std::string(40, 'a')};
  EXPECT_EQ(disc::elf_identity(*report, known), disc::ElfIdentity::KnownEdition);
  EXPECT_EQ(disc::elf_identity(b, known), disc::ElfIdentity::KnownEdition);
  EXPECT_EQ(disc::elf_identity(*report), disc::ElfIdentity::Modified);

  disc::ElfCheckReport same = *report;
  same.text_sha1 = std::string(40, 'a');
  EXPECT_EQ(disc::elf_identity(same, {.elf_word = 1, .text_sha1 = std::string(40, 'a')}), disc::ElfIdentity::SameCode);
  // Equal strings are not enough: at 39 characters they are no complete SHA-1 digest, and the
  // result drops to Modified.
  same.text_sha1 = std::string(39, 'a');
  EXPECT_EQ(disc::elf_identity(same, {.elf_word = 1, .text_sha1 = std::string(39, 'a')}), disc::ElfIdentity::Modified);
  // Bytes too short to be an ELF give Modified rather than an error.
  EXPECT_EQ(disc::elf_identity(Bytes{1, 2, 3}, {.elf_word = 1}), disc::ElfIdentity::Modified);

  disc::ElfCheckReport r{.sha256 = std::string(64, '0'),
                         .text_sha1 = std::nullopt,
                         .mapped_functions = 12,
                         .xor_word = 0xABCDEF,
                         .entry = 0x100008};
  // Words print as eight upper-case digits with leading zeros, so 0xABCDEF becomes 00ABCDEF, and
  // an absent digest prints as null without quotes.
  EXPECT_EQ(disc::elf_report_json(r, {.elf_word = 0x1234, .text_sha1 = std::string(40, 'b')}),
            "{\n"
            "  \"sha256\": \"0000000000000000000000000000000000000000000000000000000000000000\",\n"
            "  \"pcsx2_crc\": \"00ABCDEF\",\n"
            "  \"expected_crc\": \"00001234\",\n"
            "  \"known_edition\": false,\n"
            "  \"entry\": \"00100008\",\n"
            "  \"mapped_functions\": 12,\n"
            "  \"text_sha1\": null,\n"
            "  \"same_code\": false,\n"
            "  \"layout_valid\": true,\n"
            "  \"compatibility_verified\": false\n"
            "}");
  r.text_sha1 = std::string(40, 'b');
  const std::string same_json = disc::elf_report_json(r, {.elf_word = 0x1234, .text_sha1 = std::string(40, 'b')});
  EXPECT_NE(same_json.find("  \"text_sha1\": \"" + std::string(40, 'b') + "\",\n  \"same_code\": true,"),
            std::string::npos);
  const std::string known_json = disc::elf_report_json(r, {.elf_word = 0xABCDEF, .text_sha1 = ""});
  EXPECT_NE(known_json.find("\"known_edition\": true"), std::string::npos);
  EXPECT_NE(known_json.find("\"same_code\": true"), std::string::npos);
}

TEST(Identity, ReferenceGameCarriesTheKnownCode) {
  // The default code digest describes the reference game's .text, built here from source.
  REQUIRE_MIPS_TOOLS();
  testing_support::TempDir dir;
  const auto game = build_game(dir.path(), "game.elf", game_source());
  EXPECT_EQ(objcopy_text_sha1(game), disc::EXPECTED_TEXT_SHA1);
  const auto bytes = testing_support::read_bytes(game);
  EXPECT_EQ(disc::elf_identity(bytes), disc::ElfIdentity::SameCode);
  // This changes the file on disk, so it is read again below instead of reusing bytes. The
  // identity then rises from SameCode to KnownEdition.
  append_xor_word(game, disc::EXPECTED_ELF_WORD);
  EXPECT_EQ(disc::elf_identity(testing_support::read_bytes(game)), disc::ElfIdentity::KnownEdition);
  const auto changed = build_game(dir.path(), "changed.elf", game_source("REFERENCE", true));
  EXPECT_EQ(disc::elf_identity(testing_support::read_bytes(changed)), disc::ElfIdentity::Modified);
}

}  // namespace

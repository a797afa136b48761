// The ELF reader against files made by the MIPS cross toolchain (compared with readelf and objcopy) and
// hand-made files for the faults the toolchain never writes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/elf/elf.hpp"
#include "disc/elf/tests/mips_fixtures.hpp"
#include "disc/hash/sha1.hpp"

namespace {

using namespace elf_fixtures;
using testing_support::read_bytes;
using testing_support::sh;
using testing_support::TempDir;

// Runs readelf with one option and splits every output line at white space. Only rows whose first
// word ends with the given suffix are kept: ":" picks the symbol rows ("12:"), while an empty
// suffix keeps every line that is not blank, because each string ends with "". The caller filters
// the rest.
std::vector<std::vector<std::string>> readelf_rows(const fs::path& file, const std::string& option,
                                                   const std::string& first_token_suffix) {
  auto r = sh("mipsel-linux-gnu-readelf -W " + option + " '" + file.string() + "'");
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (!w.empty() && w[0].ends_with(first_token_suffix)) rows.push_back(w);
  }
  return rows;
}

// Base 16 in stoul accepts digits with or without "0x", so the same helper reads the bare columns
// of the section table and the prefixed ones of the program headers. A word that is not
// hexadecimal throws and fails the test.
std::uint32_t hex(const std::string& s) { return static_cast<std::uint32_t>(std::stoul(s, nullptr, 16)); }

TEST(ElfReader, RelocatableObjectMatchesReadelf) {
  REQUIRE_MIPS_TOOLS();
  TempDir dir;
  testing_support::write_text(dir / "unit.c",
                              "int counter;\n"
                              "static int table[4] = {1, 2, 3, 4};\n"
                              "extern int external_value(int);\n"
                              "const char *greeting = \"hello\";\n"
                              "int step(int x) { counter += table[x & 3]; return external_value(counter); }\n"
                              "int main(void) { return step(1) + greeting[0]; }\n");
  // With -c the object is not linked, so the call to external_value and the uses of counter and
  // table must stay behind as relocation entries, which the last part of this test needs.
  sh("mipsel-linux-gnu-gcc -O1 -G0 -fno-pic -mno-abicalls -c unit.c -o unit.o", {.cwd = dir.path()});
  const auto bytes = read_bytes(dir / "unit.o");
  auto image = disc::parse_elf(bytes);
  ASSERT_TRUE(image) << disc::elf_error_text(image.error());
  EXPECT_TRUE(image->warnings.empty());
  // Type 1 is a relocatable object; the linked files in the next test have type 2.
  EXPECT_EQ(image->header.type, 1);

  // Sections: "[Nr]" is split as "[", "N]" for one-digit numbers; take the tokens after the "]".
  auto r = sh("mipsel-linux-gnu-readelf -W -S unit.o", {.cwd = dir.path()});
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto close = line.find(']');
    // Section rows start with two spaces and "[". The column header row looks the same, so it is
    // dropped by its "Nr]". The null section's row stays, which lets row i line up with
    // sections[i].
    if (line.find("  [") != 0 || close == std::string::npos || line.find("Nr]") != std::string::npos) continue;
    std::istringstream words(line.substr(close + 1));
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    rows.push_back(w);
  }
  ASSERT_EQ(rows.size(), image->sections.size());
  // Starts at 1 because the null section has an empty name column, so its words would all be
  // shifted one place to the left.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& w = rows[i];
    const auto& s = image->sections[i];
    ASSERT_GE(w.size(), 9u);
    EXPECT_EQ(s.name, w[0]);
    EXPECT_EQ(s.address, hex(w[2]));
    EXPECT_EQ(s.offset, hex(w[3]));
    EXPECT_EQ(s.size, hex(w[4]));
    EXPECT_EQ(s.entry_size, hex(w[5]));
    // The last three columns are link, info and alignment. Counting from the end finds the link
    // whether or not the flags column is filled.
    EXPECT_EQ(s.link, std::stoul(w[w.size() - 3]));
    // A row has ten words with flags and nine without. Taking w[6] from a nine-word row would read
    // the link number as flags.
    const std::string flags = w.size() == 10 ? w[6] : "";
    EXPECT_EQ(s.is_code, flags.find('X') != std::string::npos) << s.name;
    EXPECT_EQ(s.is_readonly, flags.find('W') == std::string::npos) << s.name;
    EXPECT_EQ(s.is_nobits, w[1] == "NOBITS") << s.name;
    // A section of size zero has no data either, even when its type is not NOBITS, so both
    // conditions decide the expected value.
    EXPECT_EQ(s.data.has_value(), w[1] != "NOBITS" && s.size != 0) << s.name;
  }

  // Symbols with a name, in table order.
  std::vector<std::vector<std::string>> symbols;
  // Eight words means number, value, size, type, binding, visibility, section index and name; a
  // nameless symbol gives seven and drops out, as does the null symbol. The heading "Num:" also
  // ends with a colon. Section symbols are excluded because readelf may print the section's name
  // for them although the symbol has none itself.
  for (auto& w : readelf_rows(dir / "unit.o", "-s", ":"))
    if (w.size() == 8 && w[0] != "Num:" && w[3] != "SECTION") symbols.push_back(w);
  ASSERT_EQ(symbols.size(), image->symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    EXPECT_EQ(image->symbols[i].name, symbols[i][7]);
    EXPECT_EQ(image->symbols[i].value, hex(symbols[i][1]));
    EXPECT_EQ(image->symbols[i].size, std::stoul(symbols[i][2]));
  }

  // Relocations: every entry, with the symbol's name where the symbol has one.
  auto relocs = readelf_rows(dir / "unit.o", "-r", "");
  // The empty suffix above let headings through, so only rows whose third word starts with
  // "R_MIPS_" remain. Comparing rfind(..., 0) with 0 is a test for a prefix.
  std::erase_if(relocs, [](const auto& w) { return w.size() < 3 || w[2].rfind("R_MIPS_", 0) != 0; });
  ASSERT_EQ(relocs.size(), image->relocations.size());
  ASSERT_GT(relocs.size(), 3u);
  int named = 0;
  for (std::size_t i = 0; i < relocs.size(); ++i) {
    const auto& rel = image->relocations[i];
    EXPECT_EQ(rel.offset, hex(relocs[i][0]));
    EXPECT_EQ(rel.info, hex(relocs[i][1]));
    // The info word holds the symbol index in its upper 24 bits and the relocation type in its low
    // 8 bits: 0x00000A04 would be symbol 10, type 4.
    EXPECT_EQ(rel.symbol_index, rel.info >> 8);
    EXPECT_EQ(rel.addend, 0);
    // A relocation against a nameless symbol keeps an empty name, and readelf may print something
    // else there, so it is not compared. The counter proves that the name comparison ran at least
    // once.
    if (!rel.symbol_name.empty()) {
      ++named;
      EXPECT_EQ(rel.symbol_name, relocs[i].back());
    }
  }
  EXPECT_GT(named, 0);
  bool saw_external = false;
  for (const auto& rel : image->relocations) saw_external |= rel.symbol_name == "external_value";
  EXPECT_TRUE(saw_external);
}

TEST(ElfReader, ExecutableTextDigestMatchesObjcopy) {
  REQUIRE_MIPS_TOOLS();
  TempDir dir;
  const fs::path game = build_game(dir.path(), "game.elf", game_source());
  testing_support::write_text(dir / "c.c", "int twice(int x) { return x * 2; }\nint main(void) { return twice(3); }\n");
  // Without the standard library there is no start-up code, so main has to be named as the entry
  // point.
  sh("mipsel-linux-gnu-gcc -O2 -static -nostdlib -Wl,-e,main -o c.elf c.c", {.cwd = dir.path()});
  // Both files go through the same comparison: the assembled game and a small program built from
  // C.
  for (const fs::path& file : {game, dir / "c.elf"}) {
    const auto bytes = read_bytes(file);
    auto digest = disc::text_sha1(bytes);
    ASSERT_TRUE(digest) << file;
    EXPECT_EQ(*digest, objcopy_text_sha1(file));
  }
  const auto bytes = read_bytes(game);
  auto image = disc::parse_elf(bytes);
  ASSERT_TRUE(image);
  // The layout check in elfcheck.cpp accepts only this entry point, so the fixture has to keep it.
  EXPECT_EQ(image->header.entry, 0x100008u);
  EXPECT_EQ(image->header.type, 2);
  bool found = false;
  for (const auto& s : image->symbols)
    if (s.name == "update_world") {
      found = true;
      EXPECT_EQ(s.type, 2);     // function
      EXPECT_EQ(s.binding, 1);  // global
      // MIPS instructions here are four bytes long, so 16 bytes are four instructions.
      EXPECT_EQ(s.size, 16u);
    }
  EXPECT_TRUE(found);
}

TEST(ElfReader, StrippedSectionsBecomeLoadSegments) {
  REQUIRE_MIPS_TOOLS();
  TempDir dir;
  // The array big takes 16384 bytes of memory but has no initial values, so it needs no bytes in
  // the file. That gives a load segment with a memory size above its file size, which the .bss
  // check at the end relies on.
  testing_support::write_text(dir / "b.c", "int big[4096];\nint v = 5;\nint main(void) { return big[v] + v; }\n");
  sh("mipsel-linux-gnu-gcc -O1 -static -nostdlib -Wl,-e,main -o b.elf b.c", {.cwd = dir.path()});
  // This objcopy cannot drop section headers: clear the header's fields and cut the table off the end.
  Bytes bytes = read_bytes(dir / "b.elf");
  // The offset of the section table is the little-endian word at byte 32 of the header. It must be
  // read before the header is cleared below.
  const std::uint32_t shoff = bytes[32] | (bytes[33] << 8) | (bytes[34] << 16) | (bytes[35] << 24);
  ASSERT_LT(shoff, bytes.size());
  bytes.resize(shoff);
  // Clears the table offset (32), the section count (48) and the index of the name table (50), so
  // that the header no longer refers to the part cut off.
  put32(bytes, 32, 0);
  put16(bytes, 48, 0);
  put16(bytes, 50, 0);
  testing_support::write_bytes(dir / "bare.elf", bytes);
  auto image = disc::parse_elf(bytes);
  ASSERT_TRUE(image);
  ASSERT_FALSE(image->sections.empty());
  // The digest is looked up through a section named .text. The code is still there as a segment,
  // but the pseudo sections have other names, so there is no digest.
  EXPECT_FALSE(disc::text_sha1(bytes));

  // Expected pseudo sections from readelf's program headers.
  struct Expect {
    std::string name;
    std::uint32_t address, size;
  };
  std::vector<Expect> expect;
  auto r = sh("mipsel-linux-gnu-readelf -W -l bare.elf", {.cwd = dir.path()});
  std::istringstream lines(r.out);
  // Counts every program header, not just the LOAD ones, because a pseudo section is named after
  // its header's number: a LOAD in the fourth header becomes "LOAD3".
  int index = -1;
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (!w.empty() && w[0] == "Type") {
      in_table = true;
      continue;
    }
    // A program header row has a "0x" offset as its second word. This drops the text before the
    // table as well as the lines after it that map sections to segments.
    if (!in_table || w.size() < 6 || w[1].rfind("0x", 0) != 0) continue;
    ++index;
    if (w[0] != "LOAD") continue;
    // The columns are type, offset, virtual address, physical address, file size and memory size;
    // the physical address in w[3] is not used.
    const std::uint32_t vaddr = hex(w[2]), filesz = hex(w[4]), memsz = hex(w[5]);
    // One segment gives up to two entries. With a file size of 0x20 and a memory size of 0x60 at
    // 0x1000, they are 0x20 bytes at 0x1000 and a .bss of 0x40 bytes at 0x1020. A part of size
    // zero gives no entry.
    if (filesz) expect.push_back({"LOAD" + std::to_string(index), vaddr, filesz});
    if (memsz > filesz) expect.push_back({"LOAD" + std::to_string(index) + ".bss", vaddr + filesz, memsz - filesz});
  }
  // The reader returns the pseudo sections by address and not in header order, so the expected
  // list is sorted in the same way.
  std::stable_sort(expect.begin(), expect.end(), [](auto& a, auto& b) { return a.address < b.address; });
  ASSERT_EQ(image->sections.size(), expect.size());
  bool bss = false;
  for (std::size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(image->sections[i].name, expect[i].name);
    EXPECT_EQ(image->sections[i].address, expect[i].address);
    EXPECT_EQ(image->sections[i].size, expect[i].size);
    bss |= image->sections[i].is_nobits;
  }
  EXPECT_TRUE(bss);
  ASSERT_EQ(image->warnings.size(), 1u);
  EXPECT_EQ(image->warnings[0], "ELF has no section headers; using loadable segments as sections (" +
                                    std::to_string(expect.size()) + " entries).");
}

TEST(ElfReader, Refusals) {
  // A header alone, without section or program tables, is a valid image with nothing in it and
  // causes no warning.
  Bytes b = elf_header();
  auto bare = disc::parse_elf(b);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->sections.empty() && bare->symbols.empty() && bare->warnings.empty());
  EXPECT_EQ(bare->header.entry, 0x100008u);
  // One byte less than the 52 bytes of an ELF32 header, the smallest shortfall there is.
  Bytes short_file(b.begin(), b.begin() + 51);
  auto e = disc::parse_elf(short_file);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, disc::ElfErrorKind::too_short);
  EXPECT_EQ(e.error().needed, 52u);
  EXPECT_EQ(e.error().file_length, 51u);

  // One byte to overwrite in a valid header, and the error that must follow. The found field is
  // the rejected value, or 0 for a bad magic.
  struct Case {
    std::size_t at;
    unsigned char value;
    disc::ElfErrorKind kind;
    std::uint32_t found;
  };
  // Byte 1 is part of the magic, byte 4 the class (2 is 64-bit), byte 5 the byte order (2 is
  // big-endian) and byte 18 the low byte of the machine number. Each case starts from a fresh
  // copy, so only one fault is present at a time.
  for (const Case& c :
       {Case{1, 'e', disc::ElfErrorKind::bad_magic, 0}, Case{4, 2, disc::ElfErrorKind::bad_class, 2},
        Case{5, 2, disc::ElfErrorKind::bad_encoding, 2}, Case{18, 40, disc::ElfErrorKind::bad_machine, 40}}) {
    Bytes bad = b;
    bad[c.at] = c.value;
    auto r = disc::parse_elf(bad);
    ASSERT_FALSE(r) << c.at;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().found, c.found);
    EXPECT_FALSE(disc::text_sha1(bad));
  }

  // The section table may not run past the end, however large its fields are.
  Bytes table = b;
  table.resize(400);
  // Three section headers of 40 bytes need 120 bytes. Starting at 300 they would end at 420, past
  // the 400 bytes of the file.
  put32(table, 32, 300);
  put16(table, 48, 3);
  auto r = disc::parse_elf(table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, disc::ElfErrorKind::table_outside_file);
  EXPECT_EQ(r.error().offset, 300u);
  EXPECT_EQ(r.error().needed, 120u);
  EXPECT_EQ(r.error().file_length, 400u);
  // The largest count times the largest entry size is 4294836225, which just fits in 32 bits, but
  // adding the offset does not. The ull suffix below keeps the expected product from overflowing
  // an int.
  put32(table, 32, 0xFFFFFFF0u);
  put16(table, 48, 0xFFFF);
  put16(table, 46, 0xFFFF);
  r = disc::parse_elf(table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().needed, 0xFFFFull * 0xFFFF);
}

TEST(ElfReader, NameTableIndexAndDataOutsideFile) {
  Bytes code(16, 0x11);
  std::vector<Section> sections = {{.name = ".text", .flags = 6, .data = code}, {.name = ".data", .flags = 3}};
  Bytes b = build_elf(sections);
  ASSERT_TRUE(disc::parse_elf(b));
  // Index 0 is the null section, so the first section passed to build_elf is number 1.
  EXPECT_EQ(disc::parse_elf(b)->sections[1].name, ".text");

  Bytes no_names = b;
  // The index 0xFFFF leaves all names empty without a warning, unlike the plain out-of-range index
  // tested next.
  put16(no_names, 50, 0xFFFF);
  auto image = disc::parse_elf(no_names);
  ASSERT_TRUE(image);
  for (const auto& s : image->sections) EXPECT_EQ(s.name, "");
  EXPECT_TRUE(image->warnings.empty());
  EXPECT_FALSE(disc::text_sha1(no_names));

  Bytes out_of_range = b;
  // The four headers are the null section, .text, .data and the name table, numbered 0 to 3, so 4
  // is the first index out of range.
  put16(out_of_range, 50, 4);  // four headers
  image = disc::parse_elf(out_of_range);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->warnings.size(), 1u);
  EXPECT_EQ(image->warnings[0], "section name table index 4 is out of range");
  EXPECT_EQ(image->sections[1].name, "");

  // 0x100 bytes at 0x1000 in a file of 0x1080 bytes.
  Bytes outside = build_elf({{.name = ".text", .flags = 6, .data = code, .size = 0x100, .offset = 0x1000}});
  // Makes sure that the resize makes the file longer. If it cut the file, the case would no longer
  // be the one described.
  ASSERT_LT(outside.size(), 0x1080u);
  outside.resize(0x1080);
  image = disc::parse_elf(outside);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->sections[1].data);
  ASSERT_EQ(image->warnings.size(), 1u);
  EXPECT_EQ(image->warnings[0], "section .text data is outside the file (offset 0x1000, size 256)");
  EXPECT_FALSE(disc::text_sha1(outside));
  // A 32-bit offset near the top plus a size must not wrap round into the file.
  Bytes wrap = build_elf({{.name = ".text", .flags = 6, .data = code, .size = 0x20, .offset = 0xFFFFFFF0u}});
  image = disc::parse_elf(wrap);
  ASSERT_TRUE(image);
  // In 32 bits 0xFFFFFFF0 + 0x20 gives 0x10, which would look like an end well inside the file.
  EXPECT_FALSE(image->sections[1].data);
}

TEST(ElfReader, FirstTextSectionAndCodeMarks) {
  Bytes one(8, 1), two(8, 2);
  auto b = build_elf({{.name = ".text", .flags = 6, .data = one}, {.name = ".text", .flags = 6, .data = two}});
  // With two sections of the same name the first in table order is digested: the eight bytes of
  // value 1.
  EXPECT_EQ(disc::text_sha1(b), disc::sha1_hex(one));
  b = build_elf(
      {{.name = ".text", .type = 8, .flags = 6, .size = 8, .offset = 0}, {.name = ".text", .flags = 6, .data = two}});
  // The first .text has type 8 (no bits) and so no data. The search must not go on to the second
  // one, which would give the digest of the wrong section.
  EXPECT_FALSE(disc::text_sha1(b));

  // All of the first five sections have the executable flag. The names .vutext and .DVP.overlay,
  // alone or followed by a dot and more, are not marked as code; .vutext2 has no dot after the
  // name and is ordinary code.
  auto image = disc::parse_elf(build_elf({{.name = ".vutext", .flags = 6, .data = one},
                                          {.name = ".vutext.7", .flags = 6, .data = one},
                                          {.name = ".DVP.overlay.2", .flags = 6, .data = one},
                                          {.name = ".DVP.overlay", .flags = 6, .data = one},
                                          {.name = ".vutext2", .flags = 6, .data = one},
                                          {.name = ".rodata", .flags = 2, .data = one},
                                          {.name = ".bss", .type = 8, .flags = 3, .size = 64}}));
  ASSERT_TRUE(image);
  const auto& s = image->sections;
  // The seven sections given, plus the null section in front and the name table at the end.
  ASSERT_EQ(s.size(), 9u);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(s[i].is_code) << s[i].name;
  EXPECT_TRUE(s[5].is_code);
  EXPECT_TRUE(s[6].is_alloc_data && s[6].is_readonly && !s[6].is_code);
  EXPECT_TRUE(s[7].is_nobits && s[7].is_alloc_data && !s[7].is_readonly && !s[7].data);
}

TEST(ElfReader, HandMadeSegmentsSortedByAddress) {
  Bytes b = elf_header();
  // The program headers start at byte 52, directly behind the ELF header, and there are four of
  // them. They end at 52 + 4 * 32 = 180, below 0x100 where the first segment's data begins.
  put32(b, 28, 52);
  put16(b, 44, 4);
  for (const Bytes& h : {program_header(1, 0x100, 0x200000, 0x10, 0x10, 6),    // LOAD0 data
                         program_header(4, 0, 0, 0, 0, 4),                     // a note: not loaded
                         program_header(1, 0x110, 0x100000, 0x20, 0x60, 5),    // LOAD2 code + bss
                         program_header(1, 0x7000, 0x300000, 0x10, 0x10, 4)})  // outside the file
    b.insert(b.end(), h.begin(), h.end());
  // 0x130 is exactly where the data of LOAD2 ends (0x110 + 0x20), so a segment that reaches the
  // last byte must still be accepted.
  b.resize(0x130, 0xAB);
  auto image = disc::parse_elf(b);
  ASSERT_TRUE(image);
  const auto& s = image->sections;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, "LOAD2");
  EXPECT_TRUE(s[0].is_code && s[0].is_readonly && s[0].data && s[0].data->size() == 0x20);
  EXPECT_EQ(s[1].name, "LOAD2.bss");
  // The .bss part begins where the file part ends: address 0x100000 + 0x20, size 0x60 - 0x20 =
  // 0x40, offset 0x110 + 0x20 = 0x130.
  EXPECT_EQ(s[1].address, 0x100020u);
  EXPECT_EQ(s[1].size, 0x40u);
  EXPECT_EQ(s[1].offset, 0x130u);
  EXPECT_TRUE(s[1].is_nobits && !s[1].data && !s[1].is_code);
  EXPECT_EQ(s[2].name, "LOAD0");
  EXPECT_FALSE(s[2].is_readonly);
  // The segment outside the file is skipped, not fatal, and is named by its header number. The
  // final count is of sections made, including the .bss part, not of program headers.
  EXPECT_EQ(image->warnings,
            (std::vector<std::string>{"load segment 3 is outside the file",
                                      "ELF has no section headers; using loadable segments as sections (3 entries)."}));

  // Headers cut off by the end of the file end the walk, whatever the header count says.
  Bytes cut = elf_header();
  put32(cut, 28, 52);
  put16(cut, 44, 0xFFFF);
  for (const Bytes& h : {program_header(1, 0, 0x100000, 16, 16, 5), program_header(1, 0, 0x200000, 16, 16, 5)})
    cut.insert(cut.end(), h.begin(), h.end());
  // Leaves room for the first 32-byte header and only 20 bytes of the second, so just one segment
  // can be read.
  cut.resize(52 + 32 + 20);
  image = disc::parse_elf(cut);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->sections.size(), 1u);
  EXPECT_EQ(image->sections[0].name, "LOAD0");
}

TEST(ElfReader, BrokenSymbolAndRelocationLinks) {
  Bytes strings = {0, 'f', 'o', 'o', 0, 'b', 'a', 'r'};  // "bar" has no terminator
  // Three symbols of 16 bytes: the null symbol, foo at byte 16 and bar at byte 32. Within an entry
  // the name offset is at 0, the value at 4 and the info byte at 12, so foo's info byte is 28;
  // 0x12 means binding 1 and type 2.
  Bytes symbols(48, 0);
  put32(symbols, 16, 1);  // foo
  put32(symbols, 20, 0x1234);
  symbols[28] = 0x12;     // global function
  put32(symbols, 32, 5);  // bar: unterminated, left out
  Bytes rel(16, 0);
  put32(rel, 0, 0x40);
  put32(rel, 4, (1u << 8) | 4);
  put32(rel, 8, 0x44);
  put32(rel, 12, (9u << 8) | 5);  // symbol 9 does not exist
  Bytes rela(12, 0);
  put32(rela, 0, 0x50);
  put32(rela, 4, (1u << 8) | 6);
  // An explicit addend is signed, so 0xFFFFFFFC has to come out as -4.
  put32(rela, 8, 0xFFFFFFFCu);
  // Links count from the null section, so .strtab is 1 and .symtab is 2. Link 7 is .empty, which
  // exists but is a symbol table without data; 99 and 50 do not exist at all.
  auto image = disc::parse_elf(build_elf({{.name = ".strtab", .type = 3, .data = strings},
                                          {.name = ".symtab", .type = 2, .data = symbols, .link = 1, .entry_size = 16},
                                          {.name = ".rel.text", .type = 9, .data = rel, .link = 2, .entry_size = 8},
                                          {.name = ".rela.text", .type = 4, .data = rela, .link = 2},
                                          {.name = ".badsym", .type = 2, .data = symbols, .link = 99},
                                          {.name = ".nostr", .type = 2, .data = symbols, .link = 7},
                                          {.name = ".empty", .type = 2, .link = 1},
                                          {.name = ".badrel", .type = 9, .data = rel, .link = 50}}));
  ASSERT_TRUE(image);
  // Only foo is left: the null symbol has no name, bar has no terminator, and the three broken
  // symbol sections add nothing.
  ASSERT_EQ(image->symbols.size(), 1u);
  EXPECT_EQ(image->symbols[0].name, "foo");
  EXPECT_EQ(image->symbols[0].value, 0x1234u);
  EXPECT_EQ(image->symbols[0].binding, 1);
  EXPECT_EQ(image->symbols[0].type, 2);
  ASSERT_EQ(image->relocations.size(), 3u);
  EXPECT_EQ(image->relocations[0].symbol_name, "foo");
  EXPECT_EQ(image->relocations[0].type, 4);
  // The relocation stays in the list although its symbol does not exist. Its name is empty and the
  // index 9 is kept.
  EXPECT_EQ(image->relocations[1].symbol_name, "");
  EXPECT_EQ(image->relocations[1].symbol_index, 9u);
  EXPECT_EQ(image->relocations[2].symbol_name, "foo");
  EXPECT_EQ(image->relocations[2].addend, -4);
  EXPECT_EQ(image->warnings, (std::vector<std::string>{
                                 "symbol section link out of bounds: 99", "symbol section .nostr has no string table",
                                 "symbol section .empty has no data", "relocation section link out of bounds: 50"}));
}

TEST(ElfReader, ManyEntriesNamingOneLongStringStayBounded) {
  // 40000 symbols all pointing at one 64 KiB name: copying each would need 2.5 GiB.
  Bytes strings(1, 0);
  strings.insert(strings.end(), 65536, 'n');
  strings.push_back(0);
  Bytes symbols(16 * 40000, 0);
  // Only the name offset is set: each symbol points at byte 1, the start of the long name.
  for (std::size_t i = 0; i < 40000; ++i) put32(symbols, 16 * i, 1);
  const Bytes file = build_elf({{.name = ".strtab", .type = 3, .data = strings},
                                {.name = ".symtab", .type = 2, .data = symbols, .link = 1, .entry_size = 16}});
  auto image = disc::parse_elf(file);
  ASSERT_TRUE(image);
  std::uint64_t copied = 0;
  for (const auto& s : image->symbols) copied += s.name.size();
  // The file has a little over 705 thousand bytes, so this allows about 3.87 million bytes of
  // names, or roughly 59 copies of the long one.
  EXPECT_LE(copied, 4 * file.size() + (1u << 20));
  // Shows that names are taken until the limit is reached and that the table is not dropped as a
  // whole. The warning below comes once, not for each symbol left out.
  EXPECT_GT(image->symbols.size(), 10u);
  EXPECT_EQ(image->warnings, (std::vector<std::string>{"names exceed the reading limit; further names are left out"}));
}

}  // namespace

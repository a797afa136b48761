// The IRX loader: real modules built by the MIPS cross tool chain and relocated by us, compared with the same
// object linked by the cross linker at the load address; hand-built files for each relocation type, layout
// and refusal; hostile headers that must end in a refusal with bounded work.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "elf_builder.hpp"
#include "generators/hashes.hpp"
#include "generators/iop/irx_loader.hpp"
#include "generators/tests/gen_test_support.hpp"
#include "mips_encode.hpp"
#include "mips_toolchain.hpp"

namespace {

using namespace elf_builder;
using gen::IopManifestEntry;

std::vector<std::uint8_t> with_span(std::vector<std::uint8_t> text, std::size_t span) {
  text.resize(span, 0);
  return text;
}

IopManifestEntry entry_for(std::uint32_t base, const std::vector<std::uint8_t>& text) {
  return {"M.IRX", base, text.size(), gen::content_hash64(text)};
}

// An IRX whose code is one PT_LOAD segment at address 0, with relocations (REL or RELA) against it and an
// optional symbol table.
struct Module {
  std::vector<std::uint8_t> code;
  std::vector<std::uint8_t> relocations;
  bool rela = false;
  std::vector<std::uint8_t> symbols;  // 16-byte entries
  std::uint16_t type = 0xFF80;
  std::uint32_t vaddr = 0;

  std::vector<std::uint8_t> file() const {
    Elf elf;
    elf.type = type;
    elf.sections.push_back({1, 6, vaddr, code});
    const std::uint32_t symtab = symbols.empty() ? 0 : 3;
    elf.sections.push_back({rela ? 4u : 9u, 0, 0, relocations, symtab, 1, rela ? 12u : 8u});
    if (!symbols.empty()) elf.sections.push_back({2, 0, 0, symbols, 0, 0, 16});
    std::vector<std::uint32_t> offsets;
    elf.segments.resize(1);  // the layout with its program header, for the data offsets
    elf.build(&offsets);
    elf.segments[0] = {1, offsets[1], vaddr, static_cast<std::uint32_t>(code.size()),
                       static_cast<std::uint32_t>(code.size())};
    return elf.build();
  }
};

std::vector<std::uint8_t> symbol(std::uint32_t value, std::uint16_t shndx) {
  std::vector<std::uint8_t> s(16, 0);
  common::store_le32(s, 4, value);
  common::store_le16(s, 14, shndx);
  return s;
}

TEST(IrxLoader, Hi16Lo16CarriesIntoTheHighHalf) {
  Module m;
  m.code = words({mips::lui(2, 0x0001), mips::addiu(2, 2, 0x0000), 0x00000010u});
  rel(m.relocations, 0, 0, 5);
  rel(m.relocations, 4, 0, 6);
  rel(m.relocations, 8, 0, 2);  // R_MIPS_32: the word becomes base + 0x10
  const auto expected = with_span(words({mips::lui(2, 0x0002), mips::addiu(2, 2, 0x8000), 0x8010u}), 256);
  const auto text = gen::load_irx_module(m.file(), entry_for(0x8000, expected));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
}

TEST(IrxLoader, RelocationTypesWithSymbolsAndAddends) {
  Module m;
  m.rela = true;
  // Symbol 1 lies in a section (moved with the module), symbol 2 is absolute.
  m.symbols = symbol(0, 0);
  for (auto s : {symbol(0x40, 1), symbol(0x1234, 0)}) m.symbols.insert(m.symbols.end(), s.begin(), s.end());
  m.code = words({0xABCD0000u, 0, mips::jal(0x40), 0x11110000u, 0x22220000u, mips::nop()});
  m.type = 1;                              // a relocatable object moved to its base: symbols count, not the base
  rela(m.relocations, 0, 2, 1, 0x10);      // R_MIPS_16: low half = 0x1234 + 0x10
  rela(m.relocations, 4, 1, 2, 4);         // R_MIPS_32: 0x40 + delta + 4
  rela(m.relocations, 8, 1, 4, 0);         // R_MIPS_26: the jump field grows by (S >> 2)
  rela(m.relocations, 12, 1, 5, 0);        // HI16 without a LO16 of its symbol: never applied
  rela(m.relocations, 16, 2, 6, 0);        // LO16 of symbol 2: low half = 0x0000 + 0x1234
  rela(m.relocations, 0x100000, 1, 2, 0);  // a place beyond the IOP RAM: skipped
  m.vaddr = 0x100;
  const std::uint32_t base = 0x20000, delta = base - 0x100;
  const auto expected =
      with_span(words({0xABCD1244u, 0x40 + delta + 4,
                       (mips::jal(0x40) & 0xFC000000u) | ((mips::jal(0x40) + ((0x40 + delta) >> 2)) & 0x03FFFFFFu),
                       0x11110000u, 0x22221234u, mips::nop()}),
                256);
  const auto text = gen::load_irx_module(m.file(), entry_for(base, expected));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, expected);
}

TEST(IrxLoader, TextSizeFromTheModuleInformationSegment) {
  for (std::uint32_t declared : {0x20u, 0u, 0x1000u}) {
    Elf elf;
    elf.sections.push_back({1, 6, 0, words({1, 2, 3, 4, 5, 6, 7, 8, 9})});
    elf.sections.push_back({0x70000080, 0, 0, words({0xFFFFFFFF, 0, 0, declared})});
    std::vector<std::uint32_t> at;
    elf.segments.resize(2);
    elf.build(&at);
    elf.segments = {{0x70000080, at[2], 0, 16, 16}, {1, at[1], 0, 36, 36}};
    const std::size_t size = declared >= 1 && declared <= 256 ? declared : 256;  // else the span
    const auto expected = with_span(words({1, 2, 3, 4, 5, 6, 7, 8, 9}), size);
    const auto text = gen::load_irx_module(elf.build(), entry_for(0x10000, expected));
    EXPECT_TRUE(text) << declared << ": " << text.error();
  }
}

TEST(IrxLoader, PlacementOfLinkedModules) {
  // An executable linked at 0x100000 stays there; at another base it is refused. One linked at 0x8000 (below
  // 0x10000) is moved like a relocatable module.
  Module exec;
  exec.type = 2;
  exec.vaddr = 0x100000;
  exec.code = words({1, 2, 3});
  const auto expected = with_span(words({1, 2, 3}), 256);
  EXPECT_TRUE(gen::load_irx_module(exec.file(), entry_for(0x100000, expected)));
  EXPECT_EQ(gen::load_irx_module(exec.file(), entry_for(0xA0000, expected)).error(),
            "module is not relocatable and sits at 0x100000, not 0xa0000");
  exec.vaddr = 0x8000;
  EXPECT_TRUE(gen::load_irx_module(exec.file(), entry_for(0x30000, expected)));
}

TEST(IrxLoader, Refusals) {
  Module m;
  m.code = std::vector<std::uint8_t>(0x1200, 0);
  const auto good = m.file();
  const auto refuse = [](std::vector<std::uint8_t> file, std::uint32_t base = 0x10000, std::uint64_t size = 256) {
    auto r = gen::load_irx_module(file, {"M.IRX", base, size, 0});
    return r ? std::string("loaded") : r.error();
  };
  auto big_endian = good;
  big_endian[5] = 2;
  auto other_machine = good;
  other_machine[18] = 3;
  EXPECT_EQ(refuse({good.begin(), good.begin() + 51}), "not a 32-bit little-endian MIPS ELF");
  EXPECT_EQ(refuse(big_endian), "not a 32-bit little-endian MIPS ELF");
  EXPECT_EQ(refuse(other_machine), "not a 32-bit little-endian MIPS ELF");
  EXPECT_EQ(refuse(good, 0x6F000), "module at 0x6f000 does not fit the module arena");
  EXPECT_EQ(refuse(good, 0x10000, 0x1200), fmt::format("text hash 0x{:x}, the manifest says 0x0",
                                                       gen::content_hash64(std::vector<std::uint8_t>(0x1200, 0))));
  EXPECT_EQ(refuse(good), "text size 0x1200, the manifest says 0x100");

  // Segments: beyond the file, larger in the file than in memory, beyond the RAM.
  auto segment = [&](std::uint32_t offset, std::uint32_t vaddr, std::uint32_t filesz, std::uint32_t memsz) {
    auto f = good;
    common::store_le32(f, 52 + 4, offset);
    common::store_le32(f, 52 + 8, vaddr);
    common::store_le32(f, 52 + 16, filesz);
    common::store_le32(f, 52 + 20, memsz);
    return f;
  };
  EXPECT_EQ(refuse(segment(0xFFFFFF00u, 0, 0x200, 0x200)), "segment outside the file");
  EXPECT_EQ(refuse(segment(100, 0, 0x200, 0x100)), "segment outside the file");
  // A second segment whose end wraps past 2^32 leaves the extent small, but lands outside the RAM.
  {
    Elf wrapped;
    wrapped.sections.push_back({1, 6, 0, std::vector<std::uint8_t>(0x100, 0)});
    std::vector<std::uint32_t> at;
    wrapped.segments.resize(2);
    wrapped.build(&at);
    wrapped.segments = {{1, at[1], 0, 0x100, 0x100}, {1, at[1], 0xFFF00000u, 0x100, 0x100000}};
    EXPECT_EQ(refuse(wrapped.build()), "segment outside the IOP RAM");
  }

  // Sections only: one without an address, one beyond the RAM, one beyond the file.
  Elf sections;
  sections.type = 0xFF80;
  sections.sections.push_back({1, 2, 0x10, words({1, 2})});
  sections.sections.push_back({1, 2, 0, words({3})});
  EXPECT_EQ(refuse(sections.build()), "section 2 has no address; not supported");
  sections.sections[1] = {1, 2, 0xFFF00000u, words({3}), 0, 0, 0, 0x100010};  // its end wraps to 0x10
  EXPECT_EQ(refuse(sections.build()), "section outside the IOP RAM");
  sections.sections[1] = {1, 2, 0x40, words({3}), 0, 0, 0, 0x10000};
  EXPECT_EQ(refuse(sections.build()), "section outside the file");
  sections.sections[1] = {8, 2, 0x40, {}, 0, 0, 0, 0x10000};  // NOBITS: nothing to read
  EXPECT_TRUE(refuse(sections.build(), 0x10000, 0x10100).starts_with("text hash 0x"));
}

TEST(IrxLoader, HostileTablesEndInARefusalOrAText) {
  // Counts and sizes at their largest, offsets past the end: the tables are ignored, nothing is read outside
  // the file.
  Module m;
  m.code = words({1, 2, 3});
  rel(m.relocations, 0, 0, 2);
  auto file = m.file();
  const auto expected = with_span(words({1 + 0x10000, 2, 3}), 256);
  ASSERT_TRUE(gen::load_irx_module(file, entry_for(0x10000, expected)));
  const std::uint32_t shoff = file[32] | file[33] << 8 | file[34] << 16 | file[35] << 24;
  auto huge_relocations = file;
  common::store_le32(huge_relocations, shoff + 2 * 40 + 20, 0xFFFFFFF8u);  // the REL section's size
  EXPECT_EQ(*gen::load_irx_module(huge_relocations, entry_for(0x10000, with_span(words({1, 2, 3}), 256))),
            with_span(words({1, 2, 3}), 256));
  auto bad_info = file;
  common::store_le32(bad_info, shoff + 2 * 40 + 28, 0xFFFFFFFFu);  // sh_info naming no section
  EXPECT_TRUE(gen::load_irx_module(bad_info, entry_for(0x10000, with_span(words({1, 2, 3}), 256))));
  auto many_sections = file;
  common::store_le16(many_sections, 48, 0xFFFF);
  EXPECT_TRUE(gen::load_irx_module(many_sections, entry_for(0x10000, with_span(words({1, 2, 3}), 256))));
  auto many_segments = file;
  common::store_le16(many_segments, 44, 0xFFFF);  // the table no longer fits: no segments, sections decide
  EXPECT_FALSE(gen::load_irx_module(many_segments, entry_for(0x10000, expected)));
  auto offsets_past_end = file;
  common::store_le32(offsets_past_end, 28, 0xFFFFFFF0u);
  common::store_le32(offsets_past_end, 32, 0xFFFFFFF0u);
  EXPECT_EQ(gen::load_irx_module(offsets_past_end, {"M", 0x10000, 4096, 0}).error().substr(0, 9), "text hash");
}

// Real modules: C code compiled by the cross compiler, linked at 0 keeping its relocations, marked as an IRX
// and relocated by the loader; the same object linked by the cross linker at the base is the reference.
TEST(IrxLoader, CompiledModuleMatchesTheCrossLinker) {
  GEN_REQUIRE_PROGRAM("mipsel-linux-gnu-gcc");
  testing_support::TempDir dir;
  testing_support::write_text(dir / "m.c", R"(
int table[4] = {1, 2, 3, 4};
static int counter;
int *pointers[3] = {&table[1], &counter, 0};
static const char text[] = "module text";
int lookup(int i) { return table[i & 3] + counter++ + text[i & 7]; }
int twice(int i) { return lookup(i) * 2 + lookup(i + 1); }
int (*entry)(int) = twice;
)");
  const std::string script = R"(PHDRS { text PT_LOAD; iopmod 0x70000080; }
SECTIONS {
  . = BASE;
  .text : { *(.text*) } :text
  .data : { *(.rodata*) *(.data*) } :text
  .bss : { *(.bss*) *(COMMON) } :text
  _end = .;
  .iopmod 0x180000 : { LONG(0xFFFFFFFF) LONG(0) LONG(0) LONG(_end - BASE) } :iopmod
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) *(.mdebug*) }
}
)";
  const auto with_base = [&](const std::string& base) {
    std::string s = script;
    for (std::size_t at; (at = s.find("BASE")) != std::string::npos;) s.replace(at, 4, base);
    return s;
  };
  testing_support::write_text(dir / "at0.ld", with_base("0"));
  testing_support::write_text(dir / "atbase.ld", with_base("0x24000"));
  testing_support::sh("cd '" + dir.path().string() + "' && " + mips_toolchain::kCompile +
                      " -O1 -c m.c -o m.o"
                      " && mipsel-linux-gnu-ld -q -T at0.ld -e 0 m.o -o at0.elf"
                      " && mipsel-linux-gnu-ld -T atbase.ld -e 0 m.o -o atbase.elf"
                      " && mipsel-linux-gnu-objcopy -O binary -R .iopmod atbase.elf atbase.bin");
  auto irx = testing_support::read_bytes(dir / "at0.elf");
  // Mark it as an IRX, whose relocations are relative to the module base: type 0xFF80, symbol 0 everywhere.
  common::store_le16(irx, 16, 0xFF80);
  const std::uint32_t shoff = irx[32] | irx[33] << 8 | irx[34] << 16 | std::uint32_t(irx[35]) << 24;
  const unsigned shnum = irx[48] | irx[49] << 8;
  std::size_t relocations = 0;
  for (unsigned k = 0; k < shnum; ++k) {
    const std::size_t h = shoff + 40 * k;
    const auto u32 = [&](std::size_t at) {
      return std::uint32_t(irx[at] | irx[at + 1] << 8 | irx[at + 2] << 16) | std::uint32_t(irx[at + 3]) << 24;
    };
    if (u32(h + 4) != 9) continue;
    for (std::uint32_t e = 0; e + 8 <= u32(h + 20); e += 8, ++relocations) {
      const std::size_t at = u32(h + 16) + e + 4;
      common::store_le32(irx, at, u32(at) & 0xFF);
    }
  }
  EXPECT_GT(relocations, 8u);
  auto text = testing_support::read_bytes(dir / "atbase.bin");
  // The text runs to _end: the bss after the file's bytes is zero.
  const auto loaded_size = gen::load_irx_module(irx, {"M", 0x24000, 0, 0});
  ASSERT_FALSE(loaded_size);
  std::uint64_t size = 0;
  ASSERT_EQ(std::sscanf(loaded_size.error().c_str(), "text size 0x%lx", &size), 1) << loaded_size.error();
  ASSERT_GE(size, text.size());
  text.resize(size, 0);
  const auto loaded = gen::load_irx_module(irx, entry_for(0x24000, text));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, text);
  // The executable linked at the base loads where it sits, without relocation, to the same text.
  const auto linked = gen::load_irx_module(testing_support::read_bytes(dir / "atbase.elf"), entry_for(0x24000, text));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, text);
}

}  // namespace

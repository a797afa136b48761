#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/elf32.hpp"

using namespace common;

TEST(Elf32, RecordsReadAtTheirPlacesAndZeroPastTheEnd) {
  // A file header (type 2, MIPS, entry 0x100008, program headers at 0x34: three of 32 bytes, sections of 40
  // bytes but none, no section name table) and after it ten words 0x1000 to 0x1009, read below as records of each kind.
  std::vector<std::uint8_t> b = {0x7F, 'E', 'L', 'F', 1,  1, 1,    0, 0,    0, 0,    0, 0, 0, 0,    0,   2, 0,
                                 8,    0,   1,   0,   0,  0, 0x08, 0, 0x10, 0, 0x34, 0, 0, 0, 0,    0,   0, 0,
                                 0,    0,   0,   0,   52, 0, 32,   0, 3,    0, 40,   0, 0, 0, 0xFF, 0xFF};
  for (std::uint32_t k = 0; k < 10; ++k)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>((0x1000 + k) >> (8 * i)));
  ASSERT_TRUE(is_elf32_le(b));
  const Elf32Header h = read_elf32_header(b);
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.machine, elf_machine_mips);
  EXPECT_EQ(h.entry, 0x100008u);
  EXPECT_EQ(h.phoff, 0x34u);
  EXPECT_EQ(h.phentsize, 32);
  EXPECT_EQ(h.phnum, 3);
  EXPECT_EQ(h.ehsize, 52);
  EXPECT_EQ(h.shentsize, 40);
  EXPECT_EQ(h.shnum, 0);
  EXPECT_EQ(h.shstrndx, 0xFFFF);

  const Elf32SectionHeader s = read_elf32_section_header(b, elf32_header_bytes);
  EXPECT_EQ(s.name, 0x1000u);
  EXPECT_EQ(s.type, 0x1001u);
  EXPECT_EQ(s.addr, 0x1003u);
  EXPECT_EQ(s.info, 0x1007u);
  EXPECT_EQ(s.entsize, 0x1009u);
  // The same bytes as other records: the fields at their own places.
  const Elf32ProgramHeader p = read_elf32_program_header(b, elf32_header_bytes);
  EXPECT_EQ(p.filesz, 0x1004u);
  EXPECT_EQ(p.flags, 0x1006u);
  const Elf32Symbol y = read_elf32_symbol(b, elf32_header_bytes);
  EXPECT_EQ(y.size, 0x1002u);
  EXPECT_EQ(y.info, 0x03);
  EXPECT_EQ(y.other, 0x10);
  EXPECT_EQ(y.shndx, 0);
  EXPECT_EQ(read_elf32_relocation(b, elf32_header_bytes, true).addend, 0x1002);
  EXPECT_EQ(read_elf32_relocation(b, elf32_header_bytes, false).addend, 0);

  // A record cut by the end of the bytes keeps what is there; the rest reads as 0, never from beyond.
  const Elf32SectionHeader cut = read_elf32_section_header(b, elf32_header_bytes + 8);
  EXPECT_EQ(cut.name, 0x1002u);
  EXPECT_EQ(cut.size, 0x1007u);
  EXPECT_EQ(cut.link, 0x1008u);
  EXPECT_EQ(cut.info, 0x1009u);
  EXPECT_EQ(cut.addralign, 0u);
  EXPECT_EQ(cut.entsize, 0u);
  EXPECT_EQ(read_elf32_symbol(b, b.size() - 1).name, 0u);
  EXPECT_EQ(read_elf32_program_header(b, UINT64_MAX - 3).offset, 0u);  // no wrap back into the bytes

  EXPECT_FALSE(is_elf32_le(std::span(b).first(elf32_header_bytes - 1)));
  b[4] = 2;  // 64-bit
  EXPECT_FALSE(is_elf32_le(b));
  b[4] = 1;
  b[5] = 2;  // big-endian
  EXPECT_FALSE(is_elf32_le(b));
}

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/elf32.hpp"

using namespace common;

namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

TEST(Elf32, RecordsReadAtTheirPlacesAndZeroPastTheEnd) {
  std::vector<std::uint8_t> b(elf32_header_bytes + elf32_section_header_bytes);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1};
  std::copy(std::begin(ident), std::end(ident), b.begin());
  put16(b, 16, 2);
  put16(b, 18, 8);
  put32(b, 24, 0x100008);
  put32(b, 28, 0x34);
  put16(b, 42, 32);
  put16(b, 44, 3);
  put16(b, 50, 0xFFFF);
  for (std::uint32_t k = 0; k < 10; ++k) put32(b, elf32_header_bytes + 4 * k, 0x1000 + k);
  ASSERT_TRUE(is_elf32_le(b));
  const Elf32Header h = read_elf32_header(b);
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.machine, elf_machine_mips);
  EXPECT_EQ(h.entry, 0x100008u);
  EXPECT_EQ(h.phoff, 0x34u);
  EXPECT_EQ(h.phentsize, 32);
  EXPECT_EQ(h.phnum, 3);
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

/*
 * Decodes ELF records by adding the format's fixed offsets to a record's start and reading each
 * field through the bounded helpers. Those helpers turn a field outside the bytes into 0, so a
 * truncated record comes back partly filled rather than as an error. Nothing is kept between
 * calls, and the results are copies that do not refer to the buffer.
 */
#include "common/elf32.hpp"

#include "common/bytes.hpp"

namespace common {

namespace {

// A field of the file, or 0 where it would reach past the end of the bytes.
std::uint16_t field16(ElfBytes b, std::uint64_t at) { return at <= b.size() && b.size() - at >= 2 ? le16(b, at) : 0; }
// Comparing at with the size first keeps the subtraction from wrapping. With 52 bytes, offset 48
// is read and 49 gives 0.
std::uint32_t field32(ElfBytes b, std::uint64_t at) { return at <= b.size() && b.size() - at >= 4 ? le32(b, at) : 0; }
std::uint8_t field8(ElfBytes b, std::uint64_t at) { return at < b.size() ? b[at] : 0; }

}  // namespace

bool is_elf32_le(ElfBytes b) {
  // The size test comes first, so the indexing after it stays in bounds.
  return b.size() >= elf32_header_bytes && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' && b[4] == 1 &&
         b[5] == 1;
}

Elf32Header read_elf32_header(ElfBytes b) {
  // Fields start at 16, after the identification bytes, and the last ends at 50 + 2 = 52, the
  // header size.
  return {.type = field16(b, 16),
          .machine = field16(b, 18),
          .version = field32(b, 20),
          .entry = field32(b, 24),
          .phoff = field32(b, 28),
          .shoff = field32(b, 32),
          .flags = field32(b, 36),
          .ehsize = field16(b, 40),
          .phentsize = field16(b, 42),
          .phnum = field16(b, 44),
          .shentsize = field16(b, 46),
          .shnum = field16(b, 48),
          .shstrndx = field16(b, 50)};
}

Elf32SectionHeader read_elf32_section_header(ElfBytes b, std::uint64_t at) {
  // Without this test a huge at could wrap when a field offset is added: 2^64 - 4 plus 4 is 0,
  // which would read the start of the file.
  if (at > b.size()) return {};
  return {.name = field32(b, at),
          .type = field32(b, at + 4),
          .flags = field32(b, at + 8),
          .addr = field32(b, at + 12),
          .offset = field32(b, at + 16),
          .size = field32(b, at + 20),
          .link = field32(b, at + 24),
          .info = field32(b, at + 28),
          .addralign = field32(b, at + 32),
          .entsize = field32(b, at + 36)};
}

Elf32ProgramHeader read_elf32_program_header(ElfBytes b, std::uint64_t at) {
  if (at > b.size()) return {};
  return {.type = field32(b, at),
          .offset = field32(b, at + 4),
          .vaddr = field32(b, at + 8),
          .paddr = field32(b, at + 12),
          .filesz = field32(b, at + 16),
          .memsz = field32(b, at + 20),
          .flags = field32(b, at + 24),
          .align = field32(b, at + 28)};
}

Elf32Symbol read_elf32_symbol(ElfBytes b, std::uint64_t at) {
  if (at > b.size()) return {};
  return {.name = field32(b, at),
          .value = field32(b, at + 4),
          .size = field32(b, at + 8),
          .info = field8(b, at + 12),
          .other = field8(b, at + 13),
          .shndx = field16(b, at + 14)};
}

Elf32Relocation read_elf32_relocation(ElfBytes b, std::uint64_t at, bool rela) {
  if (at > b.size()) return {};
  // A REL entry ends after 8 bytes, so reading an addend there would pick up the next entry's
  // offset.
  return {.offset = field32(b, at),
          .info = field32(b, at + 4),
          .addend = rela ? static_cast<std::int32_t>(field32(b, at + 8)) : 0};
}

}  // namespace common

#pragma once
// The fixed-size records of a 32-bit little-endian ELF file (the file header, section and program headers,
// symbols, relocations) read field by field at the places the format gives them, for the programs' two ELF
// readers: the disc library's reader of the game executable and the IOP module loader of the generators.
//
// This is only the layout. What a reader makes of a table that lies outside the file, of entries smaller than
// the records or of a name that cannot be found is the reader's own rule. Every read stays inside the bytes it
// is given: a field that would reach past their end reads as 0, so a reader that has checked its bounds gets
// the file's values and one that has not gets zeros, never bytes from outside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>

namespace common {

using ElfBytes = std::span<const std::uint8_t>;

// Record sizes: the file header, and the smallest entry of each table that holds every field below.
inline constexpr std::size_t elf32_header_bytes = 52;
inline constexpr std::size_t elf32_section_header_bytes = 40;
inline constexpr std::size_t elf32_program_header_bytes = 32;
inline constexpr std::size_t elf32_symbol_bytes = 16;
inline constexpr std::size_t elf32_rel_bytes = 8, elf32_rela_bytes = 12;

inline constexpr std::uint16_t elf_machine_mips = 8;
inline constexpr std::uint16_t elf_type_exec = 2;
inline constexpr std::uint32_t elf_section_symtab = 2, elf_section_rela = 4, elf_section_nobits = 8,
                               elf_section_rel = 9, elf_section_dynsym = 11;
inline constexpr std::uint32_t elf_section_write = 0x1, elf_section_alloc = 0x2, elf_section_execinstr = 0x4;
inline constexpr std::uint32_t elf_segment_load = 1;
inline constexpr std::uint32_t elf_segment_execute = 1, elf_segment_write = 2, elf_segment_read = 4;

// The file header after its identification bytes.
struct Elf32Header {
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint32_t version = 0;
  std::uint32_t entry = 0;
  std::uint32_t phoff = 0;
  std::uint32_t shoff = 0;
  std::uint32_t flags = 0;
  std::uint16_t ehsize = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
  std::uint16_t shentsize = 0;
  std::uint16_t shnum = 0;
  std::uint16_t shstrndx = 0;
};

struct Elf32SectionHeader {
  std::uint32_t name = 0;  // offset in the section name table
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t addralign = 0;
  std::uint32_t entsize = 0;
};

struct Elf32ProgramHeader {
  std::uint32_t type = 0;
  std::uint32_t offset = 0;
  std::uint32_t vaddr = 0;
  std::uint32_t paddr = 0;
  std::uint32_t filesz = 0;
  std::uint32_t memsz = 0;
  std::uint32_t flags = 0;
  std::uint32_t align = 0;
};

struct Elf32Symbol {
  std::uint32_t name = 0;  // offset in the linked string table
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t info = 0;  // binding in the high four bits, type in the low four
  std::uint8_t other = 0;
  std::uint16_t shndx = 0;
};

struct Elf32Relocation {
  std::uint32_t offset = 0;
  std::uint32_t info = 0;   // symbol index in the high 24 bits, type in the low 8
  std::int32_t addend = 0;  // 0 for REL entries, which keep it in the place they patch
};

// True when the bytes hold a whole file header that names a 32-bit little-endian ELF (magic, class and data
// encoding; the machine is the reader's to check).
bool is_elf32_le(ElfBytes bytes);

Elf32Header read_elf32_header(ElfBytes bytes);
Elf32SectionHeader read_elf32_section_header(ElfBytes bytes, std::uint64_t at);
Elf32ProgramHeader read_elf32_program_header(ElfBytes bytes, std::uint64_t at);
Elf32Symbol read_elf32_symbol(ElfBytes bytes, std::uint64_t at);
// A REL entry, or with rela a RELA entry.
Elf32Relocation read_elf32_relocation(ElfBytes bytes, std::uint64_t at, bool rela);

}  // namespace common

#pragma once
// Reader for little-endian 32-bit MIPS ELF files (the game executable). It refuses only what makes a file
// unreadable as such an ELF; lesser faults become warnings and the reading goes on. Section data are views into
// the caller's bytes, which must outlive the image.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/elf32.hpp"

namespace disc {

// The file header's fields as the file gives them.
using ElfHeader = common::Elf32Header;

struct ElfSection {
  std::string name;  // empty when it cannot be found
  // Exactly size bytes; absent for NOBITS and empty sections and for bytes outside the file.
  std::optional<std::span<const std::uint8_t>> data;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;
  std::uint32_t link = 0;
  std::uint32_t entry_size = 0;
  bool is_code = false;        // main-processor code (not VU microcode)
  bool is_alloc_data = false;  // allocated, not executable
  bool is_nobits = false;
  bool is_readonly = false;
};

struct ElfSymbol {
  std::string name;  // never empty
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint16_t section_index = 0;
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
};

struct ElfRelocation {
  std::string symbol_name;  // empty when it cannot be resolved
  std::uint32_t offset = 0;
  std::uint32_t info = 0;
  std::uint32_t symbol_index = 0;
  std::uint8_t type = 0;
  std::int32_t addend = 0;  // 0 for REL entries
};

struct ElfImage {
  ElfHeader header;
  std::vector<ElfSection> sections;  // header order, or load segments sorted by address
  std::vector<ElfSymbol> symbols;
  std::vector<ElfRelocation> relocations;
  std::vector<std::string> warnings;  // in the order met
  std::span<const std::uint8_t> bytes;
};

enum class ElfErrorKind { too_short, bad_magic, bad_class, bad_encoding, bad_machine, table_outside_file };

struct ElfError {
  ElfErrorKind kind = ElfErrorKind::too_short;
  std::uint32_t found = 0;        // bad class, encoding or machine: the value found
  std::uint64_t offset = 0;       // table outside the file: where it starts
  std::uint64_t needed = 0;       // too short: 52; table outside the file: its size
  std::uint64_t file_length = 0;  // too short, table outside the file
};

// A one-line description of a refusal, for callers that show one.
std::string elf_error_text(const ElfError& error);

std::expected<ElfImage, ElfError> parse_elf(std::span<const std::uint8_t> bytes);

// SHA-1 (40 lower-case hex digits) of the first section named ".text"; nothing when the file is refused, has
// no such section or that section has no data.
std::optional<std::string> text_sha1(std::span<const std::uint8_t> bytes);

}  // namespace disc

#pragma once
// The identity check of the game executable: does it fit the function map made from the known edition, and is
// it that edition, the same code on another disc, or a modified executable. The launcher applies the same
// identity rule to the boot executable of a disc image.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace disc {

// The known edition's executable: the XOR of all its little-endian words, and the SHA-1 of its .text section.
// They travel with the function map made from that executable; the code digest here is the one of the reference
// game the tests assemble (disc/elf/tests/mips_fixtures.hpp), so both change together.
inline constexpr std::uint32_t EXPECTED_ELF_WORD = 0x6D2A41C3u;
inline constexpr std::string_view EXPECTED_TEXT_SHA1 = "d27bc6ff78f3255346619c68a8937b7d96fbe913";

// The values the identity rule compares; the defaults describe the known edition.
struct ElfReference {
  std::uint32_t elf_word = EXPECTED_ELF_WORD;
  std::string text_sha1{EXPECTED_TEXT_SHA1};
};

struct FunctionMapEntry {
  std::string name;  // as written, not trimmed
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

struct ElfCheckReport {
  std::string sha256;                    // the whole file
  std::optional<std::string> text_sha1;  // of the first .text section
  std::uint64_t mapped_functions = 0;
  std::uint32_t xor_word = 0;
  std::uint32_t entry = 0x100008;
};

enum class ElfIdentity { KnownEdition, SameCode, Modified };

// A hexadecimal map address of at most 32 bits: white space around it, an optional 0x/0X, an optional "+".
std::expected<std::uint32_t, std::string> parse_map_address(std::string_view cell);
// The little-endian word at offset; "Truncated ELF" when it does not lie in the file.
std::expected<std::uint32_t, std::string> read_elf_word(std::span<const std::uint8_t> bytes, std::uint64_t offset);
// XOR of all whole little-endian words (trailing 1 to 3 bytes do not count).
std::uint32_t elf_word_xor(std::span<const std::uint8_t> bytes);

// Executable address ranges, [start, end).
using AddressRange = std::pair<std::uint32_t, std::uint32_t>;
// Names of the rows that no range holds, in map order.
std::vector<std::string> functions_outside(std::span<const FunctionMapEntry> rows,
                                           std::span<const AddressRange> ranges);
// The first `limit` names, each in single quotes.
std::vector<std::string> quote_names(std::span<const std::string> names, std::size_t limit);

// The rows of a funcmap.csv text (a leading byte-order mark allowed).
std::expected<std::vector<FunctionMapEntry>, std::string> parse_function_map(std::string_view text);

std::expected<ElfCheckReport, std::string> check_elf_layout(std::span<const std::uint8_t> bytes,
                                                            std::span<const FunctionMapEntry> rows);
// Paths are UTF-8, as the user typed them (error texts repeat them so).
std::expected<ElfCheckReport, std::string> check_elf_with_map(std::string_view elf_path, std::string_view map_path);

ElfIdentity elf_identity(const ElfCheckReport& report, const ElfReference& reference = {});
ElfIdentity elf_identity(std::span<const std::uint8_t> bytes, const ElfReference& reference = {});

// The JSON report: one key per line, two-space indent, no final line feed.
std::string elf_report_json(const ElfCheckReport& report, const ElfReference& reference = {});

}  // namespace disc

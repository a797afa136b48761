/*
 * Checks that a MIPS executable fits a function map and tells how it relates to a reference
 * edition. check_elf_with_map reads both files, turns the map text into rows and passes them on
 * with the ELF bytes; check_elf_layout then tests header, segments and rows, and computes the
 * digests only when all of them hold. The resulting report can go to elf_identity or
 * elf_report_json, which compare it with an ElfReference. Expected failures come back as error
 * text, and the first one ends the check. Nothing is kept between calls.
 */
#include "disc/elfcheck/elfcheck.hpp"

#include <fmt/format.h>

#include <new>

#include "common/bytes.hpp"
#include "common/elf32.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "disc/elf/elf.hpp"
#include "disc/hash/sha256.hpp"

namespace disc {

namespace {

constexpr std::uint32_t KNOWN_ENTRY = 0x100008;

// Lets map files with CR LF line ends work; otherwise the last heading would be "End\r" and its
// column would not be found.
std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A missing digest never matches, and the length test keeps an empty digest from matching an empty
// reference. The comparison is case-sensitive.
bool same_code(const std::optional<std::string>& text_sha1, const ElfReference& reference) {
  return text_sha1 && text_sha1->size() == 40 && *text_sha1 == reference.text_sha1;
}

std::string upper_hex8(std::uint32_t v) { return fmt::format("{:08X}", v); }

}  // namespace

std::expected<std::uint32_t, std::string> parse_map_address(std::string_view cell) {
  const auto refuse = [&] { return std::unexpected(fmt::format("invalid hexadecimal number: {}", cell)); };
  std::string_view rest = common::trim_white_space(cell);
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
  // The sign is looked for after the 0x, so "0x+10" is read as 0x10, while "+0x10" is refused at
  // the x.
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return refuse();
  std::uint64_t value = 0;
  for (char c : rest) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return refuse();
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Testing after every digit keeps the 64-bit value from overflowing, however long the cell is.
    // "100000000" is refused at its ninth digit, but leading zeros may be as many as they like.
    if (value > 0xFFFFFFFFu) return refuse();
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, std::string> read_elf_word(std::span<const std::uint8_t> b, std::uint64_t offset) {
  // The offset is compared first so that the subtraction cannot wrap below zero; adding 4 to a
  // huge offset could wrap as well.
  if (offset > b.size() || b.size() - offset < 4) return std::unexpected(std::string("Truncated ELF"));
  return common::le32(b, static_cast<std::size_t>(offset));
}

std::uint32_t elf_word_xor(std::span<const std::uint8_t> b) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) x ^= common::le32(b, i);
  return x;
}

std::vector<std::string> functions_outside(std::span<const FunctionMapEntry> rows,
                                           std::span<const AddressRange> ranges) {
  std::vector<std::string> outside;
  for (const auto& row : rows) {
    bool held = false;
    // A row must lie whole in a single range; two adjoining ranges do not add up. With the range
    // 0x1000 to 0x2000, a row from 0x1FF0 to 0x2000 is held and one ending at 0x2004 is not. Empty
    // or reversed rows are never held.
    if (row.start < row.end)
      for (const auto& [first, last] : ranges)
        if (first <= row.start && row.end <= last) {
          held = true;
          break;
        }
    if (!held) outside.push_back(row.name);
  }
  return outside;
}

std::vector<std::string> quote_names(std::span<const std::string> names, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size() && i < limit; ++i) out.push_back(fmt::format("'{}'", names[i]));
  return out;
}

std::expected<std::vector<FunctionMapEntry>, std::string> parse_function_map(std::string_view text) {
  // The mark would otherwise become part of the first heading, and a first column "Name" would not
  // be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.empty()) return std::unexpected(std::string("empty function map"));
  const auto first_lf = text.find('\n');
  const auto header = common::split_at(drop_cr(text.substr(0, first_lf)), ',');
  std::size_t column[3];
  const char* names[3] = {"Name", "Start", "End"};
  // Finds the columns by exact heading, so they may stand in any order among others. If a heading
  // occurs twice, the first one counts.
  for (int c = 0; c < 3; ++c) {
    std::size_t i = 0;
    while (i < header.size() && header[i] != names[c]) ++i;
    if (i == header.size()) return std::unexpected(fmt::format("missing column {}", names[c]));
    column[c] = i;
  }

  std::vector<FunctionMapEntry> rows;
  // A map with only a heading line is valid and gives no rows.
  std::string_view rest = first_lf == std::string_view::npos ? std::string_view{} : text.substr(first_lf + 1);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    const std::string_view line = drop_cr(rest.substr(0, lf));
    // The line is taken off before it is looked at, so skipping a blank one still moves the loop
    // forward.
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (common::trim_white_space(line).empty()) continue;
    const auto cells = common::split_at(line, ',');
    FunctionMapEntry row;
    // The column numbers come from the heading, so each has to be checked against this row's own
    // cell count before use.
    if (column[0] >= cells.size()) return std::unexpected(fmt::format("short row: {}", line));
    row.name = std::string(cells[column[0]]);
    if (column[1] >= cells.size()) return std::unexpected(fmt::format("short row: {}", line));
    auto start = parse_map_address(cells[column[1]]);
    if (!start) return std::unexpected(start.error());
    if (column[2] >= cells.size()) return std::unexpected(fmt::format("short row: {}", line));
    auto end = parse_map_address(cells[column[2]]);
    if (!end) return std::unexpected(end.error());
    row.start = *start;
    row.end = *end;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<ElfCheckReport, std::string> check_elf_layout(std::span<const std::uint8_t> b,
                                                            std::span<const FunctionMapEntry> rows) {
  if (!common::is_elf32_le(b)) return std::unexpected(std::string("A little-endian ELF32 is required"));
  const common::Elf32Header header = common::read_elf32_header(b);
  if (header.type != common::elf_type_exec || header.machine != common::elf_machine_mips || header.version != 1 ||
      header.entry != KNOWN_ENTRY)
    return std::unexpected(std::string("Type, architecture or entry point does not match the USA map"));

  // Widened to 64 bits so that offset plus table length cannot wrap: 0xFFFFFFF0 + 2 * 32 would be
  // 0x30 in 32 bits and pass the test.
  const std::uint64_t phoff = header.phoff, phentsize = header.phentsize, phnum = header.phnum;
  if (phentsize < common::elf32_program_header_bytes || phoff + phnum * phentsize > b.size())
    return std::unexpected(std::string("Truncated segment table"));

  std::vector<AddressRange> executable;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t h = phoff + i * phentsize;
    std::uint32_t field[6];
    // Offsets of type, file offset, virtual address, file size, memory size and flags within a
    // program header. The physical address at 12 is left out.
    constexpr std::uint64_t at[6] = {0, 4, 8, 16, 20, 24};
    for (int k = 0; k < 6; ++k) {
      auto word = read_elf_word(b, h + at[k]);
      if (!word) return std::unexpected(word.error());
      field[k] = *word;
    }
    const auto [type, offset, vaddr, filesz, memsz, flags] = field;
    if (type != common::elf_segment_load) continue;
    if (std::uint64_t{offset} + filesz > b.size() || filesz > memsz)
      return std::unexpected(std::string("Truncated or inconsistent segment"));
    // The range covers only the bytes present in the file, so a function mapped into the
    // zero-filled rest of a segment counts as outside.
    if (flags & common::elf_segment_execute) executable.emplace_back(vaddr, static_cast<std::uint32_t>(vaddr + filesz));
  }

  const auto outside = functions_outside(rows, executable);
  if (!outside.empty()) {
    // At most five names are listed, but the number in the message counts all of them.
    const auto quoted = quote_names(outside, 5);
    return std::unexpected(fmt::format("{} functions outside the ELF: [{}]", outside.size(), fmt::join(quoted, ", ")));
  }

  ElfCheckReport report;
  report.sha256 = sha256_hex(b);
  // An executable without a usable .text section still passes; its report just has no digest.
  report.text_sha1 = text_sha1(b);
  report.mapped_functions = rows.size();
  report.xor_word = elf_word_xor(b);
  report.entry = KNOWN_ENTRY;
  return report;
}

std::expected<ElfCheckReport, std::string> check_elf_with_map(std::string_view elf_path, std::string_view map_path) {
  // Running out of memory while reading or checking becomes an ordinary error text for the caller.
  try {
    auto elf = common::read_file(common::path_from_utf8(elf_path));
    if (!elf) return std::unexpected(common::path_error_text(elf_path, elf.error()));
    auto map = common::read_text_file(common::path_from_utf8(map_path));
    if (!map) return std::unexpected(common::path_error_text(map_path, map.error()));
    if (!common::is_valid_utf8(*map))
      return std::unexpected(fmt::format("{}: the file is not valid UTF-8 text", map_path));
    auto rows = parse_function_map(*map);
    if (!rows) return std::unexpected(rows.error());
    return check_elf_layout(*elf, *rows);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory to check the ELF"));
  }
}

ElfIdentity elf_identity(const ElfCheckReport& report, const ElfReference& reference) {
  // The word over the whole file decides first. If it differs but .text is equal, for example when
  // only data was changed, the result is SameCode.
  if (report.xor_word == reference.elf_word) return ElfIdentity::KnownEdition;
  if (same_code(report.text_sha1, reference)) return ElfIdentity::SameCode;
  return ElfIdentity::Modified;
}

ElfIdentity elf_identity(std::span<const std::uint8_t> bytes, const ElfReference& reference) {
  // The same rule as for a report, applied to raw bytes, so the two must change together. The
  // .text digest is computed only if the word differs.
  if (elf_word_xor(bytes) == reference.elf_word) return ElfIdentity::KnownEdition;
  if (same_code(text_sha1(bytes), reference)) return ElfIdentity::SameCode;
  return ElfIdentity::Modified;
}

std::string elf_report_json(const ElfCheckReport& report, const ElfReference& reference) {
  namespace json = common::json;
  // A known edition is also reported as same_code below, even if its .text digest is missing or
  // different.
  const bool known = report.xor_word == reference.elf_word;
  json::Object o;
  // Words are written as eight upper-case digits, so the entry 0x100008 becomes "00100008".
  // layout_valid is fixed because check_elf_layout returns a report only after its tests pass, and
  // compatibility_verified is fixed at false because nothing here tests it.
  o.add("sha256", report.sha256)
      .add("pcsx2_crc", upper_hex8(report.xor_word))
      .add("expected_crc", upper_hex8(reference.elf_word))
      .add("known_edition", known)
      .add("entry", upper_hex8(report.entry))
      .add("mapped_functions", report.mapped_functions)
      .add("text_sha1", report.text_sha1 ? json::Value(*report.text_sha1) : json::Value(nullptr))
      .add("same_code", known || same_code(report.text_sha1, reference))
      .add("layout_valid", true)
      .add("compatibility_verified", false);
  return json::write(json::Value(std::move(o)), {.layout = json::Layout::pretty});
}

}  // namespace disc

/*
 * Finds the programs declared in an ELF's overlay table and works out which of their bytes no R
 * record of a manifest covers. The ELF side goes through read_programs, which checks the headers
 * and turns load addresses into file offsets; the manifest side becomes a sorted, merged list of
 * ranges. uncovered_ranges subtracts the second from the first and relies on that order.
 * vu1_programs_report prints the uncovered byte counts, while vu1_programs_apply places the gaps
 * worth keeping in zeroed 16 KiB images and writes each under its content hash.
 */
#include "generators/vu1/vu1_programs.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/command_output.hpp"
#include "generators/hashes.hpp"
#include "generators/source_writer.hpp"
#include "generators/vu1/vu1_commands.hpp"

namespace gen {

namespace {

// ELF32 file header fields.
constexpr std::size_t ELF_HEADER_BYTES = 52;
constexpr std::size_t E_PHOFF = 28, E_SHOFF = 32, E_PHENTSIZE = 42, E_PHNUM = 44, E_SHENTSIZE = 46, E_SHNUM = 48,
                      E_SHSTRNDX = 50;
// Section header fields (the first 24 bytes are read).
constexpr std::size_t SH_READ_BYTES = 24, SH_NAME = 0, SH_OFFSET = 16, SH_SIZE = 20;
// Program header fields (p_type alone, or the first 20 bytes of a loadable segment).
constexpr std::size_t PH_TYPE_BYTES = 4, PH_LOAD_READ_BYTES = 20, P_OFFSET = 4, P_VADDR = 8, P_FILESZ = 16;
constexpr std::uint32_t PT_LOAD = 1;
constexpr std::size_t OVERLAY_ENTRY_BYTES = 12, OVERLAY_EE_ADDRESS = 4, OVERLAY_VU_ADDRESS = 8;

constexpr std::string_view OVERLAY_TABLE = ".DVP.ovlytab";
// The table's own name does not begin with this prefix, so the table is never counted among the
// overlay sections.
constexpr std::string_view OVERLAY_PREFIX = ".DVP.overlay";
constexpr std::uint64_t PAIR = 8;
// Two whole pairs: a gap holding less than this after alignment is not copied.
constexpr std::uint64_t MIN_GAP = 16;

class ElfView {
 public:
  explicit ElfView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool holds(std::uint64_t offset, std::uint64_t length) const {
    // Comparing length with what remains after offset avoids the sum offset + length, which could
    // wrap for large values.
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  // Neither u32 nor u16 checks its bounds, so callers must first confirm the bytes with holds or
  // with the header size test. The top byte is made unsigned before its shift, because as an int
  // it could reach the sign bit.
  std::uint32_t u32(std::uint64_t at) const {
    return bytes_[at] | (bytes_[at + 1] << 8) | (bytes_[at + 2] << 16) | (std::uint32_t(bytes_[at + 3]) << 24);
  }
  std::uint16_t u16(std::uint64_t at) const { return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8)); }
  // The zero-ended name at offset, or none when it starts or runs past the file's end.
  std::optional<std::string_view> name_at(std::uint64_t offset) const {
    if (offset >= bytes_.size()) return std::nullopt;
    const auto* begin = bytes_.data() + offset;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, bytes_.size() - offset));
    if (!end) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

struct Segment {
  std::uint32_t vaddr, offset, filesz;
};

// Returns none when a header, name or table entry that is needed lies outside the file, or when
// there is no overlay table. A table entry whose address falls in no loadable segment is merely
// left out.
std::optional<std::vector<OverlayProgram>> read_programs(std::span<const std::uint8_t> bytes) {
  const ElfView elf(bytes);
  // The size test must come first, as it covers both memcmp and the fixed header reads below. The
  // signature is split into two literals because the E would otherwise be taken as another hex
  // digit of the escape.
  if (bytes.size() < ELF_HEADER_BYTES || std::memcmp(bytes.data(),
                                                     "\x7f"
                                                     "ELF",
                                                     4) != 0)
    return std::nullopt;
  const std::uint64_t shoff = elf.u32(E_SHOFF), shentsize = elf.u16(E_SHENTSIZE), shnum = elf.u16(E_SHNUM);
  const std::uint64_t phoff = elf.u32(E_PHOFF), phentsize = elf.u16(E_PHENTSIZE), phnum = elf.u16(E_PHNUM);
  const auto section = [&](std::uint64_t i) -> std::optional<std::uint64_t> {
    const std::uint64_t at = shoff + i * shentsize;  // at most 2^32 + 2^16 * 2^16: no wrap
    if (!elf.holds(at, SH_READ_BYTES)) return std::nullopt;
    return at;
  };
  const auto names = section(elf.u16(E_SHSTRNDX));
  if (!names) return std::nullopt;
  const std::uint64_t name_base = elf.u32(*names + SH_OFFSET);

  std::optional<std::pair<std::uint64_t, std::uint64_t>> table;  // sh_offset, sh_size
  // Kept in section header order, since the m-th overlay section supplies the size of table entry
  // m.
  std::vector<std::uint64_t> overlay_sizes;
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const auto at = section(i);
    if (!at) return std::nullopt;
    const auto name = elf.name_at(name_base + elf.u32(*at + SH_NAME));
    if (!name) return std::nullopt;
    if (*name == OVERLAY_TABLE) table = {elf.u32(*at + SH_OFFSET), elf.u32(*at + SH_SIZE)};
    if (name->starts_with(OVERLAY_PREFIX)) overlay_sizes.push_back(elf.u32(*at + SH_SIZE));
  }
  if (!table) return std::nullopt;

  std::vector<Segment> segments;
  for (std::uint64_t k = 0; k < phnum; ++k) {
    const std::uint64_t at = phoff + k * phentsize;
    // Four bytes suffice to tell the type, so a header of another type is skipped without its
    // remaining fields having to lie in the file.
    if (!elf.holds(at, PH_TYPE_BYTES)) return std::nullopt;
    if (elf.u32(at) != PT_LOAD) continue;
    if (!elf.holds(at, PH_LOAD_READ_BYTES)) return std::nullopt;
    segments.push_back({elf.u32(at + P_VADDR), elf.u32(at + P_OFFSET), elf.u32(at + P_FILESZ)});
  }

  std::vector<OverlayProgram> programs;
  // The division drops an incomplete last entry: a 40-byte table gives 3 entries.
  const std::uint64_t entries = table->second / OVERLAY_ENTRY_BYTES;
  for (std::uint64_t m = 0; m < entries; ++m) {
    const std::uint64_t at = table->first + m * OVERLAY_ENTRY_BYTES;
    if (!elf.holds(at, OVERLAY_ENTRY_BYTES)) return std::nullopt;
    const std::uint64_t ee = elf.u32(at + OVERLAY_EE_ADDRESS);
    const std::uint32_t vu = elf.u32(at + OVERLAY_VU_ADDRESS);
    // An entry with no matching section gets size 0; it still counts as a declared program but
    // yields no gaps.
    const std::uint64_t size = m < overlay_sizes.size() ? overlay_sizes[m] : 0;
    // The segment's end is summed in 64 bits, so a segment near the top of the 32-bit address
    // space does not wrap.
    const auto segment = std::find_if(segments.begin(), segments.end(), [&](const Segment& s) {
      return s.vaddr <= ee && ee < std::uint64_t(s.vaddr) + s.filesz;
    });
    if (segment == segments.end()) continue;
    // With vaddr 0x100000 and offset 0x1000, load address 0x100200 becomes file offset 0x1200. The
    // index stays the table position, so skipped entries leave holes in the numbering.
    programs.push_back({m, vu, std::uint64_t(segment->offset) + (ee - segment->vaddr), size});
  }
  return programs;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

std::vector<OverlayProgram> read_vu1_overlay_programs(std::span<const std::uint8_t> elf) {
  return read_programs(elf).value_or(std::vector<OverlayProgram>{});
}

std::expected<std::vector<ByteRange>, std::string> manifest_piece_ranges_text(std::string_view text) {
  std::vector<ByteRange> ranges;
  std::size_t line_number = 0;
  // At the last line find gives npos, which min turns into the text's size; start then becomes
  // size + 1 and ends the loop. Text ending in a line feed yields one more, empty line, which is
  // passed over.
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    common::WhiteSpaceTokens tokens(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    const auto letter = tokens.next(), offset_token = tokens.next(), length_token = tokens.next();
    if (!length_token || *letter != "R") continue;
    const auto offset = common::parse_unsigned<std::uint64_t>(*offset_token, common::NumberForm::hex);
    const auto length = common::parse_unsigned<std::uint64_t>(*length_token);
    if (!offset || !length) return std::unexpected(fmt::format("line {}: bad R line", line_number));
    // A piece reaching past 2^64 covers up to the end of what any file can hold, rather than wrapping round.
    ranges.push_back({*offset, saturating_add(*offset, *length)});
  }
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Sorted by start, each range need only be compared with the last merged one: [0, 8) and [8, 16)
  // become [0, 16), and [0, 32) absorbs [8, 16). A zero-length piece apart from the others stays
  // as an empty range.
  std::vector<ByteRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, r.end);
    else
      merged.push_back(r);
  }
  return merged;
}

namespace {

std::expected<std::vector<ByteRange>, std::string> manifest_piece_ranges(const fs::path& manifest) {
  auto text = read_utf8_file(manifest, MAX_MANIFEST_BYTES);
  if (!text) return std::unexpected(path_error_text(manifest, text.error()));
  return manifest_piece_ranges_text(*text);
}

}  // namespace

// Covered ranges must ascend by start, because position, the first byte not yet accounted for,
// moves only forward. For [100, 200) with [90, 120) and [150, 160) covered, the gaps are [120,
// 150) and [160, 200).
std::vector<ByteRange> uncovered_ranges(ByteRange range, std::span<const ByteRange> covered) {
  std::vector<ByteRange> gaps;
  std::uint64_t position = range.start;
  for (const auto& c : covered) {
    // An empty range covers nothing; taken as a boundary it would split one gap in two, and each half might
    // then be too short to copy.
    if (c.start >= c.end || c.end <= position || c.start >= range.end) continue;
    if (position < c.start) gaps.push_back({position, c.start});
    position = c.end;
  }
  // A covered range that runs past the end leaves position beyond range.end, and no tail is added.
  if (position < range.end) gaps.push_back({position, range.end});
  return gaps;
}

std::vector<StaticImage> build_static_program_images(std::span<const std::uint8_t> elf,
                                                     std::span<const ByteRange> covered) {
  std::vector<StaticImage> images;
  for (const auto& program : read_vu1_overlay_programs(elf)) {
    Vu1Image image(VU1_IMAGE_BYTES, 0);
    bool copied = false;
    for (const auto& gap : uncovered_ranges({program.file_offset, program.file_offset + program.size}, covered)) {
      // The whole pairs inside the gap, relative to the program's first byte.
      const std::uint64_t rs = (gap.start - program.file_offset + PAIR - 1) / PAIR * PAIR;
      // The start rounds up and the end down: a gap at 5 to 30 gives 8 to 24, exactly the 16 bytes
      // required.
      const std::uint64_t re = (gap.end - program.file_offset) / PAIR * PAIR;
      // A short gap's start can round up past its end; written as a sum, the test cannot underflow.
      if (re < rs + MIN_GAP) continue;
      // read_programs checks the table entry but not the program bytes it points to, so the file
      // bound must be tested before subspan.
      if (program.file_offset + re > elf.size()) continue;
      const auto piece = elf.subspan(program.file_offset + rs, re - rs);
      // The image is already zero there, and skipping keeps a program with nothing but zeros from
      // producing an image.
      if (std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; })) continue;
      // Guards the memcpy below: at VU address 0x3F00, re may be at most 256.
      if (program.vu_address + re > VU1_IMAGE_BYTES) continue;
      // Bytes keep their distance from the program's start, so covered and skipped parts remain
      // zero in the image.
      std::memcpy(image.data() + program.vu_address + rs, piece.data(), piece.size());
      copied = true;
    }
    if (copied) images.push_back({program.index, std::move(image)});
  }
  return images;
}

common::CommandOutcome vu1_programs_report(const fs::path& elf_path, const fs::path& manifest_path) {
  const auto elf = read_elf_file(elf_path);
  if (!elf) return manifest_error(elf.error());
  const auto covered = manifest_piece_ranges(manifest_path);
  if (!covered) return manifest_error(covered.error());

  std::uint64_t total = 0, total_unseen = 0;
  for (const auto& p : read_vu1_overlay_programs(*elf)) {
    std::uint64_t unseen = 0;
    // Counts every gap byte, including short or all-zero gaps that build_static_program_images
    // would skip.
    for (const auto& gap : uncovered_ranges({p.file_offset, p.file_offset + p.size}, *covered))
      unseen += gap.end - gap.start;
    write_line(stdout, fmt::format("prog{:02} vu=0x{:05X} elf=0x{:X} {:5} B  unseen {:5} B", p.index, p.vu_address,
                                   p.file_offset, p.size, unseen));
    total += p.size;
    total_unseen += unseen;
  }
  // Dividing by 1 when nothing is declared gives 0.0 % instead of 0 / 0.
  const double percentage = static_cast<double>(total_unseen) * 100.0 / static_cast<double>(total ? total : 1);
  write_line(stdout,
             fmt::format("declared {} B, unseen in any capture {} B ({:.1f} %)", total, total_unseen, percentage));
  return common::exit_code(0);
}

common::CommandOutcome vu1_programs_apply(const fs::path& elf_path, const fs::path& manifest_path,
                                          const fs::path& out_dir) {
  const auto elf = read_elf_file(elf_path);
  if (!elf) return manifest_error(elf.error());
  const auto covered = manifest_piece_ranges(manifest_path);
  if (!covered) return manifest_error(covered.error());
  // Both inputs are read and the images built before the folder is created, so unreadable input
  // leaves no new folder behind.
  const auto images = build_static_program_images(*elf, *covered);

  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) return manifest_error(path_error_text(out_dir, error));

  const fs::path inputs[] = {elf_path, manifest_path};
  std::size_t written = 0;
  for (const auto& image : images) {
    // Equal images get the same name, since it depends on the bytes alone and not on the program
    // index.
    const fs::path path = out_dir / fmt::format("vu1s_{}.bin", content_hash_name(content_hash64(image.bytes)));
    // Checked for each path before its write; a refusal ends the command, but files written for
    // earlier images stay.
    if (auto refusal = output_over_input(path, inputs)) return manifest_error(*refusal);
    const auto outcome = write_new_file(path, image.bytes);
    if (!outcome) return manifest_error(path_error_text(outcome.error()));
    written += *outcome;
  }
  const std::size_t programs = read_vu1_overlay_programs(*elf).size();
  write_line(stdout,
             fmt::format("static images: {} (written {}) of {} declared programs", images.size(), written, programs));
  // Exit code 1 means that programs were declared but none gave an image, as when the manifest
  // covers them all. An ELF declaring no programs exits with 0.
  return common::exit_code(programs > 0 && images.empty() ? 1 : 0);
}

}  // namespace gen

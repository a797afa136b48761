/*
 * Turns the bytes of a 32-bit little-endian MIPS ELF into an ElfImage, and can hash its .text
 * section. parse_elf checks the identity bytes, decodes the header, and passes one Reader through
 * the steps, each adding to the same image, warning list and name budget. Sections must come
 * first, from the section headers or else from the load segments, because symbols and relocations
 * find their tables by index in that list. After the header checks, only a section header table
 * outside the file ends the reading.
 */
#include "disc/elf/elf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "common/elf32.hpp"
#include "common/text.hpp"
#include "disc/hash/sha1.hpp"

namespace disc {

namespace {

using Bytes = std::span<const std::uint8_t>;

// True when [offset, offset + size) lies in a file of `length` bytes (64-bit sums of 32-bit fields never wrap).
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  // The first test keeps the subtraction from wrapping. With length 100, offset 90 and size 20,
  // the second test compares 20 with 10 and fails; offset 100 with size 0 passes.
  return offset <= length && size <= length - offset;
}

// The image being built, with a budget for the names it copies. Names are copied per section, symbol and
// relocation; many entries pointing at one long string would otherwise copy the string table over and over
// (a small file could demand gigabytes). Real files stay far below the budget.
struct Reader {
  Bytes file;
  ElfImage image;
  std::uint64_t name_budget;
  bool budget_warned = false;

  // Four times the file size plus 1 MiB, so even a tiny file gets a usable budget: 1,000 bytes
  // give 4,000 + 1,048,576 = 1,052,576.
  explicit Reader(Bytes b) : file(b), name_budget(std::uint64_t{4} * b.size() + (std::uint64_t{1} << 20)) {
    image.bytes = b;
  }

  void warn(std::string text) { image.warnings.push_back(std::move(text)); }

  // The NUL-terminated name at `at` in `table`; empty when out of range, unterminated or over the budget.
  std::string name_at(std::optional<Bytes> table, std::uint32_t at) {
    if (!table || at >= table->size()) return {};
    const auto rest = table->subspan(at);
    // Look no further than the budget allows, so the scanning stays bounded as well.
    const std::size_t look = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), name_budget + 1));
    const auto zero = std::find(rest.begin(), rest.begin() + look, std::uint8_t{0});
    const auto length = static_cast<std::uint64_t>(zero - rest.begin());
    // No terminator within `look` bytes has two causes. If `look` reached the table's end the name
    // is unterminated; otherwise the budget cut the search short, which is reported once per
    // image.
    if (zero == rest.begin() + look) {
      if (look == rest.size()) return {};  // no terminator before the table ends
      if (!budget_warned) warn("names exceed the reading limit; further names are left out");
      budget_warned = true;
      return {};
    }
    // Cannot wrap: a terminator found within budget + 1 bytes means a length of at most the
    // budget. Raw bytes are charged, before the UTF-8 conversion.
    name_budget -= length;
    return common::utf8_lossy({reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(length)});
  }
};

// Matches the exact name or a dotted suffix: ".vutext.a" counts, ".vutextra" does not.
bool is_vu_section(std::string_view name) {
  return name == ".vutext" || name.starts_with(".vutext.") || name == ".DVP.overlay" ||
         name.starts_with(".DVP.overlay.");
}

std::expected<void, ElfError> read_section_headers(Reader& r) {
  const Bytes f = r.file;
  const ElfHeader& header = r.image.header;
  const std::uint64_t shoff = header.shoff, shnum = header.shnum;
  // Entries longer than the known structure are stepped over whole. A smaller stated size, even 0,
  // is raised to the structure's size, so entries never overlap.
  const std::uint64_t stride = std::max<std::uint64_t>(header.shentsize, common::elf32_section_header_bytes);
  // Covers the whole table before anything is reserved, so the memory taken is bounded by the file
  // and each header read below lies inside it.
  if (!within(shoff, shnum * stride, f.size()))
    return std::unexpected(ElfError{
        .kind = ElfErrorKind::table_outside_file, .offset = shoff, .needed = shnum * stride, .file_length = f.size()});
  // All headers are decoded before any section is built, since the name table may be the last
  // section and the first name already needs it.
  std::vector<common::Elf32SectionHeader> raw;
  raw.reserve(shnum);
  for (std::uint64_t i = 0; i < shnum; ++i) raw.push_back(common::read_elf32_section_header(f, shoff + i * stride));

  std::optional<Bytes> names;
  const std::uint16_t shstrndx = header.shstrndx;
  // 0xFFFF is ELF's escape value for an index kept elsewhere. It is not followed and gives no
  // warning; the sections then have empty names.
  if (shstrndx != 0xFFFF) {
    if (shstrndx >= shnum) {
      r.warn(fmt::format("section name table index {} is out of range", shstrndx));
    } else {
      const common::Elf32SectionHeader& t = raw[shstrndx];
      if (t.type != common::elf_section_nobits && t.size != 0 && within(t.offset, t.size, f.size()))
        names = f.subspan(t.offset, t.size);
    }
  }

  r.image.sections.reserve(shnum);
  for (const common::Elf32SectionHeader& h : raw) {
    ElfSection s;
    s.name = r.name_at(names, h.name);
    s.type = h.type;
    s.flags = h.flags;
    s.address = h.addr;
    s.size = h.size;
    s.offset = h.offset;
    s.link = h.link;
    s.entry_size = h.entsize;
    // A section whose bytes are missing is still added, without data. Dropping it would shift the
    // later ones, and link fields and symbol section indices count header positions.
    if (h.type != common::elf_section_nobits && h.size != 0) {
      if (!within(h.offset, h.size, f.size()))
        r.warn(fmt::format("section {} data is outside the file (offset {:#x}, size {})", s.name, h.offset, h.size));
      else
        s.data = f.subspan(h.offset, h.size);
    }
    s.is_code = (h.flags & common::elf_section_execinstr) != 0 && !is_vu_section(s.name);
    // Both bits are masked so that alloc must be set and execute clear. An executable VU section
    // is therefore neither code nor allocated data.
    s.is_alloc_data =
        (h.flags & (common::elf_section_alloc | common::elf_section_execinstr)) == common::elf_section_alloc;
    s.is_nobits = h.type == common::elf_section_nobits;
    s.is_readonly = (h.flags & common::elf_section_write) == 0;
    r.image.sections.push_back(std::move(s));
  }
  return {};
}

void segments_as_sections(Reader& r) {
  const Bytes f = r.file;
  const std::uint64_t phoff = r.image.header.phoff, phnum = r.image.header.phnum;
  if (phoff == 0 || phnum == 0) return;
  const std::uint64_t stride = std::max<std::uint64_t>(r.image.header.phentsize, common::elf32_program_header_bytes);
  std::vector<ElfSection> made;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t h = phoff + i * stride;
    if (!within(h, 4, f.size())) break;
    const common::Elf32ProgramHeader p = common::read_elf32_program_header(f, h);
    if (p.type != common::elf_segment_load) continue;
    // Up to the flags, which is all that is used here.
    if (!within(h, 28, f.size())) break;
    const std::uint32_t offset = p.offset, vaddr = p.vaddr, filesz = p.filesz, memsz = p.memsz, flags = p.flags;
    if (filesz != 0) {
      if (!within(offset, filesz, f.size())) {
        r.warn(fmt::format("load segment {} is outside the file", i));
      } else {
        ElfSection s;
        s.name = fmt::format("LOAD{}", i);
        s.data = f.subspan(offset, filesz);
        s.type = 1;
        // These are segment flag bits, which differ from section flag bits (1 means execute here,
        // write there). The booleans below carry the same meaning from either source better than
        // the raw value does.
        s.flags = flags;
        s.address = vaddr;
        s.size = filesz;
        s.offset = offset;
        s.is_code = (flags & common::elf_segment_execute) != 0;
        s.is_alloc_data = (flags & (common::elf_segment_write | common::elf_segment_read)) != 0;
        s.is_readonly = (flags & common::elf_segment_write) == 0;
        made.push_back(std::move(s));
      }
    }
    // Memory beyond the file bytes. With vaddr 0x100000, filesz 0x2000 and memsz 0x5000, this part
    // starts at 0x102000 and is 0x3000 long. It is made even when the file bytes were absent or
    // out of range.
    if (memsz > filesz) {
      ElfSection s;
      s.name = fmt::format("LOAD{}.bss", i);
      s.type = common::elf_section_nobits;
      s.flags = flags;
      s.address = vaddr + filesz;
      s.size = memsz - filesz;
      s.offset = offset + filesz;
      s.is_alloc_data = true;
      s.is_nobits = true;
      made.push_back(std::move(s));
    }
  }
  // Stable, so segments at equal addresses keep their program header order. The number in a name
  // remains the program header index, not the position after sorting.
  std::stable_sort(made.begin(), made.end(),
                   [](const ElfSection& a, const ElfSection& b) { return a.address < b.address; });
  if (!made.empty())
    r.warn(fmt::format("ELF has no section headers; using loadable segments as sections ({} entries).", made.size()));
  r.image.sections = std::move(made);
}

// Each symbol section names its string table through `link`. A section with a bad link or missing
// bytes is skipped with a warning and the others are still read. Sections made from segments never
// have a symbol type, so this adds nothing for them.
void read_symbols(Reader& r) {
  const auto& sections = r.image.sections;
  for (const ElfSection& s : sections) {
    if (s.type != common::elf_section_symtab && s.type != common::elf_section_dynsym) continue;
    if (s.link >= sections.size()) {
      r.warn(fmt::format("symbol section link out of bounds: {}", s.link));
      continue;
    }
    const auto& strings = sections[s.link].data;
    if (!strings) {
      r.warn(fmt::format("symbol section {} has no string table", s.name));
      continue;
    }
    if (!s.data) {
      r.warn(fmt::format("symbol section {} has no data", s.name));
      continue;
    }
    const std::uint64_t stride = std::max<std::uint64_t>(s.entry_size, common::elf32_symbol_bytes);
    // Rounds down, so a partial entry at the end is ignored: 40 bytes at stride 16 give 2 symbols.
    const std::uint64_t count = s.data->size() / stride;
    for (std::uint64_t i = 0; i < count; ++i) {
      const common::Elf32Symbol e = common::read_elf32_symbol(*s.data, i * stride);
      std::string name = r.name_at(strings, e.name);
      // Nameless entries, including the usual null symbol 0, are dropped. Positions in
      // image.symbols therefore do not match symbol table indices, and relocations must look in
      // the raw table instead.
      if (name.empty()) continue;
      // `info` packs two fields: 0x12 gives binding 1 and type 2.
      r.image.symbols.push_back(ElfSymbol{.name = std::move(name),
                                          .value = e.value,
                                          .size = e.size,
                                          .section_index = e.shndx,
                                          .binding = static_cast<std::uint8_t>(e.info >> 4),
                                          .type = static_cast<std::uint8_t>(e.info & 0xF)});
    }
  }
}

// The name of symbol `index` of the symbol section `symtab_index`; empty when anything on the way is missing.
std::string relocation_symbol_name(Reader& r, std::uint32_t symtab_index, std::uint32_t index) {
  const auto& sections = r.image.sections;
  if (symtab_index >= sections.size()) return {};
  const ElfSection& symtab = sections[symtab_index];
  if (symtab.link >= sections.size() || !symtab.data) return {};
  const auto& strings = sections[symtab.link].data;
  if (!strings) return {};
  const std::uint64_t stride = std::max<std::uint64_t>(symtab.entry_size, common::elf32_symbol_bytes);
  // Widened before multiplying, so a large index cannot wrap round to an offset inside the table.
  const std::uint64_t at = std::uint64_t{index} * stride;
  if (!within(at, common::elf32_symbol_bytes, symtab.data->size())) return {};
  return r.name_at(strings, common::read_elf32_symbol(*symtab.data, at).name);
}

// Records every whole entry even if its symbol name cannot be found. Each name is read again and
// charged to the shared budget, so it may come out empty late in a very large file.
void read_relocations(Reader& r) {
  const auto& sections = r.image.sections;
  for (const ElfSection& s : sections) {
    if (s.type != common::elf_section_rel && s.type != common::elf_section_rela) continue;
    if (s.link >= sections.size()) {
      r.warn(fmt::format("relocation section link out of bounds: {}", s.link));
      continue;
    }
    if (!s.data) continue;
    const bool rela = s.type == common::elf_section_rela;
    const std::uint64_t stride =
        std::max<std::uint64_t>(s.entry_size, rela ? common::elf32_rela_bytes : common::elf32_rel_bytes);
    const std::uint64_t count = s.data->size() / stride;
    for (std::uint64_t i = 0; i < count; ++i) {
      const common::Elf32Relocation e = common::read_elf32_relocation(*s.data, i * stride, rela);
      ElfRelocation rel;
      rel.offset = e.offset;
      rel.info = e.info;
      // The upper 24 bits are the symbol index and the low 8 the type: 0x00000504 gives symbol 5,
      // type 4.
      rel.symbol_index = rel.info >> 8;
      rel.type = static_cast<std::uint8_t>(rel.info & 0xFF);
      rel.addend = e.addend;
      rel.symbol_name = relocation_symbol_name(r, s.link, rel.symbol_index);
      r.image.relocations.push_back(std::move(rel));
    }
  }
}

}  // namespace

std::string elf_error_text(const ElfError& e) {
  switch (e.kind) {
    case ElfErrorKind::too_short:
      return fmt::format("the file is too short for an ELF header ({} bytes, {} needed)", e.file_length, e.needed);
    case ElfErrorKind::bad_magic: return "the file is not an ELF (bad magic)";
    case ElfErrorKind::bad_class: return fmt::format("the ELF is not 32-bit (class {})", e.found);
    case ElfErrorKind::bad_encoding: return fmt::format("the ELF is not little-endian (encoding {})", e.found);
    case ElfErrorKind::bad_machine: return fmt::format("the ELF is not for MIPS (machine {})", e.found);
    case ElfErrorKind::table_outside_file:
      return fmt::format("the section header table lies outside the file (offset {}, size {}, file length {})",
                         e.offset, e.needed, e.file_length);
  }
  return "the ELF cannot be read";
}

std::expected<ElfImage, ElfError> parse_elf(std::span<const std::uint8_t> f) {
  // Must come first: the tests below index bytes 0 to 5 directly. 52 is the size of an ELF32
  // header.
  if (f.size() < 52)
    return std::unexpected(ElfError{.kind = ElfErrorKind::too_short, .needed = 52, .file_length = f.size()});
  if (f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
    return std::unexpected(ElfError{.kind = ElfErrorKind::bad_magic});
  // Class and encoding are settled before the header is decoded, because its field widths and byte
  // order depend on them.
  if (f[4] != 1) return std::unexpected(ElfError{.kind = ElfErrorKind::bad_class, .found = f[4]});
  if (f[5] != 1) return std::unexpected(ElfError{.kind = ElfErrorKind::bad_encoding, .found = f[5]});
  const ElfHeader header = common::read_elf32_header(f);
  if (header.machine != common::elf_machine_mips)
    return std::unexpected(ElfError{.kind = ElfErrorKind::bad_machine, .found = header.machine});

  Reader r(f);
  r.image.header = header;
  // A zero offset or count means there is no section table, which is not an error; the section
  // list stays empty and the load segments are used.
  if (header.shoff != 0 && header.shnum != 0) {
    if (auto done = read_section_headers(r); !done) return std::unexpected(done.error());
  }
  if (r.image.sections.empty()) segments_as_sections(r);
  read_symbols(r);
  read_relocations(r);
  // A member is not moved implicitly on return, so without std::move the whole image would be
  // copied. The data views point into the caller's bytes and stay valid after the move.
  return std::move(r.image);
}

std::optional<std::string> text_sha1(std::span<const std::uint8_t> bytes) {
  try {
    auto image = parse_elf(bytes);
    if (!image) return std::nullopt;
    // The first match decides, even if it has no data. An image built from load segments has only
    // LOAD names, so it gives no hash.
    for (const ElfSection& s : image->sections) {
      if (s.name != ".text") continue;
      if (!s.data) return std::nullopt;
      return sha1_hex(*s.data);
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace disc

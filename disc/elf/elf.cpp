#include "disc/elf/elf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "common/text.hpp"
#include "disc/hash/sha1.hpp"

namespace disc {

namespace {

constexpr std::uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_NOBITS = 8, SHT_REL = 9, SHT_DYNSYM = 11;
constexpr std::uint32_t SHF_WRITE = 0x1, SHF_EXECINSTR = 0x4;
constexpr std::uint32_t PT_LOAD = 1, PF_X = 1, PF_W = 2, PF_R = 4;

using Bytes = std::span<const std::uint8_t>;

std::uint16_t u16(Bytes b, std::uint64_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t u32(Bytes b, std::uint64_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
         (std::uint32_t(b[at + 3]) << 24);
}

// True when [offset, offset + size) lies in a file of `length` bytes (64-bit sums of 32-bit fields never wrap).
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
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
    if (zero == rest.begin() + look) {
      if (look == rest.size()) return {};  // no terminator before the table ends
      if (!budget_warned) warn("names exceed the reading limit; further names are left out");
      budget_warned = true;
      return {};
    }
    name_budget -= length;
    return common::utf8_lossy({reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(length)});
  }
};

bool is_vu_section(std::string_view name) {
  return name == ".vutext" || name.starts_with(".vutext.") || name == ".DVP.overlay" ||
         name.starts_with(".DVP.overlay.");
}

std::expected<void, ElfError> read_section_headers(Reader& r) {
  const Bytes f = r.file;
  const std::uint64_t shoff = u32(f, 32), shnum = u16(f, 48);
  const std::uint64_t stride = std::max<std::uint64_t>(u16(f, 46), 40);
  if (!within(shoff, shnum * stride, f.size()))
    return std::unexpected(ElfError{.kind = ElfErrorKind::table_outside_file,
                                    .offset = shoff,
                                    .needed = shnum * stride,
                                    .file_length = f.size()});
  struct Raw {
    std::uint32_t name, type, flags, addr, offset, size, link, entsize;
  };
  std::vector<Raw> raw;
  raw.reserve(shnum);
  for (std::uint64_t i = 0; i < shnum; ++i) {
    const std::uint64_t h = shoff + i * stride;
    raw.push_back({u32(f, h), u32(f, h + 4), u32(f, h + 8), u32(f, h + 12), u32(f, h + 16), u32(f, h + 20),
                   u32(f, h + 24), u32(f, h + 36)});
  }

  std::optional<Bytes> names;
  const std::uint16_t shstrndx = u16(f, 50);
  if (shstrndx != 0xFFFF) {
    if (shstrndx >= shnum) {
      r.warn(fmt::format("section name table index {} is out of range", shstrndx));
    } else {
      const Raw& t = raw[shstrndx];
      if (t.type != SHT_NOBITS && t.size != 0 && within(t.offset, t.size, f.size()))
        names = f.subspan(t.offset, t.size);
    }
  }

  r.image.sections.reserve(shnum);
  for (const Raw& h : raw) {
    ElfSection s;
    s.name = r.name_at(names, h.name);
    s.type = h.type;
    s.flags = h.flags;
    s.address = h.addr;
    s.size = h.size;
    s.offset = h.offset;
    s.link = h.link;
    s.entry_size = h.entsize;
    if (h.type != SHT_NOBITS && h.size != 0) {
      if (!within(h.offset, h.size, f.size()))
        r.warn(fmt::format("section {} data is outside the file (offset {:#x}, size {})", s.name, h.offset, h.size));
      else
        s.data = f.subspan(h.offset, h.size);
    }
    s.is_code = (h.flags & SHF_EXECINSTR) != 0 && !is_vu_section(s.name);
    s.is_alloc_data = (h.flags & 0x6) == 0x2;
    s.is_nobits = h.type == SHT_NOBITS;
    s.is_readonly = (h.flags & SHF_WRITE) == 0;
    r.image.sections.push_back(std::move(s));
  }
  return {};
}

void segments_as_sections(Reader& r) {
  const Bytes f = r.file;
  const std::uint64_t phoff = u32(f, 28), phnum = u16(f, 44);
  if (phoff == 0 || phnum == 0) return;
  const std::uint64_t stride = std::max<std::uint64_t>(u16(f, 42), 32);
  std::vector<ElfSection> made;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::uint64_t h = phoff + i * stride;
    if (!within(h, 4, f.size())) break;
    if (u32(f, h) != PT_LOAD) continue;
    if (!within(h, 28, f.size())) break;
    const std::uint32_t offset = u32(f, h + 4), vaddr = u32(f, h + 8), filesz = u32(f, h + 16),
                        memsz = u32(f, h + 20), flags = u32(f, h + 24);
    if (filesz != 0) {
      if (!within(offset, filesz, f.size())) {
        r.warn(fmt::format("load segment {} is outside the file", i));
      } else {
        ElfSection s;
        s.name = fmt::format("LOAD{}", i);
        s.data = f.subspan(offset, filesz);
        s.type = 1;
        s.flags = flags;
        s.address = vaddr;
        s.size = filesz;
        s.offset = offset;
        s.is_code = (flags & PF_X) != 0;
        s.is_alloc_data = (flags & (PF_W | PF_R)) != 0;
        s.is_readonly = (flags & PF_W) == 0;
        made.push_back(std::move(s));
      }
    }
    if (memsz > filesz) {
      ElfSection s;
      s.name = fmt::format("LOAD{}.bss", i);
      s.type = SHT_NOBITS;
      s.flags = flags;
      s.address = vaddr + filesz;
      s.size = memsz - filesz;
      s.offset = offset + filesz;
      s.is_alloc_data = true;
      s.is_nobits = true;
      made.push_back(std::move(s));
    }
  }
  std::stable_sort(made.begin(), made.end(),
                   [](const ElfSection& a, const ElfSection& b) { return a.address < b.address; });
  if (!made.empty())
    r.warn(fmt::format("ELF has no section headers; using loadable segments as sections ({} entries).",
                       made.size()));
  r.image.sections = std::move(made);
}

void read_symbols(Reader& r) {
  const auto& sections = r.image.sections;
  for (const ElfSection& s : sections) {
    if (s.type != SHT_SYMTAB && s.type != SHT_DYNSYM) continue;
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
    const std::uint64_t stride = std::max<std::uint64_t>(s.entry_size, 16);
    const std::uint64_t count = s.data->size() / stride;
    for (std::uint64_t i = 0; i < count; ++i) {
      const Bytes e = s.data->subspan(i * stride, 16);
      std::string name = r.name_at(strings, u32(e, 0));
      if (name.empty()) continue;
      r.image.symbols.push_back(ElfSymbol{.name = std::move(name),
                                          .value = u32(e, 4),
                                          .size = u32(e, 8),
                                          .section_index = u16(e, 14),
                                          .binding = static_cast<std::uint8_t>(e[12] >> 4),
                                          .type = static_cast<std::uint8_t>(e[12] & 0xF)});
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
  const std::uint64_t stride = std::max<std::uint64_t>(symtab.entry_size, 16);
  const std::uint64_t at = std::uint64_t{index} * stride;
  if (!within(at, 16, symtab.data->size())) return {};
  return r.name_at(strings, u32(*symtab.data, at));
}

void read_relocations(Reader& r) {
  const auto& sections = r.image.sections;
  for (const ElfSection& s : sections) {
    if (s.type != SHT_REL && s.type != SHT_RELA) continue;
    if (s.link >= sections.size()) {
      r.warn(fmt::format("relocation section link out of bounds: {}", s.link));
      continue;
    }
    if (!s.data) continue;
    const bool rela = s.type == SHT_RELA;
    const std::uint64_t stride = std::max<std::uint64_t>(s.entry_size, rela ? 12 : 8);
    const std::uint64_t count = s.data->size() / stride;
    for (std::uint64_t i = 0; i < count; ++i) {
      const Bytes e = s.data->subspan(i * stride, rela ? 12 : 8);
      ElfRelocation rel;
      rel.offset = u32(e, 0);
      rel.info = u32(e, 4);
      rel.symbol_index = rel.info >> 8;
      rel.type = static_cast<std::uint8_t>(rel.info & 0xFF);
      rel.addend = rela ? static_cast<std::int32_t>(u32(e, 8)) : 0;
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
    case ElfErrorKind::bad_magic:
      return "the file is not an ELF (bad magic)";
    case ElfErrorKind::bad_class:
      return fmt::format("the ELF is not 32-bit (class {})", e.found);
    case ElfErrorKind::bad_encoding:
      return fmt::format("the ELF is not little-endian (encoding {})", e.found);
    case ElfErrorKind::bad_machine:
      return fmt::format("the ELF is not for MIPS (machine {})", e.found);
    case ElfErrorKind::table_outside_file:
      return fmt::format("the section header table lies outside the file (offset {}, size {}, file length {})",
                         e.offset, e.needed, e.file_length);
  }
  return "the ELF cannot be read";
}

std::expected<ElfImage, ElfError> parse_elf(std::span<const std::uint8_t> f) {
  if (f.size() < 52)
    return std::unexpected(ElfError{.kind = ElfErrorKind::too_short, .needed = 52, .file_length = f.size()});
  if (f[0] != 0x7F || f[1] != 'E' || f[2] != 'L' || f[3] != 'F')
    return std::unexpected(ElfError{.kind = ElfErrorKind::bad_magic});
  if (f[4] != 1) return std::unexpected(ElfError{.kind = ElfErrorKind::bad_class, .found = f[4]});
  if (f[5] != 1) return std::unexpected(ElfError{.kind = ElfErrorKind::bad_encoding, .found = f[5]});
  if (u16(f, 18) != 8) return std::unexpected(ElfError{.kind = ElfErrorKind::bad_machine, .found = u16(f, 18)});

  Reader r(f);
  ElfHeader& h = r.image.header;
  h.type = u16(f, 16);
  h.machine = u16(f, 18);
  h.version = u32(f, 20);
  h.entry = u32(f, 24);
  h.program_header_offset = u32(f, 28);
  h.section_header_offset = u32(f, 32);
  h.flags = u32(f, 36);
  h.section_name_index = u16(f, 50);

  if (u32(f, 32) != 0 && u16(f, 48) != 0) {
    if (auto done = read_section_headers(r); !done) return std::unexpected(done.error());
  }
  if (r.image.sections.empty()) segments_as_sections(r);
  read_symbols(r);
  read_relocations(r);
  return std::move(r.image);
}

std::optional<std::string> text_sha1(std::span<const std::uint8_t> bytes) {
  try {
    auto image = parse_elf(bytes);
    if (!image) return std::nullopt;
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

/*
 * Turns an IOP module file into the text it has once loaded at the manifest's base address. load
 * reads the ELF tables, works out the address extent and the shift to the base, copies segments or
 * sections into a zeroed RAM image, relocates that image in place and cuts the text out of it. The
 * copy must come before apply_irx_relocations, which adds to the words already in the image. The
 * result is returned only if its size and hash match the manifest; load_irx_module also turns
 * running out of memory into an error text.
 */
#include "generators/iop/irx_loader.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/elf32.hpp"
#include "generators/hashes.hpp"
#include "generators/generator_inputs.hpp"

namespace gen {

namespace {

constexpr std::uint16_t kTypeIrx = 0xFF80;  // and 0xFF81: the lowest bit is ignored
constexpr std::uint32_t kPtIopModuleInfo = 0x70000080;
// The module-information segment holds the text size at this offset, in a record of at least 12 bytes.
constexpr std::uint64_t kModuleInfoMinBytes = 12;
constexpr std::uint64_t kModuleInfoTextSizeAt = 12;

// Relocation types (MIPS ELF numbers).
constexpr std::uint32_t kRMips16 = 1, kRMips32 = 2, kRMipsRel32 = 3, kRMips26 = 4, kRMipsHi16 = 5, kRMipsLo16 = 6;
// The last place in RAM where a whole word fits.
constexpr std::uint64_t kLastWordPlace = IOP_RAM_BYTES - 4;

// The module file, whose records are read with common/elf32.hpp (a field beyond its end reads as 0).
struct FileView {
  std::span<const std::uint8_t> bytes;
  // True when [offset, offset + size) lies inside the file (64-bit, no overflow).
  bool holds(std::uint64_t offset, std::uint64_t size) const {
    // The first test keeps the subtraction from wrapping. In a file of 100 bytes, offset 96 with
    // size 8 fails because only 4 bytes remain.
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
};

// Copied bytewise because a place need not be a multiple of 4. The caller must have checked that
// at is no greater than kLastWordPlace.
std::uint32_t ram_word(std::span<const std::uint8_t> ram, std::uint64_t at) {
  std::uint32_t w;
  std::memcpy(&w, ram.data() + at, 4);
  return w;  // the build hosts are little-endian, as the IOP is
}
void set_ram_word(std::span<std::uint8_t> ram, std::uint64_t at, std::uint32_t w) {
  std::memcpy(ram.data() + at, &w, 4);
}

// True when the destination range lies inside IOP RAM.
bool fits_ram(std::uint32_t destination, std::uint32_t size) {
  // Comparing size with the room left avoids the 32-bit sum destination + size, which could wrap.
  // A destination at the very end is refused even for size 0.
  return destination < IOP_RAM_BYTES && size <= IOP_RAM_BYTES - destination;
}

// A zero-filled image of IOP RAM, made fresh for every module.
std::vector<std::uint8_t> iop_ram_image() { return std::vector<std::uint8_t>(IOP_RAM_BYTES, 0); }

// A HI16 relocation waiting for the LO16 of its symbol.
struct PendingHi16 {
  // Already checked against kLastWordPlace when the entry is stored.
  std::uint64_t place;
  // The final value, with the shift or the base already applied.
  std::uint32_t symbol_value;
};

// Applies the relocations of one loaded module to ram (IOP_RAM_BYTES long). section_addrs holds every
// section's sh_addr as read from the file; irx marks the IRX module types, whose relocations are relative to
// base.
void apply_irx_relocations(std::span<const std::uint8_t> bytes, std::span<const common::Elf32SectionHeader> sections,
                           std::span<const std::uint32_t> section_addrs, std::uint32_t delta, std::uint32_t base,
                           bool irx, std::span<std::uint8_t> ram) {
  const FileView file{bytes};
  // Pending HI16 entries by symbol, in file order. Keyed so that a LO16 finds its own at once: a hostile file
  // with many HI16 entries cannot make every LO16 walk all of them.
  std::map<std::uint32_t, std::vector<PendingHi16>> pending;
  for (const auto& section : sections) {
    if (section.type != common::elf_section_rela && section.type != common::elf_section_rel) continue;
    // info is the index of the section being patched and indexes section_addrs below, so that span
    // must be as long as sections.
    if (section.info >= sections.size()) continue;
    const bool rela = section.type == common::elf_section_rela;
    const std::uint32_t target = irx ? base : delta + section_addrs[section.info];

    // Without a usable symbol table the count stays 0, so every symbol number is out of range and
    // s becomes 0, or base for an IRX module.
    std::uint64_t symbol_count = 0, symbol_at = 0, symbol_size = 0;
    if (section.link < sections.size()) {
      const auto& table = sections[section.link];
      if (table.type == common::elf_section_symtab && table.entsize >= common::elf32_symbol_bytes &&
          file.holds(table.offset, table.size)) {
        symbol_count = table.size / table.entsize;
        symbol_at = table.offset;
        symbol_size = table.entsize;
      }
    }
    // Never less than one record, so an entry size of 0 cannot divide by zero and records cannot
    // overlap. A larger entry size is respected.
    const std::uint64_t stride =
        std::max<std::uint64_t>(section.entsize, rela ? common::elf32_rela_bytes : common::elf32_rel_bytes);
    if (!file.holds(section.offset, section.size)) continue;
    const std::uint64_t count = section.size / stride;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t at = section.offset + k * stride;
      const common::Elf32Relocation relocation = common::read_elf32_relocation(bytes, at, rela);
      // The info word holds the symbol above the low 8 type bits: 0x305 is symbol 3 with type 5, a
      // HI16.
      const std::uint32_t sym = relocation.info >> 8, rtype = relocation.info & 0xFFu;
      const std::uint64_t place = std::uint64_t(relocation.offset) + target;
      std::uint32_t s = 0;
      if (sym < symbol_count) {
        const common::Elf32Symbol symbol = common::read_elf32_symbol(bytes, symbol_at + sym * symbol_size);
        s = symbol.value;
        // Section index 0 marks an undefined symbol, which has no place in the module and so does
        // not move with it.
        if (symbol.shndx != 0) s += delta;
      }
      if (irx && (sym == 0 || sym >= symbol_count)) s = base;
      if (place > kLastWordPlace) continue;  // also every place at or beyond 2^32
      const std::uint32_t d = ram_word(ram, place);
      // RELA records carry the addend; REL records keep it in the word to be patched. Only the
      // 16-bit and 32-bit cases below use it, the others add to the field inside d.
      const std::uint32_t a = rela ? static_cast<std::uint32_t>(relocation.addend) : d;
      switch (rtype) {
        case kRMips16: set_ram_word(ram, place, (d & 0xFFFF0000u) | ((a + s) & 0xFFFFu)); break;
        case kRMips32:
        case kRMipsRel32: set_ram_word(ram, place, a + s); break;
        // The field counts words, hence s >> 2. With d = 0x0C000010 and s = 0x30000 the field
        // becomes 0x10 + 0xC000 = 0xC010 and the word 0x0C00C010; the mask keeps a carry out of
        // the opcode bits.
        case kRMips26: set_ram_word(ram, place, (d & 0xFC000000u) | ((d + (s >> 2)) & 0x03FFFFFFu)); break;
        // The high half depends on a carry from the low half, so it waits for a LO16 of the same
        // symbol. One that never meets a LO16 leaves its word unchanged.
        case kRMipsHi16: pending[sym].push_back({place, s}); break;
        case kRMipsLo16: {
          if (auto found = pending.find(sym); found != pending.end()) {
            // Sign-extended as the processor does with a 16-bit offset, and taken from d, the word
            // before its own patch.
            const std::uint32_t low = static_cast<std::uint32_t>(static_cast<std::int16_t>(d & 0xFFFFu));
            for (const auto& hi : found->second) {
              const std::uint32_t w = ram_word(ram, hi.place);
              // Adding 0x8000 rounds up when the low half will count as negative. For symbol value
              // 0x18000 and low 0 this gives 2: 0x20000 plus the low half 0x8000, read as -0x8000,
              // is 0x18000 again.
              const std::uint32_t carry = (hi.symbol_value + low + 0x8000u) >> 16;
              set_ram_word(ram, hi.place, (w & 0xFFFF0000u) | ((w + carry) & 0xFFFFu));
            }
            // Several HI16 may share one LO16, but each is patched once; a further LO16 of this
            // symbol then changes only its own word.
            pending.erase(found);
          }
          set_ram_word(ram, place, (d & 0xFFFF0000u) | ((d + s) & 0xFFFFu));
          break;
        }
        default: break;
      }
    }
  }
}

// Builds the image and returns a copy of its text, or a message for a file that is malformed, does
// not fit or does not match entry.
std::expected<std::vector<std::uint8_t>, std::string> load(std::span<const std::uint8_t> bytes,
                                                           const IopManifestEntry& entry) {
  const FileView file{bytes};
  const common::Elf32Header header = common::read_elf32_header(bytes);
  if (!common::is_elf32_le(bytes) || header.machine != common::elf_machine_mips)
    return std::unexpected("not a 32-bit little-endian MIPS ELF");
  const std::uint16_t type = header.type;
  const std::uint32_t phoff = header.phoff, shoff = header.shoff;
  const std::uint16_t phentsize = header.phentsize, phnum = header.phnum;
  const std::uint16_t shentsize = header.shentsize, shnum = header.shnum;

  std::vector<common::Elf32ProgramHeader> programs;
  // A table that is too small per entry or reaches beyond the file is treated as absent, not as an
  // error. Entries are stepped by the file's own entry size, which may exceed the structure read.
  if (phentsize >= common::elf32_program_header_bytes && phnum > 0 &&
      file.holds(phoff, std::uint64_t(phnum) * phentsize)) {
    for (std::uint64_t k = 0; k < phnum; ++k)
      programs.push_back(common::read_elf32_program_header(bytes, phoff + k * phentsize));
  }
  std::vector<common::Elf32SectionHeader> sections;
  if (shnum > 0 && shentsize >= common::elf32_section_header_bytes &&
      file.holds(shoff, std::uint64_t(shnum) * shentsize)) {
    for (std::uint64_t k = 0; k < shnum; ++k)
      sections.push_back(common::read_elf32_section_header(bytes, shoff + k * shentsize));
  }

  // The extent: from the loaded segments, or, without any, from the allocated sections.
  bool have_extent = false;
  std::uint32_t low = 0, high = 0;
  const auto extend = [&](std::uint32_t start, std::uint32_t size) {
    const std::uint32_t end = start + size;  // 32-bit, as the module's addresses are
    if (!have_extent) {
      low = start;
      high = end;
      have_extent = true;
    } else {
      low = std::min(low, start);
      high = std::max(high, end);
    }
  };
  const auto loaded = [](const common::Elf32ProgramHeader& p) { return p.type == common::elf_segment_load && p.memsz; };
  // Also decides what is copied below, so the extent and the image come from the same table.
  const bool from_segments = std::ranges::any_of(programs, loaded);
  if (from_segments) {
    for (const auto& p : programs)
      if (loaded(p)) extend(p.vaddr, p.memsz);
  } else {
    for (const auto& s : sections)
      if ((s.flags & common::elf_section_alloc) && s.size) extend(s.addr, s.size);
  }
  if (!have_extent) low = high = 0;
  // Rounded up to 256 bytes: low 0 and high 0x1234 give 0x1300. An empty extent, or one whose end
  // wrapped below its start, gets 4096.
  const std::uint64_t span = high > low ? ((std::uint64_t(high) - low + 255) & ~std::uint64_t(255)) : 4096;

  std::uint32_t delta = 0;
  // An executable that fits RAM and starts at 0 or from 0x10000 up is fixed in place: delta stays
  // 0 and the manifest must name the same base. One starting at 0x4000 is moved like other
  // modules.
  if (type == common::elf_type_exec && high <= IOP_RAM_BYTES && (low == 0 || low >= 0x10000)) {
    if (low != entry.base)
      return std::unexpected(fmt::format("module is not relocatable and sits at 0x{:x}, not 0x{:x}", low, entry.base));
  } else {
    if (std::uint64_t(entry.base) + span > IOP_MODULE_ARENA_END)
      return std::unexpected(fmt::format("module at 0x{:x} does not fit the module arena", entry.base));
    // May wrap when the module moves down, which the later 32-bit sums undo: low 0x10000 and base
    // 0x8000 give 0xFFFF8000, and 0x10000 plus that is 0x8000.
    delta = entry.base - low;
  }

  std::vector<std::uint8_t> ram = iop_ram_image();
  if (from_segments) {
    for (const auto& p : programs) {
      if (!loaded(p)) continue;
      // With filesz no larger than memsz, the RAM check on memsz below covers the copy too. Bytes
      // beyond filesz keep the image's zeros.
      if (p.memsz < p.filesz || !file.holds(p.offset, p.filesz)) return std::unexpected("segment outside the file");
      const std::uint32_t destination = p.vaddr + delta;
      if (!fits_ram(destination, p.memsz)) return std::unexpected("segment outside the IOP RAM");
      std::memcpy(ram.data() + destination, bytes.data() + p.offset, p.filesz);
    }
  } else {
    for (std::size_t index = 0; index < sections.size(); ++index) {
      const auto& s = sections[index];
      if (!(s.flags & common::elf_section_alloc) || !s.size) continue;
      if (s.addr == 0) return std::unexpected(fmt::format("section {} has no address; not supported", index));
      const std::uint32_t destination = s.addr + delta;
      if (!fits_ram(destination, s.size)) return std::unexpected("section outside the IOP RAM");
      // Such a section has no bytes in the file, so this stands before the file check; its range
      // stays zero but must still fit RAM.
      if (s.type == common::elf_section_nobits) continue;
      if (!file.holds(s.offset, s.size)) return std::unexpected("section outside the file");
      std::memcpy(ram.data() + destination, bytes.data() + s.offset, s.size);
    }
  }

  const bool irx = (type & ~1u) == kTypeIrx;
  const std::vector<std::uint32_t> addrs = section_addresses(sections);
  apply_irx_relocations(bytes, sections, addrs, delta, entry.base, irx, ram);

  // 0 stands for no declared size.
  std::uint64_t declared = 0;
  for (const auto& p : programs) {
    if (p.type != kPtIopModuleInfo || p.filesz < kModuleInfoMinBytes || !file.holds(p.offset, kModuleInfoMinBytes))
      continue;
    // A record of just 12 bytes passes the test above but has no size word, so declared stays 0.
    if (p.filesz >= kModuleInfoTextSizeAt + 4 && file.holds(p.offset, kModuleInfoTextSizeAt + 4))
      declared = common::le32(bytes, std::uint64_t(p.offset) + kModuleInfoTextSizeAt);
    // The first record long enough decides, even if it declares no size.
    break;
  }
  // A declared size of 0 or beyond the extent falls back to the whole rounded extent.
  const std::uint64_t text_size = declared >= 1 && declared <= span ? declared : span;
  // text_size is 64-bit, so the sum cannot wrap, and the check keeps the copy below inside the
  // image.
  if (text_size != entry.text_size || entry.base + text_size > IOP_RAM_BYTES)
    return std::unexpected(fmt::format("text size 0x{:x}, the manifest says 0x{:x}", text_size, entry.text_size));
  std::vector<std::uint8_t> text(ram.begin() + entry.base, ram.begin() + entry.base + text_size);
  // Taken after relocation, so it covers the patched words as well as the file's own bytes.
  const std::uint64_t hash = content_hash64(text);
  if (hash != entry.text_hash)
    return std::unexpected(fmt::format("text hash 0x{:x}, the manifest says 0x{:x}", hash, entry.text_hash));
  return text;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> load_irx_module(std::span<const std::uint8_t> file,
                                                                      const IopManifestEntry& entry) {
  // The RAM image and the tables are allocated anew for each call. Only bad_alloc is caught here;
  // other failures come back as load's own error texts.
  try {
    return load(file, entry);
  } catch (const std::bad_alloc&) {
    return std::unexpected("not enough memory to load the module");
  }
}

}  // namespace gen

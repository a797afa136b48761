#pragma once
// Builds small 32-bit little-endian MIPS ELF files for loader tests: a header, optional program headers and
// sections with their data, laid out one after the other.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace elf_builder {

struct Segment {
  std::uint32_t type = 1, offset = 0, vaddr = 0, filesz = 0, memsz = 0;
};
struct Section {
  std::uint32_t type = 1, flags = 0, addr = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t link = 0, info = 0, entsize = 0;
  std::uint32_t size_override = 0;  // when non-zero, sh_size as given instead of the data's size
  std::uint32_t offset_override = 0;
};

inline void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  common::store_le32(b, b.size() - 4, v);
}
inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
  std::vector<std::uint8_t> b;
  for (auto w : ws) append32(b, w);
  return b;
}
// A REL entry (or RELA with addend).
inline void rel(std::vector<std::uint8_t>& b, std::uint32_t offset, std::uint32_t sym, std::uint32_t type) {
  append32(b, offset);
  append32(b, sym << 8 | type);
}
inline void rela(std::vector<std::uint8_t>& b, std::uint32_t offset, std::uint32_t sym, std::uint32_t type,
                 std::uint32_t addend) {
  rel(b, offset, sym, type);
  append32(b, addend);
}

// Section 0 is the null section; segment file offsets that are 0 are set to the data of the section with the
// same index - 1 in `sections`... kept simple: callers give offsets, or use data_offset() after build.
struct Elf {
  std::uint16_t type = 0xFF80;
  std::vector<Segment> segments;
  std::vector<Section> sections;  // without the null section, which is added first

  // Lays the file out: header, program headers, section data, section headers. Returns the bytes; the file
  // offset of section k's data (k counted from 1) is offsets[k].
  std::vector<std::uint8_t> build(std::vector<std::uint32_t>* offsets = nullptr) const {
    std::vector<std::uint8_t> b(52, 0);
    b[0] = 0x7F;
    b[1] = 'E';
    b[2] = 'L';
    b[3] = 'F';
    b[4] = 1;
    b[5] = 1;
    b[6] = 1;
    common::store_le16(b, 16, type);
    common::store_le16(b, 18, 8);
    common::store_le32(b, 20, 1);
    common::store_le16(b, 40, 52);
    std::vector<std::uint32_t> at(sections.size() + 1, 0);
    if (!segments.empty()) {
      common::store_le32(b, 28, 52);
      common::store_le16(b, 42, 32);
      common::store_le16(b, 44, static_cast<std::uint32_t>(segments.size()));
      b.resize(52 + 32 * segments.size(), 0);
    }
    for (std::size_t k = 0; k < sections.size(); ++k) {
      at[k + 1] = static_cast<std::uint32_t>(b.size());
      b.insert(b.end(), sections[k].data.begin(), sections[k].data.end());
    }
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const auto& s = segments[k];
      const std::size_t h = 52 + 32 * k;
      common::store_le32(b, h, s.type);
      common::store_le32(b, h + 4, s.offset);
      common::store_le32(b, h + 8, s.vaddr);
      common::store_le32(b, h + 12, s.vaddr);
      common::store_le32(b, h + 16, s.filesz);
      common::store_le32(b, h + 20, s.memsz);
    }
    while (b.size() % 4) b.push_back(0);
    common::store_le32(b, 32, static_cast<std::uint32_t>(b.size()));
    common::store_le16(b, 46, 40);
    common::store_le16(b, 48, static_cast<std::uint32_t>(sections.size() + 1));
    b.resize(b.size() + 40, 0);  // the null section
    for (std::size_t k = 0; k < sections.size(); ++k) {
      const auto& s = sections[k];
      const std::size_t h = b.size();
      b.resize(h + 40, 0);
      common::store_le32(b, h + 4, s.type);
      common::store_le32(b, h + 8, s.flags);
      common::store_le32(b, h + 12, s.addr);
      common::store_le32(b, h + 16, s.offset_override ? s.offset_override : at[k + 1]);
      common::store_le32(b, h + 20, s.size_override ? s.size_override : static_cast<std::uint32_t>(s.data.size()));
      common::store_le32(b, h + 24, s.link);
      common::store_le32(b, h + 28, s.info);
      common::store_le32(b, h + 36, s.entsize);
    }
    if (offsets) *offsets = at;
    return b;
  }
};

}  // namespace elf_builder

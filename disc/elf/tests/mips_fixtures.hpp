#pragma once
// ELF fixtures for the tests: real MIPS executables and objects made by the cross toolchain during the run, and
// a small builder for hand-made files that the toolchain would never write.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/testing/testing.hpp"

namespace elf_fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

#define REQUIRE_MIPS_TOOLS()                                                                 \
  QOR_REQUIRE_PROGRAMS("mipsel-linux-gnu-gcc", "mipsel-linux-gnu-as", "mipsel-linux-gnu-ld", \
                       "mipsel-linux-gnu-objcopy", "mipsel-linux-gnu-readelf", "mipsel-linux-gnu-nm")

// The reference game: code at 0x100000 with the entry at 0x100008 (two pad words first), a title string in
// .data. Its code depends only on this text, so every build of it has the same .text bytes. `changed_code`
// adds one instruction (another edition's code); `title` only changes the data.
inline std::string game_source(const std::string& title = "REFERENCE", bool changed_code = false) {
  std::string s =
      "        .set noreorder\n"
      "        .text\n"
      "        .word 0, 0\n"
      "        .globl _start\n"
      "        .type _start, @function\n"
      "_start:\n"
      "        lui   $sp, 0x01f0\n"
      "        jal   update_world\n"
      "        nop\n"
      "        jal   draw_frame\n"
      "        nop\n"
      "        b     _start\n"
      "        nop\n"
      "        .size _start, .-_start\n"
      "        .globl update_world\n"
      "        .type update_world, @function\n"
      "update_world:\n"
      "        addiu $v0, $a0, 1\n";
  if (changed_code) s += "        addiu $v0, $v0, 7\n";
  s += "        sll   $v0, $v0, 2\n"
       "        jr    $ra\n"
       "        nop\n"
       "        .size update_world, .-update_world\n"
       "        .globl draw_frame\n"
       "        .type draw_frame, @function\n"
       "draw_frame:\n"
       "        jr    $ra\n"
       "        move  $v0, $zero\n"
       "        .size draw_frame, .-draw_frame\n"
       "        .data\n"
       "        .globl title\n"
       "title:  .asciz \"" +
       title + "\"\n";
  return s;
}

// Assembles and links `source` into dir/name (an executable, sections kept).
inline fs::path build_game(const fs::path& dir, const std::string& name, const std::string& source) {
  testing_support::write_text(dir / (name + ".s"), source);
  testing_support::sh("mipsel-linux-gnu-as -march=r5900 -o '" + name + ".o' '" + name + ".s' && " +
                          "mipsel-linux-gnu-ld -N -Ttext=0x100000 -e _start -o '" + name + "' '" + name + ".o'",
                      {.cwd = dir});
  return dir / name;
}

// SHA-1 of the .text section as objcopy extracts it.
inline std::string objcopy_text_sha1(const fs::path& elf) {
  const fs::path out = elf.string() + ".text.bin";
  testing_support::sh("mipsel-linux-gnu-objcopy -O binary -j .text '" + elf.string() + "' '" + out.string() + "'");
  return testing_support::sha1sum(out);
}

inline std::uint32_t xor_words(const Bytes& b) {
  std::uint32_t x = 0;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4)
    x ^= std::uint32_t(b[i]) | (std::uint32_t(b[i + 1]) << 8) | (std::uint32_t(b[i + 2]) << 16) |
         (std::uint32_t(b[i + 3]) << 24);
  return x;
}

// Pads the file to whole words and appends the one word that makes the XOR of all words equal `target`.
inline void append_xor_word(const fs::path& file, std::uint32_t target) {
  Bytes b = testing_support::read_bytes(file);
  b.resize((b.size() + 3) / 4 * 4, 0);
  const std::uint32_t w = xor_words(b) ^ target;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(w >> (8 * i)));
  testing_support::write_bytes(file, b);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  common::store_le16(b, at, v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  common::store_le32(b, at, v);
}

// One 32-byte program header (the physical address repeats the virtual one).
inline Bytes program_header(std::uint32_t type, std::uint32_t offset, std::uint32_t vaddr, std::uint32_t filesz,
                            std::uint32_t memsz, std::uint32_t flags) {
  Bytes h(32, 0);
  put32(h, 0, type);
  put32(h, 4, offset);
  put32(h, 8, vaddr);
  put32(h, 12, vaddr);
  put32(h, 16, filesz);
  put32(h, 20, memsz);
  put32(h, 24, flags);
  return h;
}

// A 52-byte ELF32 little-endian MIPS header with no tables.
inline Bytes elf_header(std::uint16_t type = 2, std::uint32_t entry = 0x100008) {
  Bytes b(52, 0);
  b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
  put16(b, 16, type);
  put16(b, 18, 8);
  put32(b, 20, 1);
  put32(b, 24, entry);
  put16(b, 40, 52);
  put16(b, 42, 32);
  put16(b, 46, 40);
  return b;
}

struct Section {
  std::string name;
  std::uint32_t type = 1;
  std::uint32_t flags = 0;
  std::uint32_t address = 0;
  Bytes data;
  std::uint32_t link = 0;
  std::uint32_t entry_size = 0;
  std::optional<std::uint32_t> size;    // the header's size when not the data's
  std::optional<std::uint32_t> offset;  // the header's offset when not where the data went
};

// Header, the sections' bytes, a name table (last section), then the section headers; section 0 is the null one.
inline Bytes build_elf(const std::vector<Section>& sections) {
  Bytes b = elf_header();
  std::vector<Section> all{Section{.type = 0}};
  all.insert(all.end(), sections.begin(), sections.end());
  Section names{.name = ".shstrtab", .type = 3};
  names.data.push_back(0);
  std::vector<std::uint32_t> name_at, data_at;
  for (auto& s : all) {
    name_at.push_back(static_cast<std::uint32_t>(names.data.size()));
    names.data.insert(names.data.end(), s.name.begin(), s.name.end());
    names.data.push_back(0);
  }
  name_at.push_back(static_cast<std::uint32_t>(names.data.size()));
  names.data.insert(names.data.end(), names.name.begin(), names.name.end());
  names.data.push_back(0);
  all.push_back(names);
  for (auto& s : all) {
    data_at.push_back(static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), s.data.begin(), s.data.end());
  }
  b.resize((b.size() + 3) / 4 * 4);
  const std::size_t shoff = b.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Section& s = all[i];
    const std::size_t h = shoff + 40 * i;
    b.resize(h + 40);
    put32(b, h, i == 0 ? 0 : name_at[i]);
    put32(b, h + 4, s.type);
    put32(b, h + 8, s.flags);
    put32(b, h + 12, s.address);
    put32(b, h + 16, s.offset.value_or(i == 0 ? 0 : data_at[i]));
    put32(b, h + 20, s.size.value_or(static_cast<std::uint32_t>(s.data.size())));
    put32(b, h + 24, s.link);
    put32(b, h + 36, s.entry_size);
  }
  put32(b, 32, static_cast<std::uint32_t>(shoff));
  put16(b, 48, static_cast<std::uint16_t>(all.size()));
  put16(b, 50, static_cast<std::uint16_t>(all.size() - 1));
  return b;
}

}  // namespace elf_fixtures

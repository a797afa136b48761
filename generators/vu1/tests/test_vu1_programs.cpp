#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "generators/vu1/vu1_programs.hpp"

using namespace gen;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t LOAD_VADDR = 0x100000;

// A little ELF32 laid out by hand: one loadable segment over the whole file, overlay sections with the given
// sizes at 0x100, 0x300, ..., the overlay table at 0x800 with one entry per VU address (EE addresses pointing
// at the overlays, or outside the segment for an entry given as UINT32_MAX), names at 0x900, headers at 0xA00.
Bytes overlay_elf(const std::vector<std::uint32_t>& overlay_sizes, const std::vector<std::uint32_t>& vu_addresses,
                  std::uint32_t fill = 0x11) {
  Bytes elf(0x1000, 0);
  std::memcpy(elf.data(),
              "\x7f"
              "ELF",
              4);
  common::store_le32(elf, 28, 52);  // e_phoff
  common::store_le32(elf, 32, 0xA00);
  common::store_le16(elf, 42, 32);
  common::store_le16(elf, 44, 1);
  common::store_le16(elf, 46, 40);
  common::store_le16(elf, 50, 1);  // section names in section 1
  common::store_le32(elf, 52, 1);  // PT_LOAD
  common::store_le32(elf, 52 + 4, 0);
  common::store_le32(elf, 52 + 8, LOAD_VADDR);
  common::store_le32(elf, 52 + 16, 0x1000);

  std::string names = std::string("\0.shstrtab\0.DVP.ovlytab\0", 24);
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> sections = {
      {0, {0, 0}}, {1, {0x900, 0x100}}, {11, {0x800, static_cast<std::uint32_t>(12 * vu_addresses.size())}}};
  for (std::size_t i = 0; i < overlay_sizes.size(); ++i) {
    const auto name_at = static_cast<std::uint32_t>(names.size());
    names += ".DVP.overlay" + std::string(i ? "_" + std::to_string(i) : "") + std::string(1, '\0');
    const std::uint32_t at = 0x100 + 0x200 * static_cast<std::uint32_t>(i);
    sections.push_back({name_at, {at, overlay_sizes[i]}});
    std::memset(elf.data() + at, static_cast<int>(fill + i), overlay_sizes[i]);
  }
  std::memcpy(elf.data() + 0x900, names.data(), names.size());
  for (std::size_t m = 0; m < vu_addresses.size(); ++m) {
    const std::uint32_t ee = vu_addresses[m] == UINT32_MAX ? 0x5000000 : LOAD_VADDR + 0x100 + 0x200 * std::uint32_t(m);
    common::store_le32(elf, 0x800 + 12 * m + 4, ee);
    common::store_le32(elf, 0x800 + 12 * m + 8, vu_addresses[m] == UINT32_MAX ? 0 : vu_addresses[m]);
  }
  common::store_le16(elf, 48, static_cast<std::uint16_t>(sections.size()));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    common::store_le32(elf, 0xA00 + 40 * i, sections[i].first);
    common::store_le32(elf, 0xA00 + 40 * i + 16, sections[i].second.first);
    common::store_le32(elf, 0xA00 + 40 * i + 20, sections[i].second.second);
  }
  return elf;
}

}  // namespace

TEST(Vu1Programs, ReadsTheOverlayTable) {
  const auto elf = overlay_elf({0x40, 0x20, 0x10}, {0x100, UINT32_MAX, 0x2000});
  // The entry whose address lies in no segment is dropped; the numbers keep their gap.
  EXPECT_EQ(read_vu1_overlay_programs(elf),
            (std::vector<OverlayProgram>{{0, 0x100, 0x100, 0x40}, {2, 0x2000, 0x500, 0x10}}));
  // More entries than overlay sections: the extra ones have size 0.
  EXPECT_EQ(read_vu1_overlay_programs(overlay_elf({0x40}, {0x100, 0x200})),
            (std::vector<OverlayProgram>{{0, 0x100, 0x100, 0x40}, {1, 0x200, 0x300, 0}}));
}

TEST(Vu1Programs, ForeignOrDamagedFilesDeclareNothing) {
  const auto good = overlay_elf({0x40}, {0x100});
  ASSERT_EQ(read_vu1_overlay_programs(good).size(), 1u);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;  // written as u32 at `at`
  };
  const Case cases[] = {
      {"bad magic", 0, 0x464C457E},
      {"section headers past the end", 32, 0xFFFFFFF0},
      {"names table index past the headers", 50, 0x7FFF},
      {"a name past the end", 0xA00 + 40 * 2, 0x10000},
      {"program headers past the end", 28, 0xFFFFFFF0},
      {"overlay table past the end", 0xA00 + 40 * 2 + 16, 0xFFFFFFF8},
  };
  for (const auto& c : cases) {
    Bytes elf = good;
    if (c.at == 50)
      common::store_le16(elf, 50, static_cast<std::uint16_t>(c.value));
    else
      common::store_le32(elf, c.at, c.value);
    EXPECT_TRUE(read_vu1_overlay_programs(elf).empty()) << c.what;
  }
  EXPECT_TRUE(read_vu1_overlay_programs(Bytes(good.begin(), good.begin() + 51)).empty());
  Bytes unterminated = good;
  std::memset(unterminated.data() + 0x900, 'x', 0x700);  // names run to the end without a zero byte
  EXPECT_TRUE(read_vu1_overlay_programs(unterminated).empty());
}

TEST(Vu1Programs, RangesMergeAndGapsAreExact) {
  const auto covered =
      manifest_piece_ranges_text("R 10 16 digest\n# R 0 1000\nR 20 8\nR 18 8\nR 40 0 x\nR 100 16\nR 1\n");
  ASSERT_TRUE(covered) << covered.error();
  // 0x10..0x20 and 0x20..0x28 touch, 0x18..0x20 overlaps: one range; the empty range at 0x40 stays apart but
  // does not split a gap.
  EXPECT_EQ(*covered, (std::vector<ByteRange>{{0x10, 0x28}, {0x40, 0x40}, {0x100, 0x110}}));
  EXPECT_EQ(manifest_piece_ranges_text("R 0 1\nR 0x10 1\n").error(), "line 2: bad R line");
  EXPECT_EQ(manifest_piece_ranges_text("R ffffffffffffffff 2\n")->front().end, UINT64_MAX);

  struct Case {
    ByteRange range;
    std::vector<ByteRange> gaps;
  };
  const Case cases[] = {
      {{0, 0x10}, {{0, 0x10}}},
      {{0x10, 0x28}, {}},
      {{0x8, 0x200}, {{0x8, 0x10}, {0x28, 0x100}, {0x110, 0x200}}},
      {{0x20, 0x104}, {{0x28, 0x100}}},
      {{0x30, 0x30}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uncovered_ranges(c.range, *covered), c.gaps) << c.range.start << ".." << c.range.end;
}

TEST(Vu1Programs, StaticImagesHoldTheUnseenPairs) {
  // Program 0: 0x40 bytes at ELF 0x100, VU 0x100. Program 1: 0x20 bytes at ELF 0x300, VU 0x3FF0 (does not fit).
  auto elf = overlay_elf({0x40, 0x20}, {0x100, 0x3FF0});
  struct Case {
    const char* what;
    std::string manifest;
    std::vector<ByteRange> copied;  // ELF ranges of program 0 expected in its image
  };
  const Case cases[] = {
      {"nothing covered: the whole program", "", {{0x100, 0x140}}},
      {"whole program covered", "R 100 64 x\n", {}},
      {"gap rounded inwards", "R 100 3 x\nR 13d 3 x\n", {{0x108, 0x138}}},
      {"gap under 16 bytes after rounding", "R 100 9 x\nR 118 40 x\n", {}},
      // The start rounds up past the end: no underflow, nothing copied.
      {"start rounded past the end", "R 100 1 x\nR 104 60 x\n", {}},
      {"two gaps", "R 110 16 x\n", {{0x100, 0x110}, {0x120, 0x140}}},
  };
  for (const auto& c : cases) {
    const auto covered = manifest_piece_ranges_text(c.manifest);
    ASSERT_TRUE(covered);
    const auto images = build_static_program_images(elf, *covered);
    if (c.copied.empty()) {
      EXPECT_TRUE(images.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(images.size(), 1u) << c.what;
    EXPECT_EQ(images[0].program_index, 0u);
    Vu1Image want(VU1_IMAGE_BYTES, 0);
    for (const auto& r : c.copied)
      std::memcpy(want.data() + 0x100 + (r.start - 0x100), elf.data() + r.start, r.end - r.start);
    EXPECT_EQ(images[0].bytes, want) << c.what;
  }

  // A 16-byte gap of zeros is skipped; one with a single non-zero byte is copied whole.
  auto zero_elf = overlay_elf({0x10}, {0x0}, 0);
  EXPECT_TRUE(build_static_program_images(zero_elf, {}).empty());
  zero_elf[0x10B] = 0x5A;
  const auto one = build_static_program_images(zero_elf, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].bytes[0xB], 0x5A);
}

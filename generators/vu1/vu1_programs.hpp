#pragma once
// The VU1 programs that the game's ELF declares itself: an overlay table in ".DVP.ovlytab" (12-byte entries:
// unused word, EE load address, VU address) and the program bytes in ".DVP.overlay*" sections. Comparing them
// with the manifest's R records shows the code that no capture ever held; vu1-programs apply writes that code
// as static images ("vu1s_" files) in which vu1n-gen treats every non-zero pair as a block head.
//
// The ELF reader trusts nothing: every header, name and table entry is checked to lie inside the file, and a
// file that is not such an ELF simply declares no programs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "generators/vu1/vu1_manifest.hpp"

namespace gen {

struct OverlayProgram {
  std::uint64_t index = 0;  // entry number in the overlay table
  std::uint32_t vu_address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const OverlayProgram&) const = default;
};

// [start, end) of ELF file offsets.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct StaticImage {
  std::uint64_t program_index = 0;
  Vu1Image bytes;
};

std::vector<OverlayProgram> read_vu1_overlay_programs(std::span<const std::uint8_t> elf);

// The R records' ranges, sorted and merged (touching ranges merge). Only offset and length are read; the
// digest is not needed, so an R line of three tokens counts here.
std::expected<std::vector<ByteRange>, std::string> manifest_piece_ranges_text(std::string_view text);

// The gaps of [range.start, range.end) that no covered range holds, ascending.
std::vector<ByteRange> uncovered_ranges(ByteRange range, std::span<const ByteRange> covered);

// One static image per program with uncovered bytes worth copying (8-aligned parts of at least 16 bytes, not
// all zero, inside the 16 KiB at the program's VU address).
std::vector<StaticImage> build_static_program_images(std::span<const std::uint8_t> elf,
                                                     std::span<const ByteRange> covered);

}  // namespace gen

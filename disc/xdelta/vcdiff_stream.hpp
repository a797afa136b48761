#pragma once
// Internals of the VCDIFF decoder: the readers of bytes, integers and sections from the patch stream and from
// a window's in-memory sections, each failure worded as the damaged-patch text. Not part of the disc
// library's interface.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/xdelta/vcdiff.hpp"

namespace disc {

std::expected<std::optional<std::uint8_t>, std::string> next_patch_byte(PatchStream& stream);
std::expected<std::uint8_t, std::string> read_patch_byte(PatchStream& stream, std::string_view name);
std::expected<std::uint64_t, std::string> read_patch_varint(PatchStream& stream, std::string_view name);
std::expected<std::vector<std::uint8_t>, std::string> read_patch_section(PatchStream& stream, std::uint64_t length,
                                                                         std::string_view name);
// An integer of an in-memory section; `position` moves past it.
std::expected<std::uint64_t, std::string> read_section_varint(std::span<const std::uint8_t> section,
                                                              std::size_t& position, std::string_view name);

}  // namespace disc

#pragma once
// Internals of the VCDIFF decoder: the reader of integers from a window's in-memory sections, each failure worded
// as the damaged-patch text. Not part of the disc library's interface.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace disc {

// An integer of an in-memory section; `position` moves past it.
std::expected<std::uint64_t, std::string> read_section_varint(std::span<const std::uint8_t> section,
                                                              std::size_t& position, std::string_view name);

}  // namespace disc

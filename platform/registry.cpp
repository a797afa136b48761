/*
 * Builds the byte data that text and number values carry, and adds a single-value lookup on top of
 * whatever read_values a store implements.
 */
#include "platform/registry.hpp"

#include "common/text.hpp"

namespace platform {

std::vector<std::uint8_t> registry_sz_data(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  // "A" gives 41 00 00 00: one unit, low byte first, then the terminator. An empty text gives just
  // the terminator.
  for (char16_t unit : common::utf8_to_utf16(utf8)) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> registry_dword_data(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The first exact name match wins; an unopened key and a missing name both give none.
std::optional<RegistryValue> Registry::get_value(std::string_view key, std::string_view name) const {
  auto values = read_values(key);
  if (!values) return std::nullopt;
  for (RegistryValue& v : *values)
    if (v.name == name) return std::move(v);
  return std::nullopt;
}

}  // namespace platform

#include "platform/registry.hpp"

#include "common/text.hpp"

namespace platform {

std::vector<std::uint8_t> registry_sz_data(std::string_view utf8) {
  std::string valid = common::utf8_lossy(utf8);
  std::vector<std::uint8_t> out;
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>((u >> 8) & 0xFF));
  };
  for (std::size_t i = 0; i < valid.size();) {
    auto c = static_cast<unsigned char>(valid[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  unit(0);
  return out;
}

std::vector<std::uint8_t> registry_dword_data(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::optional<RegistryValue> Registry::get_value(std::string_view key, std::string_view name) const {
  auto values = read_values(key);
  if (!values) return std::nullopt;
  for (RegistryValue& v : *values)
    if (v.name == name) return std::move(v);
  return std::nullopt;
}

}  // namespace platform

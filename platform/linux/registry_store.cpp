/*
 * Keeps each registry key's values in one JSON file, and makes every change by reading the whole
 * list, editing it in memory and writing the whole file again. A key path passes through key_file
 * before the disk is touched, so a path it refuses stops all three operations. read_values turns
 * the file's text into values through parse_store, and set_value and delete_value hand the edited
 * list to write_store. Nothing is cached between calls, so each call works from what the file
 * holds at that moment.
 */
#include <algorithm>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/registry.hpp"

namespace platform {

namespace json = common::json;

namespace {

constexpr std::uint64_t max_store_file_bytes = 16u << 20;

// Takes digits of either case in pairs, high half first: "1aF0" gives the bytes 0x1A and 0xF0. One
// bad digit or an odd length rejects the whole text, while an empty text is valid and gives no
// bytes.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits are 0 to 15 here, so the largest sum is 15 * 16 + 15 = 255 and the cast loses
    // nothing.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Each byte becomes exactly two lower-case digits, 0x0C giving "0c", so from_hex reads the result
// back to the same bytes.
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The store file: {"values":[{"name":"...","type":4,"data":"<hex>"}, ...]}. A damaged file reads as a key that
// cannot be opened.
std::optional<std::vector<RegistryValue>> parse_store(std::string_view text) {
  // Reading is all or nothing: one malformed item rejects the whole list. Skipping it instead
  // would make set_value write back a store that has silently lost that value.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Value* list = parsed->find("values");
  const json::Array* items = list ? list->if_array() : nullptr;
  if (!items) return std::nullopt;
  std::vector<RegistryValue> values;
  for (const json::Value& item : *items) {
    const json::Value* name = item.find("name");
    const json::Value* type = item.find("type");
    const json::Value* data = item.find("data");
    if (!name || !name->is_string() || !type || !data || !data->is_string()) return std::nullopt;
    auto type_value = type->as_integer<std::uint32_t>();
    auto bytes = from_hex(*data->if_string());
    if (!type_value || !bytes) return std::nullopt;
    values.push_back(RegistryValue{*name->if_string(), *type_value, std::move(*bytes)});
  }
  return values;
}

// Items are written in vector order, which is what keeps the index order across a rewrite.
std::string store_text(const std::vector<RegistryValue>& values) {
  json::Array items;
  for (const RegistryValue& v : values)
    items.push_back(json::Object().add("name", v.name).add("type", v.type).add("data", to_hex(v.data)));
  return json::write(json::Object().add("values", std::move(items)), {.layout = json::Layout::pretty});
}

std::error_code write_store(const std::filesystem::path& file, const std::vector<RegistryValue>& values) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec;
  // The temporary file is a sibling, values.json.tmp beside values.json, so both are on one file
  // system. The += extends the file name, where /= would add a folder level.
  std::filesystem::path temp = file;
  temp += ".tmp";
  return common::write_file_atomic(file, store_text(values), temp);
}

}  // namespace

// Walks the key one component at a time: "A\B" becomes root_/A/B/values.json. An empty key or one
// ending in "\" yields an empty component and is refused.
std::optional<std::filesystem::path> FileRegistry::key_file(std::string_view key) const {
  std::filesystem::path folder = root_;
  while (true) {
    std::size_t sep = key.find('\\');
    std::string_view part = key.substr(0, sep);
    // Each component must name exactly one folder below the one before it. ".." would climb out of
    // the root, "/" would split one component into several folders or start an absolute path that
    // replaces the root, and a NUL would cut the path short in system calls.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return std::nullopt;
    folder /= common::path_from_utf8(part);
    if (sep == std::string_view::npos) break;
    key.remove_prefix(sep + 1);
  }
  return folder / "values.json";
}

std::optional<std::vector<RegistryValue>> FileRegistry::read_values(std::string_view key) const {
  auto file = key_file(key);
  if (!file) return std::nullopt;
  auto text = common::read_text_file(*file, max_store_file_bytes);
  if (!text) {
    // A key folder without values yet is an open key with no values.
    if (common::is_directory(file->parent_path(), common::Links::followed) &&
        !common::path_exists(*file, common::Links::followed))
      return std::vector<RegistryValue>{};
    return std::nullopt;
  }
  return parse_store(*text);
}

std::error_code FileRegistry::set_value(std::string_view key, const RegistryValue& value) {
  auto file = key_file(key);
  if (!file) return std::make_error_code(std::errc::invalid_argument);
  std::vector<RegistryValue> values;
  // A missing file is the normal start of a new key, so it is told apart from an unreadable one
  // before read_values is asked; read_values gives none for both when the key's folder does not
  // exist.
  if (common::path_exists(*file, common::Links::followed)) {
    auto current = read_values(key);
    if (!current) return std::make_error_code(std::errc::io_error);  // never overwrite a store we cannot read
    values = std::move(*current);
  }
  // Names are compared byte for byte, so "Path" and "path" are two values. A match is replaced
  // where it stands and keeps its index, and a new name goes to the end.
  auto it = std::find_if(values.begin(), values.end(), [&](const RegistryValue& v) { return v.name == value.name; });
  if (it != values.end()) {
    *it = value;
  } else {
    values.push_back(value);
  }
  return write_store(*file, values);
}

std::error_code FileRegistry::delete_value(std::string_view key, std::string_view name) {
  auto file = key_file(key);
  if (!file) return std::make_error_code(std::errc::invalid_argument);
  auto values = read_values(key);
  // A key that gives no values to work on counts as having nothing to remove, and its file is left
  // as it is.
  if (!values) return {};
  auto removed = std::erase_if(*values, [&](const RegistryValue& v) { return v.name == name; });
  // The file is rewritten only if something was removed. Removing the last value leaves a file
  // with an empty list, so the key can still be opened.
  if (removed == 0) return {};
  return write_store(*file, *values);
}

}  // namespace platform

#pragma once
// Registry keys and values. On Linux the registry is a small store of files: each key is a folder under the
// store's root (the key path split at "\"), holding values.json with the key's values in index order. Value
// data keeps the registry's byte forms: REG_SZ is UTF-16 little-endian with its terminating zero, REG_DWORD
// four little-endian bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

namespace registry_type {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t sz = 1;
inline constexpr std::uint32_t expand_sz = 2;
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;
inline constexpr std::uint32_t dword_big_endian = 5;
inline constexpr std::uint32_t multi_sz = 7;
inline constexpr std::uint32_t qword = 11;
}  // namespace registry_type

struct RegistryValue {
  std::string name;  // UTF-8 (a name that is not valid Unicode on the system arrives as bytes that are not UTF-8)
  std::uint32_t type = registry_type::none;
  std::vector<std::uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
};

// REG_SZ data of a UTF-8 text: UTF-16 little-endian with a terminating zero.
std::vector<std::uint8_t> registry_sz_data(std::string_view utf8);
// REG_DWORD data: four little-endian bytes.
std::vector<std::uint8_t> registry_dword_data(std::uint32_t value);

class Registry {
 public:
  virtual ~Registry() = default;
  // All values of a key ("HKEY_CURRENT_USER\Software\..."), in index order; none when the key cannot be opened.
  virtual std::optional<std::vector<RegistryValue>> read_values(std::string_view key) const = 0;
  // Sets a value, creating the key as needed.
  virtual std::error_code set_value(std::string_view key, const RegistryValue& value) = 0;
  // Removes a value; removing a value that is not there is no error.
  virtual std::error_code delete_value(std::string_view key, std::string_view name) = 0;

  std::optional<RegistryValue> get_value(std::string_view key, std::string_view name) const;
};

// The file store rooted at a folder (the launcher keeps it as <data>/registry).
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::vector<RegistryValue>> read_values(std::string_view key) const override;
  std::error_code set_value(std::string_view key, const RegistryValue& value) override;
  std::error_code delete_value(std::string_view key, std::string_view name) override;
  // The values file of a key; none for a key path with an empty, "." or ".." component, "/" or NUL.
  std::optional<std::filesystem::path> key_file(std::string_view key) const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform

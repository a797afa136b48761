/*
 * Answers folder, disk space and registry queries from public members that a test fills in. Folder
 * and space queries are logged in mutable lists because they are const, while registry writes
 * change the map that later reads see.
 */
#include "platform/fake/fakes.hpp"

#include <algorithm>

namespace platform::fake {

std::optional<std::filesystem::path> FakeKnownFolders::known_folder(KnownFolder folder) const {
  // Logged before the lookup, so unresolved folders are recorded too.
  asked.push_back(folder);
  auto it = folders.find(folder);
  if (it == folders.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> FakeDiskSpace::available_bytes(const std::filesystem::path& path) const {
  asked.push_back(path);
  return bytes;
}

std::optional<std::vector<RegistryValue>> FakeRegistry::read_values(std::string_view key) const {
  auto it = keys.find(key);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

std::error_code FakeRegistry::set_value(std::string_view key, const RegistryValue& value) {
  // Creates the key when it is absent; an existing value is replaced in place and keeps its index.
  auto& values = keys[std::string(key)];
  auto it = std::find_if(values.begin(), values.end(), [&](const RegistryValue& v) { return v.name == value.name; });
  if (it != values.end()) {
    *it = value;
  } else {
    values.push_back(value);
  }
  return {};
}

std::error_code FakeRegistry::delete_value(std::string_view key, std::string_view name) {
  auto it = keys.find(key);
  if (it == keys.end()) return {};
  std::erase_if(it->second, [&](const RegistryValue& v) { return v.name == name; });
  return {};
}

}  // namespace platform::fake

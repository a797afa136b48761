#pragma once
// Test doubles of the platform services: fixed answers that tests set, and a record of what was asked.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk_space.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace platform::fake {

class FakeKnownFolders final : public KnownFolders {
 public:
  std::map<KnownFolder, std::filesystem::path> folders;  // a missing entry cannot be resolved
  std::filesystem::path temp = "/fake-temp";
  mutable std::vector<KnownFolder> asked;

  std::optional<std::filesystem::path> known_folder(KnownFolder folder) const override;
  std::filesystem::path temp_folder() const override { return temp; }
};

class FakeDiskSpace final : public DiskSpace {
 public:
  std::optional<std::uint64_t> bytes;  // the answer for every path; none = the query fails
  mutable std::vector<std::filesystem::path> asked;

  std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) const override;
};

class FakeRegistry final : public Registry {
 public:
  // Keys that exist, with their values in index order.
  std::map<std::string, std::vector<RegistryValue>, std::less<>> keys;

  std::optional<std::vector<RegistryValue>> read_values(std::string_view key) const override;
  std::error_code set_value(std::string_view key, const RegistryValue& value) override;
  std::error_code delete_value(std::string_view key, std::string_view name) override;
};

}  // namespace platform::fake

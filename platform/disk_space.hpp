#pragma once
// Free space of a volume, as available to the calling user (statvfs f_bavail on Linux).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  // Bytes available to this user on the volume holding the existing path; none when it cannot be queried.
  virtual std::optional<std::uint64_t> available_bytes(const std::filesystem::path& existing_path) const = 0;
};

const DiskSpace& system_disk_space();

}  // namespace platform

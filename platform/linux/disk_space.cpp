/*
 * Asks statvfs for the space open to unprivileged users and returns it in bytes, or none when the
 * call fails.
 */
#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

namespace platform {

namespace {

class SystemDiskSpace final : public DiskSpace {
 public:
  std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) const override {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // Blocks available to unprivileged users, in fragment-size units.
    unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    // The product is formed in 128 bits, so an oversized result is capped here instead of wrapping
    // round.
    if (bytes > UINT64_MAX) return UINT64_MAX;
    return static_cast<std::uint64_t>(bytes);
  }
};

}  // namespace

const DiskSpace& system_disk_space() {
  static const SystemDiskSpace space;
  return space;
}

}  // namespace platform

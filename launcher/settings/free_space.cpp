#include "launcher/settings/free_space.hpp"

#include <system_error>

namespace launcher {

double free_space_gb(const std::filesystem::path& path, const platform::DiskSpace& space) {
  constexpr double kGiB = 1073741824.0;
  std::filesystem::path at = path;
  // A relative path's ancestors end at the empty path: the working folder's volume is asked then.
  for (;;) {
    std::error_code ec;
    const std::filesystem::path probe = at.empty() ? std::filesystem::path(".") : at;
    if (std::filesystem::exists(probe, ec) && !ec) {
      auto bytes = space.available_bytes(probe);
      return bytes ? static_cast<double>(*bytes) / kGiB : 0.0;
    }
    if (at.empty()) return 0.0;
    std::filesystem::path parent = at.parent_path();
    if (parent == at) return 0.0;
    at = std::move(parent);
  }
}

}  // namespace launcher

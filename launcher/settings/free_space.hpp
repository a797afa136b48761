#pragma once
// Free space where a file is about to be written, in GiB.
#include <filesystem>

#include "platform/disk_space.hpp"

namespace launcher {

// The bytes available to this user on the volume of the path, or of its nearest existing ancestor when the
// path does not exist yet, divided by 2^30; 0 when no volume can be queried. Never fails.
double free_space_gb(const std::filesystem::path& path,
                     const platform::DiskSpace& space = platform::system_disk_space());

}  // namespace launcher

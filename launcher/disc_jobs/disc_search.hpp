#pragma once
// The disc-image search: when the player has no image at hand, walk the usual user folders and then the mounted
// drives for a file that looks like a PS2 DVD image by extension and size, check each candidate and stop at the
// first accepted one. Bounded in time (a deadline looked at on entering each folder) and depth, it never enters
// system folders, folder links or pseudo file systems. One search runs at a time, on its own thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "launcher/core/records.hpp"
#include "launcher/disc_jobs/disc_check.hpp"
#include "platform/known_folders.hpp"

namespace launcher {

struct SearchRoot {
  std::filesystem::path folder;
  unsigned depth = 0;  // folder levels below the root that are searched; 0 is the root's own files
  bool operator==(const SearchRoot&) const = default;
};

// Size windows of a candidate, both bounds excluded.
inline constexpr std::uint64_t iso_min_exclusive = 3221225472;     // 3 GiB: smaller ISOs are CDs, not the DVD
inline constexpr std::uint64_t chd_min_exclusive = 1073741824;     // 1 GiB
inline constexpr std::uint64_t image_max_exclusive = 10737418240;  // 10 GiB: above any dual-layer DVD
inline constexpr std::chrono::seconds search_budget{25};

struct DiscSearchOptions {
  const platform::KnownFolders* folders = &platform::system_known_folders();
  // The drive roots in search order; none: the mounted file systems found by `mounted_drive_roots`.
  std::optional<std::vector<std::filesystem::path>> drives;
  std::chrono::steady_clock::duration budget = search_budget;
  DiscReference reference;
};

// Downloads, Desktop, Documents, profile/"Games" (depth 3 each) and the profile itself (depth 1); empty when the
// profile folder cannot be resolved, in which case nothing at all is searched.
std::vector<SearchRoot> user_search_roots(const platform::KnownFolders& folders);

// The mount points of real file systems under /media, /run/media and /mnt, as listed in a mount table
// (/proc/self/mounts format), sorted; pseudo file systems are left out.
std::vector<std::filesystem::path> drive_roots_from_mount_table(std::string_view table);

// Whether the search ever enters a folder of this name (the name lower-cased against the system folders).
bool searchable_folder_name(std::string_view name);

std::optional<std::filesystem::path> search_disc_images(const DiscSearchOptions& options = {});

// The search thread's body: searches, then calls `release` (which clears the one-search flag), emits
// "iso-searching" false and, when an image was found, "iso-found" with its path.
void find_iso_job(const EventSink& emit, const std::function<void()>& release, const DiscSearchOptions& options = {});

}  // namespace launcher

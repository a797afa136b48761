/*
 * Looks for a disc image that the image check accepts, first in the user's folders, then on
 * mounted drives, and stops at the first one. Known folders and the mount table become roots with
 * a depth limit, which are walked recursively under one shared deadline. Within a folder, ISO
 * files are tried before CHD files, and both before subfolders; sorting makes the result
 * repeatable on an unchanged tree unless time runs out. The job wrapper runs the search, releases
 * its hold and then reports through events.
 */
#include "launcher/install/disc_search.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A depth counts the levels of subfolders entered below a root: 0 looks at the root's own files
// alone, 2 reaches its grandchildren.
constexpr unsigned kUserRootDepth = 3;
constexpr unsigned kProfileDepth = 1;
constexpr unsigned kDriveDepth = 2;

// Entries must be in lower case, because the folder's name is lowered before the comparison.
constexpr std::array<std::string_view, 7> kSkippedFolders{
    "windows", "programdata", "$recycle.bin", "node_modules", "program files", "program files (x86)",
    "system volume information"};

// File systems that hold no user files, or whose listing could hang or never end.
constexpr std::array<std::string_view, 22> kPseudoFileSystems{
    "proc",   "sysfs",   "devtmpfs", "devpts",      "tmpfs",    "cgroup",     "cgroup2", "securityfs",
    "debugfs", "tracefs", "configfs", "fusectl",    "mqueue",   "hugetlbfs",  "pstore",  "bpf",
    "autofs", "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",  "ramfs"};

bool under(std::string_view mount, std::string_view base) {
  // The slash after the base is required: "/media/usb" lies under "/media", but "/media2" and
  // "/media" itself do not.
  return mount.size() > base.size() && mount.starts_with(base) && mount[base.size()] == '/';
}

// The mount table escapes blanks and backslashes in paths as three-digit octal numbers.
std::string unescape_mount_path(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test keeps the three digits inside the text; a backslash without them is copied
    // as it is.
    if (text[i] == '\\' && i + 4 <= text.size() &&
        octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      // "\040" becomes 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool has_extension(const fs::path& name, std::string_view ext) {
  const std::string& n = name.native();
  std::size_t dot = n.rfind('.');
  // A name such as ".iso" is a hidden file without an extension and does not count.
  if (dot == std::string::npos || dot == 0) return false;
  return common::ascii_iequals(std::string_view(n).substr(dot + 1), ext);
}

// Both bounds are exclusive: a file of exactly either size is left out.
bool size_in_window(std::uint64_t size, std::uint64_t above) { return size > above && size < image_max_exclusive; }

// A candidate's size, its metadata read following links; none for anything but a regular file.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

bool searchable_folder_name(std::string_view name) {
  const std::string lower = common::to_lower_full(common::utf8_lossy(name));
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), lower) == kSkippedFolders.end();
}

std::vector<SearchRoot> user_search_roots(const platform::KnownFolders& folders) {
  auto profile = folders.known_folder(platform::KnownFolder::Profile);
  if (!profile) return {};
  std::vector<SearchRoot> roots;
  // Component by component: "/home/p/" is the profile "/home/p".
  auto components = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    // The normal form of "/home/p/" ends in an empty name, which the parent path drops. The root
    // "/" has nothing to drop and stays as it is.
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  auto depth_of = [&](const fs::path& root) {
    // A known folder may be the profile itself; it then gets the profile's shallow depth, or the
    // whole home folder would be walked three levels down.
    return components(root) == components(*profile) ? kProfileDepth : kUserRootDepth;
  };
  for (auto known : {platform::KnownFolder::Downloads, platform::KnownFolder::Desktop,
                     platform::KnownFolder::Documents})
    if (auto folder = folders.known_folder(known)) roots.push_back({*folder, depth_of(*folder)});
  // The likely places come before the profile, so an image there is found before time goes into
  // the rest of the home folder.
  roots.push_back({*profile / "Games", kUserRootDepth});
  roots.push_back({*profile, kProfileDepth});
  return roots;
}

std::vector<fs::path> drive_roots_from_mount_table(std::string_view table) {
  std::vector<fs::path> roots;
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount, type;
    // A line with fewer than three fields is skipped.
    if (!(fields >> device >> mount >> type)) continue;
    if (std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), type) != kPseudoFileSystems.end()) continue;
    // Decoded only after the line is split, since a decoded blank would break the path into two
    // fields.
    mount = unescape_mount_path(mount);
    if (!under(mount, "/media") && !under(mount, "/run/media") && !under(mount, "/mnt") && mount != "/mnt") continue;
    roots.emplace_back(mount);
  }
  std::sort(roots.begin(), roots.end());
  // Removing duplicates needs the sorted order above; a folder mounted twice is then searched
  // once.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::vector<fs::path> mounted_drive_roots() {
  // Only the mount table is read: the pseudo file systems themselves are never walked.
  std::ifstream in("/proc/self/mounts");
  std::stringstream text;
  text << in.rdbuf();
  return drive_roots_from_mount_table(text.str());
}

std::optional<fs::path> walk_for_disc_image(const fs::path& folder, unsigned depth,
                                            std::chrono::steady_clock::time_point deadline,
                                            const DiscReference& reference) {
  // The time is looked at on entering a folder, not while listing it or checking an image, so the
  // search can overrun the deadline by that much.
  if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  std::vector<fs::path> isos, chds, subfolders;
  {
    // This block closes the directory before images are checked and subfolders entered, so
    // recursion does not pile up open handles.
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const fs::path name = entry.path().filename();
      // The name decides before any metadata is read: most files of a tree are neither kind.
      if (has_extension(name, "iso")) {
        // A folder named "x.iso" lands here too; the size lookup later drops it because it is not
        // a regular file.
        isos.push_back(entry.path());
      } else if (has_extension(name, "chd")) {
        chds.push_back(entry.path());
      }
      // At the last level subfolders would not be entered, so their type is not even asked.
      if (depth == 0) continue;
      std::error_code type_ec;
      // A link to a folder is never entered (it may lead back up the tree).
      if (entry.is_directory(type_ec) && !type_ec && !entry.is_symlink(type_ec) && !type_ec &&
          searchable_folder_name(common::path_to_utf8(name)))
        subfolders.push_back(entry.path());
    }
  }
  std::sort(isos.begin(), isos.end());
  std::sort(chds.begin(), chds.end());
  auto try_candidates = [&](const std::vector<fs::path>& files, std::uint64_t above) -> std::optional<fs::path> {
    for (const fs::path& file : files) {
      auto size = regular_file_size(file);
      // The cheap size test comes first and spares most unsuitable files the costlier image check.
      if (!size || !size_in_window(*size, above)) continue;
      if (check_disc_image(common::path_to_utf8(file), reference).ok) return file;
    }
    return std::nullopt;
  };
  if (auto found = try_candidates(isos, iso_min_exclusive)) return found;
  if (auto found = try_candidates(chds, chd_min_exclusive)) return found;
  if (depth == 0) return std::nullopt;
  std::sort(subfolders.begin(), subfolders.end());
  for (const fs::path& sub : subfolders)
    if (auto found = walk_for_disc_image(sub, depth - 1, deadline, reference)) return found;
  return std::nullopt;
}

std::optional<fs::path> search_disc_images(const DiscSearchOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  std::vector<SearchRoot> roots = user_search_roots(*options.folders);
  // Without a profile folder there are no roots, and the search ends before the drives.
  if (roots.empty()) return std::nullopt;
  for (const SearchRoot& root : roots) {
    std::error_code ec;
    // Roots are proposed without asking whether they exist, so a missing one, such as "Games", is
    // passed over here.
    if (!fs::is_directory(fs::status(root.folder, ec)) || ec) continue;
    if (auto found = walk_for_disc_image(root.folder, root.depth, deadline, options.reference)) return found;
  }
  // A given list replaces the mount table, even when it is empty.
  const std::vector<fs::path> drives = options.drives ? *options.drives : mounted_drive_roots();
  for (const fs::path& drive : drives) {
    std::error_code ec;
    if (!fs::is_directory(fs::status(drive, ec)) || ec) continue;
    if (auto found = walk_for_disc_image(drive, kDriveDepth, deadline, options.reference)) return found;
  }
  return std::nullopt;
}

void find_iso_job(const EventSink& emit, const std::function<void()>& release, const DiscSearchOptions& options) {
  std::optional<fs::path> found;
  try {
    found = search_disc_images(options);
  } catch (const std::exception&) {
    // Out of memory while listing a huge folder: the search ends as one that found nothing.
  }
  // Released before the events, so that whoever reacts to them finds the search already released.
  release();
  // Sent whether or not an image was found; the path follows in a second event only when there is
  // one.
  emit("iso-searching", json::Value(false));
  if (found) emit("iso-found", json::Value(common::utf8_lossy(common::path_to_utf8(*found))));
}

}  // namespace launcher

#include "launcher/disc_jobs/disc_search.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#endif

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

constexpr unsigned kUserRootDepth = 3;
constexpr unsigned kProfileDepth = 1;
constexpr unsigned kDriveDepth = 2;

constexpr std::array<std::string_view, 7> kSkippedFolders{"windows",
                                                          "programdata",
                                                          "$recycle.bin",
                                                          "node_modules",
                                                          "program files",
                                                          "program files (x86)",
                                                          "system volume information"};

// File systems that hold no user files, or whose listing could hang or never end.
constexpr std::array<std::string_view, 22> kPseudoFileSystems{
    "proc",    "sysfs",       "devtmpfs", "devpts",     "tmpfs",  "cgroup",    "cgroup2", "securityfs",
    "debugfs", "tracefs",     "configfs", "fusectl",    "mqueue", "hugetlbfs", "pstore",  "bpf",
    "autofs",  "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",   "ramfs"};

bool under(std::string_view mount, std::string_view base) {
  return mount.size() > base.size() && mount.starts_with(base) && mount[base.size()] == '/';
}

// The mount table escapes blanks and backslashes in paths as three-digit octal numbers.
std::string unescape_mount_path(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 4 <= text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool has_extension(std::string_view name, std::string_view ext) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return common::ascii_iequals(name.substr(dot + 1), ext);
}

bool size_in_window(std::uint64_t size, std::uint64_t above) { return size > above && size < image_max_exclusive; }

// One folder's entries with what they are, read once. The search lists tens of thousands of folders, so the
// POSIX form reads the entry types the listing carries and asks sizes relative to the open folder instead of
// building and resolving a full path per entry.
class FolderListing {
 public:
  struct Entry {
    std::string name;
    bool folder = false;  // a folder itself, not a link to one
  };

  // The folder, or the entry `name` of an open parent listing: a subfolder is opened relative to its parent
  // and never through a link, so a folder replaced by a link after it was listed is not followed either.
  static std::optional<FolderListing> open(const fs::path& folder, const FolderListing* parent = nullptr,
                                           const std::string& name = {}) {
    FolderListing l;
#ifdef _WIN32
    (void)parent;
    (void)name;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    l.folder_ = folder;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      const bool link = it->is_symlink(type_ec);
      const bool dir = !link && it->is_directory(type_ec) && !type_ec;
      l.entries_.push_back({common::path_to_utf8(it->path().filename()), dir});
    }
#else
    if (parent) {
      int fd = ::openat(::dirfd(parent->dir_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      l.dir_ = ::fdopendir(fd);
      if (!l.dir_) ::close(fd);
    } else {
      l.dir_ = ::opendir(folder.c_str());
    }
    if (!l.dir_) return std::nullopt;
    while (dirent* e = ::readdir(l.dir_)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(::dirfd(l.dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      l.entries_.push_back({std::string(name), dir});
    }
#endif
    return l;
  }

  FolderListing(FolderListing&& other) noexcept
      : entries_(std::move(other.entries_)), folder_(std::move(other.folder_)), dir_(other.dir_) {
    other.dir_ = nullptr;
  }
  FolderListing& operator=(FolderListing&&) = delete;
  ~FolderListing() {
#ifndef _WIN32
    if (dir_) ::closedir(dir_);
#endif
  }

  const std::vector<Entry>& entries() const { return entries_; }

  // The size of a listed name's target, links followed; none for anything but a regular file.
  std::optional<std::uint64_t> regular_file_size(const std::string& name) const {
#ifdef _WIN32
    std::error_code ec;
    const fs::path path = folder_ / common::path_from_utf8(name);
    if (!common::is_regular_file(path, common::Links::followed)) return std::nullopt;
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
#else
    struct stat st {};
    if (::fstatat(::dirfd(dir_), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
#endif
  }

 private:
  FolderListing() = default;
  std::vector<Entry> entries_;
  fs::path folder_;
#ifdef _WIN32
  void* dir_ = nullptr;
#else
  DIR* dir_ = nullptr;
#endif
};

}  // namespace

bool searchable_folder_name(std::string_view name) {
  // Skipped names are 7 to 25 bytes long, and lower-casing keeps the length of any name that could become one
  // (only ASCII letters, and the Kelvin sign, lower-case to ASCII; no skipped name has a "k"): most folders are
  // decided without the case mapping.
  if (name.size() < 7 || name.size() > 25) return true;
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
    return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
  };
  auto depth_of = [&](const fs::path& root) {
    return components(root) == components(*profile) ? kProfileDepth : kUserRootDepth;
  };
  for (auto known :
       {platform::KnownFolder::Downloads, platform::KnownFolder::Desktop, platform::KnownFolder::Documents})
    if (auto folder = folders.known_folder(known)) roots.push_back({*folder, depth_of(*folder)});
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
    if (!(fields >> device >> mount >> type)) continue;
    if (std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), type) != kPseudoFileSystems.end()) continue;
    mount = unescape_mount_path(mount);
    if (!under(mount, "/media") && !under(mount, "/run/media") && !under(mount, "/mnt") && mount != "/mnt") continue;
    roots.emplace_back(mount);
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

namespace {

std::vector<fs::path> mounted_drive_roots() {
  // Only the mount table is read: the pseudo file systems themselves are never walked.
  std::ifstream in("/proc/self/mounts");
  std::stringstream text;
  text << in.rdbuf();
  return drive_roots_from_mount_table(text.str());
}

std::optional<fs::path> walk(const fs::path& folder, const FolderListing* parent, const std::string& name,
                             unsigned depth, std::chrono::steady_clock::time_point deadline,
                             const DiscReference& reference) {
  if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  std::vector<std::string> isos, chds, subfolders;
  auto listing = FolderListing::open(folder, parent, name);
  if (!listing) return std::nullopt;
  for (const FolderListing::Entry& entry : listing->entries()) {
    // The name decides before any metadata is read: most files of a tree are neither kind.
    if (has_extension(entry.name, "iso")) {
      isos.push_back(entry.name);
    } else if (has_extension(entry.name, "chd")) {
      chds.push_back(entry.name);
    }
    // A link to a folder is never entered (it may lead back up the tree).
    if (depth > 0 && entry.folder && searchable_folder_name(entry.name)) subfolders.push_back(entry.name);
  }
  // All names share the folder, so byte order of the names is the order of the paths.
  std::sort(isos.begin(), isos.end());
  std::sort(chds.begin(), chds.end());
  auto try_candidates = [&](const std::vector<std::string>& names, std::uint64_t above) -> std::optional<fs::path> {
    for (const std::string& candidate : names) {
      auto size = listing->regular_file_size(candidate);
      if (!size || !size_in_window(*size, above)) continue;
      fs::path file = folder / candidate;
      if (check_disc_image(common::path_to_utf8(file), reference).ok) return file;
    }
    return std::nullopt;
  };
  if (auto found = try_candidates(isos, iso_min_exclusive)) return found;
  if (auto found = try_candidates(chds, chd_min_exclusive)) return found;
  if (depth == 0) return std::nullopt;
  std::sort(subfolders.begin(), subfolders.end());
  // The listing stays open while its subfolders are walked: one open folder per level, at most four.
  for (const std::string& sub : subfolders)
    if (auto found = walk(folder / sub, &*listing, sub, depth - 1, deadline, reference)) return found;
  return std::nullopt;
}

std::optional<fs::path> walk_for_disc_image(const fs::path& folder, unsigned depth,
                                            std::chrono::steady_clock::time_point deadline,
                                            const DiscReference& reference) {
  return walk(folder, nullptr, {}, depth, deadline, reference);
}

}  // namespace

std::optional<fs::path> search_disc_images(const DiscSearchOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.budget;
  std::vector<SearchRoot> roots = user_search_roots(*options.folders);
  if (roots.empty()) return std::nullopt;
  for (const SearchRoot& root : roots) {
    if (!common::is_directory(root.folder, common::Links::followed)) continue;
    if (auto found = walk_for_disc_image(root.folder, root.depth, deadline, options.reference)) return found;
  }
  const std::vector<fs::path> drives = options.drives ? *options.drives : mounted_drive_roots();
  for (const fs::path& drive : drives) {
    if (!common::is_directory(drive, common::Links::followed)) continue;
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
  release();
  emit("iso-searching", json::Value(false));
  if (found) emit("iso-found", json::Value(common::path_text(*found)));
}

}  // namespace launcher

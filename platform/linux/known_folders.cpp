#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/files.hpp"

namespace platform {

namespace {

// user-dirs.dirs holds a few lines; anything far larger is not that file.
constexpr std::uint64_t max_user_dirs_bytes = 1u << 20;

// An environment path counts only when it is set, not empty and absolute (relative XDG values are invalid).
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = env_path("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// The user's folder named by `key` in user-dirs.dirs (lines such as XDG_DOWNLOAD_DIR="$HOME/Downloads"), else the
// home folder joined with `fallback`. Only the two forms the file is written in count: "$HOME/..." and an
// absolute path; a value equal to the home folder itself means the folder is not set up.
std::optional<std::filesystem::path> user_dir(const char* key, const char* fallback) {
  auto home = home_folder();
  if (!home) return std::nullopt;
  std::filesystem::path config = env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
  // Read only as a regular file: a pipe under the name would otherwise hold every folder lookup (and with it
  // the disc search) until someone writes to it. A file that cannot be read lists no folder.
  auto text = common::read_text_file(config / "user-dirs.dirs", max_user_dirs_bytes);
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  const std::string prefix = std::string(key) + "=\"";
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string line(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    std::filesystem::path path;
    if (value.starts_with("$HOME/")) {
      path = *home / value.substr(6);
    } else if (value.starts_with("/")) {
      path = value;
    } else {
      continue;
    }
    auto components = [](const std::filesystem::path& p) {
      std::filesystem::path n = p.lexically_normal();
      return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
    };
    if (components(path) == components(*home)) return std::nullopt;
    return path;
  }
  return *home / fallback;
}

class SystemKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> known_folder(KnownFolder folder) const override {
    switch (folder) {
      case KnownFolder::RoamingAppData:
        if (auto xdg = env_path("XDG_DATA_HOME")) return xdg;
        if (auto home = home_folder()) return *home / ".local" / "share";
        return std::nullopt;
      case KnownFolder::LocalAppData:
        if (auto xdg = env_path("XDG_CACHE_HOME")) return xdg;
        if (auto home = home_folder()) return *home / ".cache";
        return std::nullopt;
      case KnownFolder::Profile: return home_folder();
      case KnownFolder::Downloads: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
      case KnownFolder::Desktop: return user_dir("XDG_DESKTOP_DIR", "Desktop");
      case KnownFolder::Documents: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    }
    return std::nullopt;
  }

  std::filesystem::path temp_folder() const override {
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty()) return "/tmp";
    return temp;
  }
};

}  // namespace

const KnownFolders& system_known_folders() {
  static const SystemKnownFolders folders;
  return folders;
}

}  // namespace platform

#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

namespace {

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
      case KnownFolder::Profile:
        return home_folder();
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

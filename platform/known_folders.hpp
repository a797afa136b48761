#pragma once
// The user's known folders. On Linux: RoamingAppData is $XDG_DATA_HOME (else ~/.local/share), LocalAppData is
// $XDG_CACHE_HOME (else ~/.cache), Profile is the home folder; Downloads, Desktop and Documents are the XDG user
// folders of user-dirs.dirs (else the home folder's Downloads, Desktop and Documents).
#include <filesystem>
#include <optional>

namespace platform {

enum class KnownFolder { RoamingAppData, LocalAppData, Profile, Downloads, Desktop, Documents };

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  // None when the folder cannot be resolved.
  virtual std::optional<std::filesystem::path> known_folder(KnownFolder folder) const = 0;
  // The system's temporary folder, the stand-in for a known folder that cannot be resolved.
  virtual std::filesystem::path temp_folder() const = 0;

  // The known folder, or the temporary folder when it cannot be resolved.
  std::filesystem::path known_folder_or_temp(KnownFolder folder) const {
    if (auto path = known_folder(folder)) return *path;
    return temp_folder();
  }
};

// The running system's folders, read from the environment at each call.
const KnownFolders& system_known_folders();

}  // namespace platform

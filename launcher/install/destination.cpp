#include "launcher/install/destination.hpp"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/install/installer.hpp"
#include "launcher/settings/data_dirs.hpp"

namespace launcher {

namespace fs = std::filesystem;

bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

DestinationCheck check_destination(std::string_view path) {
  return check_destination(path, platform::system_disk_space());
}

namespace {

// The wizard's verdict on a destination and, when it refuses, the installer's text for the same refusal: one
// judgement, so the installer never refuses a folder the wizard offered.
struct DestinationJudgement {
  DestinationCheck check;
  std::string refusal;
};

DestinationJudgement judge_destination(std::string_view path, const platform::DiskSpace& space) {
  std::string valid = common::utf8_lossy(path);
  std::string shown(common::trim_white_space(valid));
  // Refusals other than the two below read as "empty" (no usable folder chosen), the wizard's text for them.
  auto unusable = [](std::string why) { return DestinationJudgement{{false, "empty", 0}, std::move(why)}; };
  if (shown.empty()) return unusable("Choose a folder for the installation.");
  if (!printable_ascii(shown))
    return {{false, "characters", 0},
            fmt::format("The installation folder may hold only plain ASCII letters, digits and signs: {}", shown)};
  auto folder_text = installation_folder(shown);
  if (!folder_text) return unusable(folder_text.error());
  // The nearest entry that exists (links followed) must be a folder: the folder itself, or where it will go.
  fs::path existing = common::path_from_utf8(shown);
  std::error_code ec;
  fs::file_status st = fs::status(existing, ec);
  while (!fs::exists(st) && existing.has_parent_path() && existing.parent_path() != existing) {
    existing = existing.parent_path();
    st = fs::status(existing, ec);
  }
  if (fs::exists(st) && !fs::is_directory(st))
    return unusable(fmt::format("The installation folder is a file: {}", common::path_to_utf8(existing)));
  double free_gb = free_space_gb(shown, space);
  if (free_gb < least_free_gb)
    return {{false, "space", free_gb}, fmt::format("{} GB needed in {}", least_free_gb, shown)};
  // The nearest folder must take new entries (a read-only volume refuses even the administrator).
  if (::access(existing.c_str(), W_OK) != 0)
    return unusable(common::path_error_text(common::path_to_utf8(existing), common::errno_error()));
  return {{true, std::nullopt, free_gb}, ""};
}

}  // namespace

DestinationCheck check_destination(std::string_view path, const platform::DiskSpace& space) {
  return judge_destination(path, space).check;
}

std::optional<std::string> destination_refusal(std::string_view path, const platform::DiskSpace& space) {
  DestinationJudgement judged = judge_destination(path, space);
  if (judged.check.ok) return std::nullopt;
  return judged.refusal;
}

}  // namespace launcher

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

namespace {

#ifdef _WIN32
// The script and the kit's tools take the folder through the console's code page: printable ASCII only.
bool folder_characters_ok(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string characters_refusal(std::string_view folder) {
  return fmt::format("The installation folder may hold only plain ASCII letters, digits and signs: {}", folder);
}
#else
// Paths are bytes here and the kit's tools take UTF-8, so any letter will do. Not a control character (a line
// end would cut the script's output lines and the folder's name in two), nor U+FFFD, which stands for bytes
// that were not UTF-8 and so names another folder than the one meant.
bool folder_characters_ok(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const common::Utf8Decoded one = common::decode_utf8(text, at);
    if (!one.valid || one.cp < 0x20 || (one.cp >= 0x7F && one.cp <= 0x9F) || one.cp == 0xFFFD) return false;
    at += one.length;
  }
  return true;
}

std::string characters_refusal(std::string_view folder) {
  return fmt::format("The installation folder may not hold control characters or bytes that are not UTF-8: {}", folder);
}
#endif

// The wizard's verdict on a destination and, when it refuses, the installer's text for the same refusal: one
// judgement, so the installer never refuses a folder the wizard offered.
struct DestinationJudgement {
  DestinationCheck check;
  std::string refusal;
};

// The rules on the folder's text alone (the file system is not asked): its characters, then a full path. A
// text that passes them is judged ok here, with no free space measured yet.
DestinationJudgement judge_text(std::string_view shown) {
  if (!folder_characters_ok(shown)) return {{false, "characters", 0}, characters_refusal(shown)};
  if (auto folder = installation_folder(shown); !folder) return {{false, "empty", 0}, folder.error()};
  return {{true, std::nullopt, 0}, ""};
}

}  // namespace

bool destination_text_ok(std::string_view text) { return judge_text(text).check.ok; }

DestinationCheck check_destination(std::string_view path) {
  return check_destination(path, platform::system_disk_space());
}

namespace {

DestinationJudgement judge_destination(std::string_view path, const platform::DiskSpace& space) {
  std::string valid = common::utf8_lossy(path);
  std::string shown(common::trim_white_space(valid));
  // Refusals other than the two below read as "empty" (no usable folder chosen), the wizard's text for them.
  auto unusable = [](std::string why) { return DestinationJudgement{{false, "empty", 0}, std::move(why)}; };
  if (shown.empty()) return unusable("Choose a folder for the installation.");
  if (DestinationJudgement text = judge_text(shown); !text.check.ok) return text;
  // The nearest entry that exists must be a folder: the folder itself, or where it will go.
  auto nearest = nearest_existing_folder(common::path_from_utf8(shown));
  if (!nearest) return unusable(nearest.error());
  const fs::path& existing = *nearest;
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

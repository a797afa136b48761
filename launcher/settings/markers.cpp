/*
 * Reads and writes small text markers as whole files: reading drops the surrounding white space
 * and reports each failure as no value, while writing passes the text on untrimmed.
 */
#include "launcher/settings/markers.hpp"

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace fs = std::filesystem;

std::optional<std::string> read_marker_file(const fs::path& path) {
  auto text = common::read_text_file(path, 1 << 20);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  std::string_view trimmed = common::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::error_code write_marker_file(const fs::path& path, std::string_view text) {
  fs::path temp = path;
  // Appended rather than swapped for an extension: .built-from-kit becomes .built-from-kit.tmp in
  // the same folder.
  temp += ".tmp";
  return common::write_stored_file(path, text, temp);
}

std::optional<std::string> read_built_from_kit(const fs::path& game) {
  return read_marker_file(game / "build" / ".built-from-kit");
}

}  // namespace launcher

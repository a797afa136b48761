/*
 * Brings the installed kit up to date with the shipped one and tells which required files it
 * lacks. A refresh is skipped when the version marker, the required files and the runtime digest
 * marker are in order. Otherwise the tree is walked and differing files are replaced through a
 * temporary, and then the digest and the version are recorded, in that order. Files that exist
 * only in the installed kit stay, since nothing removes them.
 */
#include "launcher/install/kit.hpp"

#include <array>
#include <cstring>

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace {

// Content comparison and copying go in pieces of this size.
constexpr std::size_t piece = 65536;

#ifdef _WIN32
constexpr std::string_view exe_suffix = ".exe";
#else
constexpr std::string_view exe_suffix = "";
#endif

// Whether both files hold the same bytes; any read error counts as different, and so does anything that is
// not a regular file (a pipe under either name would otherwise be waited on).
bool same_content(const fs::path& a, const fs::path& b) {
  auto x = common::open_regular_file(a);
  auto y = common::open_regular_file(b);
  if (!x || !y) return false;
  std::vector<std::uint8_t> bx(piece), by(piece);
  // A piece shorter than 65536 bytes marks the end: files of 70000 bytes are read as 65536 and
  // 4464. At exactly 65536 a second, empty read ends the loop.
  for (std::uint64_t at = 0;; at += piece) {
    auto nx = x->read_at(at, bx);
    auto ny = y->read_at(at, by);
    if (!nx || !ny || *nx != *ny || std::memcmp(bx.data(), by.data(), *nx) != 0) return false;
    if (*nx < piece) return true;
  }
}

// Stamps the copy with the current time, so a changed file is newer than what was built from its
// predecessor. The temporary lies beside the target, which keeps the final replacement within one
// folder.
std::error_code copy_over(const fs::path& source, const fs::path& target) {
  fs::path temp = target;
  temp += ".kit-part";
  // A copy keeps the kit's time, not the moment of the refresh: a build tool must see it as new.
  return copy_via_temporary(source, target, temp, fs::file_time_type::clock::now());
}

std::expected<void, std::error_code> copy_kit_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::directory_entry& entry = *it;
    fs::path target = destination / entry.path().filename();
    // Looks at the entry itself, so a link to a folder is not walked into and cannot lead the
    // recursion in circles.
    fs::file_status own = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(own)) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(ec);
      if (auto inner = copy_kit_tree(entry.path(), target); !inner) return inner;
      continue;
    }
    std::uintmax_t size = fs::file_size(entry.path(), ec);
    if (ec) return std::unexpected(ec);
    // Equal files are skipped and keep their time, which spares a rebuild. Sizes are compared
    // first because that is cheap; a target whose size cannot be read is copied over.
    if (common::path_exists(target, common::Links::not_followed)) {
      std::error_code tec;
      std::uintmax_t target_size = fs::file_size(target, tec);
      if (!tec && target_size == size && same_content(entry.path(), target)) continue;
    }
    if (std::error_code copied = copy_over(entry.path(), target)) return std::unexpected(copied);
  }
  return {};
}

}  // namespace

// The target keeps its old content until the whole copy exists, and a failure removes the
// temporary. The stamp is set before the replacement, so the target does not appear with another
// time first.
std::error_code copy_via_temporary(const fs::path& source, const fs::path& target, const fs::path& temp,
                                   std::optional<fs::file_time_type> stamp) {
  std::error_code ec;
  // Clears what an interrupted copy may have left; a failure here is overwritten by the copy's own
  // result.
  fs::remove(temp, ec);
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec && stamp) {
    std::error_code ignored;  // a copy without the stamp is still a whole copy
    fs::last_write_time(temp, *stamp, ignored);
  }
  if (!ec) ec = common::replace_file(temp, target);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

// Paths are relative to the kit. A name listed here but absent from the shipped kit would make
// ensure_kit copy on every call.
const std::vector<std::string>& required_kit_files() {
  static const std::vector<std::string> files = {
      "install.ps1",
      "bin/vrxgen" + std::string(exe_suffix),
      "bin/discwright" + std::string(exe_suffix),
      "Vellmoor/native/CMakeLists.txt",
      "Vellmoor/games/scus-91204/qor-port.toml",
      "Vellmoor/games/scus-91204/funcmap.csv",
      "Vellmoor/games/scus-91204/vu1.manifest",
  };
  return files;
}

bool is_real_folder(const fs::path& path) { return common::is_directory(path, common::Links::not_followed); }

std::vector<std::string> missing_kit_files(const fs::path& kit) {
  std::vector<std::string> missing;
  for (const std::string& f : required_kit_files())
    if (!common::is_regular_file(kit / common::path_from_utf8(f), common::Links::followed)) missing.push_back(f);
  return missing;
}

// Returns false when the kit was already current and true after a refresh.
std::expected<bool, std::error_code> ensure_kit(const fs::path& shipped, const fs::path& kit,
                                                std::string_view version) {
  fs::path version_file = kit / ".kit-version";
  fs::path digest_file = kit / ".kit-runtime-digest";
  std::vector<std::string> missing = missing_kit_files(kit);
  auto current = read_marker_file(version_file);
  if (current && *current == version && missing.empty() && read_marker_file(digest_file)) return false;

  std::optional<std::string> prior;
  // With seven required files, seven missing and no version marker mean a first installation; if
  // one is present, an older kit is assumed.
  bool no_kit_yet =
      !common::is_regular_file(version_file, common::Links::followed) && missing.size() >= required_kit_files().size();
  // The digest must be taken before the copy overwrites the files it describes.
  if (!no_kit_yet && !read_marker_file(digest_file))
    if (auto digest = kit_runtime_digest(kit)) prior = *digest;

  std::error_code ec;
  fs::create_directories(kit, ec);
  if (ec) return std::unexpected(ec);
  if (auto copied = copy_kit_tree(shipped, kit); !copied) return std::unexpected(copied.error());
  record_kit_runtime_digest(kit, prior);
  // Written last, so that a version change that fails midway stays unrecorded and the next call
  // copies again.
  if (std::error_code w = write_marker_file(version_file, version)) return std::unexpected(w);
  return true;
}

}  // namespace launcher

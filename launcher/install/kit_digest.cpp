// The kit's runtime digest, the markers of which digest a build came from, and the rebuild state.
#include <algorithm>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/hash/sha1.hpp"
#include "disc/hash/sha256.hpp"
#include "launcher/install/kit.hpp"

namespace launcher {

namespace {

// Files are hashed in pieces of this size, so a large source never has to fit in memory whole.
constexpr std::size_t piece = 65536;
constexpr std::size_t prefix_chars = 12;
// The colon belongs to the key: CMake cache entries read NAME:TYPE=VALUE, and without it a name
// such as CMAKE_CXX_COMPILER_AR would match as well.
constexpr std::string_view compiler_key = "CMAKE_CXX_COMPILER:";

struct RuntimeFile {
  // Kit-relative and "/"-separated. This text is both sorted and hashed, so a change to its form
  // changes every digest.
  std::string name;
  fs::path path;
};

std::string prefix(std::string_view digest) {
  return std::string(digest.substr(0, std::min(digest.size(), prefix_chars)));
}

fs::path runtime_executable(const fs::path& game) { return game / "build" / "vrxRuntime" / "qor-2005.exe"; }

// Walks the folder depth first and appends what is not generated, in whatever order the system
// lists it; kit_runtime_digest sorts afterwards. The entry's own status is used, so a symbolic
// link to a folder is not descended into and a link cycle cannot make the recursion endless.
std::expected<void, std::error_code> collect_runtime_files(const fs::path& kit, const fs::path& folder,
                                                           std::vector<RuntimeFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};  // a folder that cannot be listed adds nothing
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::directory_entry& entry = *it;
    std::string name = common::path_text(entry.path().lexically_relative(kit));
    // Windows paths come with backslashes. Both the "/" rules of is_generated_path and an equal
    // digest on every platform need the one separator.
    std::replace(name.begin(), name.end(), '\\', '/');
    fs::file_status own = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(own)) {
      // is_generated_path applies its folder rules only to the parts before the last one, so a
      // dummy file name is added to have this folder itself tested: "Vellmoor/native/build/x" is
      // generated, and the whole folder is skipped without being listed.
      if (is_generated_path(name + "/x")) continue;
      if (auto inner = collect_runtime_files(kit, entry.path(), out); !inner) return inner;
    } else if (!is_generated_path(name)) {
      out.push_back({std::move(name), entry.path()});
    }
  }
  return {};
}

std::expected<disc::Sha256Digest, std::error_code> file_sha256(const fs::path& path) {
  // Anything but a regular file (a named pipe left in the kit) is an error, never a read that waits.
  auto file = common::open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  disc::Sha256 h;
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    h.update(std::span<const std::uint8_t>(buffer.data(), *got));
  }
  return h.finish();
}

}  // namespace

// Splits at "/" and treats the last part as the file name. The folder rules look at the other
// parts only: "native/build-x/a.cpp" is generated, while "native/build.sh" is kept.
bool is_generated_path(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view file = parts.back();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string_view c = parts[i];
    if (c == "vu1n_generated" || c == "vu1_generated" || c == "runner" || c.starts_with("build")) return true;
  }
  // The file rules need both the name and the place; the same prefix elsewhere in the kit still
  // counts as source.
  if (file.starts_with("iopn_") && relative.find("vrxIOP/src/native/") != std::string_view::npos) return true;
  if (file.starts_with("vrxgen_emitted_") && file.ends_with(".h"))
    return relative.find("vrxRuntime/include/") != std::string_view::npos;
  return false;
}

// A source folder that is absent adds nothing, but a listed file that cannot be read fails the
// whole digest, so a partial one is never returned.
std::expected<std::string, std::error_code> kit_runtime_digest(const fs::path& kit) {
  std::vector<RuntimeFile> files;
  for (const char* folder : {"Vellmoor/native", "Vellmoor/games"})
    if (auto r = collect_runtime_files(kit, kit / folder, files); !r) return std::unexpected(r.error());
  if (common::is_regular_file(kit / "kit-tools.stamp", common::Links::followed))
    files.push_back({"kit-tools.stamp", kit / "kit-tools.stamp"});
  // Directory order is unspecified; without the sort the same kit could give different digests.
  std::sort(files.begin(), files.end(), [](const RuntimeFile& a, const RuntimeFile& b) { return a.name < b.name; });
  disc::Sha256 outer;
  // A file name cannot hold a NUL and the inner digest has a fixed length, so the end of one field
  // can never be read as the start of the next. The inner digest goes in as raw bytes, not as hex.
  for (const RuntimeFile& f : files) {
    auto inner = file_sha256(f.path);
    if (!inner) return std::unexpected(inner.error());
    outer.update(std::span(reinterpret_cast<const std::uint8_t*>(f.name.data()), f.name.size()));
    const std::uint8_t nul = 0;
    outer.update(std::span(&nul, 1));
    outer.update(std::span<const std::uint8_t>(inner->data(), inner->size()));
  }
  disc::Sha256Digest d = outer.finish();
  return disc::lower_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

// When the digest cannot be computed, both markers stay as they were. The prior marker is written
// only when the digest really changed, so recording an unchanged kit does not wipe out the earlier
// value that compute_rebuild_state compares with.
void record_kit_runtime_digest(const fs::path& kit, const std::optional<std::string>& prior) {
  auto current = kit_runtime_digest(kit);
  if (!current) return;
  (void)write_marker_file(kit / ".kit-runtime-digest", *current);
  if (prior && *prior != *current) (void)write_marker_file(kit / ".kit-runtime-prior", *prior);
}

// Copies the recorded digest instead of computing it anew, so record_kit_runtime_digest must have
// run for this kit first. Without that marker, or when "build" is absent or a link, nothing is
// written.
void record_built_from_kit(const fs::path& kit, const fs::path& game) {
  auto digest = read_marker_file(kit / ".kit-runtime-digest");
  if (!digest || !is_real_folder(game / "build")) return;
  (void)write_marker_file(game / "build" / ".built-from-kit", *digest);
}

bool has_built_runtime(const fs::path& game) {
  return common::is_regular_file(runtime_executable(game), common::Links::followed);
}

// True only on evidence: a built executable, a readable CMake cache and a compiler entry without
// "clang" in its value. "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/g++" gives true,
// "...=/usr/bin/clang++" false; anything missing gives false.
bool built_with_other_compiler(const fs::path& game) {
  if (!has_built_runtime(game)) return false;
  auto cache = common::read_text_file(game / "build" / "CMakeCache.txt");
  if (!cache) return false;
  std::string_view text = *cache;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.starts_with(compiler_key)) {
      std::size_t eq = line.find('=', compiler_key.size());
      if (eq != std::string_view::npos)
        return common::ascii_lower(line.substr(eq + 1)).find("clang") == std::string::npos;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// False means that nothing was moved, which is not an error.
std::expected<bool, std::error_code> move_build_to_legacy(const fs::path& game) {
  if (!built_with_other_compiler(game)) return false;
  std::error_code ec;
  // An earlier legacy build is never replaced; even a dangling link under that name blocks the
  // move.
  if (common::path_exists(game / "build-legacy", common::Links::not_followed)) return false;
  fs::rename(game / "build", game / "build-legacy", ec);
  if (ec) return std::unexpected(ec);
  return true;
}

// Drops the current build in favour of the legacy one; without a legacy folder the current build
// is left alone. The old folder has to go first, since a rename does not replace a folder with
// content. If either step fails, the legacy build keeps its own name and the call can be repeated.
std::expected<void, std::error_code> restore_legacy_build(const fs::path& game) {
  if (!is_real_folder(game / "build-legacy")) return {};
  std::error_code ec;
  if (common::path_exists(game / "build", common::Links::not_followed)) {
    fs::remove_all(game / "build", ec);
    if (ec) return std::unexpected(ec);
  }
  fs::rename(game / "build-legacy", game / "build", ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> remove_legacy_build(const fs::path& game) {
  if (!is_real_folder(game / "build-legacy")) return {};
  std::error_code ec;
  fs::remove_all(game / "build-legacy", ec);
  if (ec) return std::unexpected(ec);
  return {};
}

// Without a kit digest there is nothing to compare, and the default state is returned. Otherwise
// the first case that fits decides: another compiler, then the build's own marker, then the kit's
// prior digest for a build without a marker. This is not a pure query, as the last case writes a
// marker.
RebuildState compute_rebuild_state(const fs::path& kit, const fs::path& game) {
  RebuildState state;
  auto kit_digest = read_marker_file(kit / ".kit-runtime-digest");
  if (!kit_digest) return state;
  state.kit = prefix(*kit_digest);
  if (has_built_runtime(game)) {
    auto built = read_built_from_kit(game);
    auto prior = read_marker_file(kit / ".kit-runtime-prior");
    bool other = built_with_other_compiler(game);
    if (other) {
      state.needed = true;
    } else if (built) {
      state.needed = *built != *kit_digest;
    } else if (prior && *prior != *kit_digest) {
      // The build has no marker, but the kit has changed since its prior digest, so the build
      // cannot be assumed to match.
      state.needed = true;
    } else {
      // A build from before the markers existed is taken as made from this kit.
      (void)write_marker_file(game / "build" / ".built-from-kit", *kit_digest);
    }
    state.legacy = other;
    // Holds what was read on entry: for a build marked just above it is still empty, and the next
    // call reports the digest.
    state.built = built ? prefix(*built) : std::string();
  } else {
    // No executable but a legacy folder: the old build was set aside and no new one has taken its
    // place, so a rebuild is still due.
    state.needed = state.legacy = is_real_folder(game / "build-legacy");
  }
  return state;
}

// The marker holds the kit's digest prefix, so each new kit digest is announced again, while a
// repeated start with the same one stays quiet. If the marker cannot be written, the next start
// announces once more.
RebuildState announce_rebuild_once(const fs::path& data, RebuildState state) {
  if (!state.needed) return state;
  fs::path marker = data / "rebuild-announced";
  if (read_marker_file(marker) == state.kit) return state;
  (void)write_marker_file(marker, state.kit);
  state.announce = true;
  return state;
}

std::string rebuild_digest_line(const fs::path& kit, const fs::path& game) {
  auto k = read_marker_file(kit / ".kit-runtime-digest");
  auto b = read_built_from_kit(game);
  return fmt::format("[rebuild] kit digest {} vs built {}", k ? prefix(*k) : "none", b ? prefix(*b) : "none");
}

}  // namespace launcher

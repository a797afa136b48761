#pragma once
// The build kit installed in the data folder (<data>/kit): its required files, the start-up refresh from the
// kit that ships with the launcher, and the markers that tell which kit a build was made from.
//
// Markers (".kit-version", ".kit-runtime-digest", ".kit-runtime-prior", build/".built-from-kit",
// "rebuild-announced") are UTF-8 text without a line end, written whole under a temporary name and renamed;
// an absent, unreadable, non-UTF-8 or blank marker counts as absent.
//
// A refresh copies each differing file under a temporary name beside its target and renames it over the
// target, so a copy that fails half-way leaves the previous file in place and the kit usable. Nothing here
// takes a lock: the refresh runs once at start-up before any job exists; the rest are small reads and whole-
// file writes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/install/install_records.hpp"
#include "launcher/settings/markers.hpp"

namespace launcher {

namespace fs = std::filesystem;

// The seven kit-relative paths, "/"-separated, in table order.
const std::vector<std::string>& required_kit_files();
// Every required path that is not a regular file under the kit root (links followed), in table order.
std::vector<std::string> missing_kit_files(const fs::path& kit);
// Whether the path is a folder that is not a symbolic link.
bool is_real_folder(const fs::path& path);

// changed: false when the kit was current and nothing was touched.
std::expected<bool, std::error_code> ensure_kit(const fs::path& shipped, const fs::path& kit, std::string_view version);
// Copies source to temp (replacing a leftover), gives it the stamp when one is given (a failure to set it is ignored),
// and renames it over target; on failure temp is removed and target is left as it was.
std::error_code copy_via_temporary(const fs::path& source, const fs::path& target, const fs::path& temp,
                                   std::optional<fs::file_time_type> stamp);

// ---- Runtime digest and rebuild state ----

// Whether a kit-relative name is generated output that the digest leaves out.
bool is_generated_path(std::string_view relative);
// SHA-256 over the runtime sources (name, NUL, SHA-256 of the content, in byte order of the names), as 64
// lower-case hex digits.
std::expected<std::string, std::error_code> kit_runtime_digest(const fs::path& kit);
void record_kit_runtime_digest(const fs::path& kit, const std::optional<std::string>& prior);

void record_built_from_kit(const fs::path& kit, const fs::path& game);
bool has_built_runtime(const fs::path& game);
bool built_with_other_compiler(const fs::path& game);
std::expected<bool, std::error_code> move_build_to_legacy(const fs::path& game);
std::expected<void, std::error_code> restore_legacy_build(const fs::path& game);
std::expected<void, std::error_code> remove_legacy_build(const fs::path& game);

RebuildState compute_rebuild_state(const fs::path& kit, const fs::path& game);
RebuildState announce_rebuild_once(const fs::path& data, RebuildState state);
// "[rebuild] kit digest {} vs built {}" with 12-character prefixes or "none".
std::string rebuild_digest_line(const fs::path& kit, const fs::path& game);

}  // namespace launcher

#pragma once
// The installed game's build folder as the optimizer, the game start and the end of an installation see it:
// whether an executable is an instrumented (profile-generating) build, whether the build's compiler is clang,
// where a profile run leaves its data, and the active copy of the game executable, the copy that the game
// start runs while the optimizer may be rebuilding the built one.
//
// Paths under the game folder: "build/vrxRuntime/qor-2005.exe" (built), "active/qor-2005.exe" (active copy),
// each with a "game-elf.sha256" beside it, "build/CMakeCache.txt", "build/pgo/qor.profdata", "vu1_captures".
//
// Nothing here takes a lock or reports to the interface: the callers decide what a negative answer means. The
// active copy is replaced by copying under a temporary name and renaming, so a copy that fails half-way leaves
// the previous copy whole and runnable.
#include <filesystem>
#include <system_error>

namespace launcher {

namespace fs = std::filesystem;

fs::path built_executable_path(const fs::path& game);
fs::path captures_path(const fs::path& game);
fs::path profile_data_path(const fs::path& game);

// Whether the first 8192 bytes of a PE image hold a section named ".lprfc" or ".lprfd" (the profile counters
// of an instrumented build). Unreadable files and anything that is not a PE image answer false.
bool is_instrumented_executable(const fs::path& executable);
// Whether any "CMAKE_CXX_COMPILER:" line of the build's CMake cache names clang, in any letter case.
bool build_compiler_is_clang(const fs::path& game);
// The built executable is instrumented, or else its active copy is.
bool build_is_instrumented(const fs::path& game);

// Makes the active copy of a freshly built executable; answers the path to store in the settings: the active
// copy, or the executable itself when the copy failed.
fs::path prepare_active_executable(const fs::path& executable, const fs::path& game);
// Brings the active copy up to the built executable (compared by size and modification time) unless the
// game runs or the build is instrumented. A failed copy leaves the old active copy.
void refresh_active_executable(const fs::path& game, bool game_running);

}  // namespace launcher

#pragma once
// What the setup wizard shows before an installation: the build tools the machine has, the kit's script and
// files, the processor feature the game needs, a proposed installation folder, and the verdict on the folder
// the player types. It only looks: tools are asked for their version with a limit of `tool_query_limit` each,
// nothing is created, and nothing here fails (what cannot be found counts as absent).
//
// On this platform the compiler tools are a C++ compiler on PATH ("c++", "g++" or "clang++") that answers
// --version, and CMake is "cmake" on PATH at version 3.21 or newer.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/install/install_records.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "platform/disk_space.hpp"

namespace launcher {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds tool_query_limit{8};
inline constexpr double least_free_gb = 20.0;

WizardEnvironment probe_environment(const std::optional<fs::path>& script);
bool cmake_version_ok(std::string_view output);
// The wizard's verdict on a destination (trimmed): "empty" for nothing, for a path that is not a full path, for
// one where a file stands (at the folder or above it) and for a folder this user cannot write; "characters"
// for anything outside printable ASCII; "space" below 20 GiB free.
DestinationCheck check_destination(std::string_view path);
DestinationCheck check_destination(std::string_view path, const platform::DiskSpace& space);
// The installer's own look at the destination when it starts (the page may have checked it long before): the
// same judgement as check_destination, so it refuses exactly what the wizard refuses; none when the folder may
// be used, else the text that says why not.
std::optional<std::string> destination_refusal(std::string_view path, const platform::DiskSpace& space);

// The wizard's whole question: {environment, hasManifest, defaultDestination}.
json::Value wizard_info(const DataDirs& dirs, const fs::path& launcher_folder);

}  // namespace launcher

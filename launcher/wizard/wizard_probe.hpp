#pragma once
// What the setup wizard shows before an installation: the build tools the machine has, the kit's script and
// files, the processor feature the game needs and a proposed installation folder. (The verdict on the folder
// the player types is the installer's own, in launcher/install/destination.hpp.) It only looks: tools are
// asked for their version with a limit of `tool_query_limit` each, nothing is created, and nothing here fails
// (what cannot be found counts as absent).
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

namespace launcher {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds tool_query_limit{8};

WizardEnvironment probe_environment(const std::optional<fs::path>& script);
bool cmake_version_ok(std::string_view output);

// The wizard's whole question: {environment, hasManifest, defaultDestination}.
json::Value wizard_info(const DataDirs& dirs, const fs::path& launcher_folder);

}  // namespace launcher

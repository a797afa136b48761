#pragma once
// The IOP generators' sub-commands, reached from the console tool's command line.
#include <filesystem>
#include <optional>
#include <string>

#include "common/command_outcome.hpp"

namespace gen {

namespace fs = std::filesystem;

common::CommandOutcome iop_manifest_apply(const fs::path& game_dir, const fs::path& manifest, const fs::path& out_dir);
common::CommandOutcome iop_manifest_verify(const fs::path& game_dir, const fs::path& manifest,
                                           const fs::path& dump_dir);
// Prints a line per module (generated or skipped) on standard output; success is exit code 0. `overrides_file`
// is the file the overrides text was read from, when it was: nothing is written over it.
common::CommandOutcome iop_gen(const fs::path& dump_dir, const fs::path& out_dir, const std::string& overrides,
                               const std::optional<fs::path>& overrides_file = std::nullopt);

}  // namespace gen

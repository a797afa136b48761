#pragma once
// The VU1 generators' sub-commands, reached from the console tool's command line.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/command_outcome.hpp"

namespace gen {

namespace fs = std::filesystem;

struct Vu1nGenOptions {
  fs::path output_folder;
  std::vector<fs::path> inputs;
  std::optional<fs::path> heads_file;
  std::optional<fs::path> cache_file;
  std::size_t parts = 6;
};

common::CommandOutcome vu1_manifest_apply(const fs::path& elf, const fs::path& manifest, const fs::path& out_dir);
common::CommandOutcome vu1_manifest_verify(const fs::path& elf, const fs::path& manifest, const fs::path& captures);
common::CommandOutcome vu1_manifest_extend(const fs::path& elf, const fs::path& manifest, const fs::path& captures,
                                           const fs::path& out);
common::CommandOutcome vu1_programs_apply(const fs::path& elf, const fs::path& manifest, const fs::path& out_dir);
common::CommandOutcome vu1_programs_report(const fs::path& elf, const fs::path& manifest);
// vu1n-gen: prints the run's one-line summary on standard output.
common::CommandOutcome vu1n_gen_command(const Vu1nGenOptions& options);

}  // namespace gen

/*
 * Maps a failure kind to its text key by array index.
 */
#include "launcher/install/install_records.hpp"

#include <array>

namespace launcher {

std::string_view failure_kind_name(FailureKind kind) {
  // Entries stand in the order of the enum's values; an index of 9 or more yields the first name.
  static constexpr std::array<std::string_view, 9> names{
      "failureKitFile",     "failureCmakeUnusable", "failureDownload",
      "failureOpenGl",      "failureMissingDll",    "failureBadImage",
      "failureDamagedDisc", "failureCompilerSetup", "failureBuildFolderCompiler"};
  auto n = static_cast<std::size_t>(kind);
  return n < names.size() ? names[n] : names[0];
}

}  // namespace launcher

#pragma once
// The records of one installation and of the setup wizard, as the installer writes them for the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/records.hpp"

namespace launcher {

// The classes of failure that the interface explains; each is sent as its name, a key of the interface's
// texts. The installer produces kit_file, cmake_unusable, download, damaged_disc, compiler_setup and
// build_folder_compiler; the others come from failed game runs.
enum class FailureKind : std::uint8_t {
  kit_file = 0,
  cmake_unusable = 1,
  download = 2,
  open_gl = 3,
  missing_dll = 4,
  bad_image = 5,
  damaged_disc = 6,
  compiler_setup = 7,
  build_folder_compiler = 8,
};
// "failureKitFile", "failureCmakeUnusable", ...
std::string_view failure_kind_name(FailureKind kind);
template <>
struct JsonForm<FailureKind> {
  static json::Value write(FailureKind k) { return failure_kind_name(k); }
  static std::string type() { return "string"; }
};

// The live progress of one installation (payload of "install-progress", without lastError).
struct InstallProgress {
  std::int32_t stage = -1;
  double stageProgress = -1.0;
  std::vector<std::string> recentLines;
  BuildActivity activity;
  std::string lastError;
};
QOR_DESCRIBE(InstallProgress, stage, stageProgress, recentLines, activity);

// The end of one installation (payload of "install-done").
struct InstallOutcome {
  bool ok = false;
  bool cancelled = false;
  std::string error;
  std::string elf;
  std::string executable;
  std::optional<FailureKind> failureKind;
  bool operator==(const InstallOutcome&) const = default;
};
QOR_DESCRIBE(InstallOutcome, ok, cancelled, error, elf, executable, failureKind);

// What the machine and the kit offer the setup wizard.
struct WizardEnvironment {
  bool vs = false;
  bool cmakeUnusable = false;
  bool git = false;
  bool installer = false;
  std::vector<std::string> missing;
  std::vector<std::string> missingPackages;
  std::string installCommand;
  std::vector<std::string> cpuMissing;
  std::vector<std::string> kitMissing;
  bool portableToolchain = false;
  bool operator==(const WizardEnvironment&) const = default;
};
QOR_DESCRIBE(WizardEnvironment, vs, cmakeUnusable, git, installer, missing, missingPackages, installCommand, cpuMissing,
             kitMissing, portableToolchain);

// The verdict on an installation folder; reason "empty", "characters" or "space", none when ok.
struct DestinationCheck {
  bool ok = false;
  std::optional<std::string> reason;
  double freeGb = 0;
  bool operator==(const DestinationCheck&) const = default;
};
QOR_DESCRIBE(DestinationCheck, ok, reason, freeGb);

// Whether the installed build should be rebuilt from the current kit.
struct RebuildState {
  bool needed = false;
  std::string kit;
  std::string built;
  bool announce = false;
  bool legacy = false;
  bool operator==(const RebuildState&) const = default;
};
QOR_DESCRIBE(RebuildState, needed, kit, built, announce, legacy);

inline json::Value install_progress_json(const InstallProgress& p) { return to_json(p); }
inline json::Value install_outcome_json(const InstallOutcome& o) { return to_json(o); }
inline json::Value wizard_environment_json(const WizardEnvironment& e) { return to_json(e); }
inline json::Value destination_check_json(const DestinationCheck& c) { return to_json(c); }
inline json::Value rebuild_state_json(const RebuildState& r) { return to_json(r); }

}  // namespace launcher

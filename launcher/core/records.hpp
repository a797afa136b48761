#pragma once
// The records that the launcher's subsystems exchange with each other and with the web interface (command
// results and event payloads), and their JSON forms: compact, keys in a fixed order, every key always present,
// absent values as null, floating point in its shortest form with ".0" for integral values and null when not
// finite. They sit below every subsystem, so the installation, game and service subsystems and the shell all
// speak the same records without including each other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace launcher {

namespace json = common::json;

// What a command or service whose subsystem is missing answers.
inline constexpr std::string_view not_built_text = "not built yet";

// A job's cancel flag, shared by the job's thread and whoever may cancel it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Hands an event to the web interface (name, payload); any thread, the outcome is not reported.
using EventSink = std::function<void(std::string_view name, json::Value payload)>;

struct LaunchError {
  std::string key;
  std::string detail;
  bool operator==(const LaunchError&) const = default;
};

struct RunFinished {
  std::optional<std::int32_t> code;
  bool failed = false;
  std::uint64_t seconds = 0;
  std::string summary;
  std::optional<std::string> failureKind;
  bool operator==(const RunFinished&) const = default;
};

struct RunOutcome {
  std::optional<RunFinished> finished;
  std::optional<LaunchError> launchError;
  bool operator==(const RunOutcome&) const = default;
};

// Disc-image problems by number; 255 is "no problem".
enum class IsoProblem : std::uint8_t {
  empty = 0,
  not_found = 1,
  unreadable = 2,
  format = 3,
  other_game = 4,
  no_executable = 5,
  modified = 6,
  other_edition = 7,
  chd = 8,
  none = 255,
};

struct IsoCheck {
  bool ok = false;
  IsoProblem reason = IsoProblem::none;
  std::string hash;
  bool translation = false;
  std::string edition;
};

struct SaveBackup {
  std::string id;
  std::string created;
  std::int64_t createdUnix = 0;
  std::string source;
  std::uint64_t size = 0;
};

struct SaveSlot {
  std::uint64_t index = 0;
  std::string file;
  std::int64_t modifiedUnix = 0;
  std::string zone;
  double playSeconds = 0;
  std::uint16_t savePoint = 0;
  std::uint8_t difficulty = 0;
};

struct PackStatus {
  bool installed = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string etag;
  std::string uploaded;
  bool operator==(const PackStatus&) const = default;
};

struct BuildActivity {
  std::string step;
  std::uint32_t filesDone = 0;
  std::uint32_t filesTotal = 0;
  std::string lastFinished;
  std::vector<std::string> recentLines;
  std::uint64_t startedAtMs = 0;
  std::uint64_t lastOutputMs = 0;
  double cpuPercent = 0;
  std::uint64_t lastBusyMs = 0;
};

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

enum class OptimizerStatus : std::uint8_t { disabled = 0, idle = 1, compiling = 2, error = 3 };
enum class ProfileStage : std::uint8_t { none = 0, building = 1, training = 2, finishing = 3 };

struct OptimizerSnapshot {
  bool configured = false;
  bool compiling = false;
  std::uint32_t captured = 0;
  std::uint32_t compiled = 0;
  double completionRatio = 1;
  double buildProgress = -1;
  OptimizerStatus status = OptimizerStatus::disabled;
  bool profiling = false;
  bool profileReady = false;
  bool profileSupported = false;
  ProfileStage profileStage = ProfileStage::none;
  bool instrumented = false;
  BuildActivity activity;
};

enum class PatchErrorKind : std::uint8_t {
  patch_unreadable = 0,
  not_xdelta = 1,
  compressed = 2,
  wrong_iso = 3,
  damaged = 4,
  space = 5,
  changes_code = 6,
  cancelled = 7,
  write = 8,
};

struct GpuChoice {
  std::string id;
  std::string kind;
  std::string displayName;
  std::string manufacturer;
  std::string driver;
  bool isDefault = false;
};

struct UpdateStatus {
  std::uint8_t phase = 0;  // idle, available, downloading, installing, error
  std::uint8_t mode = 2;   // automatic, portable, manual
  std::string version;
  std::string pageUrl;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string error;
};

struct StartupArguments {
  bool play = false;
  bool wizard = false;
};

struct InstallArguments {
  std::string iso;
  std::string destination;
  bool installTools = false;
  std::uint8_t vu1MemoryLimitGb = 0;
  bool operator==(const InstallArguments&) const = default;
};

struct CompleteArguments {
  std::string destination;
  std::string elf;
  std::string executable;
  bool operator==(const CompleteArguments&) const = default;
};

// The live progress of one installation (payload of "install-progress", without lastError).
struct InstallProgress {
  std::int32_t stage = -1;
  double stageProgress = -1.0;
  std::vector<std::string> recentLines;
  BuildActivity activity;
  std::string lastError;
};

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

// The verdict on an installation folder; reason "empty", "characters" or "space", none when ok.
struct DestinationCheck {
  bool ok = false;
  std::optional<std::string> reason;
  double freeGb = 0;
  bool operator==(const DestinationCheck&) const = default;
};

// Whether the installed build should be rebuilt from the current kit.
struct RebuildState {
  bool needed = false;
  std::string kit;
  std::string built;
  bool announce = false;
  bool legacy = false;
  bool operator==(const RebuildState&) const = default;
};

// ---- Writers (each gives the JSON value; json::write makes its compact text) ----

json::Value launch_error_json(const LaunchError& e);
json::Value run_finished_json(const RunFinished& r);
json::Value run_outcome_json(const RunOutcome& o);
json::Value iso_problem_json(IsoProblem p);
// "Some(Modified)", "None": the text form used in logs and details.
std::string iso_problem_text(IsoProblem p);
json::Value iso_check_json(const IsoCheck& c);
// Appends the member "validation" (the check, or null when the job ended before one).
void write_validation_field(json::Object& out, const std::optional<IsoCheck>& check);
json::Value save_backup_json(const SaveBackup& b);
json::Value save_slots_json(const std::vector<SaveSlot>& slots);
json::Value pack_status_json(const PackStatus& s);
void write_activity_field(json::Object& out, const BuildActivity& a);
json::Value optimizer_snapshot_json(const OptimizerSnapshot& s);
json::Value patch_error_kind_json(const std::optional<PatchErrorKind>& k);
json::Value gpu_choices_json(const std::vector<GpuChoice>& list);
json::Value startup_arguments_json(const StartupArguments& a);
json::Value update_status_json(const UpdateStatus& status);
json::Value install_progress_json(const InstallProgress& p);
json::Value install_outcome_json(const InstallOutcome& o);
json::Value wizard_environment_json(const WizardEnvironment& e);
json::Value destination_check_json(const DestinationCheck& c);
json::Value rebuild_state_json(const RebuildState& r);

// The four start failures of the game start, by variant number 0 to 3: "errorExecutable", "errorElf",
// "errorElfMismatch", "errorArranque"; the text becomes the detail.
LaunchError launch_error_from(unsigned variant, std::string text);

// ---- Readers of the installation commands' argument records: an object, or an array of the values in
// key order; every key required, extra keys ignored, a repeated key refused. ----

std::expected<InstallArguments, std::string> read_install_arguments(const json::Value& value);
std::expected<CompleteArguments, std::string> read_complete_arguments(const json::Value& value);

}  // namespace launcher

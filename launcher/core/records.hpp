#pragma once
// The records that more than one of the launcher's subsystems, or the shell's hosts, exchange with each other and
// with the web interface (command results and event payloads), and their JSON forms (launcher/core/describe.hpp):
// compact, keys in a fixed order, every key always present, absent values as null, floating point in its
// shortest form with ".0" for integral values and null when not finite. They sit below every subsystem, so the
// installation, game and service subsystems and the shell speak them without including each other: a game run's
// outcome (the game starts it, the shell keeps it as the next notice), the optimizer's snapshot and build activity
// (the installer fills them, the game, the report and the shell read them), the graphics cards (game and
// report), the installation's arguments (the installer's interface to the shell). The disc-image checks and patch
// errors are only the disc jobs' and go with them once they have their own folder. Records of one subsystem
// live with it (launcher/install/install_records.hpp, launcher/game/save_records.hpp,
// launcher/online/update_status.hpp, launcher/online/texture_pack.hpp).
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
#include "launcher/core/describe.hpp"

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
QOR_DESCRIBE(LaunchError, key, detail);

struct RunFinished {
  std::optional<std::int32_t> code;
  bool failed = false;
  std::uint64_t seconds = 0;
  std::string summary;
  std::optional<std::string> failureKind;
  bool operator==(const RunFinished&) const = default;
};
QOR_DESCRIBE(RunFinished, code, failed, seconds, summary, failureKind);

struct RunOutcome {
  std::optional<RunFinished> finished;
  std::optional<LaunchError> launchError;
  bool operator==(const RunOutcome&) const = default;
};
QOR_DESCRIBE(RunOutcome, finished, launchError);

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

json::Value iso_problem_json(IsoProblem p);
// A problem by its name; "none" as null.
template <>
struct JsonForm<IsoProblem> {
  static json::Value write(IsoProblem p) { return iso_problem_json(p); }
  static std::string type() { return "string|null"; }
};

struct IsoCheck {
  bool ok = false;
  IsoProblem reason = IsoProblem::none;
  std::string hash;
  bool translation = false;
  std::string edition;
};
QOR_DESCRIBE(IsoCheck, ok, reason, hash, translation, edition);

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
QOR_DESCRIBE(BuildActivity, step, filesDone, filesTotal, lastFinished, recentLines, startedAtMs, lastOutputMs,
             cpuPercent, lastBusyMs);

enum class OptimizerStatus : std::uint8_t { disabled = 0, idle = 1, compiling = 2, error = 3 };
enum class ProfileStage : std::uint8_t { none = 0, building = 1, training = 2, finishing = 3 };
// "disabled", "idle", ...; "none", "building", ...
std::string_view optimizer_status_name(OptimizerStatus s);
std::string_view profile_stage_name(ProfileStage s);
template <>
struct JsonForm<OptimizerStatus> {
  static json::Value write(OptimizerStatus s) { return optimizer_status_name(s); }
  static std::string type() { return "string"; }
};
template <>
struct JsonForm<ProfileStage> {
  static json::Value write(ProfileStage s) { return profile_stage_name(s); }
  static std::string type() { return "string"; }
};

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
QOR_DESCRIBE(OptimizerSnapshot, configured, compiling, captured, compiled, completionRatio, buildProgress, status,
             profiling, profileReady, profileSupported, profileStage, instrumented, activity);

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
QOR_DESCRIBE(GpuChoice, id, kind, displayName, manufacturer, driver, isDefault);

struct StartupArguments {
  bool play = false;
  bool wizard = false;
};
QOR_DESCRIBE(StartupArguments, play, wizard);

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

// ---- Writers (each gives the JSON value; json::write makes its compact text) ----

inline json::Value launch_error_json(const LaunchError& e) { return to_json(e); }
inline json::Value run_finished_json(const RunFinished& r) { return to_json(r); }
inline json::Value run_outcome_json(const RunOutcome& o) { return to_json(o); }
// "Some(Modified)", "None": the text form used in logs and details.
std::string iso_problem_text(IsoProblem p);
inline json::Value iso_check_json(const IsoCheck& c) { return to_json(c); }
// Appends the member "validation" (the check, or null when the job ended before one).
void write_validation_field(json::Object& out, const std::optional<IsoCheck>& check);
void write_activity_field(json::Object& out, const BuildActivity& a);
inline json::Value optimizer_snapshot_json(const OptimizerSnapshot& s) { return to_json(s); }
json::Value patch_error_kind_json(const std::optional<PatchErrorKind>& k);
inline json::Value gpu_choices_json(const std::vector<GpuChoice>& list) {
  return JsonForm<std::vector<GpuChoice>>::write(list);
}
inline json::Value startup_arguments_json(const StartupArguments& a) { return to_json(a); }

// The four start failures of the game start, by variant number 0 to 3: "errorExecutable", "errorElf",
// "errorElfMismatch", "errorArranque"; the text becomes the detail.
LaunchError launch_error_from(unsigned variant, std::string text);

// ---- Readers of the installation commands' argument records: an object, or an array of the values in
// key order; every key required, extra keys ignored, a repeated key refused. ----

std::expected<InstallArguments, std::string> read_install_arguments(const json::Value& value);
std::expected<CompleteArguments, std::string> read_complete_arguments(const json::Value& value);

}  // namespace launcher

#include "launcher/core/records.hpp"

#include <array>
#include <set>
#include <span>

namespace launcher {

namespace {

template <typename T>
json::Value or_null(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value launch_error_json(const LaunchError& e) { return json::Object().add("key", e.key).add("detail", e.detail); }

json::Value run_finished_json(const RunFinished& r) {
  return json::Object()
      .add("code", or_null(r.code))
      .add("failed", r.failed)
      .add("seconds", r.seconds)
      .add("summary", r.summary)
      .add("failureKind", or_null(r.failureKind));
}

json::Value run_outcome_json(const RunOutcome& o) {
  return json::Object()
      .add("finished", o.finished ? run_finished_json(*o.finished) : json::Value(nullptr))
      .add("launchError", o.launchError ? launch_error_json(*o.launchError) : json::Value(nullptr));
}

namespace {

struct ProblemName {
  std::string_view json;
  std::string_view text;
};
constexpr std::array<ProblemName, 9> problem_names{{{"empty", "Empty"},
                                                    {"not-found", "NotFound"},
                                                    {"unreadable", "Unreadable"},
                                                    {"format", "Format"},
                                                    {"other-game", "OtherGame"},
                                                    {"no-executable", "NoExecutable"},
                                                    {"modified", "Modified"},
                                                    {"other-edition", "OtherEdition"},
                                                    {"chd", "Chd"}}};

}  // namespace

json::Value iso_problem_json(IsoProblem p) {
  auto n = static_cast<std::size_t>(p);
  if (n >= problem_names.size()) return nullptr;
  return json::Value(problem_names[n].json);
}

std::string iso_problem_text(IsoProblem p) {
  auto n = static_cast<std::size_t>(p);
  if (n >= problem_names.size()) return "None";
  return "Some(" + std::string(problem_names[n].text) + ")";
}

json::Value iso_check_json(const IsoCheck& c) {
  return json::Object()
      .add("ok", c.ok)
      .add("reason", iso_problem_json(c.reason))
      .add("hash", c.hash)
      .add("translation", c.translation)
      .add("edition", c.edition);
}

void write_validation_field(json::Object& out, const std::optional<IsoCheck>& check) {
  out.add("validation", check ? iso_check_json(*check) : json::Value(nullptr));
}

json::Value save_backup_json(const SaveBackup& b) {
  return json::Object()
      .add("id", b.id)
      .add("created", b.created)
      .add("createdUnix", b.createdUnix)
      .add("source", b.source)
      .add("size", b.size);
}

json::Value save_slots_json(const std::vector<SaveSlot>& slots) {
  json::Array out;
  for (const SaveSlot& s : slots)
    out.push_back(json::Object()
                      .add("index", s.index)
                      .add("file", s.file)
                      .add("modifiedUnix", s.modifiedUnix)
                      .add("zone", s.zone)
                      .add("playSeconds", s.playSeconds)
                      .add("savePoint", s.savePoint)
                      .add("difficulty", s.difficulty));
  return out;
}

json::Value pack_status_json(const PackStatus& s) {
  return json::Object()
      .add("installed", s.installed)
      .add("files", s.files)
      .add("bytes", s.bytes)
      .add("etag", s.etag)
      .add("uploaded", s.uploaded);
}

namespace {

std::string_view optimizer_status_name(OptimizerStatus s) {
  switch (s) {
    case OptimizerStatus::disabled: return "disabled";
    case OptimizerStatus::idle: return "idle";
    case OptimizerStatus::compiling: return "compiling";
    case OptimizerStatus::error: return "error";
  }
  return "disabled";
}

std::string_view profile_stage_name(ProfileStage s) {
  switch (s) {
    case ProfileStage::none: return "none";
    case ProfileStage::building: return "building";
    case ProfileStage::training: return "training";
    case ProfileStage::finishing: return "finishing";
  }
  return "none";
}

}  // namespace

void write_activity_field(json::Object& out, const BuildActivity& a) {
  json::Array lines;
  for (const std::string& line : a.recentLines) lines.emplace_back(line);
  out.add("activity", json::Object()
                          .add("step", a.step)
                          .add("filesDone", a.filesDone)
                          .add("filesTotal", a.filesTotal)
                          .add("lastFinished", a.lastFinished)
                          .add("recentLines", std::move(lines))
                          .add("startedAtMs", a.startedAtMs)
                          .add("lastOutputMs", a.lastOutputMs)
                          .add("cpuPercent", a.cpuPercent)
                          .add("lastBusyMs", a.lastBusyMs));
}

json::Value optimizer_snapshot_json(const OptimizerSnapshot& s) {
  json::Object out;
  out.add("configured", s.configured)
      .add("compiling", s.compiling)
      .add("captured", s.captured)
      .add("compiled", s.compiled)
      .add("completionRatio", s.completionRatio)
      .add("buildProgress", s.buildProgress)
      .add("status", optimizer_status_name(s.status))
      .add("profiling", s.profiling)
      .add("profileReady", s.profileReady)
      .add("profileSupported", s.profileSupported)
      .add("profileStage", profile_stage_name(s.profileStage))
      .add("instrumented", s.instrumented);
  write_activity_field(out, s.activity);
  return out;
}

namespace {

std::string_view patch_error_kind_name(PatchErrorKind k) {
  static constexpr std::array<std::string_view, 9> names{"patch-unreadable", "not-xdelta", "compressed",
                                                         "wrong-iso",        "damaged",    "space",
                                                         "changes-code",     "cancelled",  "write"};
  auto n = static_cast<std::size_t>(k);
  return n < names.size() ? names[n] : "patch-unreadable";
}

}  // namespace

json::Value patch_error_kind_json(const std::optional<PatchErrorKind>& k) {
  return k ? json::Value(patch_error_kind_name(*k)) : json::Value(nullptr);
}

std::string_view failure_kind_name(FailureKind kind) {
  static constexpr std::array<std::string_view, 9> names{
      "failureKitFile",     "failureCmakeUnusable", "failureDownload",
      "failureOpenGl",      "failureMissingDll",    "failureBadImage",
      "failureDamagedDisc", "failureCompilerSetup", "failureBuildFolderCompiler"};
  auto n = static_cast<std::size_t>(kind);
  return n < names.size() ? names[n] : names[0];
}

namespace {

json::Value failure_kind_json(const std::optional<FailureKind>& kind) {
  return kind ? json::Value(failure_kind_name(*kind)) : json::Value(nullptr);
}

json::Array text_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return out;
}

}  // namespace

json::Value install_progress_json(const InstallProgress& p) {
  json::Object out;
  out.add("stage", p.stage).add("stageProgress", p.stageProgress).add("recentLines", text_array(p.recentLines));
  write_activity_field(out, p.activity);
  return out;
}

json::Value install_outcome_json(const InstallOutcome& o) {
  return json::Object()
      .add("ok", o.ok)
      .add("cancelled", o.cancelled)
      .add("error", o.error)
      .add("elf", o.elf)
      .add("executable", o.executable)
      .add("failureKind", failure_kind_json(o.failureKind));
}

json::Value wizard_environment_json(const WizardEnvironment& e) {
  return json::Object()
      .add("vs", e.vs)
      .add("cmakeUnusable", e.cmakeUnusable)
      .add("git", e.git)
      .add("installer", e.installer)
      .add("missing", text_array(e.missing))
      .add("missingPackages", text_array(e.missingPackages))
      .add("installCommand", e.installCommand)
      .add("cpuMissing", text_array(e.cpuMissing))
      .add("kitMissing", text_array(e.kitMissing))
      .add("portableToolchain", e.portableToolchain);
}

json::Value destination_check_json(const DestinationCheck& c) {
  return json::Object().add("ok", c.ok).add("reason", or_null(c.reason)).add("freeGb", c.freeGb);
}

json::Value rebuild_state_json(const RebuildState& r) {
  return json::Object()
      .add("needed", r.needed)
      .add("kit", r.kit)
      .add("built", r.built)
      .add("announce", r.announce)
      .add("legacy", r.legacy);
}

json::Value gpu_choices_json(const std::vector<GpuChoice>& list) {
  json::Array out;
  for (const GpuChoice& g : list)
    out.push_back(json::Object()
                      .add("id", g.id)
                      .add("kind", g.kind)
                      .add("displayName", g.displayName)
                      .add("manufacturer", g.manufacturer)
                      .add("driver", g.driver)
                      .add("isDefault", g.isDefault));
  return out;
}

json::Value startup_arguments_json(const StartupArguments& a) {
  return json::Object().add("play", a.play).add("wizard", a.wizard);
}

LaunchError launch_error_from(unsigned variant, std::string text) {
  static constexpr std::array<std::string_view, 4> keys{"errorExecutable", "errorElf", "errorElfMismatch",
                                                        "errorArranque"};
  return LaunchError{std::string(keys[variant < keys.size() ? variant : 3]), std::move(text)};
}

// ---- Argument records ----

namespace {

// The fields of one record, read from an object or from an array of its values in key order.
class RecordFields {
 public:
  static std::expected<RecordFields, std::string> from(const json::Value& value, std::string_view type,
                                                       std::string_view type_with_count,
                                                       std::span<const std::string_view> keys) {
    RecordFields f;
    if (const json::Array* a = value.if_array()) {
      if (a->size() != keys.size())
        return std::unexpected("invalid length " + std::to_string(a->size()) + ", expected " +
                               std::string(type_with_count));
      for (const json::Value& v : *a) f.values_.push_back(&v);
      return f;
    }
    const json::Object* o = value.if_object();
    if (!o) return std::unexpected(json::invalid_type(value, type));
    std::set<std::string_view> seen;
    for (const json::Member& m : o->members())
      if (!seen.insert(m.key).second) return std::unexpected("duplicate field `" + m.key + "`");
    for (std::string_view key : keys) {
      const json::Value* v = o->find(key);
      if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
      f.values_.push_back(v);
    }
    return f;
  }
  const json::Value& operator[](std::size_t i) const { return *values_[i]; }

 private:
  std::vector<const json::Value*> values_;
};

}  // namespace

std::expected<InstallArguments, std::string> read_install_arguments(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> keys{"iso", "destination", "installTools", "vu1MemoryLimitGb"};
  auto f = RecordFields::from(value, "struct InstallArguments", "struct InstallArguments with 4 elements", keys);
  if (!f) return std::unexpected(f.error());
  InstallArguments out;
  auto iso = json::read_string((*f)[0]);
  if (!iso) return std::unexpected(iso.error());
  auto destination = json::read_string((*f)[1]);
  if (!destination) return std::unexpected(destination.error());
  auto tools = json::read_bool((*f)[2]);
  if (!tools) return std::unexpected(tools.error());
  auto limit = json::read_integer<std::uint8_t>((*f)[3], "u8");
  if (!limit) return std::unexpected(limit.error());
  return InstallArguments{*iso, *destination, *tools, *limit};
}

std::expected<CompleteArguments, std::string> read_complete_arguments(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> keys{"destination", "elf", "executable"};
  auto f = RecordFields::from(value, "struct CompleteArguments", "struct CompleteArguments with 3 elements", keys);
  if (!f) return std::unexpected(f.error());
  CompleteArguments out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto s = json::read_string((*f)[i]);
    if (!s) return std::unexpected(s.error());
    (i == 0 ? out.destination : i == 1 ? out.elf : out.executable) = *s;
  }
  return out;
}

json::Value update_status_json(const UpdateStatus& s) {
  static constexpr std::string_view phases[] = {"idle", "available", "downloading", "installing", "error"};
  static constexpr std::string_view modes[] = {"automatic", "portable", "manual"};
  return json::Object()
      .add("phase", phases[s.phase < 5 ? s.phase : 0])
      .add("mode", modes[s.mode < 3 ? s.mode : 2])
      .add("version", s.version)
      .add("pageUrl", s.pageUrl)
      .add("done", s.done)
      .add("total", s.total)
      .add("error", s.error);
}

}  // namespace launcher

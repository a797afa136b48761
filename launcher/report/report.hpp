#pragma once
// The session report: one zip in <data>/reports that a player can attach to a bug report: a fixed README, the
// report document, the player's marker notes and the launcher's logs, each log cut to a budget, cleared of
// login lines and of the player's folders and names. The zip is written as <name>.zip.part and renamed when
// whole; the ten newest reports are kept.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "launcher/core/records.hpp"
#include "launcher/report/scrub.hpp"
#include "launcher/report/system_info.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

// The facts one export works from, gathered by the command before the blocking work starts.
struct ReportContext {
  DataDirs dataDirs;
  Settings settings;
  std::string launcherVersion;
  std::vector<GpuChoice> graphicsCards;
  OptimizerSnapshot optimizer;
  std::filesystem::path capturesFolder;
  std::uint64_t createdAt = 0;
  std::uint32_t widthPx = 1920, heightPx = 1080, hz = 60;
  bool partial = false;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

struct ReportEntry {
  std::string name;
  std::string text;
};

struct ExportedReport {
  std::filesystem::path path;
  std::string name;
};

// The launcher's own environment, in its order, names and values with invalid sequences replaced.
EnvironmentList launcher_environment();

std::expected<ExportedReport, std::string> export_report(const ReportContext& context, const SystemInfo& system,
                                                         const EnvironmentList& environment);
std::string cut_log(std::string_view bytes, std::size_t budget);
// A log file as the report stores it (cut to its budget), reading only what the cut keeps; none when it cannot
// be read.
std::optional<std::string> read_log_for_report(const std::filesystem::path& path, std::size_t budget);
std::expected<void, std::string> write_report_zip(const std::filesystem::path& path,
                                                  const std::vector<ReportEntry>& entries);

// ---- The report document (report.json) ----

// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_iso_text(std::uint64_t unix_seconds);
common::json::Value build_report_json(const ReportContext& context, const SystemInfo& system,
                                      const EnvironmentList& environment, const ScrubRules& rules);
common::json::Value settings_for_report(const Settings& settings, const ScrubRules& rules);
// The document's text: pretty, every object's keys in byte order.
std::string report_json_text(const common::json::Value& document);

}  // namespace launcher

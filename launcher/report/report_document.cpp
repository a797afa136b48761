// report.json: the launcher, the PC, the settings, the installation, the optimizer, the environments and the
// last game session, with the player's folders and names replaced. Every object is written with its keys in
// byte order.
#include <sys/stat.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/hash/sha1.hpp"
#include "disc/hash/sha256.hpp"
#include "launcher/game/pad_files.hpp"
#include "launcher/report/report_environment.hpp"
#include "launcher/game/session_record.hpp"
#include "launcher/settings/markers.hpp"
#include "launcher/report/report.hpp"
#include "launcher/settings/install_layout.hpp"

namespace launcher {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// Counts characters rather than bytes, so a marker of 64 hex digits gives its first 12 and a
// shorter one comes back whole.
std::string first_12(const std::string& s) {
  // Marker texts are hexadecimal digests, but cut on a character boundary whatever they hold.
  std::size_t at = 0, count = 0;
  while (at < s.size() && count < 12) {
    // An undecodable byte may report a length of zero, and the minimum of one keeps the loop
    // moving forward.
    at += std::max<std::size_t>(1, common::decode_utf8(s, at).length);
    ++count;
  }
  return s.substr(0, at);
}

// A marker that is absent and one that is empty both become null, so a reader of the document has
// one form of "no digest" to handle.
json::Value marker_or_null(const std::optional<std::string>& marker) {
  if (!marker || marker->empty()) return nullptr;
  return json::Value(first_12(*marker));
}

// Describes the file at this path by existence, modification time, digest and size. Each fact is
// gathered on its own, so one that fails falls back to null (or 0 for the size) and the others
// still appear.
json::Value runner_object(const std::string& executable) {
  std::error_code ec;
  fs::path path = common::path_from_utf8(executable);
  if (executable.empty() || !common::path_exists(path, common::Links::followed))
    return json::Object().add("exists", false);
  bool is_file = !common::is_directory(path, common::Links::followed);
  std::uint64_t size = 0;
  if (is_file) {
    size = fs::file_size(path, ec);
    // On failure file_size returns the largest value of its type, which would otherwise be written
    // as the size.
    if (ec) size = 0;
  } else {
    // A folder: its size as the metadata reports it.
    struct stat raw {};
    if (::stat(path.c_str(), &raw) == 0) size = static_cast<std::uint64_t>(raw.st_size);
  }
  json::Value modified = nullptr;
  auto t = fs::last_write_time(path, ec);
  if (!ec) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
    // A time before 1970 stays null, because the cast to unsigned would turn a small negative
    // number into an enormous date.
    if (secs >= 0) modified = utc_iso_text(static_cast<std::uint64_t>(secs));
  }
  json::Value sha = nullptr;
  if (auto file = common::open_regular_file(path)) {
    disc::Sha256 digest;
    std::vector<std::uint8_t> buffer(1 << 20);
    // Tracks whether the whole file was read. After a read error the digest covers only a part of
    // the file and would look like that of a different file, so null is written instead.
    bool ok = true;
    for (;;) {
      auto n = file->read(buffer);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      digest.update(std::span<const std::uint8_t>(buffer.data(), *n));
    }
    if (ok) {
      auto d = digest.finish();
      sha = json::Value(disc::lower_hex(std::span<const std::uint8_t>(d.data(), d.size())));
    }
  }
  // "exists" means a file is there: a folder at this path gives false, though its size and time
  // are still filled in.
  return json::Object().add("exists", is_file).add("modified", modified).add("sha256", sha).add("sizeBytes", size);
}

// Chosen paths appear here only as facts about what they lead to. The disc image, for instance, is
// reduced to whether one was chosen.
json::Value installation_object(const ReportContext& c) {
  const Settings& s = c.settings;
  GameElfCheck game = check_game_elf(s.elf, s.executable);
  GameDataLocation data = locate_game_data(s.elf, s.iso);
  std::string destination(common::trim_white_space(s.optimizationDestination));
  // A blank destination gives null without a marker read, since an empty path names no folder to
  // look in.
  return json::Object()
      .add("builtFromKitDigest", destination.empty()
                                     ? json::Value(nullptr)
                                     : marker_or_null(read_built_from_kit(common::path_from_utf8(destination))))
      .add("dataExtracted", data.extracted)
      .add("gameFile", json::Object()
                           .add("crc", game.crc)
                           .add("exists", game.exists)
                           .add("modified", game.modified)
                           .add("valid", game.valid))
      .add("isoChosen", !s.iso.empty())
      .add("kitDigest", marker_or_null(read_marker_file(kit_dir(c.dataDirs) / ".kit-runtime-digest")))
      .add("runner", runner_object(s.executable));
}

// Combines the saved device list with the pad chosen in the settings. When the list cannot be read
// the whole section is null, and the chosen pad is left out with it.
json::Value controllers_object(const ReportContext& c, const ScrubRules& rules) {
  auto list = read_pad_devices(pad_devices_file(c.dataDirs));
  if (!list) return nullptr;
  // The records' own writers serve: the document is written with every object's keys in byte order.
  json::Array devices;
  // Each device is taken by copy, so the scrubbed name goes into the document and the list keeps
  // its own.
  for (PadDevice d : list->devices) {
    d.name = scrub_text(rules, d.name);
    devices.push_back(pad_device_json(d));
  }
  return json::Object()
      .add("active", list->active)
      .add("choice", list->choice)
      .add("chosenGuid", c.settings.padDevice)
      .add("devices", std::move(devices))
      .add("seenAt", list->seenAt ? json::Value(utc_iso_text(list->seenAt)) : json::Value(nullptr));
}

// Gives null when there is no session record. Optional facts inside a record that exists are
// written as null, so their keys are present either way.
json::Value last_session_object(const ReportContext& c, const ScrubRules& rules) {
  auto record = read_last_session(c.dataDirs.data);
  if (!record) return nullptr;
  json::Array summary;
  for (const std::string& line : record->summary) summary.emplace_back(scrub_text(rules, line));
  json::Object o;
  // A record still marked running is read through the partial flag. With partial set it counts as
  // running. Without it the session never recorded its end, so running=true and partial=false give
  // interrupted=true and running=false.
  o.add("endedAt", record->endedAt ? json::Value(*record->endedAt) : json::Value(nullptr))
      .add("exitCode", record->exitCode ? json::Value(*record->exitCode) : json::Value(nullptr))
      .add("failed", record->failed)
      .add("failureKind", record->failureKind ? json::Value(*record->failureKind) : json::Value(nullptr))
      .add("interrupted", record->running && !c.partial)
      .add("running", record->running && c.partial)
      .add("seconds", record->seconds)
      .add("startedAt", record->startedAt)
      .add("summary", std::move(summary));
  // The ISO forms are left out, not set to null, when the time is zero, since zero would be
  // printed as a real date in 1970.
  if (record->startedAt != 0) o.add("startedAtIso", utc_iso_text(record->startedAt));
  if (record->endedAt && *record->endedAt != 0) o.add("endedAtIso", utc_iso_text(*record->endedAt));
  return o;
}

json::Value cpu_object(const SystemInfo& s) {
  return json::Object()
      .add("logicalCores", s.logicalCores ? json::Value(*s.logicalCores) : json::Value(nullptr))
      .add("name", s.cpu ? json::Value(*s.cpu) : json::Value(nullptr));
}

}  // namespace

// Works in years that begin on 1 March, which puts the leap day at the end of the year, and in
// eras of 400 years, which all have 146097 days. For t = 0, z is 719468, era 4 and doe 135080.
// That gives yoe 369 and doy 306, so mp is 10, d is 1 and m is 1 of year 1969 + 1, which is
// 1970-01-01.
std::string utc_iso_text(std::uint64_t t) {
  std::uint64_t days = t / 86400, rem = t % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = static_cast<std::int64_t>(days) + 719468;
  // Plain division is enough because t is unsigned, so z is at least 719468 and never negative.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400, a year too
  // far.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March follow a pattern of 153 days in every five, so integer arithmetic
  // finds the month and the day without a table.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
}

// Walks the members that settings_object produces, so a setting added there reaches the report
// without a change here. Strings are scrubbed and other values are copied as they are.
json::Value settings_for_report(const Settings& settings, const ScrubRules& rules) {
  json::Object o = settings_object(settings);
  json::Object out;
  for (const json::Member& m : o.members()) {
    // The account name is reduced to whether one is set. A blank or non-string value gives an
    // empty text.
    if (m.key == "retroAchievementsUser") {
      const std::string* user = m.value.if_string();
      out.add(m.key, user && !common::trim_white_space(*user).empty() ? "<set>" : "");
    } else if (const std::string* text = m.value.if_string()) {
      out.add(m.key, scrub_text(rules, *text));
    } else {
      out.add(m.key, m.value);
    }
  }
  return out;
}

namespace {

// Keeps variables by prefix, compared with exact letter case, and redacts each value before it
// enters the list.
json::Value launcher_environment_for_report(const EnvironmentList& environment, const ScrubRules& rules) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : environment)
    if (name.starts_with("QOR_") || name.starts_with("VRX_") || name.starts_with("PC_"))
      kept.emplace_back(name, redact_env_value(rules, name, value));
  // The sort must be stable: entries with the same name keep their environment order, which
  // decides the value that remains after the loop below.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Object out;
  for (auto& [name, value] : kept) out.set(name, json::Value(std::move(value)));  // the last of a name wins
  return out;
}

}  // namespace

// Runs every section with the same rules, so one folder gets the same placeholder throughout the
// document. Facts the system could not supply, such as the processor or the memory size, are
// written as null and keep their keys.
json::Value build_report_json(const ReportContext& c, const SystemInfo& system, const EnvironmentList& environment,
                              const ScrubRules& rules) {
  json::Array adapters;
  for (const AdapterInfo& a : system.adapters)
    adapters.push_back(json::Object()
                           .add("driverDate", a.driverDate)
                           .add("driverVersion", a.driverVersion)
                           .add("name", a.name)
                           .add("provider", a.provider));
  // Holds the rules by reference, which is enough because it is used only during this call.
  Redaction redact = [&](std::string_view name, std::string_view value) {
    return redact_env_value(rules, name, value);
  };
  return json::Object()
      .add("adapters", std::move(adapters))
      .add("controllers", controllers_object(c, rules))
      .add("cpu", cpu_object(system))
      .add("createdAt", utc_iso_text(c.createdAt))
      .add("display", json::Object().add("heightPx", c.heightPx).add("hz", c.hz).add("widthPx", c.widthPx))
      .add("gameEnvironment",
           game_environment_for_report(c.settings, c.dataDirs, common::path_to_utf8(c.capturesFolder), environment,
                                       c.hz, redact))
      .add("graphicsCards", gpu_choices_json(c.graphicsCards))
      .add("installation", installation_object(c))
      .add("lastSession", last_session_object(c, rules))
      .add("launcherEnvironment", launcher_environment_for_report(environment, rules))
      .add("launcherVersion", c.launcherVersion)
      .add("optimizer", optimizer_snapshot_json(c.optimizer))
      .add("os", system.os ? json::Value(*system.os) : json::Value(nullptr))
      .add("partial", c.partial)
      .add("platform", "windows")
      .add("ramMb", system.ramMb ? json::Value(*system.ramMb) : json::Value(nullptr))
      .add("schema", 1)
      .add("settings", settings_for_report(c.settings, rules));
}

std::string report_json_text(const json::Value& document) {
  // Keys are ordered here, at writing time, so the builders above may add members in whatever
  // order suits them.
  return json::write(document, {json::Layout::pretty, json::KeyOrder::bytes});
}

}  // namespace launcher

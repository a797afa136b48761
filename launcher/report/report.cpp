/*
 * Builds a session report as a zip of plain text files and keeps a limited number of them in the
 * reports folder. An export gathers the entries in memory (readme, JSON, markers, shortened logs),
 * passes marker and log text through one shared set of scrub rules, picks a free name, writes the
 * zip and then prunes old reports. Long logs are read only at their two ends, cut at line breaks,
 * and lose their login lines before scrubbing. Exports run one at a time under a mutex, because
 * choosing a name and writing the file must not interleave. Failures that stop an export come back
 * as text, while a log that cannot be read is just left out.
 */
#include "launcher/report/report.hpp"

#include <zip.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/game/session_record.hpp"

// POSIX leaves it to the program to declare this variable. It has to stand outside the namespace,
// or it would name a different symbol.
extern char** environ;

namespace launcher {

namespace fs = std::filesystem;
namespace json = common::json;

namespace {

// One log that may go into a report, with the number of its bytes that are kept.
struct LogEntry {
  std::string_view file;
  std::size_t budget;
};
constexpr std::size_t mib = 1024 * 1024;
// Both the gathering of entries and the check of allowed names read this table, so a log added
// here passes both. The budgets add up to 12 MiB, which bounds the log text held in memory before
// scrubbing, apart from the short lines that mark a cut.
constexpr LogEntry report_logs[] = {{"last.log", 4 * mib}, {"previous.log", 4 * mib}, {"install.log", mib},
                                    {"optimize.log", mib}, {"update.log", mib},       {"kit.log", mib}};
// Counts the report just written too, since pruning runs after the write.
constexpr std::size_t kept_reports = 10;

// These lines make promises to the user about contents and removals, so a change to the log table,
// the login filter or the scrubbing may need a change here.
constexpr std::string_view readme_lines[] = {
    "QOR VALEN (2005) PC PORT: SESSION REPORT",
    "",
    "Attach this file to the bug report on GitHub. Read what is inside first: it is all plain text.",
    "",
    "Inside",
    "  report.json    the launcher version, the PC (system, processor, memory, graphics), the settings, the",
    "                 installation (sizes, dates, the checksum of the game program, the CRC of the game file),",
    "                 the environment the game gets, and what the launcher knows about the last session",
    "  logs/          the launcher's logs: the game log, the previous one, and the install, optimization,",
    "                 update and kit logs",
    "  markers.txt    the notes you wrote with \"Mark a problem\"",
    "",
    "Never inside: the disc image, the game file or its data, saves (memory card), recorded graphics",
    "microcode, textures, shader caches, screenshots. The launcher never writes your RetroAchievements",
    "password here: the game's environment is shown without it, and a variable whose name holds PASSWORD,",
    "TOKEN, SECRET or CREDENTIAL is listed as <redacted>.",
    "",
    "Removed from every text before it was written here: the folders of the installation, the launcher's",
    "data, the temporary files, your home folder, and the folders of the disc image and the game (shown as",
    "<INSTALL>, <DATA>, <TEMP>, <HOME>, <ISO_DIR>, <GAME>, <RUNNER>, <LAUNCHER>), your Windows or system",
    "user name (<USER>) and the computer name (<PC>), and the RetroAchievements user (shown only as set",
    "or not). Log lines of the RetroAchievements login read \"[login line removed]\".",
    "",
    "Limits: the removal is by text match. It does not catch short 8.3 names (PROGRA~1), URL-encoded paths",
    "or a name written with different letters. A word that happens to be the same as your user name is",
    "replaced too. Logs are read as UTF-8: in a log written in another encoding (Latin-1, UTF-16) folders",
    "and names with letters beyond plain ASCII, and in UTF-16 all of them, are not found. Logs are not",
    "searched for passwords or keys: what a program printed into its log (password=..., PC_RA_PASSWORD=...,",
    "a game that prints its environment) stays as it was printed. Notes you wrote yourself are kept as",
    "typed (apart from those replacements): do not put personal information in them. Look through the",
    "files before you attach the report.",
    "",
    "If the game was running when the report was made, the report is partial: the game log was still",
    "being written.",
};

// Picks the digits out of the ISO text by position, giving YYYYMMDD-HHMMSS. There is no colon,
// which Windows file names forbid, and names made from it sort by time as plain text, which
// prune_reports relies on. The positions hold only for a year of four digits.
std::string stamp(std::uint64_t t) {
  std::string iso = utc_iso_text(t);  // YYYY-MM-DDTHH:MM:SSZ
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) + iso.substr(14, 2) +
         iso.substr(17, 2);
}

// Replaces whole lines, because the user name can stand anywhere in them. The match is
// case-sensitive. A last line without a line break is handled as well, and the break is put back
// only where there was one, so the number of lines stays the same.
std::string remove_login_lines(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(at, end - at);
    if (line.find("Attempting to log in") != std::string_view::npos ||
        line.find("logged in successfully") != std::string_view::npos) {
      out += "[login line removed]";
      if (line.ends_with('\n')) out += '\n';
    } else {
      out += line;
    }
    at = end;
  }
  return out;
}

// Only the typed text is scrubbed, since the time and the offset are made here. With an offset of
// 95 the line reads "[time] (+95 s into the game) text"; without one the bracketed part is
// missing.
std::string marker_text_line(const ScrubRules& rules, const Marker& m) {
  std::string since = m.sinceGameStart ? fmt::format(" (+{} s into the game)", *m.sinceGameStart) : "";
  return fmt::format("[{}]{} {}\r\n", utc_iso_text(m.at), since, scrub_text(rules, m.text));
}

// What an export killed while a file-based zip writer had its own temporary open left behind: "<report>.zip.part."
// and six letters or digits. Exports no longer make such files, so one that is found is garbage.
bool is_zip_writer_leftover(std::string_view name) {
  constexpr std::string_view mark = ".zip.part.";
  // Searching from the end takes the last mark in the name. A suffix such as "aB3x9Q" passes,
  // while "aB3x9" is too short, and a plain ".zip.part" has no final dot and so never matches.
  std::size_t at = name.rfind(mark);
  if (!name.starts_with("qor-report-") || at == std::string_view::npos) return false;
  std::string_view suffix = name.substr(at + mark.size());
  return suffix.size() == 6 && std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Two exports of one second would pick the same name and the same temporary file: one at a time.
std::mutex export_mutex;

}  // namespace

// Splits each entry at its first '=' only, so "A=b=c" gives the name A and the value "b=c".
// Entries with no '=' or with an empty name are skipped. Values are passed on without redaction,
// and no other thread may change the environment during the walk.
EnvironmentList launcher_environment() {
  EnvironmentList out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(common::utf8_lossy(entry.substr(0, eq)), common::utf8_lossy(entry.substr(eq + 1)));
  }
  return out;
}

namespace {

std::string report_readme() {
  std::string out;
  for (std::string_view line : readme_lines) out += std::string(line) + "\r\n";
  return out;
}

// The cut of a log whose first bytes and last bytes are given (whole: its length).
std::string cut_log_pieces(std::string_view first, std::string_view last, std::uint64_t whole, std::size_t budget) {
  // The head gets half the budget but at most 256 KiB, so with the budgets of the table it is
  // always capped and the larger share goes to the end of the log.
  const std::size_t half = std::min<std::size_t>(budget / 2, 262144);
  std::string_view head = first.substr(0, std::min(half, first.size()));
  // Ends the head after its last complete line. If it holds no line break, it is kept as it is.
  if (std::size_t nl = head.rfind('\n'); nl != std::string_view::npos) head = head.substr(0, nl + 1);
  // Bytes the head gave up by ending at a line break go to the tail, so together the two never
  // exceed the budget. The marker line comes on top.
  const std::size_t tail_budget = budget > head.size() ? budget - head.size() : 0;
  std::string_view window = last.substr(last.size() - std::min<std::size_t>(tail_budget, last.size()));
  std::string_view tail = window;
  // The window may begin inside a line, so everything up to its first break is dropped, even if it
  // happened to begin at a line start. Without a break the whole window stays.
  if (std::size_t nl = window.find('\n'); nl != std::string_view::npos) tail = window.substr(nl + 1);
  const std::uint64_t tail_start = whole - tail.size();
  const std::uint64_t omitted = tail_start > head.size() ? tail_start - head.size() : 0;
  return std::string(head) + fmt::format("[... {} bytes omitted ...]\n", omitted) + std::string(tail);
}

}  // namespace

// A log of exactly the budget is returned unchanged. A longer one serves as both pieces, since the
// cut takes only the start of the first and the end of the last.
std::string cut_log(std::string_view log, std::size_t budget) {
  if (log.size() <= budget) return std::string(log);
  return cut_log_pieces(log, log, log.size(), budget);
}

// Gives the same cut as cut_log without loading the whole file. No value means that the log could
// not be opened or read as needed, and the report is then made without it.
std::optional<std::string> read_log_for_report(const fs::path& path, std::size_t budget) {
  // A log the game or the user replaced with a pipe or a device is no log: it is left out, never waited on.
  auto file = common::open_regular_file(path);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  // A long log is read only where the cut keeps it: its head and its last `budget` bytes. The cut of those
  // two pieces is the cut of the whole log, since the head never reaches past half the budget and the tail
  // window never starts before the last `budget` bytes.
  const std::uint64_t whole = *size;
  // Returns what was actually read, which can be less than asked. For a short log that is
  // accepted; for a long one the caller checks the sizes.
  auto read = [&](std::uint64_t at, std::size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    auto got = file->read_at(at, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), n));
    if (!got) return std::nullopt;
    out.resize(*got);
    return out;
  };
  if (whole <= budget) return read(0, static_cast<std::size_t>(whole));
  // Must stay the same formula as in cut_log_pieces: a smaller piece here would shorten the head,
  // and the result would no longer equal cut_log.
  const std::size_t half = std::min<std::size_t>(budget / 2, 262144);
  auto head = read(0, half);
  auto tail = read(whole - budget, budget);
  // A short piece means that the file shrank after its size was taken. The offsets and the omitted
  // count would then be wrong, so the log is dropped.
  if (!head || !tail || head->size() != half || tail->size() != budget) return std::nullopt;
  return cut_log_pieces(*head, *tail, whole, budget);
}

namespace {

// Names are compared in full, so a path with anything before or after a listed name is refused.
bool is_allowed_report_entry(std::string_view name) {
  if (name == "README.txt" || name == "report.json" || name == "markers.txt") return true;
  for (const LogEntry& l : report_logs)
    if (name == "logs/" + std::string(l.file)) return true;
  return false;
}

std::vector<ReportEntry> build_report_entries(const ReportContext& context, const SystemInfo& system,
                                              const EnvironmentList& environment) {
  // Built once and used for the JSON, the markers and the logs, so the same folder or name is
  // replaced alike in all of them.
  ScrubRules rules = build_scrub_rules(context.dataDirs, context.settings, system);
  std::vector<ReportEntry> entries;
  entries.push_back({"README.txt", report_readme()});
  entries.push_back({"report.json", report_json_text(build_report_json(context, system, environment, rules))});
  std::vector<Marker> markers = read_markers(context.dataDirs.data);
  std::string marker_text;
  for (const Marker& m : markers) marker_text += marker_text_line(rules, m);
  // The entry is present even without markers, so a reader can tell that none were made.
  entries.push_back({"markers.txt", markers.empty() ? std::string("(no markers)\r\n") : marker_text});
  for (const LogEntry& l : report_logs) {
    auto bytes = read_log_for_report(logs_dir(context.dataDirs) / std::string(l.file), l.budget);
    if (!bytes) continue;
    // Copies only where something changes: a log is a few MiB and six of them are held at once.
    std::string text = common::is_valid_utf8(*bytes) ? std::move(*bytes) : common::utf8_lossy(*bytes);
    // The two phrases must be the same as in remove_login_lines, or a line it would replace is
    // never handed to it. This runs before scrubbing, which could alter a word inside a phrase and
    // hide the line.
    if (text.find("Attempting to log in") != std::string::npos ||
        text.find("logged in successfully") != std::string::npos)
      text = remove_login_lines(text);
    entries.push_back({"logs/" + std::string(l.file), scrub_text(rules, text)});
  }
  return entries;
}

}  // namespace

// Checks every name before any other work, so a refused entry leaves the disk untouched. The zip
// is then built in memory, read back into one byte vector and written to path in a single step.
std::expected<void, std::string> write_report_zip(const fs::path& path, const std::vector<ReportEntry>& entries) {
  for (const ReportEntry& e : entries)
    if (!is_allowed_report_entry(e.name)) return std::unexpected(fmt::format("{} is not allowed in a report", e.name));
  // Turns "x.zip" into "x.zip.part" in the same folder.
  fs::path part = path;
  part.replace_extension("zip.part");
  // The archive is made in memory and only then written as the .part: a zip writer working on a file keeps a
  // temporary of its own beside it, with a random name that an export killed meanwhile would leave for good.
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buffer) {
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(text);
  }
  zip_source_keep(buffer);  // it outlives the archive: the bytes are read from it after the close
  // Gives back the reference taken by zip_source_keep on every way out of the function, including
  // the early error returns.
  struct Release {
    zip_source_t* source;
    ~Release() { zip_source_free(source); }
  } release{buffer};
  // On success the archive takes over one of the two references to the buffer, and closing or
  // discarding it releases that one. ZIP_TRUNCATE starts an empty archive whatever the source
  // holds.
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
  if (!z) {
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(buffer);  // a failed open leaves the caller's reference
    return std::unexpected(text);
  }
  zip_error_fini(&ze);
  // The message is copied first because it belongs to the archive, which zip_discard frees without
  // writing anything.
  auto fail_open = [&](zip_t* archive) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return std::unexpected(text);
  };
  for (const ReportEntry& e : entries) {
    // The last argument 0 means that libzip neither copies nor frees the text. It is read only in
    // zip_close, so the entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.text.data(), e.text.size(), 0);
    zip_int64_t index = src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // zip_file_add takes ownership of the source only when it succeeds, so after a failure it
      // has to be freed here.
      if (src) zip_source_free(src);
      return fail_open(z);
    }
    auto i = static_cast<zip_uint64_t>(index);
    // Deflate at level 6; 1980-01-01 00:00:00; a regular file readable by all, writable by its owner.
    if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 6) != 0 || zip_file_set_dostime(z, i, 0, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
      return fail_open(z);
  }
  // The compression and the writing into the buffer happen here. A failed close leaves the archive
  // open, so it still has to be discarded.
  if (zip_close(z) != 0) return fail_open(z);
  std::vector<std::uint8_t> bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  // The size only saves reallocations. If it is not known, the loop below still collects all the
  // bytes.
  if (zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) bytes.reserve(static_cast<std::size_t>(st.size));
  if (zip_source_open(buffer) != 0) return std::unexpected(std::string(zip_error_strerror(zip_source_error(buffer))));
  std::uint8_t chunk[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(buffer, chunk, sizeof chunk);
    if (n < 0) {
      std::string text = zip_error_strerror(zip_source_error(buffer));
      zip_source_close(buffer);
      return std::unexpected(text);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  zip_source_close(buffer);
  if (auto ec = common::write_file_atomic(path, bytes, part)) return std::unexpected(common::os_error_text(ec));
  return {};
}

namespace {

// Removes leftovers and the reports that sort first until `keep` remain. It does its best: errors
// are ignored, because the new report is already written and a failed cleanup must not turn the
// export into a failure.
void prune_reports(const fs::path& folder, std::size_t keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  std::vector<fs::path> leftovers;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = common::utf8_lossy(it->path().filename().string());
    if (name.size() >= 11 && name.starts_with("qor-report-") && name.ends_with(".zip")) names.push_back(name);
    if (is_zip_writer_leftover(name)) leftovers.push_back(it->path());
  }
  // Deleted after the walk, because it is unspecified whether a directory iterator notices files
  // removed while it runs.
  for (const fs::path& p : leftovers) fs::remove(p, ec);
  std::sort(names.begin(), names.end());
  // Adding to i instead of subtracting from the size avoids unsigned wraparound. With 12 names and
  // keep 10, indices 0 and 1 go; with 3 names, 0 + 10 < 3 is false and nothing is removed.
  for (std::size_t i = 0; i + keep < names.size(); ++i) fs::remove(folder / names[i], ec);
}

}  // namespace

std::expected<ExportedReport, std::string> export_report(const ReportContext& context, const SystemInfo& system,
                                                         const EnvironmentList& environment) {
  // Held to the end, so the free name found below is still free when the zip is written, and
  // pruning does not run beside another export.
  std::lock_guard lock(export_mutex);
  fs::path folder = reports_dir(context.dataDirs);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(common::os_error_text(ec));
  std::vector<ReportEntry> entries = build_report_entries(context, system, environment);
  std::string base = "qor-report-" + stamp(context.createdAt);
  std::string name = base + ".zip";
  // The first report of a second has no number, and the next ones get -2, -3 and so on, so an
  // existing report is not overwritten.
  for (unsigned n = 2;; ++n) {
    if (!common::path_exists(folder / name, common::Links::followed)) break;
    name = fmt::format("{}-{}.zip", base, n);
  }
  if (auto written = write_report_zip(folder / name, entries); !written) return std::unexpected(written.error());
  // Reached only after a successful write, so a failed export never costs the user an older
  // report.
  prune_reports(folder, kept_reports);
  return ExportedReport{folder / name, name};
}

}  // namespace launcher

/*
 * Turns the session record and the markers into JSON text and back, and moves that text to and
 * from the logs folder. Writing goes from record to text to write_record; reading goes through a
 * size limit and a strict parse, and gives nothing on failure. A run's record is first written as
 * running, then replaced whole by finish_last_session or undone by restore_last_session.
 * append_marker also reads that record, to tell how far into the run a marker falls.
 */
#include "launcher/game/session_record.hpp"

#include "common/files.hpp"
#include "common/text.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Both files are a few kilobytes; a far larger one is not ours and reads as absent.
constexpr std::uint64_t max_record_bytes = 16u << 20;

// The whole content of the file, through "<name>.tmp" moved over it: a kill or a full disk at any moment leaves
// the old content or the new, never a truncated file. A link to a regular file (the logs kept elsewhere) is
// written through.
std::error_code write_record(const fs::path& file, std::string_view text) {
  // Appending keeps the full name, so last-session.json uses last-session.json.tmp and the two
  // records never share a temporary file.
  fs::path temp = file;
  temp += ".tmp";
  const common::PathError written = common::write_stored_file(file, text, temp);
  // A folder in the file's place is named as the system names it ("Is a directory"), as when it was opened.
  if (written == common::OutputError::not_a_regular_file && common::is_directory(file, common::Links::not_followed))
    return std::make_error_code(std::errc::is_a_directory);
  return written;
}

// An empty value is written as null, so the key is present either way.
json::Value optional_number(const std::optional<std::uint64_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// An unsigned or signed integer field; a wrong type or range fails the whole record.
template <typename T>
bool read_int(const json::Value& v, T& out) {
  auto r = json::read_integer<T>(v, "integer");
  // The target is left untouched on failure, so it keeps its earlier value.
  if (!r) return false;
  out = *r;
  return true;
}

// Null is a valid value here and means empty; any other value must pass read_int. The number is
// read into a local first, so a refused value does not leave a half-set optional.
template <typename T>
bool read_optional_int(const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T n{};
  if (!read_int(v, n)) return false;
  out = n;
  return true;
}

bool read_flag(const json::Value& v, bool& out) {
  const bool* b = v.if_bool();
  if (!b) return false;
  out = *b;
  return true;
}

// The common gate for both files: the text must be one JSON object with no repeated key. Running
// out of memory while parsing counts as unreadable text instead of ending the caller.
std::optional<json::Value> parse_object_text(std::string_view text) {
  try {
    auto parsed = json::parse(text, {.duplicates = json::DuplicateKeys::refuse});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

fs::path last_session_file(const fs::path& data) { return data / "logs" / "last-session.json"; }
fs::path markers_file(const fs::path& data) { return data / "logs" / "markers.jsonl"; }

// The other fields keep their defaults, so endedAt, exitCode and failureKind are written as null
// until the run is finished.
LastSession running_session(std::uint64_t started_at) {
  LastSession r;
  r.startedAt = started_at;
  r.running = true;
  return r;
}

std::string last_session_text(const LastSession& r) {
  json::Array summary;
  for (const std::string& line : r.summary) summary.emplace_back(line);
  json::Object o;
  o.add("startedAt", r.startedAt)
      .add("endedAt", optional_number(r.endedAt))
      .add("running", r.running)
      .add("exitCode", r.exitCode ? json::Value(*r.exitCode) : json::Value(nullptr))
      .add("failed", r.failed)
      .add("seconds", r.seconds)
      .add("summary", std::move(summary))
      .add("failureKind", r.failureKind ? json::Value(*r.failureKind) : json::Value(nullptr));
  return json::write(json::Value(std::move(o)), {.layout = json::Layout::pretty});
}

std::optional<LastSession> parse_last_session(std::string_view text) {
  auto parsed = parse_object_text(text);
  if (!parsed) return std::nullopt;
  LastSession r;
  // Keys may come in any order, and a missing one keeps its default: "{}" reads as a record with
  // startedAt 0 that is not running. One bad value refuses the whole record.
  for (const json::Member& m : *parsed->if_object()) {
    const json::Value& v = m.value;
    bool ok = true;
    if (m.key == "startedAt")
      ok = read_int(v, r.startedAt);
    else if (m.key == "endedAt")
      ok = read_optional_int(v, r.endedAt);
    else if (m.key == "running")
      ok = read_flag(v, r.running);
    else if (m.key == "exitCode")
      ok = read_optional_int(v, r.exitCode);
    else if (m.key == "failed")
      ok = read_flag(v, r.failed);
    else if (m.key == "seconds")
      ok = read_int(v, r.seconds);
    else if (m.key == "summary") {
      const json::Array* a = v.if_array();
      ok = a != nullptr;
      r.summary.clear();
      // ok is tested before the size, so a value that is not an array is never dereferenced, and
      // the loop stops at the first element that is not a string.
      for (std::size_t i = 0; ok && i < a->size(); ++i) {
        const std::string* s = (*a)[i].if_string();
        ok = s != nullptr;
        if (ok) r.summary.push_back(*s);
      }
    } else if (m.key == "failureKind") {
      if (v.is_null())
        r.failureKind.reset();
      else if (const std::string* s = v.if_string())
        r.failureKind = *s;
      else
        ok = false;
    }
    if (!ok) return std::nullopt;
  }
  return r;
}

std::optional<LastSession> read_last_session(const fs::path& data) {
  auto text = common::read_text_file(last_session_file(data), max_record_bytes);
  if (!text) return std::nullopt;
  return parse_last_session(*text);
}

std::error_code write_last_session(const fs::path& data, const LastSession& record) {
  std::error_code ec;
  fs::create_directories(data / "logs", ec);  // a failure shows in the write
  return write_record(last_session_file(data), last_session_text(record));
}

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a carriage return directly before a line feed is dropped: "a\r\nb\r" gives "a" and
    // "b\r", since the last piece has no line feed.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The record is built anew without reading the stored one, so started_at must be the value given
// to running_session or the start time changes.
std::error_code finish_last_session(const fs::path& data, std::uint64_t started_at, const RunFinished& run,
                                    std::uint64_t ended_at) {
  LastSession r;
  r.startedAt = started_at;
  r.endedAt = ended_at;
  r.running = false;
  r.exitCode = run.code;
  r.failed = run.failed;
  r.seconds = run.seconds;
  r.summary = split_log_lines(run.summary);
  r.failureKind = run.failureKind;
  return write_last_session(data, r);
}

void restore_last_session(const fs::path& data, const std::optional<LastSession>& previous) {
  if (previous) {
    (void)write_last_session(data, *previous);
    return;
  }
  // With no earlier record the file is removed; the error is ignored, and a file already gone is
  // not an error.
  std::error_code ec;
  fs::remove(last_session_file(data), ec);
}

// ---- Markers ----

std::string clean_marker_text(std::string_view raw) {
  // The text is held as code points, so the limit counts characters and the cut cannot split a
  // UTF-8 sequence.
  std::u32string chars;
  for (std::size_t i = 0; i < raw.size();) {
    const common::Utf8Decoded d = common::decode_utf8(raw, i);
    char32_t cp = d.cp;
    i += d.length;
    // Tested before the control range, which also contains these three; in the other order they
    // would vanish and join the words around them.
    if (cp == U'\t' || cp == U'\n' || cp == U'\r')
      cp = U' ';
    else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
      continue;
    chars.push_back(cp);
  }
  auto trim_end = [&] {
    while (!chars.empty() && common::is_white_space(chars.back())) chars.pop_back();
  };
  std::size_t start = 0;
  while (start < chars.size() && common::is_white_space(chars[start])) ++start;
  // Leading white space goes before the cut, so it does not use up part of the limit.
  chars.erase(0, start);
  trim_end();
  if (chars.size() > marker_text_limit) chars.resize(marker_text_limit);
  // The cut can expose a space: 199 letters, a space and a letter are cut to 200 characters, and
  // this trim leaves 199.
  trim_end();
  std::string out;
  for (char32_t cp : chars) common::append_utf8(out, cp);
  return out;
}

// Written without the pretty layout, because the reader takes each line of the file as one whole
// object.
std::string marker_line(const Marker& m) {
  json::Object o;
  o.add("at", m.at).add("sinceGameStart", optional_number(m.sinceGameStart)).add("text", m.text);
  return json::write(json::Value(std::move(o)));
}

namespace {

std::optional<Marker> parse_marker_line(std::string_view line) {
  auto parsed = parse_object_text(line);
  if (!parsed) return std::nullopt;
  Marker m;
  // These tell a missing key from a real 0 or an empty text; a marker needs both at and text,
  // while sinceGameStart may be absent.
  bool have_at = false, have_text = false;
  for (const json::Member& member : *parsed->if_object()) {
    bool ok = true;
    if (member.key == "at")
      ok = have_at = read_int(member.value, m.at);
    else if (member.key == "sinceGameStart")
      ok = read_optional_int(member.value, m.sinceGameStart);
    else if (member.key == "text") {
      const std::string* s = member.value.if_string();
      ok = have_text = s != nullptr;
      if (s) m.text = *s;
    }
    if (!ok) return std::nullopt;
  }
  if (!have_at || !have_text) return std::nullopt;
  return m;
}

}  // namespace

std::vector<Marker> read_markers(const fs::path& data) {
  std::vector<Marker> markers;
  auto text = common::read_text_file(markers_file(data), max_record_bytes);
  // Text that is not valid UTF-8 gives no markers at all, whereas a line that fails to parse is
  // dropped alone.
  if (!text || !common::is_valid_utf8(*text)) return markers;
  for (const std::string& line : split_log_lines(*text))
    if (auto m = parse_marker_line(line)) markers.push_back(std::move(*m));
  return markers;
}

std::expected<std::optional<Marker>, std::error_code> append_marker(const fs::path& data, std::string_view text,
                                                                    std::uint64_t now, bool game_running) {
  std::string cleaned = clean_marker_text(text);
  if (cleaned.empty()) return std::optional<Marker>();
  Marker marker{now, std::nullopt, std::move(cleaned)};
  // Both signs are needed, as a record can still say running after a run whose end was not seen.
  // Started at 1000 and marked at 1600 gives 600; marked at 900, after the clock went back, it
  // gives 0, where the unsigned subtraction would wrap.
  if (game_running)
    if (auto session = read_last_session(data); session && session->running)
      marker.sinceGameStart = now >= session->startedAt ? now - session->startedAt : 0;
  std::vector<Marker> markers = read_markers(data);
  markers.push_back(marker);
  // The oldest markers are dropped first: with 51 in the list, first is 1 and the newest 50 are
  // written.
  std::size_t first = markers.size() > markers_kept ? markers.size() - markers_kept : 0;
  std::string out;
  for (std::size_t i = first; i < markers.size(); ++i) {
    out += marker_line(markers[i]);
    out += '\n';
  }
  std::error_code ec;
  // Unlike in write_last_session, a folder that cannot be made is reported here at once.
  fs::create_directories(data / "logs", ec);
  if (ec) return std::unexpected(ec);
  // The marker is returned only after the write succeeded, so a caller never gets one that was not
  // stored.
  if (auto written = write_record(markers_file(data), out)) return std::unexpected(written);
  return std::optional<Marker>(std::move(marker));
}

}  // namespace launcher

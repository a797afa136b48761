/*
 * Turns console lines of a running script into progress data. One function folds a line into the
 * activity record: it notes the time, picks up a step title or an item counter and appends the
 * line to a short history. The others each take a text and answer with a stage, a fraction or a
 * failure kind, or with none when nothing fits. They share no state, so the record passed in is
 * the sole thing that changes.
 */
#include "launcher/install/build_progress.hpp"

#include <array>
#include <chrono>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "disc/iso/iso.hpp"

namespace launcher {

namespace {

struct StepTitle {
  std::string_view title;
  // Several titles may share a stage, so the stage can stay the same while the step changes.
  std::int32_t stage;
};

// Searched in this order: a line holding two titles takes the earlier row.
constexpr std::array<StepTitle, 11> install_step_table{{
    {"Installing", 0},
    {"Downloading", 0},
    {"Checking tools", 0},
    {"Game data", 1},
    {"VU1 microcode from the ELF", 2},
    {"Configuring the build", 2},
    {"Building the recompiler", 3},
    {"Translating", 4},
    {"Building the game", 5},
    {"Optimization", 6},
    {"Done", 7},
}};

constexpr std::string_view step_prefix = "==> ";
constexpr std::string_view ellipsis = "\u2026";

// The byte length of the first `chars` scalar values of valid UTF-8, or none when the text is not longer.
std::optional<std::size_t> cut_after_chars(std::string_view text, std::size_t chars) {
  // The lead byte gives the length of each character, so the cut never falls inside one; that
  // holds only for valid UTF-8. With a limit of 240, a text of 240 characters answers none and one
  // of 241 answers where the last begins.
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    if (count == chars) return i;
    unsigned char b = static_cast<unsigned char>(text[i]);
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 counts negative and would wrap to a huge unsigned number, so it reads
  // as 0.
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

BuildActivity fresh_activity(std::uint64_t started_at_ms) {
  BuildActivity a;
  a.startedAtMs = started_at_ms;
  a.cpuPercent = -1.0;
  return a;
}

void update_activity(BuildActivity& activity, std::string_view line, std::uint64_t now_ms) {
  std::string valid = common::utf8_lossy(line);
  std::string_view text = common::trim_white_space(valid);
  if (text.empty()) return;
  activity.lastOutputMs = now_ms;
  // The trim has already removed the prefix's blank from a line without a title, so a bare "==>"
  // does not match and the previous step stays.
  if (text.size() >= step_prefix.size() && text.starts_with(step_prefix))
    activity.step = std::string(common::trim_white_space(text.substr(step_prefix.size())));
  if (text.starts_with('[')) {
    std::size_t close = text.find(']', 1);
    // The slash must stand inside the brackets: "[error] a/b" is no counter and goes on as plain
    // output. For "[12/340] foo.cpp" the slash is at 3 and the bracket at 7, which gives 12, 340
    // and "foo.cpp".
    std::size_t slash = close == std::string_view::npos ? close : text.substr(0, close).find('/', 1);
    if (slash != std::string_view::npos) {
      auto done = common::parse_unsigned<std::uint32_t>(common::trim_white_space(text.substr(1, slash - 1)));
      auto total =
          common::parse_unsigned<std::uint32_t>(common::trim_white_space(text.substr(slash + 1, close - slash - 1)));
      // Both numbers must parse before any field changes, so the record never mixes two counters.
      if (done && total) {
        activity.filesDone = *done;
        activity.filesTotal = *total;
        activity.lastFinished = std::string(common::trim_white_space(text.substr(close + 1)));
      }
    }
  }
  std::string entry;
  if (auto cut = cut_after_chars(text, activity_line_chars)) {
    entry.assign(text.substr(0, *cut));
    entry += ellipsis;
  } else {
    entry.assign(text);
  }
  activity.recentLines.push_back(std::move(entry));
  // The oldest lines go first: a ninth entry pushes out one.
  if (activity.recentLines.size() > activity_lines)
    activity.recentLines.erase(activity.recentLines.begin(),
                               activity.recentLines.end() - static_cast<std::ptrdiff_t>(activity_lines));
}

std::optional<std::int32_t> install_stage_of(std::string_view line) {
  // The title may stand anywhere in the line, with or without the step prefix: "==> Building the
  // game" gives 5.
  for (const StepTitle& row : install_step_table)
    if (line.find(row.title) != std::string_view::npos) return row.stage;
  return std::nullopt;
}

std::optional<double> parse_step_counter(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  std::size_t slash = line.find('/', 1);
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t close = line.find(']', slash + 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto n = common::parse_unsigned<std::uint32_t>(line.substr(1, slash - 1));
  auto m = common::parse_unsigned<std::uint32_t>(line.substr(slash + 1, close - slash - 1));
  // Zero is refused here because it is the divisor below; "[3/12]" gives 0.25.
  if (!n || !m || *m == 0) return std::nullopt;
  return static_cast<double>(*n) / static_cast<double>(*m);
}

// The first matching rule wins. The phrases are compared with the lowered text, so a new one must
// be written in lower case or it can never match.
std::optional<FailureKind> classify_install_error(std::string_view text) {
  std::string lower = common::to_lower_full(text);
  auto has = [&](std::string_view words) { return lower.find(words) != std::string::npos; };
  if (has("cmake 3.21 or newer with cmcldeps.exe next to it is required")) return FailureKind::cmake_unusable;
  // The two halves are sought separately, so other words, such as a path, may stand between them.
  if (has("the source directory") && has("does not exist")) return FailureKind::cmake_unusable;
  if (has("could not set up the compiler")) return FailureKind::compiler_setup;
  if (has("could not download")) return FailureKind::download;
  // The tool's damaged-image sentence, as the disc library words it (the script's output is a text).
  if (has(common::to_lower_full(disc::disc_damaged_sentence))) return FailureKind::damaged_disc;
  if (has("the build folder uses another compiler")) return FailureKind::build_folder_compiler;
  return std::nullopt;
}

}  // namespace launcher

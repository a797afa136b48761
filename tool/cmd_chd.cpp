/*
 * Two console sub-commands over the disc library's CHD reader: one prints a summary of an image,
 * the other turns an image into an ISO file. Both convert their UTF-8 path texts just before the
 * library call and report its failure on standard error with status 1. They share no state, and
 * neither lets the library's result pass without testing it first.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/cpu.hpp"
#include "common/files.hpp"
#include "disc/chd/chd.hpp"
#include "disc/chd/chd_extract.hpp"
#include "tool/commands.hpp"

namespace tool {

CommandOutcome chd_info_command(const std::string& chd) {
  auto summary = disc::probe_chd(common::path_from_utf8(chd));
  if (!summary) {
    fmt::print(stderr, "[chd] {}\n", summary.error().text);
    return common::exit_code(1);
  }
  const auto& s = *summary;
  // The report is gathered in one string and written at once, after the probe has succeeded, so a
  // failed probe leaves standard output empty.
  std::string out = fmt::format("[chd] {}\n", chd);
  out += fmt::format("[chd] version {}, {} image, codecs {}\n", s.version, s.tracks ? "CD" : "DVD",
                     fmt::join(s.codec_names, ", "));
  out += fmt::format("[chd] {} raw bytes in {} hunks of {} bytes; ISO {} bytes\n", s.logical_bytes, s.hunk_count,
                     s.hunk_bytes, s.iso_bytes);
  if (s.tracks)
    for (const auto& t : *s.tracks) out += fmt::format("[chd] track {}: {}, {} frames\n", t.number, t.type, t.frames);
  out += fmt::format("[chd] raw SHA-1 {}\n", disc::lower_hex(s.raw_sha1));
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return common::exit_code(0);
}

CommandOutcome chd_extract_command(const std::string& chd, const std::string& output) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t threshold = 0;
  disc::ChdExtractOptions options;
  options.report = disc::console_chd_progress(threshold);
  options.processors = common::processor_count();
  auto result = disc::extract_chd_to_iso(common::path_from_utf8(chd), common::path_from_utf8(output), options);
  if (!result) {
    fmt::print(stderr, "[chd] {}\n", result.error().text);
    return common::exit_code(1);
  }
  // The steady clock is not moved by changes to the system time. The result is rounded to whole
  // seconds for the message: 2.5 prints as 3.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // An image without digests is sound and common, so it is extracted, but the line claims no check that was
  // not made.
  const char* checked = result->verified ? ", every hunk and the SHA-1 checked" : "";
  fmt::print(stdout, "[chd] done: {} bytes written to {} in {} s{}\n", result->iso_bytes, output,
             static_cast<long long>(std::llround(seconds)), checked);
  std::fflush(stdout);
  // The warning does not change the status: an extraction without digests still ends with 0, so a
  // script has to read the output to tell it from a verified one.
  if (!result->verified) {
    fmt::print(stderr, "[chd] warning: {} carries no digests: nothing in it could be verified\n", chd);
    std::fflush(stderr);
  }
  return common::exit_code(0);
}

}  // namespace tool

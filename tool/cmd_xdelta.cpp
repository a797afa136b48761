/*
 * Applies an xdelta patch to a base file through the disc library, printing progress as the output
 * grows and a closing line with the totals.
 */
#include <fmt/format.h>

#include <cstdio>

#include "common/files.hpp"
#include "disc/xdelta/xdelta_apply.hpp"
#include "tool/commands.hpp"

namespace tool {

CommandOutcome xdelta_apply_command(const std::string& patch, const std::string& base, const std::string& output) {
  constexpr std::uint64_t kProgressStep = 268435456;  // a line every 256 MiB
  std::uint64_t threshold = kProgressStep;
  auto progress = [&](std::uint64_t written) -> std::expected<void, disc::XdeltaError> {
    if (written >= threshold) {
      fmt::print(stdout, "[xdelta] {} MiB\n", written / 1048576);
      std::fflush(stdout);
      // The next line is counted from the amount just reported, not from a fixed grid: a call at
      // 300 MiB prints, and the following line waits for at least 556 MiB. One large step
      // therefore gives one line, not several.
      threshold = written + kProgressStep;
    }
    return {};
  };
  auto result = disc::apply_xdelta_patch(common::path_from_utf8(patch), common::path_from_utf8(base),
                                         common::path_from_utf8(output), progress);
  if (!result) {
    fmt::print(stderr, "[xdelta] {}\n", result.error().text);
    return common::exit_code(1);
  }
  fmt::print(stdout, "[xdelta] done: {} windows, {} bytes written to {}\n", result->windows, result->bytes_written,
             output);
  std::fflush(stdout);
  return common::exit_code(0);
}

}  // namespace tool

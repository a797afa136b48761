#pragma once
// Standard output and error of the generator sub-commands: whole lines, flushed at once, so that the build
// kit's scripts see each line as it is written.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/command_outcome.hpp"

namespace gen {

inline void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The module tag of the VU1 manifest commands' lines on standard error.
inline constexpr std::string_view MANIFEST_TAG = "[manifest] ";

// A failed VU1 manifest command: the error line, tagged.
inline common::CommandOutcome manifest_error(std::string_view text) {
  return common::error_text(std::string(MANIFEST_TAG) + std::string(text));
}

}  // namespace gen

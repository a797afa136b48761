#pragma once
// Standard output and error of the generator sub-commands: whole lines, flushed at once, so that the build
// kit's scripts see each line as it is written.
#include <cstdio>
#include <string_view>

namespace gen {

inline void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace gen

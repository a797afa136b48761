#pragma once
// Applies an xdelta3 patch to a base disc image. The patched image grows under the output's ".part" name and
// is moved to the output name only when it is complete and flushed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "disc/xdelta/file_io.hpp"

namespace disc {

struct XdeltaApplied {
  std::uint64_t windows = 0;
  std::uint64_t bytes_written = 0;
};

// Called after each window has been written, with the bytes written so far; a message stops the application.
using AfterWindowStep = std::function<std::expected<void, std::string>(std::uint64_t bytes_written)>;

std::expected<XdeltaApplied, std::string> apply_xdelta_patch(const std::filesystem::path& patch,
                                                             const std::filesystem::path& base,
                                                             const std::filesystem::path& output,
                                                             const AfterWindowStep& after_window);

}  // namespace disc

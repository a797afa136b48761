#pragma once
// Applies an xdelta3 patch to a base disc image. The patched image grows under the output's ".part" name and
// is moved to the output name only when it is complete and flushed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "disc/xdelta/file_io.hpp"
#include "disc/xdelta/xdelta_error.hpp"

namespace disc {

struct XdeltaApplied {
  std::uint64_t windows = 0;
  std::uint64_t bytes_written = 0;
};

// Called after each window has been written, with the bytes written so far; an error stops the application and
// is its result as the step made it (kind and text).
using AfterWindowStep = std::function<std::expected<void, XdeltaError>(std::uint64_t bytes_written)>;

std::expected<XdeltaApplied, XdeltaError> apply_xdelta_patch(const std::filesystem::path& patch,
                                                             const std::filesystem::path& base,
                                                             const std::filesystem::path& output,
                                                             const AfterWindowStep& after_window);

}  // namespace disc

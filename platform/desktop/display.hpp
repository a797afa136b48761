#pragma once
// Display facts read from GDK; main thread only. Without a display they answer false / none.
#include <optional>

namespace platform {

// Whether a Shift key is down now.
bool shift_held();
// The refresh rate of the primary monitor in Hz; none when unknown.
std::optional<int> primary_refresh_rate_hz();

}  // namespace platform

#pragma once
// Where the launcher's own update stands, as the interface shows it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/records.hpp"

namespace launcher {

// The update phase and mode by name: "idle", "available", ...; "automatic", "portable", "manual".
json::Value update_phase_json(const std::uint8_t& phase);
json::Value update_mode_json(const std::uint8_t& mode);

struct UpdateStatus {
  std::uint8_t phase = 0;  // idle, available, downloading, installing, error
  std::uint8_t mode = 2;   // automatic, portable, manual
  std::string version;
  std::string pageUrl;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string error;
};
template <>
struct Members<UpdateStatus> {
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto list = std::tuple{member("phase", &UpdateStatus::phase, update_phase_json, "string"),
                                          member("mode", &UpdateStatus::mode, update_mode_json, "string"),
                                          member("version", &UpdateStatus::version),
                                          member("pageUrl", &UpdateStatus::pageUrl),
                                          member("done", &UpdateStatus::done),
                                          member("total", &UpdateStatus::total),
                                          member("error", &UpdateStatus::error)};
};

inline json::Value update_status_json(const UpdateStatus& status) { return to_json(status); }

}  // namespace launcher

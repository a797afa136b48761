#pragma once
// The game's environment as a session report shows it: what the game would receive if it were started now,
// built by the same rows as a real start, but without reading the credential store (RetroAchievements is
// shown off and its variables removed), judged against the launcher environment the report collected, and
// with every value passed through the report's redaction.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

using Redaction = std::function<std::string(std::string_view name, std::string_view value)>;

// {"set": {name: redacted value}, "removed": [names]}.
common::json::Value game_environment_for_report(const Settings& settings, const DataDirs& dirs,
                                                std::string_view captures,
                                                const std::vector<std::pair<std::string, std::string>>& environment,
                                                std::optional<std::uint32_t> refresh_hz, const Redaction& redact);

}  // namespace launcher

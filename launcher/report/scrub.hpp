#pragma once
// Removing the player's folders and names from the texts of a session report. Each rule matches a folder
// (separators of either kind, in runs, count as one; letter case folded) or a name, at word boundaries, and
// puts a fixed placeholder in its place; longer folders are tried before shorter ones that contain them.
#include <string>
#include <string_view>
#include <vector>

#include "launcher/report/system_info.hpp"
#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

struct ScrubRule {
  std::vector<char32_t> pattern;  // folded characters; separator_unit stands for a run of "/" and "\"
  std::string placeholder;
  std::size_t length = 0;  // characters of the rule's text: the sort key
  bool path = false;
};
inline constexpr char32_t separator_unit = 0xFFFFFFFF;

using ScrubRules = std::vector<ScrubRule>;

ScrubRules build_scrub_rules(const DataDirs& dirs, const Settings& settings, const SystemInfo& system);
void add_path_rule(ScrubRules& rules, std::string_view text, std::string_view placeholder);
void add_name_rule(ScrubRules& rules, std::string_view text, std::string_view placeholder);
std::string scrub_text(const ScrubRules& rules, std::string_view text);
// "<redacted>" for PC_RA_USERNAME and names holding PASSWORD, TOKEN, SECRET or CREDENTIAL (any case), else
// the scrubbed value.
std::string redact_env_value(const ScrubRules& rules, std::string_view name, std::string_view value);

}  // namespace launcher

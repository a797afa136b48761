#include "launcher/report/report_environment.hpp"

#include "launcher/game/environment.hpp"
#include "launcher/settings/install_layout.hpp"

namespace launcher {

namespace json = common::json;

json::Value game_environment_for_report(const Settings& settings, const DataDirs& dirs, std::string_view captures,
                                        const std::vector<std::pair<std::string, std::string>>& environment,
                                        std::optional<std::uint32_t> refresh_hz, const Redaction& redact) {
  EnvironmentSources sources;
  // A variable the collected environment holds, whatever its value, keeps a default row out.
  sources.inherited = [&](std::string_view name) {
    for (const auto& [n, v] : environment)
      if (n == name) return true;
    return false;
  };
  sources.refresh_hz = refresh_hz;
  sources.reference_word = reference_elf_word;
  GameEnvironment env = build_game_environment(settings, dirs, captures, sources);
  // The credential store is never read for a report: the achievements are shown off.
  env.set("PC_RA_ENABLED", "0");
  for (const char* name : {"PC_RA_USERNAME", "PC_RA_PASSWORD", "PC_RA_HARDCORE", "PC_RA_NOTIFICATIONS"})
    env.remove(name);
  env.remove("QOR_INGAME_STATE");
  json::Object set;
  for (const auto& [name, value] : env.set_variables()) set.add(name, redact(name, value));
  json::Array removed;
  for (const std::string& name : env.removed())
    if (name != "QOR_INGAME_STATE") removed.emplace_back(name);
  return json::Object().add("set", std::move(set)).add("removed", std::move(removed));
}

}  // namespace launcher

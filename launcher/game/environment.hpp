#pragma once
// The game's environment: every player setting reaches the game as an environment variable (its only other
// input is the ELF path). One `GameEnvironment` is built per start from a copy of the settings, never from the
// live record, and from what the launcher's own environment, the display, the optimizer's capture request and
// the credential store give at that moment; the names, evaluation order and value formats are the protocol
// between launcher and game.
//
// The RetroAchievements password is one of the values: the environment must therefore never be logged, and
// it travels only in the child's environment block.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "launcher/settings/data_dirs.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

// Names ordered by their bytes; a name is in at most one of the two.
class GameEnvironment {
 public:
  void set(std::string name, std::string value);
  void remove(std::string name);
  const std::map<std::string, std::string>& set_variables() const { return set_; }
  const std::set<std::string>& removed() const { return removed_; }

 private:
  std::map<std::string, std::string> set_;
  std::set<std::string> removed_;
};

// What the build reads besides the settings and folders.
struct EnvironmentSources {
  // Whether the launcher's own environment already holds a value the game should inherit (the rows with a
  // default are then left alone).
  std::function<bool(std::string_view name)> inherited;
  // The refresh rate of the current display mode; none when unknown.
  std::optional<std::uint32_t> refresh_hz;
  // The stored RetroAchievements password of a user; empty function: the store is never read and the
  // achievements stay off.
  std::function<std::optional<std::string>(std::string_view user)> ra_password;
  // The XOR word the unchanged boot executable gives.
  std::uint32_t reference_word = 0;
};

// The live start's default rule: a variable of that name whose value is valid Unicode.
bool launcher_has_valid_value(std::string_view name);

GameEnvironment build_game_environment(const Settings& settings, const DataDirs& dirs, std::string_view capture,
                                       const EnvironmentSources& sources);

}  // namespace launcher

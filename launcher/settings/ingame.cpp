/*
 * Carries settings changed during play from a JSON file back into Settings. sync_ingame_state
 * reads the file and hands its text to merge_ingame_state, which takes over each member whose type
 * and value it accepts and leaves the other fields as they were. The file is then removed, so one
 * state is normally applied once. The result tells whether a member was accepted, even if its
 * value equals the old one.
 */
#include <array>
#include <cmath>
#include <string>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/settings/settings.hpp"

namespace launcher {

namespace json = common::json;

namespace {

constexpr std::array<std::string_view, 9> known_cheats = {
    "god_mode",     "one_hit_kill", "infinite_magic", "infinite_rage", "max_orbs",
    "all_upgrades", "all_powers",   "max_meters",     "unlock_extras",
};

// The game writes a few hundred bytes; anything far larger is not its file.
constexpr std::uint64_t max_ingame_state_bytes = 16u << 20;

// The CheatList normalisation: known ids in their fixed order, each once, joined with ",".
std::string normalize_cheat_list(std::string_view text) {
  // One mark per known id makes input order and repeats irrelevant: "
  // max_orbs,foo,god_mode,max_orbs" becomes "god_mode,max_orbs".
  std::array<bool, known_cheats.size()> present{};
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = common::trim_white_space(text.substr(0, comma));
    for (std::size_t i = 0; i < known_cheats.size(); ++i)
      if (piece == known_cheats[i]) present[i] = true;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < known_cheats.size(); ++i) {
    if (!present[i]) continue;
    if (!out.empty()) out += ',';
    out += known_cheats[i];
  }
  return out;
}

}  // namespace

bool merge_ingame_state(Settings& s, std::string_view text) {
  auto parsed = json::parse(text, {.duplicates = json::DuplicateKeys::last_wins});
  if (!parsed) return false;
  const json::Object* object = parsed->if_object();
  if (!object) return false;
  bool taken = false;

  auto flag = [&](std::string_view key, bool& field) {
    const json::Value* v = object->find(key);
    // A key that is missing or does not convert changes neither the field nor the result.
    if (auto b = v ? v->as_bool() : std::nullopt) {
      field = *b;
      taken = true;
    }
  };
  auto level = [&](std::string_view key, std::int32_t& field) {
    const json::Value* v = object->find(key);
    if (auto n = v ? v->as_integer<std::int64_t>() : std::nullopt) {
      // Clamping happens in 64 bits before the narrowing, so 5000000000 becomes 100 instead of
      // wrapping, and -5 becomes 0.
      field = static_cast<std::int32_t>(std::clamp<std::int64_t>(*n, 0, 100));
      taken = true;
    }
  };

  flag("showFps", s.showFps);
  flag("showGpu", s.showGpu);
  flag("showCpu", s.showCpu);
  flag("showRam", s.showRam);
  flag("vsync", s.vsync);
  flag("earlyFinish", s.earlyFinish);
  flag("fxaa", s.fxaa);
  level("brightness", s.brightness);
  level("contrast", s.contrast);
  level("gamma", s.gamma);
  level("saturation", s.saturation);

  if (const json::Value* v = object->find("internalResolution")) {
    const std::string* t = v->if_string();
    // The setting stays text, and just one digit from 1 to 8 passes: "4" is taken, "10" and "4x"
    // are not.
    if (t && t->size() == 1 && (*t)[0] >= '1' && (*t)[0] <= '8') {
      s.internalResolution = *t;
      taken = true;
    }
  }
  if (const json::Value* v = object->find("filter")) {
    const std::string* t = v->if_string();
    if (t && (*t == "bilinear" || *t == "pixel" || *t == "fsr")) {
      s.filter = *t;
      taken = true;
    }
  }
  if (const json::Value* v = object->find("sharpness")) {
    // std::clamp would let a NaN through, hence the finite test first. After it, 0.456 is stored
    // as 0.46 and 1.7 as 1.0.
    if (auto d = v->as_double(); d && std::isfinite(*d)) {
      s.sharpness = std::round(std::clamp(*d, 0.0, 1.0) * 100.0) / 100.0;  // std::round: half away from zero
      taken = true;
    }
  }
  if (const json::Value* v = object->find("fpsLimit")) {
    if (auto n = v->as_integer<std::int64_t>()) {
      // Two limits exist here: 90 and below become 60, 91 and above become 120.
      s.fpsLimit = *n < 91 ? 60 : 120;
      taken = true;
    }
  }
  // With achievements on in hardcore mode the cheats member is ignored and does not count as
  // taken.
  if (!(s.retroAchievementsEnabled && s.retroAchievementsHardcore)) {
    if (const json::Value* v = object->find("cheats")) {
      if (const std::string* t = v->if_string()) {
        // The list replaces the old one, so an empty string turns all cheats off.
        s.cheats = normalize_cheat_list(*t);
        taken = true;
      }
    }
  }
  return taken;
}

bool sync_ingame_state(Settings& s, const std::filesystem::path& path) {
  auto text = common::read_text_file(path, max_ingame_state_bytes);
  // This return leaves the file where it is.
  if (!text || !common::is_valid_utf8(*text)) return false;
  bool taken = merge_ingame_state(s, *text);
  std::error_code ignored;
  // Removal follows even when the JSON was unusable. If it fails, a later call merges the same
  // state again.
  std::filesystem::remove(path, ignored);
  return taken;
}

}  // namespace launcher

/*
 * Turns one settings record into the variables a game start must set and those it must remove.
 * build_game_environment fills a GameEnvironment from top to bottom, and the last call for a name
 * wins. Some rows yield to an inherited value, some are set or removed by a condition, and the
 * rest are set outright. Order matters near the end: the disc choice feeds the achievements
 * decision, and hardcore mode takes back the cheats set earlier.
 */
#include "launcher/game/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <new>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/elfcheck/elfcheck.hpp"
#include "launcher/game/key_bindings.hpp"
#include "launcher/game/pad_values.hpp"
#include "launcher/settings/install_layout.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view game_title = "Qor Valen";
constexpr double default_scale = 2;
constexpr double min_scale = 0.25, max_scale = 8;

std::string on_off(bool b) { return b ? "1" : "0"; }

// Gives a scale from 0.25 to 8. "auto", unreadable text, NaN and values above 8 fall back to 2,
// while values that are too small are raised: "9" gives 2, "0.1" gives 0.25.
double internal_scale(std::string_view text) {
  if (text == "auto") return default_scale;
  // std::from_chars accepts no leading plus, so one is dropped here; the check below then refuses
  // "+-1", which would otherwise pass as -1.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (digits.starts_with('-') && text.starts_with('+')) || ec != std::errc() ||
      end != digits.data() + digits.size())
    return default_scale;
  double s = (std::isnan(v) || v > max_scale) ? default_scale : std::max(v, min_scale);
  return std::clamp(s, min_scale, max_scale);
}

std::string picture_value(std::int32_t v) { return std::to_string(std::clamp(v, 0, 100)); }

// A file that is unreadable, shorter than one 32-bit word or too large for memory simply does not
// match, so the start goes on without achievements.
bool elf_identity_matches(const fs::path& elf, std::uint32_t reference) {
  try {
    auto bytes = common::read_file(elf);
    if (!bytes || bytes->size() < 4) return false;
    return disc::elf_word_xor(*bytes) == reference;
  } catch (const std::bad_alloc&) {
    return false;  // a file too large to hold is not the game's ELF
  }
}

}  // namespace

void GameEnvironment::set(std::string name, std::string value) {
  // Leaving the other container first keeps a name in at most one of them, and it must happen
  // before the name is moved away.
  removed_.erase(name);
  set_[std::move(name)] = std::move(value);
}

void GameEnvironment::remove(std::string name) {
  set_.erase(name);
  removed_.insert(std::move(name));
}

bool launcher_has_valid_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v && common::is_valid_utf8(v);
}

GameEnvironment build_game_environment(const Settings& s, const DataDirs& dirs, std::string_view capture,
                                       const EnvironmentSources& src) {
  GameEnvironment env;
  // An inherited name ends up neither set nor removed, which leaves the launcher's own value in
  // place. Without an `inherited` function the default is written.
  auto with_default = [&](std::string name, std::string value) {
    if (!src.inherited || !src.inherited(name)) env.set(std::move(name), std::move(value));
  };
  // A false condition records a removal instead of just skipping the name, so a value the launcher
  // inherited can be told apart from one to pass on.
  auto set_or_remove = [&](std::string name, bool condition, std::string value) {
    if (condition)
      env.set(std::move(name), std::move(value));
    else
      env.remove(std::move(name));
  };
  const double scale = internal_scale(s.internalResolution);
  // An unknown rate, 0 or 1 counts as 60.
  const std::uint32_t hz = src.refresh_hz && *src.refresh_hz >= 2 ? *src.refresh_hz : 60;
  // NaN is caught first because std::clamp would hand it through.
  const double sharp = std::isnan(s.sharpness) ? 0 : std::clamp(s.sharpness, 0.0, 1.0);
  const std::string filter = s.filter.empty() ? "fsr" : s.filter;
  const bool high_fps = s.fpsLimit > 90;

  with_default("VRX_GS_WORKER", "1");
  with_default("QOR_GS_FINISH_ASYNC", "1");
  with_default("QOR_AUDIO_DEVICE", "default");
  with_default("QOR_PERF_DIAG", "1");
  with_default("QOR_PERF_FRAME_PC", "0x001837B8");
  with_default("QOR_NATIVE_CHEATS_MENU", "1");
  set_or_remove("QOR_SKIP_FMV", s.skipVideos, "1");
  set_or_remove("QOR_FAST_BOOT", s.fastBoot, "1");
  {
    auto replacements = s.customTextures ? replacements_dir(s.elf) : std::nullopt;
    set_or_remove("QOR_TEXTURE_REPLACE", replacements.has_value(),
                  replacements ? common::path_text(*replacements) : "");
  }
  set_or_remove("QOR_TEXTURE_REPLACE_SYNC", !s.asyncTextures, "1");
  env.set("PC_DMC5_CONTROLS", on_off(s.dmc5Controls));
  set_or_remove("PC_PAD_FACE_MAP", !s.padButtons.empty(), s.padButtons);
  env.set("QOR_PAD_LIST_FILE", common::path_text(pad_devices_file(dirs)));
  {
    // Only 32 hexadecimal digits count as a GUID. The cast is needed because std::isxdigit is
    // undefined for negative char values.
    bool guid = s.padDevice.size() == 32 && std::all_of(s.padDevice.begin(), s.padDevice.end(), [](char c) {
                  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                });
    set_or_remove("QOR_PAD_DEVICE", guid, s.padDevice);
    auto line = sdl_mapping_string(s.padDevice, s.padDeviceName, s.padSdlMap);
    set_or_remove("QOR_PAD_SDL_MAPPING", line && !line->empty(), line ? *line : "");
  }
  set_or_remove("PC_PAD_MAP", !s.padMap.empty() && pad_map_check(s.padMap).has_value(), s.padMap);
  env.set("PC_ESC_QUITS", on_off(s.escQuits));
  env.set("QOR_CANCEL", on_off(s.cancelAnimations));
  {
    // Actions without codes have no entry, so the text is empty, and the variable removed, only
    // when no action has a code.
    std::string keys = format_pc_keys(key_bindings(s.keys));
    set_or_remove("PC_KEYS", !keys.empty(), keys);
  }
  set_or_remove("PC_CHEATS", !s.cheats.empty(), s.cheats);
  {
    // The check tolerates white space around the shortcut, so the game is given the trimmed text.
    std::string shortcut(common::trim_white_space(common::utf8_lossy(s.cheatsShortcut)));
    set_or_remove("PC_CHEATS_SHORTCUT", cheats_shortcut_check(s.cheatsShortcut), shortcut);
  }
  env.set("PC_LANGUAGE", s.language.empty() ? "en" : s.language);
  env.set("PC_SCREEN", s.displayMode == "fullscreen" ? "fullscreen" : "window");
  env.set("PC_WIDTH", std::to_string(s.widthPx));
  env.set("PC_HEIGHT", std::to_string(s.heightPx));
  env.set("PC_TITLE", std::string(game_title));
  env.set("PC_PANEL", "0");
  if (common::path_exists(icon_file(dirs), common::Links::followed))
    env.set("PC_ICON", common::path_text(icon_file(dirs)));
  {
    // With "16:9" and widescreen on, both variables carry "16:9"; with widescreen off,
    // PC_WIDESCREEN is removed and PC_ASPECT becomes "4:3". `stretch` matters only while the
    // aspect mode is empty.
    bool wide = !s.aspectMode.empty() && s.widescreen && s.aspectMode != "4:3";
    set_or_remove("PC_WIDESCREEN", wide, s.aspectMode);
    env.set("PC_ASPECT", wide                    ? s.aspectMode
                         : !s.aspectMode.empty() ? std::string("4:3")
                         : s.stretch             ? std::string("stretch")
                                                 : std::string("auto"));
  }
  env.set("PC_FILTER", filter);
  // This scale runs backwards, from "2.00" for no sharpness to "0.00" for full; QOR_SHARPEN below
  // rises from "0.00" to "0.50" instead.
  env.set("PC_SHARPNESS", fmt::format("{:.2f}", (1 - sharp) * 2));
  set_or_remove("PC_FXAA", s.fxaa, "1");
  // 50 is the neutral value of the four picture settings and is expressed by the variable being
  // absent. Other values are clamped, so 130 is sent as "100".
  set_or_remove("PC_BRIGHTNESS", s.brightness != 50, picture_value(s.brightness));
  set_or_remove("PC_CONTRAST", s.contrast != 50, picture_value(s.contrast));
  set_or_remove("PC_GAMMA", s.gamma != 50, picture_value(s.gamma));
  set_or_remove("PC_SATURATION", s.saturation != 50, picture_value(s.saturation));
  env.set("QOR_PROGRESSIVE", on_off(s.progressive480p));
  env.set("QOR_SCALER", filter == "fsr" ? "sharp" : "bilinear");
  env.set("QOR_SHARPEN", filter == "fsr" ? fmt::format("{:.2f}", sharp * 0.5) : std::string("0"));
  {
    // Scales below 1 get two decimals because one would lose part of the minimum 0.25.
    std::string scale_text = scale >= 1 ? fmt::format("{:.1f}", scale) : fmt::format("{:.2f}", scale);
    env.set("VRX_GS_SCALE", scale_text);
    env.set("VRX_GS_HW_SCALE", scale_text);
  }
  env.set("PC_FALLBACK_SMOOTHNESS", "0");
  with_default("QOR_PRESENT_BLOCKING", "0");
  with_default("QOR_SHARED_WAIT_US", "0");
  env.set("PC_GAME_FPS", "60");
  // Above a limit of 90 the window follows the display within 60 to 120: 75 Hz gives 75, 144 Hz
  // gives 120. A limit of exactly 90 still gives 60.
  env.set("PC_WINDOW_FPS", high_fps ? std::to_string(std::clamp<std::uint32_t>(hz, 60, 120)) : std::string("60"));
  set_or_remove("PC_LOGIC_FPS", high_fps, "120");
  with_default("QOR_PRESENT_MIN_INTERVAL_US", high_fps ? "6666" : "13333");
  set_or_remove("PC_VSYNC", s.vsync, "1");
  set_or_remove("PC_SHOW_FPS", s.showFps, "1");
  env.set("PC_SHOW_GPU", on_off(s.showGpu));
  env.set("PC_SHOW_CPU", on_off(s.showCpu));
  env.set("PC_SHOW_RAM", on_off(s.showRam));
  env.set("QOR_GS_EARLY_FINISH", on_off(s.earlyFinish));
  env.set("QOR_FX_SHADOWS", on_off(s.fxShadows));
  env.set("QOR_FX_ADDITIVE", on_off(s.fxAdditive));
  env.set("QOR_FX_FILTER", on_off(s.fxFilter));

  bool iso_set = false;
  if (!s.iso.empty()) {
    env.set("QOR_ISO", s.iso);
    iso_set = true;
  } else {
    // A relative ELF path resolves against the launcher's working folder.
    fs::path folder = common::path_from_utf8(s.elf).parent_path();
    // A bare file name has an empty parent path, which stands for the working folder.
    fs::path listed = folder.empty() ? fs::path(".") : folder;
    // A .disc_layout entry beside the ELF takes precedence over an ISO in the same folder, and
    // iso_set then stays false.
    if (common::path_exists(listed / ".disc_layout", common::Links::not_followed)) {
      env.remove("QOR_ISO");
    } else if (auto found = first_iso_in_dir(listed); found && !common::path_text(*found).empty()) {
      env.set("QOR_ISO", common::path_text(*found));
      iso_set = true;
    } else {
      env.remove("QOR_ISO");
    }
  }
  if (!capture.empty()) env.set("QOR_VU1_CAPTURE", std::string(capture));

  std::optional<std::string> password;
  std::string user(common::trim_white_space(common::utf8_lossy(s.retroAchievementsUser)));
  // The credential store is asked only when achievements are enabled and a lookup was supplied.
  if (s.retroAchievementsEnabled && src.ra_password) password = src.ra_password(s.retroAchievementsUser);
  fs::path elf_path = common::path_from_utf8(s.elf);
  // The ELF must match the reference word even when an ISO is set; without an ISO it must also be
  // a regular file, not a link. The identity check comes last because it reads the whole file.
  bool ra_active = s.retroAchievementsEnabled && password && !password->empty() && !user.empty() &&
                   (iso_set || common::is_regular_file(elf_path, common::Links::not_followed)) &&
                   elf_identity_matches(elf_path, src.reference_word);
  env.set("PC_RA_ENABLED", on_off(ra_active));
  if (ra_active) {
    env.set("PC_RA_USERNAME", user);
    env.set("PC_RA_PASSWORD", *password);
    env.set("PC_RA_HARDCORE", on_off(s.retroAchievementsHardcore));
    env.set("PC_RA_NOTIFICATIONS", on_off(s.retroAchievementsNotifications));
    // Hardcore play excludes cheats, so this must stay after the PC_CHEATS row, which would
    // otherwise set them again.
    if (s.retroAchievementsHardcore) env.remove("PC_CHEATS");
  } else {
    // PC_RA_ENABLED stays set to "0", while the account values are removed by name so that
    // inherited ones are not left standing.
    for (std::string_view name : {"USERNAME", "PASSWORD", "HARDCORE", "NOTIFICATIONS"})
      env.remove("PC_RA_" + std::string(name));
  }
  with_default("VRX_GS_SHADER_CACHE_DIR", common::path_text(shaders_dir(dirs)));
  return env;
}

}  // namespace launcher

/*
 * Brings a loaded settings record up to the current version and resets the game options to their
 * defaults. Both functions change the record in place and take the screen's size to choose what
 * depends on its shape.
 */
#include "launcher/settings/settings.hpp"

#include <algorithm>

namespace launcher {

namespace {

// The aspect mode of a screen: "32:9", "21:9", "16:9", "16:10" or "4:3".
std::string_view aspect_mode_for(std::uint32_t width, std::uint32_t height) {
  // A height of 0 counts as 1, which avoids a division by zero. The limits are tried from the
  // widest down: 3440 x 1440 is 2.39 and gives "21:9", 1280 x 800 is 1.6 and gives "16:10".
  const double ratio = static_cast<double>(width) / static_cast<double>(std::max<std::uint32_t>(height, 1));
  if (ratio >= 3.0) return "32:9";
  if (ratio >= 2.2) return "21:9";
  if (ratio >= 1.7) return "16:9";
  if (ratio >= 1.5) return "16:10";
  return "4:3";
}

}  // namespace

void upgrade_settings(Settings& s, bool portuguese, std::uint32_t width, std::uint32_t height) {
  // Each step brings content of one older version forward; an old record passes through every later step.
  const std::uint32_t v = s.settingsVersion;
  if (v <= 1) s.fastBoot = false;
  if (v <= 2) s.internalResolution = "2";
  if (v <= 5) s.skipVideos = false;
  if (v <= 6) {
    s.dmc5Controls = false;
    s.padButtons.clear();
  }
  if (v <= 9) s.optimizeDuringGame = false;
  if (v <= 11) s.fpsLimit = 60;
  if (v <= 12 && s.showFps) {
    s.showGpu = true;
    s.showCpu = true;
    s.showRam = true;
  }
  if (v <= 13) {
    // Runs after the step that sets 60, so older records stay at 60. For versions 12 and 13 a
    // limit of 75 becomes 60 and 144 becomes 120.
    s.fpsLimit = s.fpsLimit <= 90 ? 60 : 120;
    s.settingsVersion = current_settings_version;
  }

  // Not tied to a version: an empty or unknown language is replaced on each call.
  if (s.language != "en" && s.language != "pt-BR") s.language = portuguese ? "pt-BR" : "en";
  if (s.aspectMode.empty()) s.aspectMode = aspect_mode_for(width, height);
}

void apply_game_option_defaults(Settings& s, std::uint32_t width, std::uint32_t height) {
  const Settings d = default_settings();
  const double ratio = static_cast<double>(width) / static_cast<double>(std::max<std::uint32_t>(height, 1));
  // Fields not listed, such as language, secondsPlayed and autoUpdate, keep their values, so a new
  // game option needs its own line here.
  s.gpu = d.gpu;
  s.displayMode = d.displayMode;
  s.widthPx = d.widthPx;
  // A 1920 x 1200 screen has ratio 1.6 and gets 800, a 1920 x 1080 one gets 720.
  s.heightPx = ratio < 1.7 ? 800 : 720;
  s.aspectMode = aspect_mode_for(width, height);
  s.widescreen = d.widescreen;
  s.stretch = d.stretch;
  s.filter = d.filter;
  s.sharpness = d.sharpness;
  s.fxaa = d.fxaa;
  s.progressive480p = d.progressive480p;
  s.brightness = d.brightness;
  s.contrast = d.contrast;
  s.gamma = d.gamma;
  s.saturation = d.saturation;
  s.internalResolution = d.internalResolution;
  s.fpsLimit = d.fpsLimit;
  s.vsync = d.vsync;
  s.showFps = d.showFps;
  s.showGpu = d.showGpu;
  s.showCpu = d.showCpu;
  s.showRam = d.showRam;
  s.fxShadows = d.fxShadows;
  s.fxAdditive = d.fxAdditive;
  s.fxFilter = d.fxFilter;
  s.skipVideos = d.skipVideos;
  s.fastBoot = d.fastBoot;
  s.dmc5Controls = d.dmc5Controls;
  s.padButtons = d.padButtons;
  s.padMap = d.padMap;
  s.padDevice = d.padDevice;
  s.padDeviceName = d.padDeviceName;
  s.cancelAnimations = d.cancelAnimations;
  s.escQuits = d.escQuits;
  s.minimizeOnPlay = d.minimizeOnPlay;
  s.cheats = d.cheats;
  s.cheatsShortcut = d.cheatsShortcut;
}

}  // namespace launcher

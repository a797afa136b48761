#pragma once
// The record behind the golden files changed.json and changed-array.json: one changed value of every kind
// (texts with escapes and raw UTF-8, negative and extreme integers, a fraction, a flag).
#include "launcher/settings/settings.hpp"

namespace settings_fixtures {

inline launcher::Settings changed_settings() {
  launcher::Settings s = launcher::default_settings();
  s.language = "pt-BR";
  s.gpu = "rendimiento";
  s.widthPx = -1;
  s.aspectMode = "16:9";
  s.sharpness = 0.05;
  s.elf = "/home/p\xC3\xA9/QorValen-PC/game/SCUS_912.04";
  s.keys = "move=W\tA\n\"jump\"=\\Space\x1F";
  s.settingsVersion = 4294967295u;
  s.secondsPlayed = 18446744073709551615u;
  s.lastSession = 3600;
  s.optimizationCompiled = 12;
  s.autoUpdate = true;
  return s;
}

}  // namespace settings_fixtures

#pragma once
// The launcher's icon: a 256 x 256 RGBA PNG, drawn at start-up and written to <data>/icon.png when that file
// is missing (the game shows it on its window).
#include <cstdint>
#include <vector>

namespace launcher::app {

std::vector<std::uint8_t> launcher_icon_png();

}  // namespace launcher::app

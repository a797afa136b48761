#pragma once
// The web interface's files compiled into the launcher, Brotli-compressed; generated at build time from the
// web folder (see launcher/app/CMakeLists.txt).
#include <span>
#include <string_view>

namespace launcher::app {

struct EmbeddedAsset {
  std::string_view path;    // served path, begins with "/"
  std::string_view brotli;  // compressed contents
};

std::span<const EmbeddedAsset> embedded_assets();

}  // namespace launcher::app

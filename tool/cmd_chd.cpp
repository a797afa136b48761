#include "tool/commands.hpp"
namespace tool {
CommandOutcome chd_info_command(const std::string&) { return common::error_text("not built yet"); }
CommandOutcome chd_extract_command(const std::string&, const std::string&) {
  return common::error_text("not built yet");
}
}  // namespace tool

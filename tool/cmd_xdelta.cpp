#include "tool/commands.hpp"
namespace tool {
CommandOutcome xdelta_apply_command(const std::string&, const std::string&, const std::string&) {
  return common::error_text("not built yet");
}
}  // namespace tool

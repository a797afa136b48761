#include "tool/commands.hpp"
namespace tool {
CommandOutcome mc_format_command(const std::string&) { return common::error_text("not built yet"); }
CommandOutcome mc_check_command(const std::string&) { return common::error_text("not built yet"); }
}  // namespace tool

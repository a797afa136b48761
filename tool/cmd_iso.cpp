#include "tool/commands.hpp"
namespace tool {
CommandOutcome iso_extract_command(std::span<const std::string>) { return common::error_text("not built yet"); }
}  // namespace tool

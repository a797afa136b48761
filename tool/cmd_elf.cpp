#include "tool/commands.hpp"
namespace tool {
CommandOutcome verify_elf_command(std::span<const std::string>) { return common::error_text("not built yet"); }
}  // namespace tool

#pragma once
// The console tool's sub-command handlers. Arguments arrive as UTF-8 text, exactly as typed; each handler
// prints its own results and tagged diagnostics and returns an exit code, or an error text that the command
// line prints on standard error with exit code 2.
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <string>

#include "common/command_outcome.hpp"
#include "generators/vu1/vu1_commands.hpp"

namespace tool {

using common::CommandOutcome;

// The whole entry of the program: reads the process arguments, returns the exit code.
int run_command_line(int argc, char** argv);
// The same over arguments already taken as UTF-8 text (without the program name).
int run_command_line(std::span<const std::string> args);

// Maps a handler's outcome to the exit status: codes 0..255 kept, others 1; an error text goes to standard
// error with status 2.
int exit_status(const CommandOutcome& outcome);

// The tool's usage text, without a final line feed (for handlers that judge their own arguments).
std::string_view usage_text();

// Every argument except "--only"/"--map" with the value that follows each, and any other argument of two or
// more characters that begins with "--".
std::vector<std::string_view> positional_arguments(std::span<const std::string> args);

// The vu1n-gen options from the whole argument list (A[0] = "vu1n-gen", A[1] = the output folder); none when
// an option lacks a valid value, which is a usage error.
std::optional<gen::Vu1nGenOptions> vu1n_gen_options(std::span<const std::string> args);

CommandOutcome verify_elf_command(std::span<const std::string> args);
CommandOutcome iso_extract_command(std::span<const std::string> args);
CommandOutcome chd_info_command(const std::string& chd);
CommandOutcome chd_extract_command(const std::string& chd, const std::string& output);
CommandOutcome xdelta_apply_command(const std::string& patch, const std::string& base, const std::string& output);
// The memory-card sub-commands print their own success lines (mc-format's "[mc-format] formatted ..." and
// mc-check's report), so the command line only maps the outcome.
CommandOutcome mc_format_command(const std::string& card);
CommandOutcome mc_check_command(const std::string& card);

}  // namespace tool

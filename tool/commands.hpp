#pragma once
// The console tool's sub-command handlers. Arguments arrive as UTF-8 text, exactly as typed; each handler
// prints its own results and tagged diagnostics and returns an exit code, or an error text that the command
// line prints on standard error with exit code 2.
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_outcome.hpp"
#include "generators/vu1/vu1_commands.hpp"

namespace tool {

using common::CommandOutcome;

// How many arguments may follow a sub-command's name (and action); any other count is a usage error.
struct Arity {
  std::size_t min = 0;
  std::size_t max = std::numeric_limits<std::size_t>::max();
  bool last_is_output = false;  // the last argument names an output file: an empty one is a usage error too
  constexpr Arity output_last() const {
    Arity arity = *this;
    arity.last_is_output = true;
    return arity;
  }
};
constexpr Arity exactly(std::size_t n) { return {n, n}; }
constexpr Arity at_least(std::size_t n) { return {.min = n}; }
// The handler judges its own arguments.
constexpr Arity any_count() { return {}; }

// One sub-command of the tool: its words, the rest of its usage line, its arity and its handler, which gets the
// whole argument list (A[0] the name, A[1] the action when there is one).
struct SubCommand {
  std::string_view name;
  std::string_view action;    // the second word of a family's sub-commands ("apply", "verify"), or empty
  std::string_view synopsis;  // what follows the words in the usage
  Arity arity;                // arguments after the name and action
  CommandOutcome (*handler)(std::span<const std::string> args);
};

// Every sub-command, in the order the usage lists them.
std::span<const SubCommand> sub_commands();
// A sub-command's usage line without "  discwright ": "chd-info CHD".
std::string usage_line(const SubCommand& command);

// The whole entry of the program: reads the process arguments, returns the exit code.
int run_command_line(int argc, char** argv);
// The same over arguments already taken as UTF-8 text (without the program name).
int run_command_line(std::span<const std::string> args);

// Maps a handler's outcome to the exit status: codes 0..255 kept, others 1; an error text goes to standard
// error with status 2.
int exit_status(const CommandOutcome& outcome);

// The tool's usage text, without a final line feed (for handlers that judge their own arguments): "usage:" and a
// line per sub-command of the table.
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

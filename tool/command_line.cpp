/*
 * Turns the program's arguments into one sub-command call and its outcome into an exit status. A
 * single table holds each sub-command's name, action, synopsis, argument count and handler, and
 * both the usage text and the dispatch read it, so the two cannot drift apart. run_command_line
 * deals with help, checks the text encoding, finds the table entry, tests the count and only then
 * calls the handler. The handlers index their arguments without further tests, so they depend on
 * that order.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/iop/iop_commands.hpp"
#include "generators/iop/irx_overrides.hpp"
#include "generators/vu1/vu1_commands.hpp"
#include "tool/commands.hpp"

namespace tool {

namespace {

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int usage_error() {
  write_line(stderr, usage_text());
  return 2;
}

// A usage error as a handler's outcome: the same usage text on standard error, status 2.
CommandOutcome usage_outcome() { return common::error_text(std::string(usage_text())); }

}  // namespace

// A code outside 0 to 255 becomes 1, because many systems keep only the low eight bits: 256 would
// otherwise reach the caller as 0, a success. An outcome holding text is an error message: it goes
// to standard error with status 2.
int exit_status(const CommandOutcome& outcome) {
  if (const int* code = std::get_if<0>(&outcome)) return (*code >= 0 && *code <= 255) ? *code : 1;
  write_line(stderr, std::get<1>(outcome));
  return 2;
}

namespace {

common::fs::path as_path(const std::string& text) { return common::path_from_utf8(text); }

// The table's minimum of two arguments guarantees a[1] and a[2], so the search for options starts
// at 3. Only the first --overrides counts; without a value after it the built-in list stays in
// use.
CommandOutcome run_iop_gen(std::span<const std::string> a) {
  std::string overrides(gen::DEFAULT_IRX_OVERRIDES);
  std::optional<common::fs::path> overrides_file;
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (a[i] != "--overrides") continue;
    if (i + 1 < a.size()) {
      auto text = common::read_text_file(as_path(a[i + 1]));
      // The list is text: bytes that are not UTF-8 cannot be read as it.
      if (text && !common::is_valid_utf8(*text))
        text = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      if (!text) return common::error_text(common::path_error_text(a[i + 1], text.error()));
      overrides = std::move(*text);
      // Set only when the list came from a file, so the generator receives no path along with the
      // built-in list.
      overrides_file = as_path(a[i + 1]);
    }
    break;
  }
  return gen::iop_gen(as_path(a[1]), as_path(a[2]), overrides, overrides_file);
}

}  // namespace

// Expects the sub-command's name in a[0] and takes a[1] as the output folder whatever it looks
// like. None is returned for a missing folder, an option without its value or a part count that
// does not parse; the table's handler answers that with the usage text.
std::optional<gen::Vu1nGenOptions> vu1n_gen_options(std::span<const std::string> a) {
  if (a.size() < 2) return std::nullopt;
  gen::Vu1nGenOptions options;
  options.output_folder = as_path(a[1]);
  // The default is set before the options are read so that they can clear or replace it. The last
  // one wins: "--no-cache --cache f" ends with f, the reverse order with no cache.
  options.cache_file = options.output_folder / ".vu1n-cache";
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string& word = a[i];
    if (word == "--no-cache") {
      options.cache_file.reset();
    } else if (word == "--heads" || word == "--cache" || word == "--parts") {
      if (i + 1 >= a.size()) return std::nullopt;
      // Moving the index here consumes the value, which would otherwise be taken as an input on
      // the next round.
      const std::string& value = a[++i];
      if (word == "--heads") {
        options.heads_file = as_path(value);
      } else if (word == "--cache") {
        options.cache_file = as_path(value);
      } else {
        auto parts = common::parse_unsigned<std::size_t>(value);
        if (!parts) return std::nullopt;
        options.parts = *parts;
      }
    } else {
      options.inputs.push_back(as_path(word));
    }
  }
  return options;
}

// The views point into args, which must outlive the result. Options that take a value have to be
// listed here, or their value counts as positional: "game.iso --only A,B out" gives game.iso and
// out.
std::vector<std::string_view> positional_arguments(std::span<const std::string> args) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--only" || a == "--map") {
      ++i;  // its value goes with it; when it is the last argument nothing more is skipped
      continue;
    }
    // Empty words and words with a single dash are kept. iso-extract relies on the former to
    // refuse an empty output folder instead of missing it.
    if (a.size() >= 2 && a.starts_with("--")) continue;
    out.push_back(a);
  }
  return out;
}

namespace {

using Args = std::span<const std::string>;

// Each sub-command once, in the order the usage lists them. A handler gets the whole argument list (A[0] is the
// sub-command's name, A[1] its action when it has one) once the count has passed.
const SubCommand SUB_COMMANDS[] = {
    {"verify-elf", "", "ELF [--map funcmap.csv] [--allow-modified]", any_count(),
     [](Args a) { return verify_elf_command(a.subspan(1)); }},
    {"iso-extract", "", "ISO [OUTDIR] [--list] [--only NAME,NAME] [--layout]", any_count(),
     [](Args a) { return iso_extract_command(a.subspan(1)); }},
    {"vu1-manifest", "apply", "ELF MANIFEST OUTDIR", exactly(3),
     [](Args a) { return gen::vu1_manifest_apply(as_path(a[2]), as_path(a[3]), as_path(a[4])); }},
    {"vu1-manifest", "verify", "ELF MANIFEST CAPTURES", exactly(3),
     [](Args a) { return gen::vu1_manifest_verify(as_path(a[2]), as_path(a[3]), as_path(a[4])); }},
    {"vu1-manifest", "extend", "ELF MANIFEST CAPTURES OUT", exactly(4),
     [](Args a) { return gen::vu1_manifest_extend(as_path(a[2]), as_path(a[3]), as_path(a[4]), as_path(a[5])); }},
    {"vu1-programs", "apply", "ELF MANIFEST OUTDIR", exactly(3),
     [](Args a) { return gen::vu1_programs_apply(as_path(a[2]), as_path(a[3]), as_path(a[4])); }},
    {"vu1-programs", "report", "ELF MANIFEST", exactly(2),
     [](Args a) { return gen::vu1_programs_report(as_path(a[2]), as_path(a[3])); }},
    {"iop-manifest", "apply", "GAMEDIR MANIFEST OUTDIR", exactly(3),
     [](Args a) { return gen::iop_manifest_apply(as_path(a[2]), as_path(a[3]), as_path(a[4])); }},
    {"iop-manifest", "verify", "GAMEDIR MANIFEST DUMPDIR", exactly(3),
     [](Args a) { return gen::iop_manifest_verify(as_path(a[2]), as_path(a[3]), as_path(a[4])); }},
    {"iop-gen", "", "DUMPDIR OUTDIR [--overrides FILE]", at_least(2), run_iop_gen},
    {"vu1n-gen", "", "OUTDIR INPUT... [--heads heads.txt] [--parts N] [--cache FILE | --no-cache]", at_least(1),
     [](Args a) {
       auto options = vu1n_gen_options(a);
       return options ? gen::vu1n_gen_command(*options) : usage_outcome();
     }},
    // An empty output names no file: its temporary name would be ".part" in the current folder.
    {"xdelta-apply", "", "PATCH BASE_ISO OUTPUT_ISO", exactly(3).output_last(),
     [](Args a) { return xdelta_apply_command(a[1], a[2], a[3]); }},
    {"chd-info", "", "CHD", exactly(1), [](Args a) { return chd_info_command(a[1]); }},
    {"chd-extract", "", "CHD OUTPUT_ISO", exactly(2).output_last(),
     [](Args a) { return chd_extract_command(a[1], a[2]); }},
    {"mc-format", "", "CARD.ps2", exactly(1), [](Args a) { return mc_format_command(a[1]); }},
    {"mc-check", "", "CARD.ps2", exactly(1), [](Args a) { return mc_check_command(a[1]); }},
};

std::string make_usage_text() {
  std::string text = "usage:";
  for (const SubCommand& c : SUB_COMMANDS) text += "\n  discwright " + usage_line(c);
  return text;
}

}  // namespace

std::span<const SubCommand> sub_commands() { return SUB_COMMANDS; }

// An entry without an action leaves no gap: "chd-info CHD", against "vu1-programs report ELF
// MANIFEST".
std::string usage_line(const SubCommand& command) {
  std::string line(command.name);
  if (!command.action.empty()) line += " " + std::string(command.action);
  return line + " " + std::string(command.synopsis);
}

std::string_view usage_text() {
  // Built on the first call and kept until the program ends, so the returned view stays valid for
  // callers that hold on to it.
  static const std::string text = make_usage_text();
  return text;
}

int run_command_line(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would put the range's
  // start past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_command_line(args);
}

int run_command_line(std::span<const std::string> a) {
  // Help is looked for in every position and before any other test, so "chd-info --help" prints
  // the usage with status 0 instead of probing a file of that name.
  for (const auto& arg : a) {
    if (arg == "-h" || arg == "--help") {
      write_line(stdout, usage_text());
      return 0;
    }
  }
  // Arguments are handled as UTF-8 text; one that is not valid text cannot name a file faithfully.
  for (const auto& arg : a)
    if (!common::is_valid_utf8(arg)) return usage_error();
  if (a.empty()) return usage_error();

  for (const SubCommand& c : SUB_COMMANDS) {
    if (a[0] != c.name) continue;
    // Entries may share a name and differ by action. An unknown or absent action matches none of
    // them, and the loop runs out into the usage error.
    if (!c.action.empty() && (a.size() < 2 || a[1] != c.action)) continue;
    // The name and the action are not counted: "vu1-manifest apply E M O" has five words and
    // counts as 3. Options and their values do count, which is why entries with options have open
    // upper limits.
    const std::size_t count = a.size() - (c.action.empty() ? 1 : 2);
    if (count < c.arity.min || count > c.arity.max) return usage_error();
    if (c.arity.last_is_output && a.back().empty()) return usage_error();
    return exit_status(c.handler(a));
  }
  return usage_error();
}

}  // namespace tool

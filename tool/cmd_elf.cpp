// verify-elf: checks the game executable against the function map and names its edition.
#include <cstdio>
#include <string>
#include <string_view>

#include "disc/elfcheck/elfcheck.hpp"
#include "tool/commands.hpp"

namespace tool {

namespace {

constexpr std::string_view DEFAULT_MAP_PATH = "Vellmoor/games/scus-91204/funcmap.csv";
constexpr std::string_view MODIFIED_LINE =
    "[qor-elf] Modified ELF: the map fits, but its compatibility is NOT verified.";

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

// The arguments come without the sub-command's name. Status 0 means the executable is accepted, 1
// that the check could not be carried out, and 2 a usage error or a modified executable.
// Positional words after the first are ignored.
CommandOutcome verify_elf_command(std::span<const std::string> args) {
  const auto positional = positional_arguments(args);
  if (positional.empty()) {
    write_line(stderr, usage_text());
    return common::exit_code(2);
  }
  const std::string_view elf_path = positional.front();

  std::string_view map_path = DEFAULT_MAP_PATH;
  // The first --map decides; as the last argument it has no value and the default path stays.
  // positional_arguments skips the same value, so "--map m.csv game.elf" yields game.elf as the
  // executable.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--map") {
      if (i + 1 < args.size()) map_path = args[i + 1];
      break;
    }
  bool allow_modified = false;
  for (const auto& a : args) allow_modified |= a == "--allow-modified";

  auto report = disc::check_elf_with_map(elf_path, map_path);
  if (!report) {
    write_line(stderr, "[qor-elf] " + report.error());
    return common::exit_code(1);
  }
  // The report is printed before the verdict, so a modified executable that ends with status 2 has
  // its JSON on standard output too.
  write_line(stdout, disc::elf_report_json(*report));
  switch (disc::elf_identity(*report)) {
    case disc::ElfIdentity::KnownEdition: return common::exit_code(0);
    case disc::ElfIdentity::SameCode:
      write_line(stdout,
                 "[qor-elf] Translated or re-released disc: the code is the USA one (same .text), so it is supported.");
      return common::exit_code(0);
    case disc::ElfIdentity::Modified: break;
  }
  // The flag changes only the stream and the status: the same "not verified" line is written
  // either way.
  if (allow_modified) {
    write_line(stdout, MODIFIED_LINE);
    return common::exit_code(0);
  }
  write_line(stderr, std::string(MODIFIED_LINE) + " Use --allow-modified only for experimental tests.");
  return common::exit_code(2);
}

}  // namespace tool

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/iop/iop_commands.hpp"
#include "generators/vu1/vu1_commands.hpp"
#include "generators/iop/irx_overrides.hpp"
#include "tool/commands.hpp"

namespace tool {

namespace {

constexpr std::string_view USAGE_TEXT =
    "usage:\n"
    "  discwright verify-elf ELF [--map funcmap.csv] [--allow-modified]\n"
    "  discwright iso-extract ISO [OUTDIR] [--list] [--only NAME,NAME] [--layout]\n"
    "  discwright vu1-manifest apply ELF MANIFEST OUTDIR\n"
    "  discwright vu1-manifest verify ELF MANIFEST CAPTURES\n"
    "  discwright vu1-manifest extend ELF MANIFEST CAPTURES OUT\n"
    "  discwright vu1-programs apply ELF MANIFEST OUTDIR\n"
    "  discwright vu1-programs report ELF MANIFEST\n"
    "  discwright iop-manifest apply GAMEDIR MANIFEST OUTDIR\n"
    "  discwright iop-manifest verify GAMEDIR MANIFEST DUMPDIR\n"
    "  discwright iop-gen DUMPDIR OUTDIR [--overrides FILE]\n"
    "  discwright vu1n-gen OUTDIR INPUT... [--heads heads.txt] [--parts N] [--cache FILE | --no-cache]\n"
    "  discwright xdelta-apply PATCH BASE_ISO OUTPUT_ISO\n"
    "  discwright chd-info CHD\n"
    "  discwright chd-extract CHD OUTPUT_ISO\n"
    "  discwright mc-format CARD.ps2\n"
    "  discwright mc-check CARD.ps2";

void write_line(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

int usage_error() {
  write_line(stderr, USAGE_TEXT);
  return 2;
}

}  // namespace

std::string_view usage_text() { return USAGE_TEXT; }

int exit_status(const CommandOutcome& outcome) {
  if (const int* code = std::get_if<0>(&outcome)) return (*code >= 0 && *code <= 255) ? *code : 1;
  write_line(stderr, std::get<1>(outcome));
  return 2;
}

namespace {

int finish(const CommandOutcome& outcome) { return exit_status(outcome); }

common::fs::path as_path(const std::string& text) { return common::path_from_utf8(text); }

int run_iop_gen(std::span<const std::string> a) {
  std::string overrides(gen::DEFAULT_IRX_OVERRIDES);
  std::optional<common::fs::path> overrides_file;
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (a[i] != "--overrides") continue;
    if (i + 1 < a.size()) {
      auto text = common::read_text_file(as_path(a[i + 1]));
      // The list is text: bytes that are not UTF-8 cannot be read as it.
      if (text && !common::is_valid_utf8(*text))
        text = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      if (!text) return finish(common::error_text(common::path_error_text(a[i + 1], text.error())));
      overrides = std::move(*text);
      overrides_file = as_path(a[i + 1]);
    }
    break;
  }
  if (auto error = gen::iop_gen(as_path(a[1]), as_path(a[2]), overrides, overrides_file))
    return finish(common::error_text(*error));
  return 0;
}

}  // namespace

std::optional<gen::Vu1nGenOptions> vu1n_gen_options(std::span<const std::string> a) {
  if (a.size() < 2) return std::nullopt;
  gen::Vu1nGenOptions options;
  options.output_folder = as_path(a[1]);
  options.cache_file = options.output_folder / ".vu1n-cache";
  for (std::size_t i = 2; i < a.size(); ++i) {
    const std::string& word = a[i];
    if (word == "--no-cache") {
      options.cache_file.reset();
    } else if (word == "--heads" || word == "--cache" || word == "--parts") {
      if (i + 1 >= a.size()) return std::nullopt;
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

std::vector<std::string_view> positional_arguments(std::span<const std::string> args) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--only" || a == "--map") {
      ++i;  // its value goes with it; when it is the last argument nothing more is skipped
      continue;
    }
    if (a.size() >= 2 && a.starts_with("--")) continue;
    out.push_back(a);
  }
  return out;
}

int run_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_command_line(args);
}

int run_command_line(std::span<const std::string> a) {
  for (const auto& arg : a) {
    if (arg == "-h" || arg == "--help") {
      write_line(stdout, USAGE_TEXT);
      return 0;
    }
  }
  // Arguments are handled as UTF-8 text; one that is not valid text cannot name a file faithfully.
  for (const auto& arg : a)
    if (!common::is_valid_utf8(arg)) return usage_error();
  if (a.empty()) return usage_error();

  const std::string& command = a[0];
  const std::size_t k = a.size() - 1;
  const std::span<const std::string> rest = a.subspan(1);

  if (command == "verify-elf") return finish(verify_elf_command(rest));
  if (command == "iso-extract") return finish(iso_extract_command(rest));
  if (command == "chd-info") return k == 1 ? finish(chd_info_command(a[1])) : usage_error();
  // An empty output names no file: its temporary name would be ".part" in the current folder.
  if (command == "chd-extract")
    return k == 2 && !a[2].empty() ? finish(chd_extract_command(a[1], a[2])) : usage_error();
  if (command == "xdelta-apply")
    return k == 3 && !a[3].empty() ? finish(xdelta_apply_command(a[1], a[2], a[3])) : usage_error();
  if (command == "mc-format") return k == 1 ? finish(mc_format_command(a[1])) : usage_error();
  if (command == "mc-check") return k == 1 ? finish(mc_check_command(a[1])) : usage_error();
  if (command == "vu1-manifest") {
    if (k == 4 && a[1] == "apply") return finish(gen::vu1_manifest_apply(as_path(a[2]), as_path(a[3]), as_path(a[4])));
    if (k == 4 && a[1] == "verify")
      return finish(gen::vu1_manifest_verify(as_path(a[2]), as_path(a[3]), as_path(a[4])));
    if (k == 5 && a[1] == "extend")
      return finish(gen::vu1_manifest_extend(as_path(a[2]), as_path(a[3]), as_path(a[4]), as_path(a[5])));
    return usage_error();
  }
  if (command == "vu1-programs") {
    if (k == 3 && a[1] == "report") return finish(gen::vu1_programs_report(as_path(a[2]), as_path(a[3])));
    if (k == 4 && a[1] == "apply") return finish(gen::vu1_programs_apply(as_path(a[2]), as_path(a[3]), as_path(a[4])));
    return usage_error();
  }
  if (command == "iop-manifest") {
    if (k == 4 && a[1] == "apply") return finish(gen::iop_manifest_apply(as_path(a[2]), as_path(a[3]), as_path(a[4])));
    if (k == 4 && a[1] == "verify")
      return finish(gen::iop_manifest_verify(as_path(a[2]), as_path(a[3]), as_path(a[4])));
    return usage_error();
  }
  if (command == "iop-gen") return k >= 2 ? run_iop_gen(a) : usage_error();
  if (command == "vu1n-gen") {
    if (k < 1) return usage_error();
    auto options = vu1n_gen_options(a);
    if (!options) return usage_error();
    auto summary = gen::vu1n_gen(*options);
    if (!summary) return finish(common::error_text(summary.error()));
    write_line(stdout, *summary);
    return 0;
  }
  return usage_error();
}

}  // namespace tool

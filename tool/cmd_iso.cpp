// iso-extract: the command line of the disc library's ISO extraction (lists the files of a disc image, copies
// them into a folder and, on request, records the image's layout beside them).
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/iso/iso_extract.hpp"
#include "tool/commands.hpp"

namespace tool {

namespace {

struct IsoExtractOptions {
  std::string image;                             // as typed
  std::optional<std::string> output_folder;      // as typed
  std::optional<std::vector<std::string>> only;  // upper-cased full paths
  bool list = false;
  bool layout = false;
};

void write_error_line(std::string_view text) {
  std::fflush(stdout);  // keep the order of the two streams as the user sees it
  std::string line = fmt::format("[iso-extract] {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    auto comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

std::optional<IsoExtractOptions> read_options(std::span<const std::string> args) {
  auto positional = positional_arguments(args);
  if (positional.empty()) return std::nullopt;
  IsoExtractOptions options;
  options.image = std::string(positional[0]);
  if (positional.size() > 1) {
    // An empty OUTDIR names no folder: the files would land in the current one.
    if (positional[1].empty()) return std::nullopt;
    options.output_folder = std::string(positional[1]);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list") options.list = true;
    if (args[i] == "--layout") options.layout = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--only") continue;
    if (i + 1 < args.size()) options.only = split_commas(common::to_upper_full(args[i + 1]));
    break;
  }
  return options;
}

int run_iso_extract(const IsoExtractOptions& options) {
  disc::IsoExtractOptions run;
  if (options.output_folder) {
    run.output_folder = common::path_from_utf8(*options.output_folder);
    run.output_display = *options.output_folder;
  }
  run.only = options.only;
  run.layout = options.layout;
  if (options.list)
    run.listed = [](const disc::IsoEntry& entry) {
      std::string line = fmt::format("{:>8} {:>12} {}\n", entry.first_sector, entry.size, entry.path);
      std::fwrite(line.data(), 1, line.size(), stdout);
    };
  run.warn = write_error_line;
  auto result = disc::extract_iso(common::path_from_utf8(options.image), run);
  std::fflush(stdout);
  if (!result) {
    write_error_line(result.error());
    return 1;
  }
  if (result->layout) {
    const auto& layout = *result->layout;
    std::string summary = fmt::format("layout: {} files, {} metadata sectors, layer1={}\n", layout.files,
                                      layout.metadata_sectors, layout.layer1_offset);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

CommandOutcome iso_extract_command(std::span<const std::string> args) {
  auto options = read_options(args);
  if (!options) return common::error_text(std::string(usage_text()));
  try {
    return common::exit_code(run_iso_extract(*options));
  } catch (const std::exception& e) {
    write_error_line(e.what());
    return common::exit_code(1);
  }
}

}  // namespace tool

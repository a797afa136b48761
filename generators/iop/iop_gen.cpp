#include "generators/iop/iop_gen.hpp"

#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/command_output.hpp"
#include "generators/iop/iop_commands.hpp"
#include "generators/iop/iop_manifest.hpp"
#include "generators/iop/iop_module.hpp"
#include "generators/iop/irx_loader.hpp"
#include "generators/iop/irx_overrides.hpp"
#include "generators/source_writer.hpp"

namespace gen {

namespace {

constexpr std::string_view kModuleList = "modules.txt";
constexpr std::string_view kRegistryFile = "iopn_registry.cpp";
constexpr std::size_t kWordBytes = 4;

struct IopModuleRow {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
};
// Rows by (ident, base): idents byte for byte, then bases.
using IopModuleRows = std::map<std::pair<std::string, std::uint32_t>, IopModuleRow>;

bool is_single_component(std::string_view token) {
  return token != "." && token != ".." && token.find('/') == std::string_view::npos &&
         token.find('\\') == std::string_view::npos;
}

std::expected<IopModuleRows, std::string> parse_module_list(std::string_view text) {
  IopModuleRows rows;
  while (auto next = common::take_line(text)) {
    std::string_view line = *next;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tokens = common::split_white_space(line);
    if (tokens.size() != 4 || !is_single_component(tokens[0])) continue;
    std::uint64_t values[3];
    for (int k = 0; k < 3; ++k) {
      const auto value = common::parse_unsigned<std::uint64_t>(tokens[1 + k], common::NumberForm::hex);
      if (!value) return std::unexpected(fmt::format("bad number in modules.txt: {}", tokens[1 + k]));
      values[k] = *value;
    }
    rows[{std::string(tokens[0]), static_cast<std::uint32_t>(values[0])}] = {values[1], values[2]};
  }
  return rows;
}

std::vector<std::uint32_t> words_of(std::span<const std::uint8_t> dump) {
  std::vector<std::uint32_t> words(dump.size() / kWordBytes);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint8_t* b = dump.data() + kWordBytes * i;
    words[i] = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  }
  return words;
}

// The part number of a file name "iopn_{m}_p{N}.cpp" (N decimal, an optional "+"), or none.
std::optional<std::uint64_t> part_number(std::string_view name, std::string_view prefix) {
  constexpr std::string_view suffix = ".cpp";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  return common::parse_unsigned<std::uint64_t>(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::optional<std::string> remove_stale_parts(const fs::path& out_dir, const std::string& module_name,
                                              std::size_t parts_written, std::span<const fs::path> inputs) {
  const std::string prefix = fmt::format("iopn_{}_p", module_name);
  std::error_code error;
  fs::directory_iterator listing(out_dir, error);
  if (error) return path_error_text(out_dir, error);
  std::vector<fs::path> stale;
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) break;
    const std::string name = common::path_text(listing->path().filename());
    const auto number = part_number(name, prefix);
    if (number && *number >= parts_written) stale.push_back(listing->path());
  }
  for (const auto& path : stale) {
    // A name of the generated form that is one of the run's inputs was not generated here: it stays.
    if (auto refusal = output_over_input(path, inputs)) return refusal;
    std::error_code remove_error;
    fs::remove(path, remove_error);
    if (remove_error) return path_error_text(path, remove_error);
  }
  return std::nullopt;
}

std::string module_name_of(const std::string& ident, std::uint32_t base) { return fmt::format("{}_{:x}", ident, base); }

// Refuses the run before its first write when one of the files it writes would land on one of its inputs:
// the registry, a module's main file, or a module's part file (any number) among the inputs.
std::optional<std::string> refuse_outputs_over_inputs(const fs::path& out_dir, const IopModuleRows& rows,
                                                      std::span<const fs::path> inputs) {
  std::vector<fs::path> outputs = {out_dir / std::string(kRegistryFile)};
  for (const auto& [key, row] : rows) {
    if (!is_iop_module_ident(key.first)) continue;
    const std::string module_name = module_name_of(key.first, key.second);
    outputs.push_back(out_dir / fmt::format("iopn_{}.cpp", module_name));
    const std::string part_prefix = fmt::format("iopn_{}_p", module_name);
    for (const auto& input : inputs)
      if (part_number(common::path_text(input.filename()), part_prefix)) outputs.push_back(out_dir / input.filename());
  }
  for (const auto& output : outputs)
    if (auto refusal = output_over_input(output, inputs)) return refusal;
  return std::nullopt;
}

std::optional<std::string> write_source(const fs::path& path, std::string_view text, std::span<const fs::path> inputs) {
  if (auto refusal = output_over_input(path, inputs)) return refusal;
  if (auto result = write_if_changed(path, text); !result) return path_error_text(result.error());
  return std::nullopt;
}

}  // namespace

std::string iop_registry_text(const std::vector<IopRegistryEntry>& entries) {
  std::string text =
      "// generated by discwright iop-gen - do not edit\n#include \"native/iop_native.h\"\n\n"
      "namespace vrx::iop::detail\n{\n";
  for (const auto& e : entries)
    text += fmt::format("uint32_t {}(IopCpuState &, IopMemory &, uint32_t);\n", e.entry_function);
  text += "\nnamespace\n{\nconst IopNativeModule kModules[] = {\n";
  for (const auto& e : entries)
    text += fmt::format("    {{\"{}\", 0x{:x}u, 0x{:x}u, 0x{:x}ull, &{}}},\n", e.ident, e.base, e.size, e.hash,
                        e.entry_function);
  if (entries.empty()) text += "    {nullptr, 0u, 0u, 0ull, nullptr},\n";
  text += "};\n}\n\nconst IopNativeModule *iopNativeModules(size_t &count)\n{\n";
  text += fmt::format("    count = {};\n    return kModules;\n}}\n}}\n", entries.size());
  return text;
}

common::CommandOutcome iop_gen(const fs::path& dump_dir, const fs::path& out_dir, const std::string& overrides_text,
                               const std::optional<fs::path>& overrides_file) {
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) return common::error_text(path_error_text(out_dir, error));
  const IrxOverrides overrides = parse_irx_overrides(overrides_text);
  const fs::path list_path = dump_dir / std::string(kModuleList);
  const auto list = read_utf8_file(list_path);
  if (!list) return common::error_text(path_error_text(list_path, list.error()));
  auto rows = parse_module_list(*list);
  if (!rows) return common::error_text(std::move(rows.error()));
  // Everything the run reads: no output may be written over one of them.
  std::vector<fs::path> inputs = {list_path};
  if (overrides_file) inputs.push_back(*overrides_file);
  for (const auto& [key, row] : *rows)
    if (is_iop_module_ident(key.first)) inputs.push_back(dump_dir / fmt::format("{}.bin", key.first));

  if (auto refusal = refuse_outputs_over_inputs(out_dir, *rows, inputs)) return common::error_text(std::move(*refusal));

  std::vector<IopRegistryEntry> registry;
  for (const auto& [key, row] : *rows) {
    const auto& [ident, base] = key;
    if (!is_iop_module_ident(ident)) {
      write_line(stdout, fmt::format("skip {}: not a module ident (a-z, 0-9 and _ only)", ident));
      continue;
    }
    if (row.size > IOP_RAM_BYTES) {
      write_line(stdout, fmt::format("skip {}: list says {} bytes, more than the IOP RAM holds", ident, row.size));
      continue;
    }
    const fs::path dump_path = dump_dir / fmt::format("{}.bin", ident);
    // A dump larger than the IOP RAM cannot have the listed size; it is not read whole to find that out.
    auto dump = common::read_file(dump_path, IOP_RAM_BYTES);
    if (!dump && dump.error() == std::errc::file_too_large) {
      std::error_code size_error;
      const auto size = fs::file_size(dump_path, size_error);
      if (!size_error) {
        write_line(stdout, fmt::format("skip {}: dump has {} bytes, list says {}", ident, size, row.size));
        continue;
      }
    }
    if (!dump) return common::error_text(path_error_text(dump_path, dump.error()));
    if (dump->size() != row.size) {
      write_line(stdout, fmt::format("skip {}: dump has {} bytes, list says {}", ident, dump->size(), row.size));
      continue;
    }
    if (dump->size() < kWordBytes) {
      // No instruction word: a module without chunks would not compile.
      write_line(stdout, fmt::format("skip {}: dump has {} bytes, less than one instruction", ident, dump->size()));
      continue;
    }
    const std::vector<std::uint32_t> words = words_of(*dump);
    const std::string module_name = module_name_of(ident, base);
    GeneratedIopModule generated = generate_iop_module(module_name, base, words, overrides);
    if (auto failure = write_source(out_dir / fmt::format("iopn_{}.cpp", module_name), generated.main_file, inputs))
      return common::error_text(std::move(*failure));
    for (std::size_t p = 0; p < generated.part_files.size(); ++p)
      if (auto failure =
              write_source(out_dir / fmt::format("iopn_{}_p{}.cpp", module_name, p), generated.part_files[p], inputs))
        return common::error_text(std::move(*failure));
    if (auto failure = remove_stale_parts(out_dir, module_name, generated.part_files.size(), inputs))
      return common::error_text(std::move(*failure));
    registry.push_back({ident, dump->size(), row.hash, base, generated.entry_function});
    write_line(stdout, fmt::format("{}: base 0x{:x}, {} instructions", ident, base, words.size()));
  }
  if (auto failure = write_source(out_dir / std::string(kRegistryFile), iop_registry_text(registry), inputs))
    return common::error_text(std::move(*failure));
  return common::exit_code(0);
}

}  // namespace gen

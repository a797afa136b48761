/*
 * Reads the module manifest and either writes the relocated text of the listed modules as dumps
 * (apply) or compares freshly relocated text with existing dumps (verify). Both commands find a
 * module with find_iop_module_file, relocate it with load_irx_module and name the dump after
 * iop_module_ident, so verify looks for the names apply wrote. Apply settles all input paths and
 * checks its outputs against them before it writes a file, and writes the module list last. A
 * missing module is skipped by apply but ends verify.
 */
#include "generators/iop/iop_manifest.hpp"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/command_output.hpp"
#include "generators/hashes.hpp"
#include "generators/iop/iop_commands.hpp"
#include "generators/source_writer.hpp"

namespace gen {

namespace {

constexpr std::string_view kModuleFolder = "IOP_MOD";
constexpr std::string_view kModuleList = "modules.txt";

std::string dump_name(std::string_view ident) { return fmt::format("{}.bin", ident); }

// The result points into text and owns nothing, so text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A read failure is reported with the real path, while a parse error keeps the fixed
// "iop.manifest:LINE" prefix.
std::expected<std::vector<IopManifestEntry>, std::string> read_manifest(const fs::path& manifest) {
  auto text = read_utf8_file(manifest);
  if (!text) return std::unexpected(path_error_text(manifest, text.error()));
  return parse_iop_manifest(*text);
}

}  // namespace

std::expected<std::vector<IopManifestEntry>, std::string> parse_iop_manifest(std::string_view text) {
  std::vector<IopManifestEntry> entries;
  std::set<std::string, std::less<>> idents;
  std::size_t number = 0;
  while (const auto raw = common::take_line(text)) {
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    const std::string_view line = common::trim_white_space(*raw);
    if (line.empty() || line.front() == '#') continue;
    const auto tokens = common::split_white_space(line);
    // The trimmed line is not empty here, so there is a first token.
    const std::string_view record = tokens[0];
    if (record == "V") {
      const auto version = tokens.size() >= 2 ? common::parse_unsigned<std::uint64_t>(tokens[1]) : std::nullopt;
      // An absent or unreadable version is nullopt, which differs from 1 and is refused too.
      if (version != 1u) return std::unexpected(fmt::format("iop.manifest:{}: unsupported version", number));
    } else if (record == "M") {
      // Tokens are split at white space, so a file name that contains a space gives more than five
      // and is refused.
      if (tokens.size() != 5)
        return std::unexpected(fmt::format("iop.manifest:{}: expected `M FILE BASE SIZE HASH`", number));
      std::uint64_t values[3];
      for (int k = 0; k < 3; ++k) {
        const auto value = common::parse_unsigned<std::uint64_t>(tokens[2 + k], common::NumberForm::hex);
        if (!value) return std::unexpected(fmt::format("iop.manifest:{}: bad number {}", number, tokens[2 + k]));
        // Only the base is narrowed to 32 bits below; size and hash keep all 64.
        if (k == 0 && *value > 0xFFFFFFFFu)
          return std::unexpected(fmt::format("iop.manifest:{}: base too big", number));
        values[k] = *value;
      }
      // Duplicates are judged by identifier, not by file name, because the identifier names the
      // dump. MC2_D.IRX and mc2-d.irx both give mc2_d_irx, so the second is refused instead of
      // overwriting the first one's dump.
      std::string ident = iop_module_ident(tokens[1]);
      if (!idents.insert(ident).second)
        return std::unexpected(fmt::format("iop.manifest:{}: {} is listed twice", number, tokens[1]));
      entries.push_back({std::string(tokens[1]), static_cast<std::uint32_t>(values[0]), values[1], values[2]});
    } else {
      return std::unexpected(fmt::format("iop.manifest:{}: unknown record {}", number, record));
    }
  }
  return entries;
}

std::string iop_module_ident(std::string_view file_name) {
  // One character of the identifier per character of the name: bytes that cannot be read as UTF-8 count as
  // one replacement character each, as a text reading of the name would show them.
  const std::string text = common::utf8_lossy(file_name);
  std::string ident;
  ident.reserve(text.size());
  // The two bytes C3 A9 of one accented letter give a single "_": C3 reaches the last branch and
  // A9 is skipped.
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte of a character already mapped
    if (b >= 'A' && b <= 'Z')
      ident += static_cast<char>(b - 'A' + 'a');
    else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))
      ident += c;
    else
      ident += '_';
  }
  return ident;
}

// Every non-empty result of iop_module_ident passes, as it emits only these characters.
bool is_iop_module_ident(std::string_view ident) {
  if (ident.empty()) return false;
  for (const char c : ident)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<fs::path> find_iop_module_file(const fs::path& game_dir, std::string_view file_name) {
  for (const fs::path& folder : {game_dir, game_dir / std::string(kModuleFolder)}) {
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    // A folder that cannot be listed counts as empty, so a game without the subfolder is no error.
    if (error) continue;
    // A failing increment turns the iterator into the end iterator, which ends this folder's
    // search without an exception.
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
      const std::string name = common::path_to_utf8(listing->path().filename());
      if (name.size() != file_name.size() || !common::ascii_iequals(name, file_name)) continue;
      std::error_code type_error;
      // A directory with the matching name is passed over and the search goes on.
      if (listing->is_regular_file(type_error)) return listing->path();
    }
  }
  return std::nullopt;
}

// Messages about single modules go to stderr and the run continues; failures to read a found file
// or to write an output end it. The exit code is 1 when no dump was written, which includes an
// empty manifest.
common::CommandOutcome iop_manifest_apply(const fs::path& game_dir, const fs::path& manifest, const fs::path& out_dir) {
  auto entries = read_manifest(manifest);
  if (!entries) return common::error_text(entries.error());
  std::error_code error;
  fs::create_directories(out_dir, error);
  if (error) return common::error_text(path_error_text(out_dir, error));

  // Everything the run reads: the manifest and the module files it names. No output may be written over one.
  std::vector<std::optional<fs::path>> module_files;
  std::vector<fs::path> inputs = {manifest};
  for (const auto& entry : *entries) {
    // Kept index for index with entries, nullopt for a missing module. Looking each file up once
    // means the path checked below is the path read later.
    module_files.push_back(find_iop_module_file(game_dir, entry.file_name));
    if (module_files.back()) inputs.push_back(*module_files.back());
  }
  const fs::path list_path = out_dir / std::string(kModuleList);
  if (auto refusal = output_over_input(list_path, inputs)) return common::error_text(*refusal);
  // All dump paths are checked before the first write, so a refusal leaves existing dumps as they
  // were. Missing modules get no dump and need no check.
  for (std::size_t i = 0; i < entries->size(); ++i)
    if (module_files[i])
      if (auto refusal = output_over_input(out_dir / dump_name(iop_module_ident((*entries)[i].file_name)), inputs))
        return common::error_text(*refusal);

  std::string list;
  std::size_t written = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const IopManifestEntry& entry = (*entries)[i];
    const auto& found = module_files[i];
    if (!found) {
      write_line(stderr,
                 fmt::format("[iop-manifest] {}: not found in {}", entry.file_name, common::path_text(game_dir)));
      continue;
    }
    auto bytes = common::read_file(*found);
    // Dumps written before this return stay in place, but the list is not replaced.
    if (!bytes) return common::error_text(path_error_text(*found, bytes.error()));
    auto text = load_irx_module(*bytes, entry);
    if (!text) {
      write_line(stderr, fmt::format("[iop-manifest] {}: {}; skipped", entry.file_name, text.error()));
      continue;
    }
    const std::string ident = iop_module_ident(entry.file_name);
    const fs::path dump = out_dir / dump_name(ident);
    if (auto write_error = replace_file_contents(dump, *text)) return common::error_text(path_error_text(write_error));
    // The manifest's size describes the dump exactly, since load_irx_module rejects text of
    // another size or hash. Numbers are hexadecimal without a prefix.
    list += fmt::format("{} {:x} {:x} {:x}\n", ident, entry.base, entry.text_size, entry.text_hash);
    ++written;
    write_line(stdout, fmt::format("{}: base 0x{:x}, text 0x{:x}", ident, entry.base, entry.text_size));
  }
  // Written even when empty. It names only the modules dumped in this run.
  if (auto write_error = replace_file_contents(list_path, bytes_of(list)))
    return common::error_text(path_error_text(write_error));
  write_line(stdout, fmt::format("modules written: {} of {}", written, entries->size()));
  return common::exit_code(written == 0 ? 1 : 0);
}

// Exit code 1 means that at least one dump differs; a missing module or an unreadable file ends
// the run with an error text instead.
common::CommandOutcome iop_manifest_verify(const fs::path& game_dir, const fs::path& manifest,
                                           const fs::path& dump_dir) {
  auto entries = read_manifest(manifest);
  if (!entries) return common::error_text(entries.error());
  bool any_different = false;
  for (const auto& entry : *entries) {
    const auto found = find_iop_module_file(game_dir, entry.file_name);
    if (!found) return common::error_text(fmt::format("{}: not found", entry.file_name));
    auto bytes = common::read_file(*found);
    if (!bytes) return common::error_text(path_error_text(*found, bytes.error()));
    // A load failure is not returned here: it leaves text without a value, which counts as
    // different below.
    const auto text = load_irx_module(*bytes, entry);
    const std::string ident = iop_module_ident(entry.file_name);
    auto dump = common::read_file(dump_dir / dump_name(ident));
    if (!dump) return common::error_text(fmt::format("{}: {}", ident, io_error_text(dump.error())));
    // The test of text must come first, because *text may be read only when it holds a value.
    const bool identical = text && *dump == *text;
    // Accumulated rather than returned, so the remaining modules are still reported.
    any_different |= !identical;
    write_line(stdout, fmt::format("{}: {}", ident, identical ? "identical" : "DIFFERENT"));
  }
  return common::exit_code(any_different ? 1 : 0);
}

}  // namespace gen

#pragma once
// iop.manifest, the list of the game's IOP modules with their load address and the expected size and content
// hash of their relocated text, and the module identifiers under which dumps and generated code are filed.
//
// The manifest is UTF-8 text of records, one a line: "V 1" (format version, optional) and
// "M FILE BASE SIZE HASH" (numbers in bare hexadecimal). Blank lines and lines starting with "#" are skipped.
// Errors name the line: "iop.manifest:LINE: ...", whatever the file is called.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generators/iop/irx_loader.hpp"

namespace gen {

namespace fs = std::filesystem;

std::expected<std::vector<IopManifestEntry>, std::string> parse_iop_manifest(std::string_view text);

// The identifier of a module file name: A-Z lowered, a-z and 0-9 kept, every other character (each non-ASCII
// character as one) becomes "_". MC2_D.IRX gives mc2_d_irx.
std::string iop_module_ident(std::string_view file_name);

// True for a non-empty text of a-z, 0-9 and "_" only: the only idents that may become file names, C++
// identifiers and string literals in generated code.
bool is_iop_module_ident(std::string_view ident);

// The module file in game_dir, else in game_dir/IOP_MOD: the first regular file in listing order whose name
// equals file_name ignoring ASCII case.
std::optional<fs::path> find_iop_module_file(const fs::path& game_dir, std::string_view file_name);

}  // namespace gen

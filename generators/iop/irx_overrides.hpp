#pragma once
// The IRX overrides list: the functions of IOP modules that the native runtime carries out itself instead of
// their translated code. Each row names a module ident (as iop_module_ident forms it), the function's byte
// offset from the module base in hexadecimal, and a name for the reader; iop-gen makes the word at every listed
// offset a stop word, where generated code hands control back to the runtime. Parsing never fails: a line that
// does not fit is ignored.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace gen {

// Module ident (compared byte for byte) to the offsets listed for it.
using IrxOverrides = std::map<std::string, std::set<std::uint64_t>, std::less<>>;

IrxOverrides parse_irx_overrides(std::string_view text);

// The built-in IRX overrides list that iop-gen uses when no "--overrides" file is named.
extern const std::string_view DEFAULT_IRX_OVERRIDES;
}  // namespace gen

#pragma once
// The iop-gen driver: reads the module list (modules.txt) and the module dumps that iop-manifest apply wrote,
// has every listed module translated, writes its C++ files and the registry (iopn_registry.cpp) through which
// the native runtime finds every translated module. Every file is written only when its text changed.
//
// Output files, m being the module name "{ident}_{base in hex}":
//   iopn_{m}.cpp          the module's main file
//   iopn_{m}_p{p}.cpp     part p, for modules of more than 8 chunks; stale parts of earlier runs are deleted
//   iopn_registry.cpp     the registry
// The ident from modules.txt is pasted into file names, C++ identifiers and a string literal, so rows whose
// ident is not made of a-z, 0-9 and "_" are left out, as are rows claiming more than the 2 MiB of IOP RAM.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gen {

struct IopRegistryEntry {
  std::string ident;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  std::uint32_t base = 0;
  std::string entry_function;
};

// The text of iopn_registry.cpp for the entries in order.
std::string iop_registry_text(const std::vector<IopRegistryEntry>& entries);

}  // namespace gen

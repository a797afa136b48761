#pragma once
// The IRX module loader of iop-manifest: places one IOP module file (a 32-bit little-endian MIPS ELF, usually
// of the IRX types 0xFF80/0xFF81) in a fresh 2 MiB image of IOP RAM at the base address its manifest entry
// gives, applies its relocations, and returns the module's text: the bytes of RAM from the base, as many as
// its module-information segment declares (or its whole span). The text's size and content hash must match
// the manifest entry.
//
// Every offset, count and address read from the file is checked against the file's real size or the 2 MiB of
// RAM before it is used; memory stays bounded by the file and the RAM image whatever the file declares. The
// loader is a pure function of its arguments and safe to call from any thread.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace gen {

inline constexpr std::uint32_t IOP_RAM_BYTES = 0x200000;
// A relocated module must end at or below this address (the end of the area where modules are loaded).
inline constexpr std::uint32_t IOP_MODULE_ARENA_END = 0x6FFFF;

struct IopManifestEntry {
  std::string file_name;
  std::uint32_t base = 0;
  std::uint64_t text_size = 0;
  std::uint64_t text_hash = 0;
};

// The module's text, or the loader's error text (without the file name).
std::expected<std::vector<std::uint8_t>, std::string> load_irx_module(std::span<const std::uint8_t> file,
                                                                      const IopManifestEntry& entry);

}  // namespace gen

#pragma once
// The disc-image check: is a file the player names a usable image of the supported game disc? It takes an ISO
// 9660 image (any extension but "chd") or a CHD image, reads only the volume descriptor, the root directory,
// SYSTEM.CNF and the boot executable, and answers an `IsoCheck`: accepted (the reference disc, or a disc whose
// boot executable carries the reference code, such as a translation), or refused with one reason; a disc of
// another edition is named. The check never fails, never writes and keeps no state between calls, so any
// thread may run it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc/elfcheck/elfcheck.hpp"
#include "launcher/core/records.hpp"

namespace launcher {

// The reference disc: the boot file's name, the MD5 of that name and the boot executable, and the identity
// rule's values for the executable. The digest is the one of the reference disc the tests assemble (the
// reference game of the identity-check tests under the reference boot name), so both change together.
inline constexpr std::string_view reference_boot_file = "SCUS_912.04";
inline constexpr std::string_view expected_boot_digest = "e4fc401d6ff7f7b7cf7947bea311d4fa";

struct DiscReference {
  std::string boot_digest{expected_boot_digest};
  disc::ElfReference elf;
};

IsoCheck check_disc_image(std::string_view path, const DiscReference& reference = {});

struct DirectoryEntry {
  std::uint32_t extent = 0;
  std::uint32_t size = 0;
  bool operator==(const DirectoryEntry&) const = default;
};

// The entry of one directory (no subdirectories) whose identifier, cut at ";", equals name ignoring ASCII case.
std::optional<DirectoryEntry> find_directory_entry(std::span<const std::uint8_t> directory, std::string_view name);
// The boot file name of the first "BOOT2" line of a SYSTEM.CNF text (Latin-1 decoded, one byte a character).
std::optional<std::string> parse_boot2_line(std::string_view text);
// The label of another edition's boot file name; none for the reference disc and unknown names.
std::optional<std::string_view> other_edition_label(std::string_view boot_file);
// MD5 as 32 lower-case hex digits.
std::string md5_hex(std::span<const std::uint8_t> bytes);

}  // namespace launcher

/*
 * Picks the ".bin" files out of a folder listing and gathers section addresses. The directory
 * overload of capture_bin_paths only wraps its iterator as a listing function, so the filter lives
 * in one loop.
 */
#include "generators/generator_inputs.hpp"

namespace gen {

bool has_bin_extension(const fs::path& file_name) {
  const auto& name = file_name.native();
  const auto dot = name.rfind('.');
  // The size test below comes before the indexing, so a name ending in "." gives an empty
  // extension and is refused.
  if (dot == fs::path::string_type::npos || dot == 0) return false;
  const fs::path::string_type extension = name.substr(dot + 1);
  return extension.size() == 3 && extension[0] == 'b' && extension[1] == 'i' && extension[2] == 'n';
}

std::vector<fs::path> capture_bin_paths(const FolderListing& listing) {
  std::vector<fs::path> paths;
  while (auto entry = listing()) {
    if (!*entry) continue;
    if (has_bin_extension((*entry)->filename())) paths.push_back(std::move(**entry));
  }
  return paths;
}

std::vector<fs::path> capture_bin_paths(fs::directory_iterator listing) {
  // The iterator already stands on its first entry, so the first call must not advance, or that
  // entry would be lost.
  bool started = false;
  return capture_bin_paths([&]() -> std::optional<ListingEntry> {
    // An entry that cannot be read is skipped; the listing goes on with the next one. A listing that cannot
    // advance at all ends.
    if (started) {
      std::error_code error;
      listing.increment(error);
      if (error) return std::nullopt;
    }
    started = true;
    // Tested before the dereference, which an end iterator does not allow; an empty folder stops
    // here on the first call.
    if (listing == fs::directory_iterator()) return std::nullopt;
    return ListingEntry(listing->path());
  });
}

std::vector<std::uint32_t> section_addresses(std::span<const common::Elf32SectionHeader> sections) {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(sections.size());
  for (const auto& s : sections) addresses.push_back(s.addr);
  return addresses;
}

}  // namespace gen

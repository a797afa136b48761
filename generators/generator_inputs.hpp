#pragma once
// Two small readers of the manifest commands: the filter that picks capture files out of a folder listing, and
// the section addresses of an IOP module. Neither fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/elf32.hpp"

namespace gen {

namespace fs = std::filesystem;

// True when the file name's extension (the text after its last ".", where that "." is not the name's first
// character) is exactly "bin": "x.bin", "a.b.bin" and "..bin" have it; ".bin", "x.BIN", "x.bin.tmp" do not.
bool has_bin_extension(const fs::path& file_name);

// One entry of a folder listing as the listing delivers it: the entry's full path, or the error that kept it
// from being delivered. The listing function gives none at its end.
using ListingEntry = std::expected<fs::path, std::error_code>;
using FolderListing = std::function<std::optional<ListingEntry>()>;

// The full paths of the listing's entries whose file name has the extension "bin", in listing order. Entries
// the listing fails to deliver are skipped without a message; directories are not told apart from files here.
std::vector<fs::path> capture_bin_paths(const FolderListing& listing);
// The same over an open directory listing (opening it, and its failure, belong to the caller).
std::vector<fs::path> capture_bin_paths(fs::directory_iterator listing);

// The addr field of every section header of an IOP module, in header order; empty for a module without section
// headers.
std::vector<std::uint32_t> section_addresses(std::span<const common::Elf32SectionHeader> sections);

}  // namespace gen

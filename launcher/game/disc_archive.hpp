#pragma once
// The game's own disc archives, read for the save-point art: the table of contents QORVALEN.TOC, the PART
// archives it points into (PART1.PAK, ...) and the WAD archives of named entries packed in them. Files come
// from a folder of extracted disc files or straight from an ISO image. Nothing is ever written and nothing is
// reported: a read that cannot be done gives nothing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "disc/image/image_file.hpp"
#include "disc/iso/iso.hpp"

namespace launcher {

// Where the disc files are read from.
struct DiscFolder {
  std::filesystem::path folder;
};
struct DiscImage {
  std::shared_ptr<disc::ImageFile> image;
  std::vector<disc::IsoEntry> entries;
};
using DiscFiles = std::variant<DiscFolder, DiscImage>;

// Larger reads are refused: no file of the archives the art needs comes near it.
inline constexpr std::uint64_t max_disc_read = 64ull << 20;

// Each byte as the character of the same code, up to the first NUL or at most `at_most` bytes, as UTF-8.
std::string latin1_to_utf8(std::span<const std::uint8_t> bytes, std::size_t at_most);

std::optional<std::vector<std::uint8_t>> read_toc_entry(const DiscFiles& files, std::string_view name,
                                                        std::uint64_t offset, std::uint64_t size);
std::optional<std::vector<std::uint8_t>> read_toc_file(const DiscFiles& files, std::span<const std::uint8_t> toc,
                                                       std::string_view wanted);

// Entry name to the entry's bytes (views into the WAD given); the first record of a name wins.
using WadDirectory = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;
WadDirectory read_wad_directory(std::span<const std::uint8_t> wad);

}  // namespace launcher

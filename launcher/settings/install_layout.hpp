#pragma once
// The layout of an installed game and the checks of its files: finding the boot executable, the runtime and
// the disc image, deciding whether the game's data is there, and telling whether the executable is the one
// the runtime was built for. Everything here only reads the file system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "disc/elfcheck/elfcheck.hpp"
#include "platform/known_folders.hpp"

namespace launcher {

// The XOR word of the known edition's unchanged boot executable: the same constant as the console tool's
// identity check.
inline constexpr std::uint32_t reference_elf_word = disc::EXPECTED_ELF_WORD;

struct DetectedPaths {
  std::string elf;
  std::string iso;
  std::string executable;
  bool operator==(const DetectedPaths&) const = default;
};

struct GameDataLocation {
  std::string iso;
  bool ok = false;
  bool extracted = false;
  bool chosenIsoMissing = false;
  bool operator==(const GameDataLocation&) const = default;
};

struct GameElfCheck {
  bool exists = false;
  bool valid = false;
  bool modified = false;
  std::string crc;
  bool operator==(const GameElfCheck&) const = default;
};

struct ProgramFile {
  bool regular = false;
  bool program = false;  // extension exe, bat, cmd or com (ASCII case ignored)
  bool operator==(const ProgramFile&) const = default;
};

DetectedPaths detect_game_paths(const std::filesystem::path& start, const std::filesystem::path& fallback_root);
// The folder and up to five of its ancestors, each joined with the relative path; the first that exists.
std::optional<std::filesystem::path> find_upward(const std::filesystem::path& folder,
                                                 const std::filesystem::path& relative);
// Lexical clean-up: "." dropped, ".." removes the previous component (leading ".." of a relative path vanish);
// both "/" and "\" separate components.
std::filesystem::path normalize_path(const std::filesystem::path& path);
std::filesystem::path default_install_root();
std::filesystem::path default_install_root(const platform::KnownFolders& folders);
GameDataLocation locate_game_data(std::string_view elf, std::string_view iso);
std::string strip_verbatim_prefix(const std::filesystem::path& path);
GameElfCheck check_game_elf(std::string_view elf, std::string_view executable,
                            std::uint32_t reference_word = reference_elf_word);
std::optional<std::filesystem::path> textures_dir(std::string_view elf);
std::optional<std::filesystem::path> replacements_dir(std::string_view elf);
std::string memory_card_path(std::string_view elf);
ProgramFile is_program_file(std::string_view path);
std::optional<std::filesystem::path> first_iso_in_dir(const std::filesystem::path& folder);
// From position on, the next path that is a regular file with the extension; position moves past it.
std::optional<std::filesystem::path> next_file_with_extension(std::span<const std::filesystem::path> paths,
                                                              std::size_t& position, std::string_view extension);
// The text after the last "." of a file name, unless that dot is its first character.
std::optional<std::string_view> file_extension(std::string_view file_name);

}  // namespace launcher

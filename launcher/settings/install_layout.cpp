/*
 * Locates the pieces of an installed game and judges whether they can be used. detect_game_paths
 * searches upward from a start folder, then a fixed root, and looks for a disc image only beside
 * the boot executable it found. locate_game_data settles where the data comes from, while
 * check_game_elf reads the whole executable and compares it with a reference word and then a
 * recorded digest. Public results carry mostly UTF-8 text, with empty strings for what was not
 * found.
 */
#include "launcher/settings/install_layout.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/hash/sha1.hpp"
#include "disc/hash/sha256.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view elf_name = "SCUS_912.04";
constexpr std::uint64_t max_digest_file_bytes = 16u << 20;

fs::path elf_folder(std::string_view elf) { return common::path_from_utf8(elf).parent_path(); }

bool has_extension(const fs::path& p, std::string_view extension) {
  // Taking the file name first keeps a dot in a folder name from counting as the start of an
  // extension.
  const std::string name = common::path_text(p.filename());
  auto ext = file_extension(name);
  return ext && common::ascii_iequals(*ext, extension);
}

}  // namespace

std::optional<std::string_view> file_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // The result is a view into name, which must outlive it. "a.tar.gz" gives "gz", "name." gives an
  // empty extension, and ".iso" gives none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

fs::path normalize_path(const fs::path& path) {
  const std::string& text = path.native();
  fs::path out;
  std::vector<std::string> kept;
  std::size_t i = 0;
  // The leading separator yields an empty part that the loop drops, so it is remembered here and
  // put back at the end. "/a/./b/../c" becomes "/a/c".
  const bool rooted = !text.empty() && (text[0] == '/' || text[0] == '\\');
  while (i < text.size()) {
    std::size_t end = text.find_first_of("/\\", i);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the top there is nothing left to remove, so a surplus ".." is dropped.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  if (rooted) out = "/";
  for (const std::string& part : kept) out /= part;
  return out;
}

std::optional<fs::path> find_upward(const fs::path& folder, const fs::path& relative) {
  fs::path dir = folder;
  for (int attempt = 0; attempt < 6; ++attempt) {
    fs::path candidate = dir / relative;
    // Mere existence is enough, so a folder of that name is a hit too.
    if (common::path_exists(candidate, common::Links::followed)) return normalize_path(candidate);
    fs::path parent = dir.parent_path();
    // A relative start folder ends at its first component, whose parent is empty; an absolute one
    // ends at the root, which is its own parent.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

namespace {

std::optional<fs::path> find_runtime_exe(const fs::path& start, std::string_view name) {
  const fs::path file(name);
  const fs::path candidates[] = {
      file,
      fs::path("Vellmoor") / "native" / "build-dev" / "vrxRuntime" / file,
      fs::path("Vellmoor") / "native" / "build" / "vrxRuntime" / file,
      fs::path("Vellmoor") / "native" / "build" / "vrxRuntime" / "Release" / file,
      fs::path("build") / "vrxRuntime" / file,
  };
  // The order of the candidates outranks nearness: each one is tried at all levels before the
  // next, so a plain file name found five folders up beats a build folder right under start.
  for (const fs::path& relative : candidates)
    if (auto hit = find_upward(start, relative)) return hit;
  return std::nullopt;
}

}  // namespace

DetectedPaths detect_game_paths(const fs::path& start, const fs::path& root) {
  // A "game" subfolder at any searched level wins over the bare file name in start itself.
  std::optional<fs::path> elf = find_upward(start, fs::path("game") / elf_name);
  if (!elf) elf = find_upward(start, elf_name);
  std::optional<fs::path> exe = find_runtime_exe(start, "qor-2005.exe");
  if (!exe) exe = find_runtime_exe(start, "ps2EntryRunner.exe");
  // The root is consulted only for what the upward search missed, and here the hit must be a
  // regular file.
  if (!elf && common::is_regular_file(root / "game" / elf_name, common::Links::followed))
    elf = normalize_path(root / "game" / elf_name);
  for (std::string_view name : {"qor-2005.exe", "ps2EntryRunner.exe"}) {
    // Leaves the loop once a runtime is known, whether from the upward search or from the first
    // name tried.
    if (exe) break;
    fs::path candidate = root / "build" / "vrxRuntime" / name;
    if (common::is_regular_file(candidate, common::Links::followed)) exe = normalize_path(candidate);
  }
  std::optional<fs::path> iso;
  if (elf) iso = first_iso_in_dir(elf->parent_path());
  return DetectedPaths{elf ? common::path_text(*elf) : "", iso ? common::path_text(*iso) : "",
                       exe ? common::path_text(*exe) : ""};
}

namespace {

// The next regular file of the listing whose extension is "iso" in any letter case.
std::optional<fs::path> next_iso_entry(fs::directory_iterator& listing) {
  std::error_code ec;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    // A failed increment also turns the iterator into the end, so an error ends the listing early
    // and the images found before it still count.
    if (ec) return std::nullopt;
    const fs::directory_entry& entry = *listing;
    std::error_code type_error;
    // An entry whose type cannot be read is skipped, not treated as an error of the listing.
    if (!entry.is_regular_file(type_error) || type_error) continue;
    if (!has_extension(entry.path(), "iso")) continue;
    // The path is copied before the increment, which invalidates the entry. Moving on now lets the
    // next call resume behind this file.
    fs::path found = entry.path();
    listing.increment(ec);
    if (ec) listing = fs::directory_iterator();
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> first_iso_in_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator listing(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> kept;
  while (auto next = next_iso_entry(listing)) kept.push_back(std::move(*next));
  if (kept.empty()) return std::nullopt;
  // Directory order is unspecified, so the smallest path is chosen to give the same answer each
  // time. The comparison heeds letter case: "B.iso" comes before "a.iso".
  return *std::min_element(kept.begin(), kept.end());
}

std::optional<fs::path> next_file_with_extension(std::span<const fs::path> paths, std::size_t& position,
                                                 std::string_view extension) {
  while (position < paths.size()) {
    // The position advances before the test, so rejected paths are passed too and repeated calls
    // with the same variable list each match once.
    const fs::path& p = paths[position++];
    if (common::is_regular_file(p, common::Links::followed) && has_extension(p, extension)) return p;
  }
  return std::nullopt;
}

fs::path default_install_root() { return default_install_root(platform::system_known_folders()); }

fs::path default_install_root(const platform::KnownFolders& folders) {
  return folders.known_folder_or_temp(platform::KnownFolder::Profile) / "QorValen-PC";
}

std::string strip_verbatim_prefix(const fs::path& path) {
  std::string text = common::path_text(path);
  // "\\?\C:\Games" becomes "C:\Games". A "\\?\UNC\server\share" path keeps its prefix, as cutting
  // it would leave the relative path "UNC\server\share".
  if (text.starts_with("\\\\?\\") && !text.substr(4).starts_with("UNC")) text.erase(0, 4);
  return text;
}

GameDataLocation locate_game_data(std::string_view elf, std::string_view iso) {
  GameDataLocation out;
  // A chosen image that is missing is not replaced by a search: out.iso stays empty, and only
  // extracted data can then make the result ok.
  if (!iso.empty()) {
    fs::path chosen = common::path_from_utf8(iso);
    if (common::is_regular_file(chosen, common::Links::followed)) out.iso = std::string(iso);
  } else if (!elf.empty()) {
    fs::path folder = elf_folder(elf);
    // The image one level above the executable's folder is preferred: for "/g/game/SCUS_912.04"
    // that is "/g/Qor Valen.iso". Only without it is the folder itself listed.
    fs::path beside = folder / ".." / "Qor Valen.iso";
    if (common::is_regular_file(beside, common::Links::followed)) {
      std::error_code ec;
      fs::path canonical = fs::canonical(beside, ec);
      // The canonical form drops the ".." from the path; if it cannot be had, the joined path is
      // still usable.
      out.iso = ec ? common::path_text(beside) : strip_verbatim_prefix(canonical);
    } else if (auto first = first_iso_in_dir(folder)) {
      out.iso = common::path_text(*first);
    }
  }
  if (!elf.empty()) {
    fs::path folder = elf_folder(elf);
    // Extracted data counts only when both files are there, and it is checked even if an image was
    // found.
    out.extracted = common::path_exists(folder / "QORVALEN.TOC", common::Links::followed) &&
                    common::path_exists(folder / "PART1.PAK", common::Links::followed);
  }
  out.ok = !out.iso.empty() || out.extracted;
  out.chosenIsoMissing = !iso.empty() && out.iso.empty();
  return out;
}

GameElfCheck check_game_elf(std::string_view elf, std::string_view executable, std::uint32_t reference_word) {
  GameElfCheck out;
  if (elf.empty()) return out;
  std::expected<std::vector<std::uint8_t>, std::error_code> bytes;
  try {
    bytes = common::read_file(common::path_from_utf8(elf));
  } catch (const std::bad_alloc&) {
    return out;  // a file too large to hold cannot be read whole
  }
  if (!bytes) return out;
  out.exists = true;
  // Computed before the format check, so the crc is reported for a file that is no ELF as well.
  const std::uint32_t word = disc::elf_word_xor(*bytes);
  // Eight upper-case digits with leading zeros: 0x1A2B becomes "00001A2B".
  out.crc = fmt::format("{:08X}", word);
  const bool is_elf =
      bytes->size() >= 4 && (*bytes)[0] == 0x7F && (*bytes)[1] == 'E' && (*bytes)[2] == 'L' && (*bytes)[3] == 'F';
  if (!is_elf) return out;
  if (word == reference_word) {
    out.valid = true;
    return out;
  }
  if (executable.empty()) return out;
  // The digest lies beside the runtime, not beside the game, so it vouches for an altered
  // executable only for that runtime.
  fs::path digest_file = common::path_from_utf8(executable).parent_path() / "game-elf.sha256";
  auto recorded = common::read_text_file(digest_file, max_digest_file_bytes);
  std::string text = recorded ? common::utf8_lossy(*recorded) : std::string();
  std::string_view expected = common::trim_white_space(text);
  // A SHA-256 in hex is 64 characters, and the file must hold nothing else but surrounding white
  // space. A digest followed by a file name is refused, as is a missing file.
  if (expected.size() != 64) return out;
  const std::string actual = disc::sha256_hex(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
  if (common::ascii_iequals(expected, actual)) {
    out.valid = true;
    // Set together with valid, this tells a match by digest from a match by reference word.
    out.modified = true;
  }
  return out;
}

std::optional<fs::path> textures_dir(std::string_view elf) {
  fs::path folder = elf_folder(elf);
  if (folder.empty()) return std::nullopt;
  // Textures sit beside a folder named "game", not in it: "/g/game/SCUS_912.04" gives
  // "/g/textures", while "/g/disc/SCUS_912.04" gives "/g/disc/textures".
  if (common::ascii_iequals(common::path_text(folder.filename()), "game")) folder = folder.parent_path();
  return folder / "textures";
}

std::optional<fs::path> replacements_dir(std::string_view elf) {
  auto textures = textures_dir(elf);
  if (!textures) return std::nullopt;
  return *textures / "replacements";
}

std::string memory_card_path(std::string_view elf) {
  if (elf.empty()) return "";
  return common::path_text(elf_folder(elf) / "Mcd001.ps2");
}

ProgramFile is_program_file(std::string_view path) {
  if (path.empty()) return {};
  if (!common::is_regular_file(common::path_from_utf8(path), common::Links::followed)) return {};
  const std::string name = common::path_text(common::path_from_utf8(path).filename());
  auto ext = file_extension(name);
  bool program = false;
  if (ext && ext->size() == 3)
    for (std::string_view known : {"exe", "bat", "cmd", "com"})
      if (common::ascii_iequals(*ext, known)) program = true;
  // A regular file with another extension or none still reports regular, so callers can tell a
  // wrong kind of file from a missing one.
  return ProgramFile{true, program};
}

}  // namespace launcher

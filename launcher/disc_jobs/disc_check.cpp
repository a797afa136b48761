#include "launcher/disc_jobs/disc_check.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

#include "common/bytes.hpp"
#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "disc/chd/chd_iso_view.hpp"
#include "disc/image/image_file.hpp"
#include "disc/iso/iso.hpp"
#include "disc/hash/sha1.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSectorBytes = 2048;
constexpr std::uint64_t kDescriptorSector = 16;
constexpr std::size_t kDescriptorRootExtent = 156 + 2;
constexpr std::size_t kDescriptorRootSize = 156 + 10;
constexpr std::uint64_t kRootLimit = 1048576;         // more than any real disc's root directory
constexpr std::uint64_t kSystemCnfLimit = 2048;       // the boot lines sit at the top of the file
constexpr std::uint64_t kExecutableLimit = 67108864;  // the console's memory: no boot file is larger
constexpr std::size_t kRecordMin = 33;                // a directory record without its identifier
constexpr std::size_t kBootNameLength = 11;

struct Edition {
  std::string_view boot_file;
  std::string_view label;
};
constexpr std::array<Edition, 6> kOtherEditions{{
    {"SLPM_641.52", "Japan"},
    {"SCES_588.21", "Europe / Australia"},
    {"SCES_577.06", "Europe, alternate serial"},
    {"SCAJ_366.40", "Asia, SCAJ-36640"},
    {"SCUS_925.18", "USA demo"},
    {"SCED_599.73", "Europe demo"},
}};

// White space of a Latin-1 text: the Unicode White_Space characters below U+0100.
bool latin1_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

std::size_t find_ascii_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (common::ascii_iequals(text.substr(i, word.size()), word)) return i;
  return std::string_view::npos;
}

// The extension after the last "."; none for names like ".chd" and "..".
std::string_view extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  return name.substr(dot + 1);
}

// The bytes from the sector on, count at most and cut at the end of the image; none when a read fails.
std::optional<std::vector<std::uint8_t>> read_sectors(disc::ImageReader& image, std::uint64_t sector,
                                                      std::uint64_t count) {
  if (sector > std::numeric_limits<std::uint64_t>::max() / kSectorBytes) return std::vector<std::uint8_t>{};
  auto bytes = disc::read_image_at(image, sector * kSectorBytes, count);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

IsoCheck refused(IsoProblem reason) { return IsoCheck{false, reason, "", false, ""}; }

IsoCheck check_source(disc::ImageReader& image, const DiscReference& reference) {
  auto descriptor = read_sectors(image, kDescriptorSector, kSectorBytes);
  if (!descriptor || descriptor->size() < kSectorBytes || (*descriptor)[0] != 1 ||
      std::memcmp(descriptor->data() + 1, "CD001", 5) != 0)
    return refused(IsoProblem::format);
  const std::uint32_t root_extent = common::le32(*descriptor, kDescriptorRootExtent);
  const std::uint32_t root_size = common::le32(*descriptor, kDescriptorRootSize);
  auto root = read_sectors(image, root_extent, std::min<std::uint64_t>(root_size, kRootLimit));
  if (!root || root->empty()) return refused(IsoProblem::format);

  auto cnf_entry = find_directory_entry(*root, "SYSTEM.CNF");
  if (!cnf_entry) return refused(IsoProblem::other_game);
  auto cnf = read_sectors(image, cnf_entry->extent, std::min<std::uint64_t>(cnf_entry->size, kSystemCnfLimit));
  std::string cnf_text;
  if (cnf) cnf_text.assign(cnf->begin(), cnf->end());
  auto boot = parse_boot2_line(cnf_text);
  if (!boot) return refused(IsoProblem::other_game);
  if (auto label = other_edition_label(*boot)) {
    IsoCheck c = refused(IsoProblem::other_edition);
    c.edition = std::string(*label);
    return c;
  }
  if (boot->size() != kBootNameLength || !common::ascii_iequals(*boot, reference_boot_file))
    return refused(IsoProblem::other_game);

  auto exe_entry = find_directory_entry(*root, *boot);
  if (!exe_entry || exe_entry->size == 0 || exe_entry->size > kExecutableLimit)
    return refused(IsoProblem::no_executable);
  auto exe = read_sectors(image, exe_entry->extent, exe_entry->size);
  // A read that fails (a CHD hunk that does not decode) counts as a short read.
  if (!exe || exe->size() < exe_entry->size) return refused(IsoProblem::no_executable);

  std::vector<std::uint8_t> digest_input(boot->begin(), boot->end());
  digest_input.insert(digest_input.end(), exe->begin(), exe->end());
  IsoCheck c;
  c.hash = md5_hex(digest_input);
  if (c.hash == reference.boot_digest) {
    c.ok = true;
    return c;
  }
  if (disc::elf_identity(*exe, reference.elf) == disc::ElfIdentity::SameCode) {
    c.ok = true;
    c.translation = true;
    return c;
  }
  c.reason = IsoProblem::modified;
  return c;
}

}  // namespace

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 16> out{};
  unsigned int length = 0;
  // MD5 is only a fingerprint here, compared with one known value; a library that refuses it leaves the
  // digest empty, which never matches.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_md5(), nullptr) != 1 || length != 16) return "";
  return disc::lower_hex(out);
}

std::optional<DirectoryEntry> find_directory_entry(std::span<const std::uint8_t> dir, std::string_view name) {
  const std::size_t n = dir.size();
  if (n <= kRecordMin) return std::nullopt;
  std::size_t p = 0;
  for (;;) {
    const std::size_t length = dir[p];
    if (length == 0) {
      // The rest of this sector is padding: records never cross a sector boundary.
      const std::size_t next = p / kSectorBytes * kSectorBytes + kSectorBytes;
      if (next + kRecordMin >= n) return std::nullopt;
      p = next;
      continue;
    }
    const std::size_t k = dir[p + 32];
    if (p + kRecordMin + k > n) return std::nullopt;
    std::string_view id(reinterpret_cast<const char*>(dir.data() + p + kRecordMin), k);
    if (std::size_t semi = id.find(';'); semi != std::string_view::npos) id = id.substr(0, semi);
    if (common::ascii_iequals(id, name)) return DirectoryEntry{common::le32(dir, p + 2), common::le32(dir, p + 10)};
    p += length;
    if (p + kRecordMin >= n) return std::nullopt;
  }
}

std::optional<std::string> parse_boot2_line(std::string_view text) {
  std::size_t at = find_ascii_nocase(text, "BOOT2");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 5;
  auto skip_space = [&] {
    while (i < text.size() && latin1_space(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  ++i;
  skip_space();
  constexpr std::string_view device = "cdrom0:";
  if (text.size() - i < device.size() || !common::ascii_iequals(text.substr(i, device.size()), device))
    return std::nullopt;
  i += device.size();
  while (i < text.size() && text[i] == '\\') ++i;
  std::size_t end = i;
  while (end < text.size() && !latin1_space(static_cast<unsigned char>(text[end])) && text[end] != ';') ++end;
  if (end == i) return std::nullopt;
  return std::string(text.substr(i, end - i));
}

std::optional<std::string_view> other_edition_label(std::string_view boot_file) {
  if (boot_file.size() != kBootNameLength) return std::nullopt;
  for (const Edition& e : kOtherEditions)
    if (common::ascii_iequals(boot_file, e.boot_file)) return e.label;
  return std::nullopt;
}

IsoCheck check_disc_image(std::string_view path_text, const DiscReference& reference) {
  try {
    const std::string_view trimmed = common::trim_white_space(path_text);
    if (trimmed.empty()) return refused(IsoProblem::empty);
    const fs::path path = common::path_from_utf8(trimmed);
    if (!common::is_regular_file(path, common::Links::followed)) return refused(IsoProblem::not_found);
    const std::string name = common::path_to_utf8(path.filename());
    if (common::ascii_iequals(extension_of(name), "chd")) {
      auto view = disc::ChdIsoView::open(path);
      if (!view) return refused(IsoProblem::chd);
      return check_source(*view, reference);
    }
    // Opened as every file the player names is: a regular file only, without ever waiting.
    auto file = common::open_regular_file(path);
    if (!file) return refused(IsoProblem::unreadable);
    auto image = disc::ImageFile::adopt(std::move(*file), path);
    if (!image) return refused(IsoProblem::unreadable);
    return check_source(*image, reference);
  } catch (const std::bad_alloc&) {
    // Only the executable (at most 64 MiB) and the root (at most 1 MiB) are held; a machine without that
    // much memory cannot examine the image.
    return refused(IsoProblem::unreadable);
  }
}

}  // namespace launcher

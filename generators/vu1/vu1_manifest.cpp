/*
 * Reads, checks and writes the text manifest that describes 16 KiB images as pieces of an ELF, and
 * rebuilds those images. Parsing settles only the syntax and whether the ELF's identity matches;
 * ranges and digests are checked later. Callers first get the validity of all pieces, then test
 * each image against it, and may build only images that pass, because building does no checks. The
 * folder walk at the end hands captured images to a visitor, for comparing with the rebuilt ones
 * or for extending the manifest.
 */
#include "generators/vu1/vu1_manifest.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "generators/hashes.hpp"
#include "generators/generator_inputs.hpp"
#include "generators/source_writer.hpp"

namespace gen {

namespace {

std::optional<std::uint64_t> hex_number(std::string_view token) {
  return common::parse_unsigned<std::uint64_t>(token, common::NumberForm::hex);
}
std::optional<std::uint64_t> decimal_number(std::string_view token) {
  return common::parse_unsigned<std::uint64_t>(token, common::NumberForm::decimal);
}

std::string line_error(std::size_t line_number, std::string_view message) {
  return fmt::format("line {}: {}", line_number, message);
}

// The outcome of one line: nothing (the line was taken or skipped) or its error message.
using LineResult = std::optional<std::string>;

// An R line holds a hexadecimal offset, a decimal length and a digest: "R 1f0 16 ..." is 16 bytes
// at offset 496. The tokens are taken in order, so a length being there means the offset is too,
// which is why the offset is not tested. The range and the digest are left to vu1_piece_validity.
LineResult parse_piece(common::WhiteSpaceTokens& tokens, std::vector<ManifestPiece>& pieces) {
  const auto offset_token = tokens.next(), length_token = tokens.next(), digest = tokens.next();
  if (!length_token) return "bad R line";
  const auto length = decimal_number(*length_token);
  if (!length) return "bad R line";
  const auto offset = hex_number(*offset_token);
  if (!offset) return fmt::format("bad number in manifest: {}", *offset_token);
  if (!digest) return "bad R line";
  pieces.push_back({*offset, *length, std::string(*digest)});
  return std::nullopt;
}

LineResult parse_image(common::WhiteSpaceTokens& tokens, std::vector<ManifestImage>& images) {
  ManifestImage image;
  while (const auto token = tokens.next()) {
    const auto colon = token->find(':');
    if (colon == std::string_view::npos) return "bad I line";
    const auto vu_offset = hex_number(token->substr(0, colon));
    if (!vu_offset) return fmt::format("bad number in manifest: {}", token->substr(0, colon));
    const auto piece = decimal_number(token->substr(colon + 1));
    if (!piece) return "bad I line";
    image.push_back({*vu_offset, *piece});
  }
  images.push_back(std::move(image));
  return std::nullopt;
}

// Runs only when a V line is present, so a manifest without one is read as well.
LineResult parse_version(common::WhiteSpaceTokens& tokens) {
  const auto token = tokens.next();
  if (!token) return "unsupported version: ";
  const auto version = common::parse_unsigned<std::uint32_t>(*token);
  if (!version || *version != 1) return fmt::format("unsupported version: {}", *token);
  return std::nullopt;
}

// Joins the remaining tokens with single spaces, so extra white space in an E line does not make
// the identity differ.
std::string join_spaced(common::WhiteSpaceTokens& tokens) {
  std::string text;
  for (bool first = true; const auto token = tokens.next(); first = false) {
    if (!first) text.push_back(' ');
    text.append(*token);
  }
  return text;
}

}  // namespace

// The size and the digest, separated by one space: the same form that join_spaced gives for an E
// line.
std::string vu1_elf_identity(std::span<const std::uint8_t> elf) {
  return fmt::format("{} {}", elf.size(), blake2b64_hex(elf));
}

// Stops at the first bad line and returns its number with the message. Lines whose first word is
// longer than one letter, or is an unknown letter, are skipped. With no E line the identity keeps
// its initial state; with several, the last one decides.
std::expected<Vu1Manifest, std::string> parse_vu1_manifest_text(std::string_view text,
                                                                std::span<const std::uint8_t> elf) {
  Vu1Manifest manifest;
  std::optional<std::string> identity;  // computed at the first E record: it hashes the whole ELF
  std::size_t line_number = 0;
  std::size_t start = 0;
  // With "<=" a text that ends in a newline yields one more, empty line, which is skipped; start
  // then passes the size and the loop ends.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string_view line = common::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    // Tokens are taken one at a time: an I line may hold a great many entries.
    common::WhiteSpaceTokens tokens(line);
    // Dereferencing is sound because the trimmed line is not empty and so has a first token.
    const std::string_view letter = *tokens.next();
    if (letter.size() != 1) continue;
    LineResult error;
    switch (letter.front()) {
      case 'V': error = parse_version(tokens); break;
      case 'E':
        if (!identity) identity = vu1_elf_identity(elf);
        manifest.identity = join_spaced(tokens) == *identity ? ElfIdentityState::matches : ElfIdentityState::differs;
        break;
      case 'R': error = parse_piece(tokens, manifest.pieces); break;
      case 'I': error = parse_image(tokens, manifest.images); break;
      default: break;
    }
    if (error) return std::unexpected(line_error(line_number, *error));
  }
  return manifest;
}

std::expected<Vu1Manifest, std::string> parse_vu1_manifest(const fs::path& manifest,
                                                           std::span<const std::uint8_t> elf) {
  auto text = read_utf8_file(manifest, MAX_MANIFEST_BYTES);
  if (!text) return std::unexpected(path_error_text(manifest, text.error()));
  // The parsed lists can outgrow the text itself, so running out of memory becomes an ordinary
  // error for the caller.
  try {
    return parse_vu1_manifest_text(*text, elf);
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("{}: the manifest is too large to read", common::path_to_utf8(manifest)));
  }
}

std::string format_vu1_manifest(std::string_view elf_identity, std::span<const ManifestPiece> pieces,
                                std::span<const ManifestImage> images) {
  std::string text = fmt::format("V 1\nE {}\n", elf_identity);
  auto out = std::back_inserter(text);
  for (const auto& p : pieces) fmt::format_to(out, "R {:x} {} {}\n", p.offset, p.length, p.digest);
  for (const auto& image : images) {
    text.push_back('I');
    for (const auto& e : image) fmt::format_to(out, " {:x}:{}", e.vu_offset, e.piece);
    text.push_back('\n');
  }
  return text;
}

// Returns one flag per piece, in the same order. In an ELF of 100 bytes, a piece at 96 with length
// 8 fails, since 8 exceeds the 4 bytes left.
std::vector<bool> vu1_piece_validity(std::span<const std::uint8_t> elf, std::span<const ManifestPiece> pieces) {
  std::vector<bool> valid(pieces.size(), false);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& p = pieces[i];
    // offset + length <= size, written so that it cannot wrap.
    if (p.offset > elf.size() || p.length > elf.size() - p.offset) continue;
    valid[i] = blake2b64_hex(elf.subspan(p.offset, p.length)) == p.digest;
  }
  return valid;
}

// The flags must come from the same piece list, as both are indexed by the entry's number. The
// number is checked before it is used, and the subtraction cannot wrap because the offset is
// compared first: at 16376 a length of 8 fits and 16 does not.
bool vu1_image_valid(const ManifestImage& image, std::span<const ManifestPiece> pieces,
                     const std::vector<bool>& piece_valid) {
  for (const auto& e : image) {
    if (e.piece >= pieces.size() || !piece_valid[e.piece]) return false;
    const std::uint64_t length = pieces[e.piece].length;
    if (e.vu_offset > VU1_IMAGE_BYTES || length > VU1_IMAGE_BYTES - e.vu_offset) return false;
  }
  return true;
}

// The image must have passed vu1_image_valid, as the copies are unchecked. Bytes that no entry
// covers stay zero, and where entries overlap the later one wins.
Vu1Image build_vu1_image(const ManifestImage& image, std::span<const ManifestPiece> pieces,
                         std::span<const std::uint8_t> elf) {
  Vu1Image bytes(VU1_IMAGE_BYTES, 0);
  for (const auto& e : image) {
    const auto& p = pieces[e.piece];
    if (p.length) std::memcpy(bytes.data() + e.vu_offset, elf.data() + p.offset, p.length);
  }
  return bytes;
}

// Images that fail the check are counted and left out, so positions in the result need not match
// those in the manifest.
ImagesByHash vu1_manifest_images_by_hash(std::span<const std::uint8_t> elf, const Vu1Manifest& manifest) {
  ImagesByHash result;
  const auto valid = vu1_piece_validity(elf, manifest.pieces);
  for (const auto& image : manifest.images) {
    if (!vu1_image_valid(image, manifest.pieces, valid)) {
      ++result.invalid;
      continue;
    }
    auto bytes = build_vu1_image(image, manifest.pieces, elf);
    // Members in a braced list are evaluated left to right, so the name is hashed before the bytes
    // are moved away.
    result.images.push_back({content_hash_name(content_hash64(bytes)), std::move(bytes)});
  }
  return result;
}

std::expected<std::vector<std::uint8_t>, std::string> read_elf_file(const fs::path& elf) {
  auto bytes = common::read_file(elf, MAX_ELF_BYTES);
  if (!bytes) return std::unexpected(path_error_text(elf, bytes.error()));
  return std::move(*bytes);
}

// Returns how many captures were visited. The first file that cannot be opened or read ends the
// walk with an error, after earlier files have already been visited.
std::expected<std::size_t, std::string> for_each_vu1_capture(
    const fs::path& folder, const std::function<void(const fs::path&, std::span<const std::uint8_t>)>& visit) {
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return std::unexpected(path_error_text(folder, error));
  auto paths = capture_bin_paths(std::move(listing));
  // Directory order is unspecified; sorting by file name makes the visits repeatable.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  // One buffer serves all files, so a visitor must copy the bytes it wants to keep.
  std::vector<std::uint8_t> bytes(VU1_IMAGE_BYTES);
  std::size_t count = 0;
  for (const auto& path : paths) {
    // Only files of exactly 16 KiB are captures, so the size is asked first and nothing else is read: a large
    // foreign file in the folder costs no memory, and a named pipe among them is refused without waiting.
    auto file = common::open_regular_file(path);
    if (!file) return std::unexpected(path_error_text(path, file.error()));
    auto size = file->size();
    if (!size) return std::unexpected(path_error_text(path, size.error()));
    if (*size != VU1_IMAGE_BYTES) continue;
    auto got = file->read_at(0, bytes);
    if (!got) return std::unexpected(path_error_text(path, got.error()));
    if (*got != VU1_IMAGE_BYTES) continue;  // cut while we read it: no longer a capture
    visit(path, bytes);
    ++count;
  }
  return count;
}

}  // namespace gen

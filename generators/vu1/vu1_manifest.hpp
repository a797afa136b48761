#pragma once
// vu1.manifest: how to rebuild the game's VU1 microcode images from the player's own ELF without holding any
// byte of the game. R records list pieces of the ELF file (offset, length, BLAKE2b-64 digest); I records place
// pieces in a 16 KiB image; an E record pins the ELF the manifest was made for; V gives the format version.
//
// The reader refuses the first malformed line with its line number and returns nothing partial. Numbers are
// bounded by 64 bits, and nothing read from the manifest drives an allocation: a piece's length is only used
// after it has been checked against the ELF's real size, an entry's offset after it has been checked against
// the image size. A manifest is valid UTF-8 text of at most MAX_MANIFEST_BYTES.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gen {

namespace fs = std::filesystem;

inline constexpr std::size_t VU1_IMAGE_BYTES = 16384;
// The console has 32 MiB of main memory, so its executable is smaller still; a file this large is not one and
// is refused before it is read.
inline constexpr std::uint64_t MAX_ELF_BYTES = 256ull << 20;
// A manifest of thousands of images and tens of thousands of pieces takes a few MiB. The cap keeps a foreign
// file out of memory: parsed entries take at most four times the text's size.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 64ull << 20;

enum class ElfIdentityState { none, matches, differs };

struct ManifestPiece {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string digest;
  bool operator==(const ManifestPiece&) const = default;
};

struct ImageEntry {
  std::uint64_t vu_offset = 0;
  std::uint64_t piece = 0;
  bool operator==(const ImageEntry&) const = default;
};
using ManifestImage = std::vector<ImageEntry>;

struct Vu1Manifest {
  ElfIdentityState identity = ElfIdentityState::none;
  std::vector<ManifestPiece> pieces;
  std::vector<ManifestImage> images;
};

using Vu1Image = std::vector<std::uint8_t>;  // VU1_IMAGE_BYTES bytes

// The ELF identity text: its length in decimal, a space, the BLAKE2b-64 of the whole file.
std::string vu1_elf_identity(std::span<const std::uint8_t> elf);

// Parses manifest text; elf is used only for the E record. Errors read "line N: ..." (the commands add their
// module tag).
std::expected<Vu1Manifest, std::string> parse_vu1_manifest_text(std::string_view text,
                                                                std::span<const std::uint8_t> elf);
// Reads and parses a manifest file; a file that cannot be read gives "path: error".
std::expected<Vu1Manifest, std::string> parse_vu1_manifest(const fs::path& manifest, std::span<const std::uint8_t> elf);

// The manifest text in its canonical form (what extend writes): "V 1", "E identity", the R lines, the I lines,
// each ended by a line feed.
std::string format_vu1_manifest(std::string_view elf_identity, std::span<const ManifestPiece> pieces,
                                std::span<const ManifestImage> images);

// One flag per piece: it lies inside the ELF and its digest matches (byte for byte, lower case).
std::vector<bool> vu1_piece_validity(std::span<const std::uint8_t> elf, std::span<const ManifestPiece> pieces);
// An image is valid when every entry names a valid piece and lands inside the 16 KiB; an empty image is valid.
bool vu1_image_valid(const ManifestImage& image, std::span<const ManifestPiece> pieces,
                     const std::vector<bool>& piece_valid);
// Assembles a valid image: zeros, then each entry's piece copied in order (later entries overwrite).
Vu1Image build_vu1_image(const ManifestImage& image, std::span<const ManifestPiece> pieces,
                         std::span<const std::uint8_t> elf);

struct NamedImage {
  std::string name;  // content hash, 16 lower-case hex digits
  Vu1Image bytes;
};
struct ImagesByHash {
  std::vector<NamedImage> images;  // every valid image, in manifest order (equal images appear twice)
  std::size_t invalid = 0;
};
ImagesByHash vu1_manifest_images_by_hash(std::span<const std::uint8_t> elf, const Vu1Manifest& manifest);

// Reads the game's ELF whole (at most MAX_ELF_BYTES); an error reads "path: error".
std::expected<std::vector<std::uint8_t>, std::string> read_elf_file(const fs::path& elf);

// The captures of a folder: its "bin" files of exactly 16 KiB, in ascending order of name. Other files are
// passed over without being read. visit is called for each capture in order; a folder that cannot be listed
// or a "bin" entry that cannot be read (a folder so named, for instance) ends the walk with "path: error".
std::expected<std::size_t, std::string> for_each_vu1_capture(
    const fs::path& folder, const std::function<void(const fs::path&, std::span<const std::uint8_t>)>& visit);

}  // namespace gen

#pragma once
// The first stage of vu1n-gen: reading VU1 images (16 KiB of micro memory, 2048 instruction pairs), finding the
// heads where code blocks start, cutting each block out and keying it by the content hash of its bytes.
//
// A pair is 8 bytes: the lower instruction word, then the upper word (both little-endian). Heads come from the
// image's structure (the start of every non-zero run, branch targets, the pair after a branch's delay slot or
// an E-bit pair, the pair after a D/T stop), from extra heads given by the caller, and, in static images made
// by vu1-programs ("vu1s_" files), from every non-zero pair. A block runs from its head to a zero pair, a
// stop, a branch or E bit plus its delay slot, the image end, or 64 pairs, whichever comes first.
//
// scan_vu1_image works on one reader thread's share and touches nothing shared but the read-only extra heads;
// scan_vu1_images splits the inputs into contiguous shares over reader threads and merges their maps so that
// the result does not depend on the number of threads.
#include <bit>
#include <bitset>
#include <cstring>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <unordered_map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace gen {

namespace fs = std::filesystem;

inline constexpr std::size_t VU1_PAIRS = 2048;
inline constexpr std::size_t VU1_MAX_BLOCK_PAIRS = 64;  // plus one delay-slot pair

// One image file that vu1n-gen found. The scan reads path, input_index and path_text; the rest is for the
// block cache's freshness test.
struct Vu1ImageFile {
  fs::path path;
  std::uint32_t input_index = 0;  // position of the INPUT argument that named it (shared by a folder's files)
  std::string path_text;          // the path as UTF-8, invalid sequences replaced
  unsigned __int128 modified_ns = 0;
  std::uint64_t size = 0;
};

// One block as the scan produces it: its words (lower, upper of each pair), where it was found and its head.
struct Vu1BlockRecord {
  std::vector<std::uint32_t> words;
  std::uint32_t input_index = 0;
  std::string path_text;
  std::uint32_t head = 0;
  bool operator==(const Vu1BlockRecord&) const = default;
};

// Block key (content_hash64 of the block's bytes) to the block that wins for that key. A hash map: a scan
// looks up every block it cuts, and a tree of a few hundred thousand keys would cost a cache miss per level.
// Its order is unspecified; sort the keys where the order of output matters.
using Vu1BlockMap = std::unordered_map<std::uint64_t, Vu1BlockRecord>;
// The same in ascending key order.
using Vu1BlockOrder = std::vector<std::pair<std::uint64_t, Vu1BlockRecord>>;
// Byte offsets of heads, multiples of 8 below 16384.
using Vu1HeadSet = std::set<std::uint32_t>;

// The pair at a byte offset (a multiple of 8, at most 16376): (lower word, upper word).
inline std::pair<std::uint32_t, std::uint32_t> read_vu1_pair(std::span<const std::uint8_t> image, std::size_t offset) {
  const std::uint8_t* p = image.data() + offset;
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t words[2];
    std::memcpy(words, p, 8);
    return {words[0], words[1]};
  } else {
    return {p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24),
            p[4] | (p[5] << 8) | (p[6] << 16) | (std::uint32_t(p[7]) << 24)};
  }
}

// The heads of one 16 KiB image, by pair index.
std::bitset<VU1_PAIRS> vu1_image_heads(std::span<const std::uint8_t> image, const Vu1HeadSet& extra_heads,
                                       bool static_image);

struct Vu1Block {
  std::uint32_t head = 0;   // byte offset
  std::uint32_t pairs = 0;  // 1 to 65
  bool operator==(const Vu1Block&) const = default;
};
// The block that starts at each head, ascending; heads on a zero pair give none.
std::vector<Vu1Block> vu1_image_blocks(std::span<const std::uint8_t> image, const std::bitset<VU1_PAIRS>& heads);

// The key of each block (content_hash64 of its bytes in the image), several blocks side by side; `order` is
// room for the work. With `wide`, processors that have 512-bit integer vectors hash sixteen blocks at a time;
// the keys are the same either way.
void vu1_block_keys(std::span<const std::uint8_t> image, const std::vector<Vu1Block>& blocks, bool wide,
                    std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& order);

// True when a file name marks a static image of vu1-programs.
bool is_static_vu1_image_name(const fs::path& path);

// Scans a share of the inputs in order. A file that cannot be read ends the scan with "path: error"; a file
// that is not 16 KiB contributes nothing. Equal keys: the smaller (input index, path text) wins.
std::expected<Vu1BlockMap, std::string> scan_vu1_image(std::span<const Vu1ImageFile> inputs,
                                                       const Vu1HeadSet& extra_heads);

// Runs the scan on `threads` reader threads (at least one) over contiguous shares of the inputs and merges
// their blocks, in key order. The first failing share (in input order) gives the error; a reader that fails
// unexpectedly gives "vu1n-gen: a reader thread panicked".
std::expected<Vu1BlockOrder, std::string> scan_vu1_images(std::span<const Vu1ImageFile> inputs,
                                                          const Vu1HeadSet& extra_heads, std::size_t threads);

}  // namespace gen

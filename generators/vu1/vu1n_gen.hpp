#pragma once
// The driver of vu1n-gen: collects the image files, reads the forced heads, takes what it can from the block
// cache, scans the rest on reader threads, translates every distinct block and writes the part files that
// register the blocks with the native runtime, then the new cache.
//
// The cache (".vu1n-cache" in the output folder by default) is text: a header naming the format and the hash
// of the forced heads, one F row per image (size, modification time, path text) and one B row per distinct
// block (key, input index, head, words, path text). It is used completely or not at all: one row that does not
// parse, does not describe a well-formed block under its own key, or does not match the current images means
// that every image is read again. It is replaced in one step (temporary file, then rename).
//
// The part files and the cache are all a run leaves behind. A warm run reads every part file back and holds it
// against its new text slice by slice, so a file that already holds its text is neither made nor written again.
//
// Output depends only on the inputs: blocks are ordered by key, each block is attributed to the image with
// the smallest (input index, path text) and its lowest head there, whatever the number of threads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/files.hpp"
#include "generators/vu1/vu1_commands.hpp"
#include "generators/vu1/vu1_scan.hpp"
#include "generators/vu1/vu1n_translate.hpp"

namespace gen {

namespace fs = std::filesystem;

// More part files than this would only spread the same functions thinner; a mistyped count must not create
// millions of files.
inline constexpr std::uint64_t VU1N_MAX_PARTS = 1024;
// A cache larger than this cannot come from a real run (it would describe hundreds of thousands of maximal
// blocks) and is not read at all.
inline constexpr std::uint64_t VU1N_MAX_CACHE_BYTES = 512ull << 20;
// A block has at most 64 pairs plus the delay slot of a final branch.
inline constexpr std::size_t VU1N_MAX_BLOCK_WORDS = 2 * (VU1_MAX_BLOCK_PAIRS + 1);

struct Vu1nCacheFile {
  unsigned __int128 modified_ns = 0;
  std::uint64_t size = 0;
};
struct Vu1nCache {
  std::unordered_map<std::string, Vu1nCacheFile> files;
  Vu1BlockOrder blocks;  // a later row with the same key replaces an earlier one
};

// The header line (without its LF) for a heads hash.
std::string vu1n_cache_header(std::uint64_t heads_hash);
// content_hash64 of the heads in ascending order, each as four bytes lowest first.
std::uint64_t vu1n_heads_hash(const Vu1HeadSet& heads);

// None when the file is missing, unreadable, too large, not UTF-8, of another header, or has any bad row.
std::optional<Vu1nCache> load_vu1n_cache(const fs::path& path, std::uint64_t heads_hash);
std::optional<Vu1nCache> parse_vu1n_cache(std::string_view text, std::uint64_t heads_hash);

struct GeneratedVu1Block {
  std::optional<Lines> body;
  std::optional<Lines> loop_body;
  std::optional<TailRecord> tail;
  std::uint64_t pair_count = 0;
  std::uint32_t head = 0;
};
using GeneratedVu1Blocks = std::map<std::uint64_t, GeneratedVu1Block>;

// Translates one block from its words (lower, upper of each pair).
GeneratedVu1Block generate_vu1_block(const Vu1BlockRecord& record);

// "b{head:04x}_{low 32 bits of key:08x}".
std::string vu1n_block_name(std::uint32_t head, std::uint64_t key);

// One block as it stands in a part file: its functions (with the tail descriptor) and its registration call.
struct RenderedVu1Block {
  bool has_body = false;  // false: refused, no function and no registration
  bool has_loop = false;
  std::string text;
  std::string registration;
};
RenderedVu1Block render_vu1n_block(std::uint64_t key, const GeneratedVu1Block& block);

// Translates and renders the blocks (keys[i] is the key of records[i]) on up to `threads` threads; the result
// is in the order of `records`, whatever the number of threads.
std::expected<std::vector<RenderedVu1Block>, std::string> translate_vu1_blocks(
    std::span<const std::uint64_t> keys, std::span<const Vu1BlockRecord* const> records, std::size_t threads);

// The part files' contents, kept as the rendered blocks dealt to each part (the k-th block with a body to part
// k mod parts, at least one part), so that a part can be held against a file without joining its text. The blocks
// must outlive it.
class Vu1nParts {
 public:
  Vu1nParts(std::span<const RenderedVu1Block> blocks, std::uint64_t parts);
  std::size_t count() const { return dealt_.size(); }
  std::string text(std::size_t part) const;
  // What the file at path holds against text(part), found without making the text: the same bytes, other
  // bytes, or more bytes than the text (perhaps the text with CR LF line ends, which only a comparison of the
  // texts decides).
  enum class FileMatch { same, differs, unknown };
  FileMatch compare_with_file(std::size_t part, const fs::path& path) const;
  std::uint64_t generated() const { return generated_; }
  std::uint64_t loop_folded() const { return loop_folded_; }

 private:
  template <class Sink>
  void pieces(std::size_t part, Sink&& sink) const;
  std::vector<std::vector<const RenderedVu1Block*>> dealt_;
  std::uint64_t generated_ = 0, loop_folded_ = 0;
};

struct Vu1nPartTexts {
  std::vector<std::string> texts;  // one per part
  std::uint64_t generated = 0;
  std::uint64_t loop_folded = 0;
};
// The text of every part.
Vu1nPartTexts vu1n_part_texts(const GeneratedVu1Blocks& blocks, std::uint64_t parts);

struct Vu1nPartCounts {
  std::uint64_t generated = 0;
  std::uint64_t loop_folded = 0;
  std::size_t written = 0;  // part files that did not hold their text yet
};
// Writes "vu1n_part{p}.cpp" for every part as write_if_changed does: a part that already holds its text is left
// untouched, the others are written in part order and the first failed write ends it.
std::expected<Vu1nPartCounts, std::string> write_vu1n_parts(const Vu1nParts& parts, const fs::path& out_dir);

// The forced heads of a heads file's text, or "bad head: {line}".
std::expected<Vu1HeadSet, std::string> parse_vu1n_heads(std::string_view text);

// One run of vu1n-gen. Success: a one-line summary beginning with "[vu1n_gen] ". Failure: an error text.
std::expected<std::string, std::string> vu1n_gen(const Vu1nGenOptions& options);

}  // namespace gen

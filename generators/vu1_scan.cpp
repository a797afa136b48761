#include "generators/vu1_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <system_error>
#include <thread>

#include "common/file.hpp"
#include "common/files.hpp"
#include "generators/hashes.hpp"
#include "generators/source_writer.hpp"

namespace gen {

namespace {

constexpr std::size_t IMAGE_BYTES = VU1_PAIRS * 8;
constexpr std::uint32_t ADDRESS_MASK = 0x3FFF;  // addresses wrap within the 16 KiB

constexpr std::uint32_t I_BIT = 1u << 31;
constexpr std::uint32_t E_BIT = 1u << 30;
constexpr std::uint32_t D_BIT = 1u << 28;
constexpr std::uint32_t T_BIT = 1u << 27;

struct Pair {
  std::uint32_t lower, upper;
  bool zero() const { return lower == 0 && upper == 0; }
  bool stops() const { return upper & (D_BIT | T_BIT); }
  bool ends() const { return upper & E_BIT; }
  std::uint32_t opcode() const { return lower >> 25; }
  bool branch() const {
    if (upper & I_BIT) return false;  // the lower word is an immediate value
    // Opcodes 0x20, 0x21, 0x24, 0x25, 0x28, 0x29 and 0x2C to 0x2F: one bit per low nibble.
    constexpr std::uint32_t BRANCH_NIBBLES = 0xF333;
    return (opcode() >> 4) == 2 && ((BRANCH_NIBBLES >> (opcode() & 0xF)) & 1);
  }
  // Register jumps (JR, JALR) have no static target.
  bool static_target() const { return branch() && opcode() != 0x24 && opcode() != 0x25; }
  std::uint32_t target(std::uint32_t address) const {
    const std::int32_t imm = static_cast<std::int32_t>(lower << 21) >> 21;  // low 11 bits, two's complement
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(address) + 8 + 8 * std::int64_t(imm)) & ADDRESS_MASK;
  }
};

Pair pair_at(std::span<const std::uint8_t> image, std::size_t offset) {
  const auto [lower, upper] = read_vu1_pair(image, offset);
  return {lower, upper};
}

bool earlier(std::uint32_t index_a, const std::string& path_a, std::uint32_t index_b, const std::string& path_b) {
  return index_a != index_b ? index_a < index_b : path_a < path_b;
}

// Enters a block into a map: a key already there keeps its entry unless the new one comes from an earlier input.
void enter(Vu1BlockMap& map, std::uint64_t key, Vu1BlockRecord&& record) {
  auto [it, fresh] = map.try_emplace(key, std::move(record));
  if (fresh) return;
  if (earlier(record.input_index, record.path_text, it->second.input_index, it->second.path_text))
    it->second = std::move(record);
}

// A table from block key to a 32-bit value with open addressing: one probe of a flat array where a node-based
// map would chase a pointer into cold memory. The keys are hashes already; a multiply spreads their high bits.
class KeyTable {
 public:
  KeyTable() { resize(1024); }
  // The value stored for key, or value newly stored; second is true when the key was new.
  std::pair<std::uint32_t, bool> insert(std::uint64_t key, std::uint32_t value) {
    if (2 * (used_ + 1) > slots_.size()) resize(2 * slots_.size());
    std::size_t i = slot(key);
    while (slots_[i].stamp == stamp_) {
      if (slots_[i].key == key) return {slots_[i].value, false};
      i = (i + 1) & mask_;
    }
    slots_[i] = {key, stamp_, value};
    ++used_;
    return {value, true};
  }
  // Asks for the memory that insert(key) will look at first, so that several lookups wait for it together.
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[slot(key)]); }
  // Empties the table without touching its memory: entries of an older stamp count as empty.
  void clear() {
    used_ = 0;
    if (++stamp_ == 0) {
      for (auto& s : slots_) s.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t stamp;  // equal to the table's stamp when in use
    std::uint32_t value;
  };
  std::size_t slot(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
  void resize(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    const std::uint32_t old_stamp = stamp_;
    slots_.assign(size, Slot{0, 0, 0});
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    stamp_ = 1;
    used_ = 0;
    for (const Slot& s : old)
      if (s.stamp == old_stamp) insert(s.key, s.value);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0, used_ = 0;
  int shift_ = 64;
  std::uint32_t stamp_ = 1;
};

// The keys of an image's blocks. The hash is a chain of multiplications, one per byte, so a single block runs
// at the multiplier's latency; hashing several blocks side by side keeps the multiplier busy.
void block_keys(std::span<const std::uint8_t> image, const std::vector<Vu1Block>& blocks,
                std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& order) {
  constexpr std::size_t LANES = 8;
  keys.resize(blocks.size());
  // Blocks of like length side by side, so that little is left to hash one lane at a time.
  // A counting sort: lengths run from 1 to VU1_MAX_BLOCK_PAIRS + 1 pairs.
  std::array<std::uint32_t, VU1_MAX_BLOCK_PAIRS + 3> start{};
  for (const auto& block : blocks) ++start[block.pairs + 1];
  for (std::size_t l = 1; l < start.size(); ++l) start[l] += start[l - 1];
  order.resize(blocks.size());
  for (std::uint32_t b = 0; b < blocks.size(); ++b) order[start[blocks[b].pairs]++] = b;
  std::size_t i = 0;
  for (; i + LANES <= order.size(); i += LANES) {
    const std::uint8_t* p[LANES];
    std::size_t n[LANES];
    std::uint64_t h[LANES];
    std::size_t common = SIZE_MAX;
    for (std::size_t k = 0; k < LANES; ++k) {
      const Vu1Block& block = blocks[order[i + k]];
      p[k] = image.data() + block.head;
      n[k] = block.pairs * 8u;
      h[k] = CONTENT_HASH_BASIS;
      common = std::min(common, n[k]);
    }
    // Eight named chains, so that they stay in registers.
    std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
    for (std::size_t j = 0; j < common; ++j) {
      h0 = (h0 ^ p[0][j]) * CONTENT_HASH_PRIME;
      h1 = (h1 ^ p[1][j]) * CONTENT_HASH_PRIME;
      h2 = (h2 ^ p[2][j]) * CONTENT_HASH_PRIME;
      h3 = (h3 ^ p[3][j]) * CONTENT_HASH_PRIME;
      h4 = (h4 ^ p[4][j]) * CONTENT_HASH_PRIME;
      h5 = (h5 ^ p[5][j]) * CONTENT_HASH_PRIME;
      h6 = (h6 ^ p[6][j]) * CONTENT_HASH_PRIME;
      h7 = (h7 ^ p[7][j]) * CONTENT_HASH_PRIME;
    }
    h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3, h[4] = h4, h[5] = h5, h[6] = h6, h[7] = h7;
    for (std::size_t k = 0; k < LANES; ++k)
      keys[order[i + k]] = content_hash64_continue(h[k], std::span(p[k] + common, n[k] - common));
  }
  for (; i < order.size(); ++i) {
    const Vu1Block& block = blocks[order[i]];
    keys[order[i]] = content_hash64(image.subspan(block.head, block.pairs * 8u));
  }
}

}  // namespace

bool is_static_vu1_image_name(const fs::path& path) {
  return common::path_to_utf8(path.filename()).starts_with("vu1s_");
}

std::bitset<VU1_PAIRS> vu1_image_heads(std::span<const std::uint8_t> image, const Vu1HeadSet& extra_heads,
                                       bool static_image) {
  std::bitset<VU1_PAIRS> heads;
  const auto mark = [&](std::uint32_t address) { heads.set((address & ADDRESS_MASK) / 8); };
  for (const std::uint32_t h : extra_heads)
    if (h < IMAGE_BYTES && h % 8 == 0) heads.set(h / 8);
  bool previous_zero = true;  // what precedes address 0 counts as zero: a run starting there has a head
  for (std::uint32_t a = 0; a < IMAGE_BYTES; a += 8) {
    const Pair pair = pair_at(image, a);
    const bool zero = pair.zero();
    if (!zero) {
      if (previous_zero || static_image) mark(a);
      if (pair.branch()) {
        if (pair.static_target()) mark(pair.target(a));
        mark(a + 16);
      }
      if (pair.ends()) mark(a + 16);
      if (pair.stops()) mark(a + 8);
    }
    previous_zero = zero;
  }
  return heads;
}

std::vector<Vu1Block> vu1_image_blocks(std::span<const std::uint8_t> image, const std::bitset<VU1_PAIRS>& heads) {
  std::vector<Vu1Block> blocks;
  for (std::uint32_t i = 0; i < VU1_PAIRS; ++i) {
    if (!heads.test(i)) continue;
    std::uint32_t pairs = 0;
    for (std::uint32_t p = i; p < VU1_PAIRS && pairs < VU1_MAX_BLOCK_PAIRS; ++p) {
      const Pair pair = pair_at(image, p * 8);
      if (pair.zero()) break;
      ++pairs;
      if (pair.stops()) break;
      if (pair.branch() || pair.ends()) {
        if (p + 1 < VU1_PAIRS && !pair_at(image, (p + 1) * 8).zero()) ++pairs;  // the delay slot
        break;
      }
    }
    if (pairs) blocks.push_back({i * 8, pairs});
  }
  return blocks;
}

namespace {

// The blocks of one share: keys and records side by side, each key once.
struct ShareBlocks {
  std::vector<std::uint64_t> keys;
  std::vector<Vu1BlockRecord> records;
};

std::expected<ShareBlocks, std::string> scan_share(std::span<const Vu1ImageFile> inputs,
                                                   const Vu1HeadSet& extra_heads) {
  // The blocks found so far, in a flat table: a scan looks up every block it cuts, most of them known already.
  ShareBlocks found;
  std::vector<std::uint64_t>& record_keys = found.keys;
  std::vector<Vu1BlockRecord>& records = found.records;
  KeyTable record_of;
  KeyTable seen_in_image;  // the keys of the current image, cleared per image
  std::vector<std::uint32_t> record_rank;
  std::vector<std::uint8_t> image(IMAGE_BYTES);
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> key_order;
  // Each input's place in the (input index, path text) order, so that the tie rule compares two numbers per
  // block instead of two paths.
  std::vector<std::uint32_t> rank(inputs.size());
  {
    std::vector<std::uint32_t> order(inputs.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return earlier(inputs[a].input_index, inputs[a].path_text, inputs[b].input_index, inputs[b].path_text);
    });
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0 && earlier(inputs[order[i - 1]].input_index, inputs[order[i - 1]].path_text,
                           inputs[order[i]].input_index, inputs[order[i]].path_text))
        ++r;
      rank[order[i]] = r;
    }
  }
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const Vu1ImageFile& input = inputs[n];
    // Only 16 KiB files are images, so the size is asked before anything is read: a large foreign file among
    // the inputs costs no memory.
    auto file = common::File::open(input.path, common::File::Mode::read, common::File::Access::sequential);
    if (!file) return std::unexpected(path_error_text(input.path, file.error()));
    const auto size = file->size();
    if (!size) return std::unexpected(path_error_text(input.path, size.error()));
    if (*size != IMAGE_BYTES) continue;
    const auto got = file->read_at(0, image);
    if (!got) return std::unexpected(path_error_text(input.path, got.error()));
    if (*got != IMAGE_BYTES) continue;
    file->close();

    const auto heads = vu1_image_heads(image, extra_heads, is_static_vu1_image_name(input.path));
    const auto blocks = vu1_image_blocks(image, heads);
    block_keys(image, blocks, keys, key_order);
    seen_in_image.clear();
    for (const std::uint64_t key : keys) record_of.prefetch(key);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const Vu1Block& block = blocks[b];
      const std::uint64_t key = keys[b];
      if (!seen_in_image.insert(key, 0).second) continue;  // the lowest head of this image already gave it
      const auto [index, fresh] = record_of.insert(key, static_cast<std::uint32_t>(records.size()));
      // A known key is replaced only by an earlier input, so a table full of known blocks costs no copies.
      if (!fresh && rank[n] >= record_rank[index]) continue;
      Vu1BlockRecord record{.words = {}, .input_index = input.input_index, .path_text = input.path_text,
                            .head = block.head};
      record.words.reserve(block.pairs * 2u);
      for (std::uint32_t p = 0; p < block.pairs; ++p) {
        const auto [lower, upper] = read_vu1_pair(image, block.head + p * 8u);
        record.words.push_back(lower);
        record.words.push_back(upper);
      }
      if (fresh) {
        record_keys.push_back(key);
        records.push_back(std::move(record));
        record_rank.push_back(rank[n]);
      } else {
        records[index] = std::move(record);
        record_rank[index] = rank[n];
      }
    }
  }
  return found;
}

void enter_all(Vu1BlockMap& map, ShareBlocks&& blocks) {
  for (std::size_t i = 0; i < blocks.keys.size(); ++i) enter(map, blocks.keys[i], std::move(blocks.records[i]));
}

}  // namespace

std::expected<Vu1BlockMap, std::string> scan_vu1_image(std::span<const Vu1ImageFile> inputs,
                                                       const Vu1HeadSet& extra_heads) {
  auto blocks = scan_share(inputs, extra_heads);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  Vu1BlockMap result;
  result.reserve(blocks->keys.size());
  enter_all(result, std::move(*blocks));
  return result;
}

std::expected<Vu1BlockMap, std::string> scan_vu1_images(std::span<const Vu1ImageFile> inputs,
                                                        const Vu1HeadSet& extra_heads, std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(inputs.size(), 1));
  struct Share {
    std::optional<std::expected<ShareBlocks, std::string>> result;  // none: the reader failed unexpectedly
  };
  std::vector<Share> shares(threads);
  {
    std::vector<std::jthread> readers;
    readers.reserve(threads);
    const std::size_t per = inputs.size() / threads, extra = inputs.size() % threads;
    std::size_t begin = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t count = per + (t < extra ? 1 : 0);
      const auto share = inputs.subspan(begin, count);
      begin += count;
      auto body = [&extra_heads, share, &slot = shares[t]] {
        try {
          slot.result = scan_share(share, extra_heads);
        } catch (...) {
          slot.result.reset();
        }
      };
      try {
        readers.emplace_back(body);
      } catch (const std::system_error&) {
        body();  // no thread to be had: this share is read here
      }
    }
  }  // joined here
  Vu1BlockMap merged;
  std::size_t total = 0;
  for (auto& share : shares)
    if (share.result && *share.result) total += (*share.result)->keys.size();
  merged.reserve(total);
  for (auto& share : shares) {
    if (!share.result) return std::unexpected(std::string("vu1n-gen: a reader thread panicked"));
    if (!*share.result) return std::unexpected(std::move(share.result->error()));
    enter_all(merged, std::move(**share.result));
  }
  return merged;
}

}  // namespace gen

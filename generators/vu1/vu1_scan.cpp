#include "generators/vu1/vu1_scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

// Every x86-64 processor has SSE2; elsewhere the pairs are classified one at a time. Block keys are hashed
// with 512-bit vectors where the processor has them; not in Windows builds, where the compiler does not align
// the stack for vectors wider than 16 bytes.
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QOR_VU1_CLASSIFY_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#include <immintrin.h>
#define QOR_VU1_WIDE_KEYS 1
#endif

#include "common/cpu.hpp"
#include "common/file_handle.hpp"
#include "common/files.hpp"
#include "generators/hashes.hpp"
#include "generators/source_writer.hpp"

namespace gen {

namespace {

constexpr std::size_t IMAGE_BYTES = VU1_PAIRS * 8;
constexpr std::uint32_t ADDRESS_MASK = 0x3FFF;  // addresses wrap within the 16 KiB

// The head a branch at address jumps to: address + 8 + 8 × the low 11 bits of its lower word (two's
// complement), wrapping within the 16 KiB.
std::uint32_t branch_target(std::span<const std::uint8_t> image, std::uint32_t address) {
  const std::uint32_t lower = read_vu1_pair(image, address).first;
  const std::int32_t imm = static_cast<std::int32_t>(lower << 21) >> 21;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(address) + 8 + 8 * std::int64_t(imm)) & ADDRESS_MASK;
}

bool earlier(std::uint32_t index_a, const std::string& path_a, std::uint32_t index_b, const std::string& path_b) {
  return index_a != index_b ? index_a < index_b : path_a < path_b;
}

// A table from block key to where the share keeps the block and the rank of the input it came from, with open
// addressing: one probe of a flat array where a node-based map would chase a pointer into cold memory, and the
// rank beside the key, so that the usual answer (known, from an input no later) needs that one probe only.
// The keys are hashes already; a multiply spreads their high bits.
class BlockTable {
 public:
  static constexpr std::uint32_t UNUSED = UINT32_MAX;
  struct Slot {
    std::uint64_t key;
    std::uint32_t entry;  // UNUSED: a free slot, or a new key that the caller fills in
    std::uint32_t rank;
  };
  BlockTable() { resize(1024); }
  // The slot of key, added (entry UNUSED) when the key is new. Valid until the next call.
  Slot& find_or_add(std::uint64_t key) {
    if (2 * (used_ + 1) > slots_.size()) resize(2 * slots_.size());
    std::size_t i = slot(key);
    while (slots_[i].entry != UNUSED) {
      if (slots_[i].key == key) return slots_[i];
      i = (i + 1) & mask_;
    }
    slots_[i].key = key;
    ++used_;
    return slots_[i];
  }
  // Asks for the memory that find_or_add(key) will look at first, so that several lookups wait for it together.
  void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[slot(key)]); }

 private:
  std::size_t slot(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> shift_; }
  void resize(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{0, UNUSED, 0});
    mask_ = size - 1;
    shift_ = 64 - std::countr_zero(size);
    used_ = 0;
    for (const Slot& s : old)
      if (s.entry != UNUSED) find_or_add(s.key) = s;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0, used_ = 0;
  int shift_ = 64;
};

#ifdef QOR_VU1_WIDE_KEYS
// The content hashes of sixteen blocks of one image side by side, in two sets of eight 64-bit lanes: block k
// starts at byte offsets[k] and is bytes[k] long (a multiple of 8). Each lane stops at the end of its block;
// the others go on to the longest.
__attribute__((target("avx512f,avx512dq"))) void hash_16_lanes(const std::uint8_t* image, const std::uint32_t* offsets,
                                                               const std::uint32_t* bytes, std::uint32_t longest,
                                                               std::uint64_t* hashes) {
  // The masked forms, all lanes on, spare the compiler's headers an undefined starting value.
  constexpr __mmask8 ALL = 0xFF;
  const __m512i none = _mm512_setzero_si512();
  const auto* offsets8 = reinterpret_cast<const __m256i*>(offsets);
  const auto* bytes8 = reinterpret_cast<const __m256i*>(bytes);
  const __m512i first = _mm512_maskz_cvtepu32_epi64(ALL, _mm256_loadu_si256(offsets8));
  const __m512i second = _mm512_maskz_cvtepu32_epi64(ALL, _mm256_loadu_si256(offsets8 + 1));
  const __m512i first_end = _mm512_maskz_cvtepu32_epi64(ALL, _mm256_loadu_si256(bytes8));
  const __m512i second_end = _mm512_maskz_cvtepu32_epi64(ALL, _mm256_loadu_si256(bytes8 + 1));
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(CONTENT_HASH_PRIME));
  const __m512i low_byte = _mm512_set1_epi64(0xFF);
  __m512i a = _mm512_set1_epi64(static_cast<long long>(CONTENT_HASH_BASIS)), b = a;
  for (std::uint32_t j = 0; j < longest; j += 8) {
    // The next eight bytes of every lane still inside its block (the others read nothing), then one byte at a
    // time, lowest first, as in content_hash64.
    const __m512i at = _mm512_set1_epi64(j);
    const __mmask8 in_a = _mm512_cmpgt_epu64_mask(first_end, at), in_b = _mm512_cmpgt_epu64_mask(second_end, at);
    const __m512i next_a = _mm512_mask_i64gather_epi64(none, in_a, _mm512_add_epi64(first, at), image, 1);
    const __m512i next_b = _mm512_mask_i64gather_epi64(none, in_b, _mm512_add_epi64(second, at), image, 1);
    for (unsigned k = 0; k < 64; k += 8) {
      const __m512i byte_a = _mm512_and_si512(_mm512_maskz_srli_epi64(ALL, next_a, k), low_byte);
      const __m512i byte_b = _mm512_and_si512(_mm512_maskz_srli_epi64(ALL, next_b, k), low_byte);
      a = _mm512_mask_mullo_epi64(a, in_a, _mm512_xor_si512(a, byte_a), prime);
      b = _mm512_mask_mullo_epi64(b, in_b, _mm512_xor_si512(b, byte_b), prime);
    }
  }
  _mm512_storeu_si512(hashes, a);
  _mm512_storeu_si512(hashes + 8, b);
}
#endif

bool vu1_wide_keys_available() {
#ifdef QOR_VU1_WIDE_KEYS
  return common::processor_has_avx512dq();
#else
  return false;
#endif
}

}  // namespace

// The hash is a chain of multiplications, one per byte, so a single block runs at the multiplier's latency;
// hashing several blocks side by side keeps the multiplier busy.
void vu1_block_keys(std::span<const std::uint8_t> image, const std::vector<Vu1Block>& blocks, bool wide,
                    std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& order) {
  keys.resize(blocks.size());
  // Blocks of like length side by side, so that little is left to hash one lane at a time. A counting sort
  // (lengths run from 1 to VU1_MAX_BLOCK_PAIRS + 1 pairs) with four sets of counters taken in turn: most
  // blocks have one of a few lengths, and one set would make every count wait for the one before.
  constexpr std::size_t SETS = 4, LENGTHS = VU1_MAX_BLOCK_PAIRS + 2;
  std::array<std::array<std::uint32_t, SETS>, LENGTHS> start{};
  for (std::size_t b = 0; b < blocks.size(); ++b) ++start[blocks[b].pairs][b % SETS];
  std::uint32_t at = 0;
  for (auto& counts : start)
    for (std::uint32_t& count : counts) at += std::exchange(count, at);
  order.resize(blocks.size());
  for (std::uint32_t b = 0; b < blocks.size(); ++b) order[start[blocks[b].pairs][b % SETS]++] = b;
  // In that order, the first block of a run of lanes is the shortest and the last the longest.
  std::size_t i = 0;
#ifdef QOR_VU1_WIDE_KEYS
  if (wide && vu1_wide_keys_available()) {
    for (; i + 16 <= order.size(); i += 16) {
      std::uint32_t offsets[16], bytes[16];
      for (std::size_t k = 0; k < 16; ++k) {
        offsets[k] = blocks[order[i + k]].head;
        bytes[k] = blocks[order[i + k]].pairs * 8u;
      }
      std::uint64_t hashes[16];
      hash_16_lanes(image.data(), offsets, bytes, bytes[15], hashes);
      for (std::size_t k = 0; k < 16; ++k) keys[order[i + k]] = hashes[k];
    }
  }
#else
  (void)wide;
#endif
  constexpr std::size_t LANES = 8;
  for (; i + LANES <= order.size(); i += LANES) {
    const std::uint8_t* p[LANES];
    for (std::size_t k = 0; k < LANES; ++k) p[k] = image.data() + blocks[order[i + k]].head;
    const std::size_t common = blocks[order[i]].pairs * 8u;
    // Eight named chains, so that they stay in registers.
    std::uint64_t h0 = CONTENT_HASH_BASIS, h1 = h0, h2 = h0, h3 = h0, h4 = h0, h5 = h0, h6 = h0, h7 = h0;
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
    // Each lane's rest on its own.
    const std::uint64_t hashes[LANES] = {h0, h1, h2, h3, h4, h5, h6, h7};
    for (std::size_t k = 0; k < LANES; ++k) {
      const Vu1Block& block = blocks[order[i + k]];
      keys[order[i + k]] = content_hash64_continue(hashes[k], std::span(p[k] + common, block.pairs * 8u - common));
    }
  }
  for (; i < order.size(); ++i) {
    const Vu1Block& block = blocks[order[i]];
    keys[order[i]] = content_hash64(image.subspan(block.head, block.pairs * 8u));
  }
}

bool is_static_vu1_image_name(const fs::path& path) {
  return common::path_to_utf8(path.filename()).starts_with("vu1s_");
}

namespace {

constexpr std::size_t MASK_WORDS = VU1_PAIRS / 64;
// One bit per pair, pair i at bit i % 64 of word i / 64, and one word more (always 0), so that a look 64 pairs
// ahead of any pair stays inside.
using PairBits = std::array<std::uint64_t, MASK_WORDS + 1>;

bool test(const PairBits& bits, std::size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
void set(PairBits& bits, std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }

// The pairs of an image sorted into what the head and block rules ask of them, without a branch per pair.
struct PairClasses {
  PairBits nonzero{};
  PairBits stops{};     // D or T bit
  PairBits ends{};      // a branch (register jumps included) or the E bit: the block ends after a delay slot
  PairBits targeted{};  // a branch with a static target
  PairBits halts{};     // where a walk from a head stops: a zero pair, a stop or an end; past the image, all
};

// The flags are computed with arithmetic only: on code-like data, branches on these bits would be
// mispredicted half the time. The branch opcodes 0x20 to 0x2F have 010 in bits 31 to 29 of the lower word; of
// their low four bits (28 to 25), 0x2, 0x3, 0x6, 0x7, 0xA and 0xB are not branches (bit 26 set, bits 28 and
// 27 not both); the register jumps 0x24 and 0x25 (bits 28 to 26 = 010) have no static target. The I bit (31
// of the upper word) makes the lower word an immediate value, never a branch.

struct PairWords {
  std::uint64_t nonzero, stops, ends, targeted;
};

#ifdef QOR_VU1_CLASSIFY_SSE2
// The flags of 64 pairs from the first, four pairs at a time: each flag ends up in the sign bit of a 32-bit
// lane, one lane per pair.
PairWords classify_64(const std::uint8_t* pairs) {
  PairWords out{};
  const __m128i zero = _mm_setzero_si128(), branch_top = _mm_set1_epi32(2);
  for (std::size_t q = 0; q < 16; ++q) {
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 32 * q)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + 32 * q + 16)));
    const __m128i lower = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i upper = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    const auto bit = [](__m128i v, int n) { return _mm_slli_epi32(v, 31 - n); };  // bit n to the sign
    const auto signs = [](__m128i v) { return static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(v))); };
    const __m128i is_zero = _mm_cmpeq_epi32(_mm_or_si128(lower, upper), zero);
    const __m128i immediate = _mm_srai_epi32(upper, 31);
    const __m128i may_branch = _mm_andnot_si128(immediate, _mm_cmpeq_epi32(_mm_srli_epi32(lower, 29), branch_top));
    const __m128i b26 = bit(lower, 26), b27 = bit(lower, 27), b28 = bit(lower, 28);
    const __m128i branch =
        _mm_and_si128(may_branch, _mm_or_si128(_mm_andnot_si128(b26, may_branch), _mm_and_si128(b28, b27)));
    const __m128i register_jump = _mm_andnot_si128(b28, _mm_andnot_si128(b26, b27));
    const unsigned at = 4 * static_cast<unsigned>(q);
    out.nonzero |= (~signs(is_zero) & 0xF) << at;
    out.stops |= signs(_mm_or_si128(bit(upper, 28), bit(upper, 27))) << at;
    out.ends |= signs(_mm_or_si128(branch, bit(upper, 30))) << at;
    out.targeted |= signs(_mm_andnot_si128(register_jump, branch)) << at;
  }
  return out;
}
#else
// The flags of 64 pairs from the first, a pair at a time.
PairWords classify_64(const std::uint8_t* pairs) {
  PairWords out{};
  for (std::size_t b = 0; b < 64; ++b) {
    const auto [lower, upper] = read_vu1_pair(std::span(pairs, 512), 8 * b);
    const std::uint64_t may_branch = ((lower >> 29) == 2) & ((upper >> 31) == 0);
    const std::uint64_t branch = may_branch & ((((lower >> 26) & 1) == 0) | (((lower >> 27) & 3) == 3));
    out.nonzero |= std::uint64_t{(lower | upper) != 0} << b;
    out.stops |= std::uint64_t{((upper >> 28) | (upper >> 27)) & 1} << b;
    out.ends |= (branch | ((upper >> 30) & 1)) << b;
    out.targeted |= (branch & (((lower >> 26) & 7) != 2)) << b;
  }
  return out;
}
#endif

void classify(std::span<const std::uint8_t> image, PairClasses& c) {
  for (std::size_t w = 0; w < MASK_WORDS; ++w) {
    const PairWords words = classify_64(image.data() + 512 * w);
    c.nonzero[w] = words.nonzero;
    c.stops[w] = words.stops;
    c.ends[w] = words.ends;
    c.targeted[w] = words.targeted;
    c.halts[w] = ~words.nonzero | words.stops | words.ends;
  }
  c.nonzero[MASK_WORDS] = c.stops[MASK_WORDS] = c.ends[MASK_WORDS] = c.targeted[MASK_WORDS] = 0;
  c.halts[MASK_WORDS] = ~std::uint64_t{0};
}

// heads |= bits moved k pairs on, the addresses wrapping within the image.
void or_rotated(PairBits& heads, const PairBits& bits, unsigned k) {
  for (std::size_t w = 0; w < MASK_WORDS; ++w)
    heads[w] |= (bits[w] << k) | (bits[(w + MASK_WORDS - 1) % MASK_WORDS] >> (64 - k));
}

void image_heads(std::span<const std::uint8_t> image, const PairClasses& c, const Vu1HeadSet& extra_heads,
                 bool static_image, PairBits& heads) {
  heads.fill(0);
  for (const std::uint32_t h : extra_heads)
    if (h < IMAGE_BYTES && h % 8 == 0) set(heads, h / 8);
  // The first pair of every non-zero run (what precedes address 0 counts as zero), or every non-zero pair of a
  // static image.
  for (std::size_t w = 0; w < MASK_WORDS; ++w) {
    const std::uint64_t previous = (c.nonzero[w] << 1) | (w ? c.nonzero[w - 1] >> 63 : 0);
    heads[w] |= static_image ? c.nonzero[w] : c.nonzero[w] & ~previous;
  }
  or_rotated(heads, c.ends, 2);   // after the delay slot of a branch, and after the pair that follows an E bit
  or_rotated(heads, c.stops, 1);  // after a D or T stop
  for (std::size_t w = 0; w < MASK_WORDS; ++w)
    for (std::uint64_t bits = c.targeted[w]; bits; bits &= bits - 1) {
      const std::uint32_t a = static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)) * 8;
      set(heads, branch_target(image, a) / 8);
    }
}

// The pairs of the block at head pair h (0 when the pair there is zero): up to the first pair that is zero,
// stops, or ends with its delay slot, at most 64 pairs (plus that delay slot), never past the image.
// Arithmetic only, as in classify.
std::uint32_t block_pairs(const PairClasses& c, std::size_t h) {
  const std::size_t w = h / 64, s = h % 64;
  // Of the 64 pairs from h on, those where the walk stops; it stops at pair d, or collects 64 pairs (d = 64).
  const std::uint64_t halts = (c.halts[w] >> s) | ((c.halts[w + 1] << 1) << (63 - s));
  const auto d = static_cast<std::uint32_t>(std::countr_zero(halts));
  const std::size_t t = h + d;  // below 2048 + 64: inside the masks
  // A non-zero pair that stops the walk is part of the block, and so is the pair after an end.
  const std::uint32_t stopper = (d < 64) & test(c.nonzero, t);
  const std::uint32_t delay_slot = stopper & !test(c.stops, t) & test(c.nonzero, t + 1);
  return d + stopper + delay_slot;
}

void image_blocks(const PairClasses& c, const PairBits& heads, std::vector<Vu1Block>& blocks) {
  // A head on a zero pair gives no block; every other head gives one.
  std::size_t count = 0;
  for (std::size_t w = 0; w < MASK_WORDS; ++w)
    count += static_cast<std::size_t>(std::popcount(heads[w] & c.nonzero[w]));
  blocks.resize(count);
  std::size_t b = 0;
  for (std::size_t w = 0; w < MASK_WORDS; ++w)
    for (std::uint64_t bits = heads[w] & c.nonzero[w]; bits; bits &= bits - 1) {
      const std::size_t h = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      blocks[b++] = {static_cast<std::uint32_t>(h * 8), block_pairs(c, h)};
    }
}

}  // namespace

std::bitset<VU1_PAIRS> vu1_image_heads(std::span<const std::uint8_t> image, const Vu1HeadSet& extra_heads,
                                       bool static_image) {
  PairClasses classes;
  classify(image, classes);
  PairBits heads;
  image_heads(image, classes, extra_heads, static_image, heads);
  std::bitset<VU1_PAIRS> out;
  for (std::size_t i = 0; i < VU1_PAIRS; ++i)
    if (test(heads, i)) out.set(i);
  return out;
}

std::vector<Vu1Block> vu1_image_blocks(std::span<const std::uint8_t> image, const std::bitset<VU1_PAIRS>& heads) {
  PairClasses classes;
  classify(image, classes);
  PairBits bits{};
  for (std::size_t i = 0; i < VU1_PAIRS; ++i)
    if (heads.test(i)) set(bits, i);
  std::vector<Vu1Block> blocks;
  image_blocks(classes, bits, blocks);
  return blocks;
}

namespace {

// Each input's place in the (input index, path text) order, so that the tie rule compares two numbers per
// block instead of two paths. Equal places: the same index and path text.
std::vector<std::uint32_t> input_ranks(std::span<const Vu1ImageFile> inputs) {
  std::vector<std::uint32_t> order(inputs.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    return earlier(inputs[a].input_index, inputs[a].path_text, inputs[b].input_index, inputs[b].path_text);
  };
  std::sort(order.begin(), order.end(), before);
  std::vector<std::uint32_t> rank(inputs.size());
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && before(order[i - 1], order[i])) ++r;
    rank[order[i]] = r;
  }
  return rank;
}

// The blocks of one share, each key once: where each block lies (its words in one array for the whole share,
// so that a block that later loses to another share's costs no memory of its own), and the keys in ascending
// order with the place of their entry. Records are made only for the blocks that win.
struct ShareBlocks {
  struct Entry {
    std::uint32_t words_at;  // in words
    std::uint32_t input;     // index into the inputs of the whole scan
    std::uint32_t rank;
    std::uint16_t head;
    std::uint16_t pairs;
  };
  std::vector<std::uint32_t> words;
  std::vector<Entry> entries;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key;
};

Vu1BlockRecord record_of(const ShareBlocks& share, const ShareBlocks::Entry& entry,
                         std::span<const Vu1ImageFile> inputs) {
  const auto words = std::span(share.words).subspan(entry.words_at, 2u * entry.pairs);
  return {.words = {words.begin(), words.end()},
          .input_index = inputs[entry.input].input_index,
          .path_text = inputs[entry.input].path_text,
          .head = entry.head};
}

// Scans inputs[first, first + count); ranks[n] is the rank of inputs[n].
std::expected<ShareBlocks, std::string> scan_share(std::span<const Vu1ImageFile> inputs,
                                                   std::span<const std::uint32_t> ranks, std::size_t first,
                                                   std::size_t count, const Vu1HeadSet& extra_heads) {
  ShareBlocks found;
  const bool wide_keys = vu1_wide_keys_available();
  // The blocks found so far, in a flat table: a scan looks up every block it cuts, most of them known already.
  BlockTable table;
  std::vector<std::uint8_t> image(IMAGE_BYTES);
  PairClasses classes;
  PairBits heads;
  std::vector<Vu1Block> blocks;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> key_order;
  for (std::size_t n = first; n < first + count; ++n) {
    const Vu1ImageFile& input = inputs[n];
    // Only 16 KiB files are images, so the size is asked before anything is read: a large foreign file among
    // the inputs costs no memory, and a named pipe among them is refused without waiting.
    auto file = common::open_regular_file(input.path);
    if (!file) return std::unexpected(path_error_text(input.path, file.error()));
    const auto size = file->size();
    if (!size) return std::unexpected(path_error_text(input.path, size.error()));
    if (*size != IMAGE_BYTES) continue;
    const auto got = file->read_at(0, image);
    if (!got) return std::unexpected(path_error_text(input.path, got.error()));
    if (*got != IMAGE_BYTES) continue;
    file->close();

    classify(image, classes);
    image_heads(image, classes, extra_heads, is_static_vu1_image_name(input.path), heads);
    image_blocks(classes, heads, blocks);
    vu1_block_keys(image, blocks, wide_keys, keys, key_order);
    for (const std::uint64_t key : keys) table.prefetch(key);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      BlockTable::Slot& slot = table.find_or_add(keys[b]);
      // A known key is replaced only by an earlier input. Within one image the rank is the same, so only the
      // lowest head of a key counts; and a table full of known blocks costs no copies.
      const bool fresh = slot.entry == BlockTable::UNUSED;
      if (!fresh && ranks[n] >= slot.rank) continue;
      const Vu1Block& block = blocks[b];
      const auto at = static_cast<std::uint32_t>(found.words.size());
      found.words.resize(at + 2u * block.pairs);
      for (std::uint32_t p = 0; p < block.pairs; ++p) {
        const auto [lower, upper] = read_vu1_pair(image, block.head + p * 8u);
        found.words[at + 2 * p] = lower;
        found.words[at + 2 * p + 1] = upper;
      }
      const ShareBlocks::Entry entry{.words_at = at,
                                     .input = static_cast<std::uint32_t>(n),
                                     .rank = ranks[n],
                                     .head = static_cast<std::uint16_t>(block.head),
                                     .pairs = static_cast<std::uint16_t>(block.pairs)};
      if (fresh) {
        slot.entry = static_cast<std::uint32_t>(found.entries.size());
        found.by_key.emplace_back(keys[b], slot.entry);
        found.entries.push_back(entry);
      } else {
        found.entries[slot.entry] = entry;
      }
      slot.rank = ranks[n];
    }
  }
  std::sort(found.by_key.begin(), found.by_key.end());
  return found;
}

// The blocks of the shares whose keys lie in [low, high] (both inclusive), in key order. Where several shares
// hold a key, the block of the earliest input wins, and of equal inputs the one of the earliest share.
void merge_key_range(const std::vector<ShareBlocks>& shares, std::span<const Vu1ImageFile> inputs, std::uint64_t low,
                     std::uint64_t high, Vu1BlockOrder& out) {
  struct Cursor {
    const std::pair<std::uint64_t, std::uint32_t>* at;
    const std::pair<std::uint64_t, std::uint32_t>* end;
  };
  std::vector<Cursor> cursors;
  for (const ShareBlocks& share : shares) {
    const auto first = std::lower_bound(share.by_key.begin(), share.by_key.end(), low,
                                        [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    const auto last = std::upper_bound(first, share.by_key.end(), high,
                                       [](std::uint64_t key, const auto& entry) { return key < entry.first; });
    cursors.push_back({std::to_address(first), std::to_address(last)});
  }
  for (;;) {
    bool any = false;
    std::uint64_t key = 0;
    for (const Cursor& c : cursors)
      if (c.at != c.end && (!any || c.at->first < key)) key = c.at->first, any = true;
    if (!any) return;
    const ShareBlocks* best_share = nullptr;
    const ShareBlocks::Entry* best = nullptr;
    for (std::size_t s = 0; s < cursors.size(); ++s) {
      Cursor& c = cursors[s];
      if (c.at == c.end || c.at->first != key) continue;
      const ShareBlocks& share = shares[s];
      const ShareBlocks::Entry& entry = share.entries[c.at->second];
      if (!best || entry.rank < best->rank) best_share = &share, best = &entry;
      // The entries lie in the order their keys were found, their words likewise: both are asked for a few
      // keys ahead, so that making a record seldom waits for memory.
      if (c.end - c.at > 16) __builtin_prefetch(&share.entries[c.at[16].second]);
      if (c.end - c.at > 8) {
        const ShareBlocks::Entry& soon = share.entries[c.at[8].second];
        __builtin_prefetch(&share.words[soon.words_at]);
        __builtin_prefetch(inputs[soon.input].path_text.data());
      }
      ++c.at;
    }
    out.emplace_back(key, record_of(*best_share, *best, inputs));
  }
}

}  // namespace

std::expected<Vu1BlockMap, std::string> scan_vu1_image(std::span<const Vu1ImageFile> inputs,
                                                       const Vu1HeadSet& extra_heads) {
  const auto share = scan_share(inputs, input_ranks(inputs), 0, inputs.size(), extra_heads);
  if (!share) return std::unexpected(std::move(share.error()));
  Vu1BlockMap result;
  result.reserve(share->by_key.size());
  for (const auto& [key, index] : share->by_key) result.emplace(key, record_of(*share, share->entries[index], inputs));
  return result;
}

std::expected<Vu1BlockOrder, std::string> scan_vu1_images(std::span<const Vu1ImageFile> inputs,
                                                          const Vu1HeadSet& extra_heads, std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(inputs.size(), 1));
  const std::vector<std::uint32_t> ranks = input_ranks(inputs);
  // none: the reader failed unexpectedly
  std::vector<std::optional<std::expected<ShareBlocks, std::string>>> results(threads);
  // Runs body(t) for t below threads, on threads of their own where the system gives them; joined on return.
  const auto side_by_side = [threads](const auto& body) {
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        workers.emplace_back(body, t);
      } catch (const std::system_error&) {
        body(t);  // no thread to be had: this part is done here
      }
    }
  };
  {
    const std::size_t per = inputs.size() / threads, extra = inputs.size() % threads;
    side_by_side([&](std::size_t t) {
      const std::size_t begin = t * per + std::min(t, extra), count = per + (t < extra ? 1 : 0);
      try {
        results[t] = scan_share(inputs, ranks, begin, count, extra_heads);
      } catch (...) {
        results[t].reset();
      }
    });
  }
  std::vector<ShareBlocks> shares;
  for (auto& result : results) {
    if (!result) return std::unexpected(std::string("vu1n-gen: a reader thread panicked"));
    if (!*result) return std::unexpected(std::move(result->error()));
    shares.push_back(std::move(**result));
  }
  results.clear();
  // The keys are hashes, so equal stretches of the key space hold about as many blocks each: one merge per
  // stretch, side by side, then joined in key order.
  std::vector<Vu1BlockOrder> merged(threads);
  std::atomic<bool> failed{false};
  side_by_side([&](std::size_t t) {
    const std::uint64_t stretch = UINT64_MAX / threads;
    const std::uint64_t low = t * stretch, high = t + 1 == threads ? UINT64_MAX : (t + 1) * stretch - 1;
    try {
      merge_key_range(shares, inputs, low, high, merged[t]);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
  std::size_t total = 0;
  for (const auto& part : merged) total += part.size();
  Vu1BlockOrder blocks;
  blocks.reserve(total);
  for (auto& part : merged) std::move(part.begin(), part.end(), std::back_inserter(blocks));
  return blocks;
}

}  // namespace gen

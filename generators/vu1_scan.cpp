#include "generators/vu1_scan.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/file.hpp"
#include "common/files.hpp"
#include "generators/hashes.hpp"
#include "generators/source_writer.hpp"

namespace gen {

namespace {

constexpr std::size_t IMAGE_BYTES = VU1_PAIRS * 8;
constexpr std::uint32_t ADDRESS_MASK = 0x3FFF;  // addresses wrap within the 16 KiB
constexpr std::uint32_t LAST_PAIR = IMAGE_BYTES - 8;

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
    switch (opcode()) {
      case 0x20: case 0x21: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2C: case 0x2D: case 0x2E: case 0x2F:
        return true;
      default:
        return false;
    }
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

}  // namespace

std::pair<std::uint32_t, std::uint32_t> read_vu1_pair(std::span<const std::uint8_t> image, std::size_t offset) {
  const std::uint8_t* p = image.data() + offset;
  return {p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24),
          p[4] | (p[5] << 8) | (p[6] << 16) | (std::uint32_t(p[7]) << 24)};
}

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
    const std::uint32_t head = i * 8;
    std::uint32_t pairs = 0;
    for (std::uint32_t p = head; p <= LAST_PAIR && pairs < VU1_MAX_BLOCK_PAIRS; p += 8) {
      const Pair pair = pair_at(image, p);
      if (pair.zero()) break;
      ++pairs;
      if (pair.stops()) break;
      if (pair.branch() || pair.ends()) {
        if (p + 8 <= LAST_PAIR && !pair_at(image, p + 8).zero()) ++pairs;  // the delay slot
        break;
      }
    }
    if (pairs) blocks.push_back({head, pairs});
  }
  return blocks;
}

std::expected<Vu1BlockMap, std::string> scan_vu1_image(std::span<const Vu1ImageFile> inputs,
                                                       const Vu1HeadSet& extra_heads) {
  Vu1BlockMap result;
  std::vector<std::uint8_t> image(IMAGE_BYTES);
  std::unordered_set<std::uint64_t> keys_of_image;
  for (const auto& input : inputs) {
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
    keys_of_image.clear();
    for (const auto& block : vu1_image_blocks(image, heads)) {
      const auto bytes = std::span<const std::uint8_t>(image).subspan(block.head, block.pairs * 8u);
      const std::uint64_t key = content_hash64(bytes);
      if (!keys_of_image.insert(key).second) continue;  // the lowest head of this image already gave it
      Vu1BlockRecord record{.words = {}, .input_index = input.input_index, .path_text = {}, .head = block.head};
      // Built only when it can win, so a map full of known blocks costs no copies.
      const auto existing = result.find(key);
      if (existing != result.end() &&
          !earlier(input.input_index, input.path_text, existing->second.input_index, existing->second.path_text))
        continue;
      record.words.reserve(block.pairs * 2u);
      for (std::uint32_t p = 0; p < block.pairs; ++p) {
        const auto [lower, upper] = read_vu1_pair(image, block.head + p * 8u);
        record.words.push_back(lower);
        record.words.push_back(upper);
      }
      record.path_text = input.path_text;
      enter(result, key, std::move(record));
    }
  }
  return result;
}

std::expected<Vu1BlockMap, std::string> scan_vu1_images(std::span<const Vu1ImageFile> inputs,
                                                        const Vu1HeadSet& extra_heads, std::size_t threads) {
  threads = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(inputs.size(), 1));
  struct Share {
    std::optional<std::expected<Vu1BlockMap, std::string>> result;  // none: the reader failed unexpectedly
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
          slot.result = scan_vu1_image(share, extra_heads);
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
  for (auto& share : shares) {
    if (!share.result) return std::unexpected(std::string("vu1n-gen: a reader thread panicked"));
    if (!*share.result) return std::unexpected(std::move(share.result->error()));
    for (auto& [key, record] : **share.result) enter(merged, key, std::move(record));
  }
  return merged;
}

}  // namespace gen

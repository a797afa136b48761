#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"
#include "generators/vu1/vu1_scan.hpp"

using namespace gen;
using testing_support::TempDir;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t PLAIN_LOWER = 0x8000033Cu;  // opcode 0x40: not a branch
constexpr std::uint32_t PLAIN_UPPER = 0x000002FFu;
constexpr std::uint32_t E_BIT = 1u << 30, D_BIT = 1u << 28, T_BIT = 1u << 27, I_BIT = 1u << 31;

std::uint32_t branch(std::uint32_t opcode, std::uint32_t imm11) { return (opcode << 25) | (imm11 & 0x7FF); }

struct Image {
  Bytes bytes = Bytes(16384, 0);
  Image& pair(std::uint32_t address, std::uint32_t lower, std::uint32_t upper) {
    for (int i = 0; i < 4; ++i) {
      bytes[address + i] = static_cast<std::uint8_t>(lower >> (8 * i));
      bytes[address + 4 + i] = static_cast<std::uint8_t>(upper >> (8 * i));
    }
    return *this;
  }
  Image& plain(std::uint32_t address, std::uint32_t n = 1, std::uint32_t seed = 0) {
    for (std::uint32_t i = 0; i < n; ++i) pair(address + 8 * i, PLAIN_LOWER + seed + i, PLAIN_UPPER);
    return *this;
  }
};

std::vector<std::uint32_t> head_list(const Image& image, const Vu1HeadSet& extra = {}, bool static_image = false) {
  const auto heads = vu1_image_heads(image.bytes, extra, static_image);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < VU1_PAIRS; ++i)
    if (heads.test(i)) out.push_back(i * 8);
  return out;
}
std::vector<Vu1Block> blocks_of(const Image& image, const Vu1HeadSet& extra = {}, bool static_image = false) {
  return vu1_image_blocks(image.bytes, vu1_image_heads(image.bytes, extra, static_image));
}

Vu1ImageFile file_of(const TempDir& dir, const std::string& name, const Bytes& bytes, std::uint32_t index) {
  testing_support::write_bytes(dir / name, {bytes.begin(), bytes.end()});
  return {.path = dir / name, .input_index = index, .path_text = (dir / name).string()};
}

}  // namespace

TEST(Vu1Scan, HeadsAndBlocksFollowTheImageStructure) {
  Image zeros;
  EXPECT_TRUE(head_list(zeros).empty());
  EXPECT_TRUE(blocks_of(zeros, {0, 8, 0x3FF8}).empty());  // extra heads on zero pairs give no block

  Image last;  // a branch in the last pair: heads after its delay slot (wrapping to 8) and at its target
  last.pair(16376, branch(0x20, 2), PLAIN_UPPER);
  EXPECT_EQ(head_list(last), (std::vector<std::uint32_t>{8, 16, 16376}));
  EXPECT_EQ(blocks_of(last), (std::vector<Vu1Block>{{16376, 1}}));

  Image back;  // imm 0x7FF at address 0 targets 0; the delay slot is taken
  back.pair(0, branch(0x28, 0x7FF), PLAIN_UPPER).plain(8, 3);
  EXPECT_EQ(head_list(back), (std::vector<std::uint32_t>{0, 16}));
  EXPECT_EQ(blocks_of(back), (std::vector<Vu1Block>{{0, 2}, {16, 2}}));

  Image jr;  // register jumps have no target, but the pair after the delay slot is a head
  jr.plain(0x100).pair(0x108, branch(0x24, 0x10), PLAIN_UPPER).plain(0x110, 2);
  EXPECT_EQ(head_list(jr), (std::vector<std::uint32_t>{0x100, 0x118}));
  EXPECT_EQ(blocks_of(jr), (std::vector<Vu1Block>{{0x100, 3}, {0x118, 1}}));

  Image immediate;  // the I bit: the lower word is data, never a branch
  immediate.pair(0x40, branch(0x20, 5), PLAIN_UPPER | I_BIT).plain(0x48, 4);
  EXPECT_EQ(head_list(immediate), (std::vector<std::uint32_t>{0x40}));
  EXPECT_EQ(blocks_of(immediate), (std::vector<Vu1Block>{{0x40, 5}}));

  Image stops;  // E ends after the next pair; D and T stop at their own pair
  stops.plain(0x200).pair(0x208, PLAIN_LOWER, PLAIN_UPPER | E_BIT).plain(0x210, 3, 9);
  stops.pair(0x400, PLAIN_LOWER, PLAIN_UPPER | D_BIT).plain(0x408).pair(0x500, PLAIN_LOWER, T_BIT).plain(0x508);
  EXPECT_EQ(head_list(stops), (std::vector<std::uint32_t>{0x200, 0x218, 0x400, 0x408, 0x500, 0x508}));
  EXPECT_EQ(blocks_of(stops),
            (std::vector<Vu1Block>{{0x200, 3}, {0x218, 2}, {0x400, 1}, {0x408, 1}, {0x500, 1}, {0x508, 1}}));

  Image run;  // 70 plain pairs: one block of 64 from the head, nothing more without another head
  run.plain(0, 70);
  EXPECT_EQ(blocks_of(run), (std::vector<Vu1Block>{{0, 64}}));
  EXPECT_EQ(blocks_of(run, {8 * 66}), (std::vector<Vu1Block>{{0, 64}, {8 * 66, 4}}));
  // A static image: every non-zero pair is a head.
  EXPECT_EQ(blocks_of(run, {}, true).size(), 70u);
  EXPECT_TRUE(is_static_vu1_image_name("dir/vu1s_0123.bin"));
  EXPECT_FALSE(is_static_vu1_image_name("vu1s_dir/vu1_0123.bin"));
  EXPECT_FALSE(is_static_vu1_image_name("VU1S_0123.bin"));
}

// The block rules as written, walked forward from one head: the reference for the scan's backward pass.
std::uint32_t reference_block_pairs(const Bytes& image, std::uint32_t head) {
  const auto word = [&](std::uint32_t at) {
    return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (std::uint32_t(image[at + 3]) << 24);
  };
  const auto zero = [&](std::uint32_t p) { return word(p) == 0 && word(p + 4) == 0; };
  const auto is_branch = [&](std::uint32_t p) {
    const std::uint32_t op = word(p) >> 25;
    return !(word(p + 4) & I_BIT) && (op == 0x20 || op == 0x21 || op == 0x24 || op == 0x25 || op == 0x28 ||
                                      op == 0x29 || (op >= 0x2C && op <= 0x2F));
  };
  std::uint32_t pairs = 0;
  for (std::uint32_t p = head;; p += 8) {
    if (p > 16376 || pairs == 64) break;
    if (zero(p)) break;
    ++pairs;
    if (word(p + 4) & (D_BIT | T_BIT)) break;
    if (is_branch(p) || (word(p + 4) & E_BIT)) {
      if (p <= 16368 && !zero(p + 8)) ++pairs;
      break;
    }
  }
  return pairs;
}

// Random images with long plain runs (past the 64-pair cap), zero gaps, branches of every opcode from 0x20 to
// 0x2F, E, D and T bits, and I-bit pairs: the n-th of a series.
Image random_image(std::mt19937& random, int n) {
  Image image;
  for (std::uint32_t a = 0; a < 16384; a += 8) {
    const std::uint32_t r = random() % 100;
    if (r < 8) continue;  // a zero pair
    std::uint32_t lower = PLAIN_LOWER + r, upper = PLAIN_UPPER;
    if (r < 10) lower = branch(0x20 + random() % 16, random());
    if (r == 10) upper |= E_BIT;
    if (r == 11) upper |= (random() % 2) ? D_BIT : T_BIT;
    if (r == 12) upper |= I_BIT;
    if (r == 13) lower = branch(0x20 + random() % 16, random()), upper |= I_BIT;
    if (r == 14) lower = branch(0x20 + random() % 16, random()), upper |= E_BIT | D_BIT;
    if (n % 3 == 0 && r < 60) continue;                                            // sparser images: short runs
    if (n % 3 == 1 && r >= 8 && r < 15) lower = PLAIN_LOWER, upper = PLAIN_UPPER;  // long plain runs
    image.pair(a, lower, upper);
  }
  return image;
}

// The head rules as written, pair by pair: the reference for the scan's masks.
std::vector<std::uint32_t> reference_heads(const Bytes& image, const Vu1HeadSet& extra, bool static_image) {
  const auto word = [&](std::uint32_t at) {
    return image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (std::uint32_t(image[at + 3]) << 24);
  };
  const auto zero = [&](std::uint32_t p) { return word(p) == 0 && word(p + 4) == 0; };
  std::set<std::uint32_t> heads(extra.begin(), extra.end());
  for (std::uint32_t a = 0; a < 16384; a += 8) {
    if (zero(a)) continue;
    const std::uint32_t lower = word(a), upper = word(a + 4), op = lower >> 25;
    if (a == 0 || zero(a - 8) || static_image) heads.insert(a);
    const bool is_branch = !(upper & I_BIT) && (op == 0x20 || op == 0x21 || op == 0x24 || op == 0x25 || op == 0x28 ||
                                                op == 0x29 || (op >= 0x2C && op <= 0x2F));
    if (is_branch) {
      if (op != 0x24 && op != 0x25) {
        const std::int32_t imm = static_cast<std::int32_t>(lower << 21) >> 21;
        heads.insert(static_cast<std::uint32_t>(static_cast<std::int32_t>(a) + 8 + 8 * imm) & 0x3FFF);
      }
      heads.insert((a + 16) & 0x3FFF);
    }
    if (upper & E_BIT) heads.insert((a + 16) & 0x3FFF);
    if (upper & (D_BIT | T_BIT)) heads.insert((a + 8) & 0x3FFF);
  }
  return {heads.begin(), heads.end()};
}

TEST(Vu1Scan, HeadsMatchTheRulesPairByPair) {
  std::mt19937 random(7);
  for (int n = 0; n < 200; ++n) {
    const Image image = random_image(random, n);
    const Vu1HeadSet extra =
        n % 4 == 0 ? Vu1HeadSet{0, static_cast<std::uint32_t>(8 * (random() % 2048)), 0x3FF8} : Vu1HeadSet{};
    const bool static_image = n % 5 == 0;
    ASSERT_EQ(head_list(image, extra, static_image), reference_heads(image.bytes, extra, static_image))
        << "image " << n;
  }
}

// The keys of every block of random images, sixteen at a time on processors with wide vectors and eight at a
// time on all: each the content hash of the block's bytes.
TEST(Vu1Scan, BlockKeysAreTheContentHashesEitherWay) {
  std::mt19937 random(5);
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> order;
  for (int n = 0; n < 30; ++n) {
    const Image image = random_image(random, n);
    std::bitset<VU1_PAIRS> every;
    every.set();
    const auto blocks = vu1_image_blocks(image.bytes, every);
    ASSERT_GT(blocks.size(), 16u);
    for (const bool wide : {false, true}) {
      vu1_block_keys(image.bytes, blocks, wide, keys, order);
      ASSERT_EQ(keys.size(), blocks.size());
      for (std::size_t b = 0; b < blocks.size(); ++b)
        ASSERT_EQ(keys[b], content_hash64(std::span(image.bytes).subspan(blocks[b].head, 8 * blocks[b].pairs)))
            << "image " << n << ", block " << b << (wide ? ", wide" : "");
    }
  }
}

TEST(Vu1Scan, BlocksMatchTheRulesWalkedForward) {
  std::mt19937 random(11);
  for (int n = 0; n < 200; ++n) {
    const Image image = random_image(random, n);
    std::bitset<VU1_PAIRS> every;
    every.set();
    const auto blocks = vu1_image_blocks(image.bytes, every);
    std::vector<Vu1Block> want;
    for (std::uint32_t h = 0; h < 16384; h += 8)
      if (const auto pairs = reference_block_pairs(image.bytes, h)) want.push_back({h, pairs});
    ASSERT_EQ(blocks, want) << "image " << n;
  }
}

TEST(Vu1Scan, KeysBlocksAndKeepsTheEarliestInput) {
  TempDir dir;
  Image a;
  a.plain(0x100, 3, 1).plain(0x800, 3, 1);  // the same routine twice: one block, the lower head
  Image b;
  b.plain(0x40, 3, 1);
  const std::vector<Vu1ImageFile> inputs = {file_of(dir, "b.bin", b.bytes, 1), file_of(dir, "a.bin", a.bytes, 0),
                                            file_of(dir, "short.bin", Bytes(16383, 1), 0)};
  const auto map = scan_vu1_image(inputs, {});
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->size(), 1u);
  const auto& [key, record] = *map->begin();
  EXPECT_EQ(key, content_hash64(std::span(a.bytes).subspan(0x100, 24)));
  EXPECT_EQ(record.head, 0x100u);
  EXPECT_EQ(record.input_index, 0u);
  EXPECT_EQ(record.path_text, (dir / "a.bin").string());
  EXPECT_EQ(record.words, (std::vector<std::uint32_t>{PLAIN_LOWER + 1, PLAIN_UPPER, PLAIN_LOWER + 2, PLAIN_UPPER,
                                                      PLAIN_LOWER + 3, PLAIN_UPPER}));
  EXPECT_EQ(content_hash64_words(record.words), key);

  // Equal input numbers: the smaller path text wins.
  const std::vector<Vu1ImageFile> same_index = {file_of(dir, "z.bin", b.bytes, 0), file_of(dir, "y.bin", b.bytes, 0)};
  EXPECT_EQ(scan_vu1_image(same_index, {})->begin()->second.path_text, (dir / "y.bin").string());
}

TEST(Vu1Scan, ReadFailureEndsTheShare) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder.bin");
  Image a;
  a.plain(0, 2);
  const std::vector<Vu1ImageFile> inputs = {file_of(dir, "a.bin", a.bytes, 0),
                                            {.path = dir / "folder.bin", .path_text = "folder.bin"}};
  EXPECT_EQ(scan_vu1_image(inputs, {}).error(), (dir / "folder.bin").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(scan_vu1_images(inputs, {}, 2).error(), (dir / "folder.bin").string() + ": Is a directory (os error 21)");
}

TEST(Vu1Scan, ResultDoesNotDependOnTheNumberOfThreads) {
  TempDir dir;
  // Images that share routines, so that keys meet across shares and the tie rules decide.
  std::mt19937 random(42);
  std::vector<Vu1ImageFile> inputs;
  for (int n = 0; n < 48; ++n) {
    Image image;
    for (int r = 0; r < 40; ++r) {
      const std::uint32_t at = 8 * (random() % 2000);
      const std::uint32_t routine = random() % 12;
      image.plain(at, 1 + routine % 5, routine * 16);
      if (routine % 3 == 0) image.pair(at + 8 * (1 + routine % 5), branch(0x20 + routine % 2, random()), PLAIN_UPPER);
    }
    const std::string name = (n % 7 == 0 ? "vu1s_" : "vu1_") + std::to_string(n) + ".bin";
    inputs.push_back(file_of(dir, name, image.bytes, static_cast<std::uint32_t>(n % 5)));
  }
  const Vu1HeadSet extra = {0, 0x80, 0x1000};
  const auto one = scan_vu1_images(inputs, extra, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_GT(one->size(), 100u);
  for (const std::size_t threads : {2u, 3u, 8u, 16u, 100u}) {
    const auto many = scan_vu1_images(inputs, extra, threads);
    ASSERT_TRUE(many) << many.error();
    EXPECT_TRUE(*many == *one) << threads << " threads";
  }
  EXPECT_TRUE(scan_vu1_images({}, extra, 16)->empty());
}

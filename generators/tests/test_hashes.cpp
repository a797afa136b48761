/*
 * Checks an 8-byte BLAKE2b digest and a 64-bit content hash. Comparing a hash with itself, in
 * pieces or as words, would also pass for a wrong algorithm, so fixed values anchor both and
 * Python's output backs the first. The random inputs come from explicit seeds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/testing.hpp"
#include "generators/hashes.hpp"
#include "generators/tests/gen_test_support.hpp"

using testing_support::TempDir;

namespace {

// Leaves out the literal's terminating zero, so only the text is hashed.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TEST(Blake2b64, KnownDigests) {
  EXPECT_EQ(gen::blake2b64_hex(std::string_view("")), "e4a6a0577479b2b4");
  EXPECT_EQ(gen::blake2b64_hex(std::string_view("abc")), "d8bb14d833d59559");
}

// Given in pieces, the bytes hash as when given at once, wherever the pieces end (block edges included).
TEST(Blake2b64, PiecesHashAsTheWhole) {
  const auto input = testing_support::random_bytes(1000, 11);
  // Each list holds end offsets in rising order, repeats allowed; a last update takes what
  // remains. {128, 256} feeds 128, 128 and 744 bytes, and {0, 0, 1000} feeds two empty pieces, the
  // whole input and another empty piece.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {0}, {1}, {127}, {128}, {129}, {128, 256}, {1, 2, 3}, {100, 300, 301, 700}, {999}, {1000}, {0, 0, 1000}};
  for (const auto& cut : cuts) {
    gen::Blake2b64 hash;
    std::size_t from = 0;
    for (std::size_t to : cut) {
      hash.update(std::span<const std::uint8_t>(input.data() + from, to - from));
      from = to;
    }
    hash.update(std::span<const std::uint8_t>(input.data() + from, input.size() - from));
    EXPECT_EQ(hash.finish_hex(), gen::blake2b64_hex(std::span<const std::uint8_t>(input.data(), input.size())))
        << testing::PrintToString(cut);
  }
  // Finishing without a single update must equal hashing an empty input.
  gen::Blake2b64 empty;
  EXPECT_EQ(empty.finish_hex(), "e4a6a0577479b2b4");
}

// Python's hashlib is the reference, over every length from 0 to 300 bytes (block edges 127/128/129, 255/256/257
// included) and over a few MiB.
TEST(Blake2b64, MatchesPythonHashlib) {
  GEN_REQUIRE_PROGRAM("python3");
  TempDir dir;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // One long input ends 17 bytes into a block, the other exactly on a block edge.
  lengths.push_back((1u << 20) + 17);
  lengths.push_back(3u << 20);

  std::vector<unsigned char> all;
  std::vector<std::string> ours;
  std::ostringstream length_list;
  unsigned seed = 1;
  // All inputs lie end to end in one file with their lengths in another, so a single Python
  // process can cut them out again in the same order.
  for (std::size_t n : lengths) {
    const auto input = testing_support::random_bytes(n, seed++);
    all.insert(all.end(), input.begin(), input.end());
    ours.push_back(gen::blake2b64_hex(std::span<const std::uint8_t>(input.data(), input.size())));
    length_list << n << '\n';
  }
  testing_support::write_bytes(dir / "inputs.bin", all);
  testing_support::write_text(dir / "lengths.txt", length_list.str());
  // The digest size must be given as 8: BLAKE2b mixes it into the starting state, so cutting a
  // longer digest short would give other bytes.
  testing_support::write_text(dir / "ref.py",
                              "import hashlib, sys\n"
                              "data = open(sys.argv[1], 'rb').read()\n"
                              "pos = 0\n"
                              "for line in open(sys.argv[2]):\n"
                              "    n = int(line)\n"
                              "    print(hashlib.blake2b(data[pos:pos + n], digest_size=8).hexdigest())\n"
                              "    pos += n\n");
  const auto result = testing_support::run(
      {"python3", (dir / "ref.py").string(), (dir / "inputs.bin").string(), (dir / "lengths.txt").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  std::string expected;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Line i of the output belongs to lengths[i]; once a line is missing there is nothing left to
    // compare.
    ASSERT_TRUE(std::getline(lines, expected)) << "reference ended early";
    EXPECT_EQ(ours[i], expected) << "input of " << lengths[i] << " bytes";
  }
}

TEST(ContentHash64, KnownValues) {
  EXPECT_EQ(gen::content_hash64({}), 0x14650FB0739D0383ull);
  const std::uint8_t zero = 0;
  // A single zero byte must not hash like no bytes at all.
  EXPECT_EQ(gen::content_hash64(std::span<const std::uint8_t>(&zero, 1)), 0x44BD2BD473CCF799ull);
  EXPECT_EQ(gen::content_hash_name(gen::content_hash64({})), "14650fb0739d0383");
  // Names are padded to 16 lower-case digits, here with 14 leading zeros, so sorting them as text
  // matches sorting the numbers.
  EXPECT_EQ(gen::content_hash_name(0x1F), "000000000000001f");
}

TEST(ContentHash64, PartsAndWordsHashAsTheWholeBytes) {
  const auto text = bytes("the same bytes, given in parts or as words");
  const std::span<const std::uint8_t> all(text);
  const std::uint64_t whole = gen::content_hash64(all);
  // The hash of the first 10 bytes is the starting state for the rest, so a result can be carried
  // on without keeping the earlier bytes.
  EXPECT_EQ(gen::content_hash64_continue(gen::content_hash64(all.first(10)), all.subspan(10)), whole);

  // Words are fed lowest byte first, as they lie in a little-endian image.
  const std::vector<std::uint32_t> words = {0x04030201u, 0x08070605u};
  const std::vector<std::uint8_t> le = {1, 2, 3, 4, 5, 6, 7, 8};
  // 0x04030201 must go in as 1, 2, 3, 4; feeding the highest byte first would give 4, 3, 2, 1 and
  // another hash.
  EXPECT_EQ(gen::content_hash64_words(words), gen::content_hash64(le));
}

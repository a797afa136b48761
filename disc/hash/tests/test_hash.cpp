// SHA-1 engines and SHA-256 backends against the standard's test vectors, against each other and against the
// system's sha1sum/sha256sum over data fed in awkward piece sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/testing.hpp"
#include "disc/hash/sha1.hpp"
#include "disc/hash/sha1_engines.hpp"
#include "disc/hash/sha256.hpp"

namespace {

using testing_support::TempDir;

// Runs fixed messages and repeatable pseudo-random bytes through small wrappers that return
// lower-case hex, so digests are compared as strings. The wrappers start a fresh state on each
// call and can cut the input into pieces, which shifts the points where buffering and direct
// compression meet. The SHA-1 comparisons loop over the engines this processor can run, so without
// SHA extensions they cover the portable one alone. Temporary files carry the same bytes to the
// command-line tools for an independent value.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  // A linear congruential generator that relies on unsigned wrap-around. The top byte is taken
  // because the low bits of such a generator repeat after short periods. The same seed gives the
  // same bytes on every run.
  for (auto& b : v) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return v;
}

std::string sha1_with(disc::Sha1Engine engine, std::span<const std::uint8_t> data,
                      std::span<const std::size_t> pieces = {}) {
  disc::Sha1 s;
  std::size_t at = 0, k = 0;
  while (at < data.size()) {
    // Piece sizes are used in turn and start over when they run out, with the last piece cut to
    // what remains. A plan needs a size above zero, or the loop would not advance. Empty data
    // skips the loop, so finish then works on an untouched state.
    std::size_t n = pieces.empty() ? data.size() : std::min(pieces[k++ % pieces.size()], data.size() - at);
    disc::sha1_update_with(engine, s, data.subspan(at, n));
    at += n;
  }
  return disc::lower_hex(disc::sha1_finish_with(engine, s));
}

std::vector<disc::Sha1Engine> engines() {
  std::vector<disc::Sha1Engine> out{disc::Sha1Engine::portable};
  if (disc::sha1_engine_available(disc::Sha1Engine::x86_sha)) out.push_back(disc::Sha1Engine::x86_sha);
  return out;
}

struct Vector {
  std::string message;
  const char* sha1;
  const char* sha256;
};

std::vector<Vector> fips_vectors() {
  return {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259", "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

TEST(Sha1, StandardVectorsOnEveryEngine) {
  for (auto engine : engines())
    for (const auto& v : fips_vectors()) {
      EXPECT_EQ(sha1_with(engine, bytes_of(v.message)), v.sha1) << v.message.size();
      const std::size_t ones[] = {1};
      // Leaves out the million-byte message, which would need a separate call for every byte.
      if (v.message.size() < 10000) {
        EXPECT_EQ(sha1_with(engine, bytes_of(v.message), ones), v.sha1);
      }
    }
  // Covers the one-shot function with the default engine, which the loop above does not call.
  for (const auto& v : fips_vectors()) EXPECT_EQ(disc::sha1_hex(bytes_of(v.message)), v.sha1);
}

TEST(Sha1, EnginesAgreeAcrossPaddingBoundaries) {
  // 55 bytes pad into one block, 56..64 into two; lengths around several block counts.
  const auto data = noise(1000, 7);
  // 300 bytes are four whole blocks and 44 more, so each possible fill of the last block occurs
  // several times.
  for (std::size_t n = 0; n <= 300; ++n) {
    const auto part = std::span(data).first(n);
    const std::string reference = sha1_with(disc::Sha1Engine::portable, part);
    for (auto engine : engines()) EXPECT_EQ(sha1_with(engine, part), reference) << n;
    EXPECT_EQ(disc::sha1_hex(part), reference) << n;
  }
}

TEST(Sha1, PiecesMatchSha1sum) {
  TempDir dir;
  // 3 MiB is a multiple of 64, so the extra 37 bytes leave a partial block for finish.
  const auto data = noise(3 * 1024 * 1024 + 37, 99);
  testing_support::write_bytes(dir / "data.bin", {data.begin(), data.end()});
  const std::string expected = testing_support::sha1sum(dir / "data.bin");
  // Pieces of 64 go straight to the compressor and never use the buffer. Pieces of 63 leave a
  // block one byte short, so the next call completes it and buffers the other 62. Pieces of 65
  // leave one byte more behind each time.
  const std::vector<std::vector<std::size_t>> plans = {{1, 63, 64, 65, 1000}, {63},     {64}, {65}, {1000},
                                                       {4096 + 3, 1, 127},    {1 << 20}};
  for (auto engine : engines()) {
    EXPECT_EQ(sha1_with(engine, data), expected);
    for (const auto& plan : plans) EXPECT_EQ(sha1_with(engine, data, plan), expected) << plan.front();
  }
  // The default path in pieces.
  disc::Sha1 s;
  for (std::size_t at = 0; at < data.size(); at += 65) {
    disc::sha1_update(s, std::span(data).subspan(at, std::min<std::size_t>(65, data.size() - at)));
    disc::sha1_update(s, {});  // an empty range without storage, in the middle of a block
  }
  EXPECT_EQ(disc::lower_hex(disc::sha1_finish(s)), expected);
}

TEST(Sha1, DefaultEngineUsesProcessorInstructionsWhenPresent) {
#if defined(__x86_64__)
  // Without the extensions there is no faster engine to expect, so the test is skipped rather than
  // passed.
  if (!disc::sha1_engine_available(disc::Sha1Engine::x86_sha)) GTEST_SKIP() << "processor without SHA extensions";
  EXPECT_EQ(disc::sha1_default_engine(), disc::Sha1Engine::x86_sha);
#else
  EXPECT_EQ(disc::sha1_default_engine(), disc::Sha1Engine::portable);
#endif
}

std::string portable_sha256(std::span<const std::uint8_t> data, std::size_t piece = 0) {
  disc::Sha256Portable s;
  // Zero stands for the whole input in one call. The added 1 keeps the step above zero for empty
  // data as well.
  if (piece == 0) piece = data.size() + 1;
  for (std::size_t at = 0; at < data.size(); at += piece)
    disc::sha256_portable_update(s, data.subspan(at, std::min(piece, data.size() - at)));
  return disc::lower_hex(disc::sha256_portable_finish(s));
}

TEST(Sha256, StandardVectors) {
  for (const auto& v : fips_vectors()) {
    EXPECT_EQ(disc::sha256_hex(bytes_of(v.message)), v.sha256) << v.message.size();
    EXPECT_EQ(portable_sha256(bytes_of(v.message)), v.sha256) << v.message.size();
  }
}

TEST(Sha256, PortableMatchesLibraryInPieces) {
  const auto data = noise(70000, 3);
  // Up to three blocks and 8 bytes, which passes the 55 to 56 padding boundary in several blocks.
  for (std::size_t n = 0; n <= 200; ++n)
    EXPECT_EQ(portable_sha256(std::span(data).first(n)), disc::sha256_hex(std::span(data).first(n))) << n;
  for (std::size_t piece : {1, 55, 63, 64, 65, 1000}) {
    // A new object for each piece size, because finish uses up the state.
    disc::Sha256 library;
    for (std::size_t at = 0; at < data.size(); at += piece)
      library.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    const std::string whole = disc::lower_hex(library.finish());
    EXPECT_EQ(portable_sha256(data, piece), whole) << piece;
    EXPECT_EQ(disc::sha256_hex(data), whole);
  }
  TempDir dir;
  testing_support::write_bytes(dir / "d.bin", {data.begin(), data.end()});
  // Running in the temporary directory lets the command use the bare file name. The tool prints
  // the digest first, so its 64 hex digits are the first 64 characters of the output.
  auto r = testing_support::sh("sha256sum d.bin", {.cwd = dir.path()});
  EXPECT_EQ(r.out.substr(0, 64), portable_sha256(data, 65));
}

}  // namespace

#pragma once
// The two hashes that the generators identify data by. Both are fixed to the bit, because manifests, image file
// names, module lists and the vu1n-gen cache hold their values and the game's native runtime derives the same
// block keys:
// - BLAKE2b with an 8-byte digest, unkeyed, written as 16 lower-case hexadecimal digits: the identity of the
//   game's ELF and of every ELF piece listed in vu1.manifest.
// - content_hash64, a 64-bit FNV-1a with this tool's own offset basis: names VU1 image files, identifies IOP
//   module texts and keys vu1n-gen's blocks.
// Neither can fail; both are pure functions and safe to call from any thread.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gen {

// The offset basis of content_hash64 (not the published FNV basis 0xCBF29CE484222325) and the FNV prime.
inline constexpr std::uint64_t CONTENT_HASH_BASIS = 0x14650FB0739D0383ull;
inline constexpr std::uint64_t CONTENT_HASH_PRIME = 0x100000001B3ull;

// The 8-byte BLAKE2b digest of all the bytes, as 16 lower-case hexadecimal digits.
std::string blake2b64_hex(std::span<const std::uint8_t> bytes);
std::string blake2b64_hex(std::string_view bytes);

// The same digest over bytes given in pieces, so that a text made of many parts is hashed without joining it.
class Blake2b64 {
 public:
  Blake2b64();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything given so far; the object is spent afterwards.
  std::string finish_hex();

 private:
  std::array<std::uint64_t, 8> state_;
  std::array<std::uint8_t, 128> buffer_{};
  std::size_t buffered_ = 0;   // bytes waiting in buffer_; a full buffer waits for more before it is compressed
  std::uint64_t counter_ = 0;  // bytes compressed so far
};

// FNV-1a over bytes, started from a running hash (CONTENT_HASH_BASIS for a fresh one), so that data given in
// parts hashes as if it were given at once.
constexpr std::uint64_t content_hash64_continue(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * CONTENT_HASH_PRIME;
  return hash;
}
constexpr std::uint64_t content_hash64(std::span<const std::uint8_t> bytes) {
  return content_hash64_continue(CONTENT_HASH_BASIS, bytes);
}
// The content hash of 32-bit words, each fed as its four bytes lowest first (vu1n-gen's block words and head
// lists); equal to content_hash64 of the words as they lie in a little-endian image.
constexpr std::uint64_t content_hash64_words(std::span<const std::uint32_t> words) {
  std::uint64_t hash = CONTENT_HASH_BASIS;
  for (std::uint32_t w : words)
    for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((w >> shift) & 0xFFu)) * CONTENT_HASH_PRIME;
  return hash;
}

// A content hash as it appears in file names: 16 lower-case hexadecimal digits with leading zeros.
std::string content_hash_name(std::uint64_t hash);

}  // namespace gen

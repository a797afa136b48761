/*
 * Hashes one complete range with a fresh Sha256 state, borrowing lower_hex from the SHA-1 code for
 * text.
 */
#include "disc/hash/sha256.hpp"

#include "disc/hash/sha1.hpp"

namespace disc {

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256 state;
  state.update(bytes);
  return state.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return lower_hex(sha256_digest(bytes)); }

}  // namespace disc

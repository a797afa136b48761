// SHA-256 for builds without the system's cryptographic library.
#include "disc/hash/sha256.hpp"

namespace disc {

Sha256::Sha256() = default;
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::uint8_t> bytes) { sha256_portable_update(own_, bytes); }
Sha256Digest Sha256::finish() { return sha256_portable_finish(own_); }

}  // namespace disc

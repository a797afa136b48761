#pragma once
// SHA-256 (FIPS 180-4), streaming and one-shot. The system's cryptographic library does the work where the
// build has it; other builds use the portable implementation.
#include <span>
#include <string>

#include "disc/hash/sha256_portable.hpp"

namespace disc {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // Pads and finishes; the state is spent afterwards.
  Sha256Digest finish();

 private:
  void* context_ = nullptr;  // the system library's digest context, when there is one
  Sha256Portable own_;       // used when there is none
};

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace disc

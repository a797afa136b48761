// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <cstdlib>

#include "disc/hash/sha256.hpp"

namespace disc {

namespace {
EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1) {
    context_ = c;
  } else {
    // No context (out of memory, no provider): the portable code gives the same digest.
    EVP_MD_CTX_free(c);
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!context_) return sha256_portable_update(own_, bytes);
  if (bytes.empty()) return;
  // With an initialised SHA-256 context the update only copies and compresses; a failure would mean a broken
  // library, and a wrong digest must never be handed out.
  if (EVP_DigestUpdate(ctx(context_), bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  if (!context_) return sha256_portable_finish(own_);
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx(context_), out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

}  // namespace disc

#pragma once
// Test-only: makes minisign key and signature files with libsodium, the way the release tooling would, and the
// manifest texts that carry them. Keys are made fresh for every run.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace minisign_test {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct Signer {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  Signer() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(key_id.data(), key_id.size());
  }

  // The public-key file's text.
  std::string key_file() const {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return "untrusted comment: minisign public key\n" + base64(line) + "\n";
  }
  // What the updater configuration holds: the Base64 of the whole key file.
  std::string config_key() const { return base64(key_file()); }

  // The signature file's text; "ED" signs the BLAKE2b-512 hash of the data, "Ed" the data itself.
  std::string sign(std::string_view data, std::string_view algorithm = "ED",
                   std::string_view trusted = "timestamp:1766700000\tfile:package") const {
    std::string message(data);
    if (algorithm == "ED") {
      std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    std::string line(algorithm);
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    std::string covered(reinterpret_cast<const char*>(sig.data()), sig.size());
    covered += trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         sk.data());
    return "untrusted comment: signature from minisign secret key\n" + base64(line) +
           "\ntrusted comment: " + std::string(trusted) + "\n" +
           base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  }
};

}  // namespace minisign_test

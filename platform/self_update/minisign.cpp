/*
 * Decodes minisign key and signature files and checks data against them with libsodium. Both
 * parsers split the text into lines, decode the Base64 ones and check the decoded length before
 * cutting fields out at fixed offsets. verify_minisign takes the key that parse_minisign_key
 * returned and reports success only after both the data's signature and the global signature have
 * held.
 */
#include "platform/self_update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "common/text.hpp"

namespace platform::self_update {

namespace {

// Algorithm, key id and key make 2 + 8 + 32 = 42 bytes; with a 64-byte signature in place of the
// key, the line below makes 74.
constexpr std::size_t key_line_bytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_line_bytes = 2 + 8 + crypto_sign_BYTES;
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
  // sodium_init gives 1 when the library was already set up, so only a negative result is a
  // failure. The static makes the call happen once, even with several threads, and remembers the
  // result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::unexpected("the signature library could not be set up");
  // Four characters carry three bytes, and the extra 3 leaves room for a tail. A 56-character key
  // line gets 56 / 4 * 3 + 3 = 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are set to be ignored, so a space or line break inside the text is refused.
  // Because an end pointer is passed, libsodium may stop early and still return 0, so end must
  // also be compared with the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("not valid Base64");
  out.resize(length);
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view key_file) {
  auto lines = common::split_lines(key_file);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
    return std::unexpected("the public key is not a minisign public-key file");
  auto bytes = decode_base64(lines[1]);
  // The length test guards the fixed-offset copies below: the id is read from bytes 2 to 9 and the
  // key from bytes 10 to 41.
  if (!bytes || bytes->size() != key_line_bytes || bytes->compare(0, 2, "Ed") != 0)
    return std::unexpected("the public key line is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                 std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return std::unexpected("the signature library could not be set up");
  auto lines = common::split_lines(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::unexpected("the signature is not a minisign signature");
  auto signature = decode_base64(lines[1]);
  if (!signature || signature->size() != signature_line_bytes) return std::unexpected("the signature line is damaged");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") return std::unexpected("the signature uses an unknown algorithm");
  // The id is only a label that allows a clearer error. A matching id proves nothing; the
  // signature checks below decide.
  if (std::memcmp(signature->data() + 2, key.key_id.data(), key.key_id.size()) != 0)
    return std::unexpected("the package was signed with another key");
  const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = data.data();
  unsigned long long message_size = data.size();
  // For "ED" the 64-byte hash takes the data's place as the signed message; for "Ed" the hash
  // buffer stays unused.
  if (prehashed) {
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    message = hash.data();
    message_size = hash.size();
  }
  if (crypto_sign_verify_detached(sig, message, message_size, key.key.data()) != 0)
    return std::unexpected("the package's signature does not match");

  auto global = decode_base64(lines[3]);
  // The verify call reads a full 64 bytes from this buffer, so a shorter one must be turned away
  // first.
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected("the global signature is damaged");
  // The prefix, with its trailing space, is not part of the signed text. A comment "abc" gives 64
  // + 3 = 67 covered bytes.
  std::string_view trusted = lines[2].substr(trusted_prefix.size());
  std::string covered(reinterpret_cast<const char*>(sig), crypto_sign_BYTES);
  covered += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0)
    return std::unexpected("the signature's trusted comment does not match");
  return {};
}

}  // namespace platform::self_update

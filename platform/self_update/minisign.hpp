#pragma once
// Minisign signatures, as the self-updater checks update packages with them (Ed25519 through libsodium).
//
// A public-key file is two lines: an untrusted comment, then the Base64 of "Ed", the 8-byte key id and the
// 32-byte key. A signature file is four lines: an untrusted comment; the Base64 of the algorithm ("Ed": the
// signature covers the data itself; "ED": it covers the data's BLAKE2b-512 hash), the key id and the 64-byte
// signature; "trusted comment: " and its text; the Base64 of the global signature, which covers the signature
// bytes followed by the trusted comment's text, so the comment cannot be changed either. A signature made with
// another key id is refused before anything is computed.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform::self_update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Standard Base64 (RFC 4648 alphabet, padding required); none for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view key_file);

// Success, or why the signature file does not verify `data` with `key`.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                                 std::span<const std::uint8_t> data);

}  // namespace platform::self_update

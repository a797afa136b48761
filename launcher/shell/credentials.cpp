// The RetroAchievements login: one credential of the user's credential store. The password is handed only
// to the store and, by the game start, to the game's own environment; no result, log or event carries it.
#include "common/text.hpp"
#include "launcher/shell/shell.hpp"
#include "platform/desktop/credentials.hpp"

namespace launcher {

bool write_ra_credential(platform::CredentialStore& store, std::string_view user, std::string_view password) {
  std::string_view trimmed = common::trim_white_space(user);
  if (password.empty() || trimmed.empty()) return false;
  return store.write(ra_credential_target, platform::StoredCredential{std::string(trimmed), std::string(password)});
}

std::optional<std::string> read_ra_credential(platform::CredentialStore& store, std::string_view user) {
  auto stored = store.read(ra_credential_target);
  if (!stored) return std::nullopt;
  if (common::to_lower_full(stored->user) != common::to_lower_full(common::trim_white_space(user))) return std::nullopt;
  if (stored->secret.empty()) return std::nullopt;
  return common::utf8_lossy(stored->secret);
}

bool clear_ra_credential(platform::CredentialStore& store) { return store.remove(ra_credential_target); }

}  // namespace launcher

/*
 * Keeps credentials in a sorted map by target name, with one switch that makes each operation
 * report failure.
 */
#include "platform/desktop/credentials.hpp"

namespace platform {

std::optional<StoredCredential> MemoryCredentialStore::read(std::string_view target) const {
  if (fail) return std::nullopt;
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool MemoryCredentialStore::write(std::string_view target, const StoredCredential& credential) {
  if (fail) return false;
  // Replaces the whole entry, user name included, so a target never holds two credentials.
  entries_.insert_or_assign(std::string(target), credential);
  return true;
}

bool MemoryCredentialStore::remove(std::string_view target) {
  if (fail) return false;
  auto it = entries_.find(target);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

}  // namespace platform

#pragma once
// The user's credential store: one generic credential per target name, holding a user name and a secret.
// On Linux it is the Secret Service (libsecret over the session D-Bus); when no Secret Service can be
// reached, reads find nothing and writes fail: a secret is never kept in a plain file instead.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct StoredCredential {
  std::string user;
  std::string secret;  // the secret's bytes as stored
  bool operator==(const StoredCredential&) const = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The credential stored under target; none when there is none or the store cannot be reached.
  virtual std::optional<StoredCredential> read(std::string_view target) const = 0;
  // Stores the credential under target, replacing whatever was stored there (for any user name).
  virtual bool write(std::string_view target, const StoredCredential& credential) = 0;
  // Removes the credential of target; true when one was removed.
  virtual bool remove(std::string_view target) = 0;
};

// The Secret Service of the session (libsecret).
std::unique_ptr<CredentialStore> make_secret_service_store();

// An in-memory store for tests.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<StoredCredential> read(std::string_view target) const override;
  bool write(std::string_view target, const StoredCredential& credential) override;
  bool remove(std::string_view target) override;
  bool fail = false;  // every operation fails, as an unreachable store does

 private:
  std::map<std::string, StoredCredential, std::less<>> entries_;
};

}  // namespace platform

// Credentials in the Secret Service. One item per credential with the attributes "target" and "user"; the
// secret travels as bytes, so a password is stored exactly as given.
#include <libsecret/secret.h>

#include <string>

#include "common/product.hpp"
#include "platform/desktop/credentials.hpp"

namespace platform {
namespace {

const SecretSchema* credential_schema() {
  // The schema keeps only a pointer to these characters, so the string is static too and is built
  // before the schema.
  static const std::string name = std::string(common::product::identifier) + ".Credential";
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Receives the error of one library call and frees it when the scope ends, on every return path.
// Callers judge success by the call's return value, not by this error.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
};

// Items stored under target, with their secrets loaded when asked for.
GList* search(const std::string& target, bool load_secrets) {
  ErrorSlot e;
  // Without the ALL flag the search stops at one match, and write could not find the items of
  // other users. UNLOCK lets locked items be unlocked during the search.
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
  if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  return secret_password_search_sync(credential_schema(), static_cast<SecretSearchFlags>(flags), nullptr, &e.error,
                                     "target", target.c_str(), nullptr);
}

std::string attribute(SecretRetrievable* item, const char* name) {
  std::string out;
  if (GHashTable* attributes = secret_retrievable_get_attributes(item)) {
    // The value belongs to the table, so it is copied before the table is released. A missing
    // attribute gives an empty string.
    if (auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, name))) out = value;
    g_hash_table_unref(attributes);
  }
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<StoredCredential> read(std::string_view target_view) const override {
    std::string target(target_view);
    GList* items = search(target, true);
    std::optional<StoredCredential> found;
    if (items) {
      // Only the first match is read; write removes the items of other users so that one per
      // target remains.
      auto* item = static_cast<SecretRetrievable*>(items->data);
      ErrorSlot e;
      if (SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &e.error)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The length comes from the library and not from a terminating zero, so secrets with zero
        // bytes inside come back whole.
        found = StoredCredential{attribute(item, "user"), std::string(bytes ? bytes : "", bytes ? length : 0)};
        secret_value_unref(value);
      }
    }
    // Releases the list and the reference on each item; an empty list is a null pointer, which
    // this call accepts.
    g_list_free_full(items, g_object_unref);
    return found;
  }

  bool write(std::string_view target_view, const StoredCredential& credential) override {
    std::string target(target_view);
    SecretValue* value = secret_value_new(credential.secret.data(), static_cast<gssize>(credential.secret.size()),
                                          "application/octet-stream");
    ErrorSlot e;
    // An item with the same target and user is updated in place, while another user name makes a
    // second item. The target also serves as the item's label.
    gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(),
                                                        value, nullptr, &e.error, "target", target.c_str(), "user",
                                                        credential.user.c_str(), nullptr);
    secret_value_unref(value);
    // Leaving here keeps the older items: the cleanup runs only once the new secret is stored, so
    // a failed write loses nothing.
    if (!stored) return false;
    // One credential per target: items stored earlier for another user name go once the new one is in.
    GList* items = search(target, false);
    for (GList* it = items; it; it = it->next) {
      auto* item = static_cast<SecretRetrievable*>(it->data);
      // If the target held user "a" and "b" was just written, the search returns both and only the
      // item of "a" is deleted.
      if (SECRET_IS_ITEM(item) && attribute(item, "user") != credential.user) {
        ErrorSlot d;
        secret_item_delete_sync(SECRET_ITEM(item), nullptr, &d.error);
      }
    }
    g_list_free_full(items, g_object_unref);
    return true;
  }

  bool remove(std::string_view target_view) override {
    std::string target(target_view);
    ErrorSlot e;
    // Matches on the target alone, so the stored user name does not matter.
    return secret_password_clear_sync(credential_schema(), nullptr, &e.error, "target", target.c_str(), nullptr) !=
           FALSE;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace platform

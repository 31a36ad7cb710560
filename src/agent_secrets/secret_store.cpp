/*
 * Implements the backend-independent parts of the secret store: error display texts, prefix
 * filtering built on list(), and the choice between OnePasswordStore and the platform store.
 * open_default_store reads VAKRI_SECRET_BACKEND on every call, so a change to the variable takes
 * effect at the next open. The platform store answers every operation with Unsupported.
 */
#include "agent_secrets/secret_store.h"

#include <cstdlib>

namespace agent_secrets {

std::string_view to_string(SecretStoreError e) {
  switch (e) {
    case SecretStoreError::Unsupported: return "operation not supported";
    case SecretStoreError::Unauthorized: return "not authorized";
    case SecretStoreError::NotFound: return "invalid input";
    case SecretStoreError::Storage: return "storage failure";
    case SecretStoreError::StoreNotFound: return "secret store not found";
  }
  // Reached only for a value outside the named enumerators, which gets the storage text.
  return "storage failure";
}

Result<std::vector<std::string>> SecretStore::list_with_prefix(std::string_view prefix) const {
  auto all = list();
  if (!all) return tl::unexpected(all.error());
  std::vector<std::string> out;
  // Matching is a byte-for-byte, case-sensitive prefix test, so with prefix "a/" the key "a/"
  // itself matches but "A/y" and "b/a/z" do not; matched keys are moved out of the fetched list.
  for (auto& k : *all)
    if (std::string_view(k).substr(0, prefix.size()) == prefix && k.size() >= prefix.size()) out.push_back(std::move(k));
  return out;
}

std::string_view backend_from_env() {
  const char* v = std::getenv("VAKRI_SECRET_BACKEND");
  if (v == nullptr) return "platform";
  std::string_view s(v);
  constexpr std::string_view want = "onepassword";
  // No trimming or partial match: " onepassword" is 12 bytes long and falls back to platform.
  if (s.size() != want.size()) return "platform";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Folds ASCII capitals only, so "ONEPassWord" matches.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return "platform";
  }
  return "onepassword";
}

std::unique_ptr<SecretStore> open_default_store() {
  if (backend_from_env() == "onepassword") return std::make_unique<OnePasswordStore>(OnePasswordStore::from_env());
  return std::make_unique<PlatformStore>();
}

Result<void> PlatformStore::put(std::string_view, std::span<const std::uint8_t>) const {
  return tl::unexpected(SecretStoreError::Unsupported);
}
Result<base::SecretBytes> PlatformStore::get(std::string_view) const {
  return tl::unexpected(SecretStoreError::Unsupported);
}
Result<void> PlatformStore::remove(std::string_view) const { return tl::unexpected(SecretStoreError::Unsupported); }
Result<std::vector<std::string>> PlatformStore::list() const { return tl::unexpected(SecretStoreError::Unsupported); }
// Returns Unsupported itself rather than going through the base filter over list().
Result<std::vector<std::string>> PlatformStore::list_with_prefix(std::string_view) const {
  return tl::unexpected(SecretStoreError::Unsupported);
}

}  // namespace agent_secrets

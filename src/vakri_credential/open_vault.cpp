/*
 * Selects the vault backend. Keychain wraps the default secret store and ignores the path and key.
 * Any other backend value requires both, opens a CredentialStore with them and passes any open
 * error through unchanged. A missing path is reported before a missing key.
 */
#include "agent_secrets/secret_store.h"
#include "vakri_credential/keychain_vault.h"
#include "vakri_credential/sqlcipher_store.h"

namespace vakri_credential {

VaultResult<std::unique_ptr<CredentialVault>> open_vault(VaultBackend backend,
                                                         const std::optional<std::filesystem::path>& db_path,
                                                         const std::optional<base::SecretString>& db_key) {
  if (backend == VaultBackend::Keychain)
    return std::unique_ptr<CredentialVault>(std::make_unique<KeychainVault>(agent_secrets::open_default_store()));
  if (!db_path) return tl::unexpected(CredentialError::storage("the sqlcipher vault needs a database path"));
  if (!db_key) return tl::unexpected(CredentialError::storage("the sqlcipher vault needs a database key"));
  auto store = CredentialStore::open(*db_path, *db_key);
  if (!store) return tl::unexpected(store.error());
  return std::unique_ptr<CredentialVault>(std::move(*store));
}

}  // namespace vakri_credential

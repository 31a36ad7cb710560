#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "vakri_credential/vault.h"

struct sqlite3;

namespace vakri_credential {

// Credentials and subject pins in an encrypted SQLite database of their own
// (SQLCipher 4 format), one connection behind one lock.
class CredentialStore final : public CredentialVault {
 public:
  static VaultResult<std::unique_ptr<CredentialStore>> open(const std::filesystem::path& path,
                                                            const base::SecretString& key);
  ~CredentialStore() override;

  VaultResult<void> put(const CredentialRecord& record) const override;
  VaultResult<std::optional<CredentialRecord>> get(std::string_view id) const override;
  VaultResult<std::vector<CredentialRecord>> list() const override;
  VaultResult<bool> remove(std::string_view id) const override;
  VaultResult<std::vector<CredentialRecord>> find_valid(std::string_view agent_did, std::string_view issuer,
                                                        std::string_view credential_type,
                                                        std::int64_t now) const override;
  VaultResult<std::string> pin_subject(std::string_view issuer, std::string_view email,
                                       std::string_view subject) const override;
  VaultResult<std::optional<std::string>> pinned_subject(std::string_view issuer,
                                                         std::string_view email) const override;

 private:
  explicit CredentialStore(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  mutable std::mutex lock_;
};

}  // namespace vakri_credential

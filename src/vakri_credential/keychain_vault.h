/*
 * Declares the secret-store-backed vault. It owns its SecretStore, and every operation is const,
 * with pin_lock_ mutable so pin_subject can serialize its read-then-write. The two prefixes
 * separate record keys from pin keys in the same store, which lets list enumerate records only.
 * pin_key is public and static, so the key for an issuer and email can be computed without a
 * vault.
 */
#pragma once

#include <memory>
#include <mutex>

#include "agent_secrets/secret_store.h"
#include "vakri_credential/vault.h"

namespace vakri_credential {

// Records as JSON documents and subject pins as short texts in the secret
// store. Needs no database file.
class KeychainVault final : public CredentialVault {
 public:
  explicit KeychainVault(std::unique_ptr<agent_secrets::SecretStore> store) : store_(std::move(store)) {}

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

  static constexpr std::string_view RECORD_PREFIX = "vakri/credentials/";
  static constexpr std::string_view PIN_PREFIX = "vakri/credential-subjects/";
  static std::string pin_key(std::string_view issuer, std::string_view email);

 private:
  std::unique_ptr<agent_secrets::SecretStore> store_;
  // Guards only pin_subject's check-then-put; record operations take no lock.
  mutable std::mutex pin_lock_;
};

}  // namespace vakri_credential

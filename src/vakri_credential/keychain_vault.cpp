/*
 * Implements the credential vault over a key-value secret store. Each record is stored as its JSON
 * under RECORD_PREFIX plus its id, and each subject pin is stored as raw text under PIN_PREFIX
 * plus an encoded issuer and email. list enumerates keys by prefix and reads each one through get,
 * and find_valid filters that list, so one unreadable record makes every listing fail. Store
 * failures become vault-storage errors, except NotFound, which get, remove and pinned_subject turn
 * into an empty or false result.
 */
#include "vakri_credential/keychain_vault.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/utf8.h"

namespace vakri_credential {

namespace {

CredentialError store_error(agent_secrets::SecretStoreError e) {
  return CredentialError::storage(std::string(agent_secrets::to_string(e)));
}

std::string record_key(std::string_view id) { return std::string(KeychainVault::RECORD_PREFIX) + std::string(id); }

}  // namespace

// Joins the normalized issuer and email with a NUL byte between them, then base64url-encodes the
// result. This keeps the key as store-safe text and preserves the boundary between the two parts.
std::string KeychainVault::pin_key(std::string_view issuer, std::string_view email) {
  std::string material = normalize_pin_issuer(issuer);
  material.push_back('\0');
  material += normalize_pin_email(email);
  return std::string(PIN_PREFIX) + base::encoding::base64url_encode(base::encoding::as_bytes(material));
}

VaultResult<void> KeychainVault::put(const CredentialRecord& record) const {
  std::string body = record.to_json();
  auto r = store_->put(record_key(record.id), base::encoding::as_bytes(body));
  if (!r) return tl::unexpected(store_error(r.error()));
  return {};
}

VaultResult<std::optional<CredentialRecord>> KeychainVault::get(std::string_view id) const {
  auto r = store_->get(record_key(id));
  if (!r) {
    // A missing record is not an error; the caller receives an empty optional.
    if (r.error() == agent_secrets::SecretStoreError::NotFound) return std::optional<CredentialRecord>{};
    return tl::unexpected(store_error(r.error()));
  }
  // SecretBytes wipes the store's buffer when it goes out of scope.
  std::string_view text(reinterpret_cast<const char*>(r->data()), r->size());
  auto record = CredentialRecord::from_json(text);
  // Data that exists but does not parse is reported as a storage error that names the id.
  if (!record) return tl::unexpected(CredentialError::storage(fmt::format("stored record {} is unreadable: {}", id, record.error())));
  return std::optional<CredentialRecord>(std::move(*record));
}

VaultResult<std::vector<CredentialRecord>> KeychainVault::list() const {
  auto keys = store_->list_with_prefix(RECORD_PREFIX);
  if (!keys) return tl::unexpected(store_error(keys.error()));
  std::vector<CredentialRecord> out;
  for (const auto& key : *keys) {
    // Keys without the prefix are skipped, and the prefix is stripped here because get adds it
    // back.
    if (key.rfind(RECORD_PREFIX, 0) != 0) continue;
    auto record = get(std::string_view(key).substr(RECORD_PREFIX.size()));
    if (!record) return tl::unexpected(record.error());
    // A key removed between listing and reading comes back as an empty optional and is skipped.
    if (*record) out.push_back(std::move(**record));
  }
  // Sorts newest first by created_at; stable_sort keeps the store's order among records with equal
  // timestamps.
  std::stable_sort(out.begin(), out.end(),
                   [](const CredentialRecord& a, const CredentialRecord& b) { return a.created_at > b.created_at; });
  return out;
}

VaultResult<bool> KeychainVault::remove(std::string_view id) const {
  auto r = store_->remove(record_key(id));
  if (!r) {
    if (r.error() == agent_secrets::SecretStoreError::NotFound) return false;
    return tl::unexpected(store_error(r.error()));
  }
  return true;
}

VaultResult<std::vector<CredentialRecord>> KeychainVault::find_valid(std::string_view agent_did,
                                                                     std::string_view issuer,
                                                                     std::string_view credential_type,
                                                                     std::int64_t now) const {
  auto all = list();
  if (!all) return tl::unexpected(all.error());
  std::vector<CredentialRecord> out;
  for (auto& r : *all) {
    // A record without expires_at never expires, and one whose expires_at equals now is excluded.
    if (r.agent_did == agent_did && r.issuer == issuer && r.credential_type == credential_type &&
        (!r.expires_at || *r.expires_at > now))
      out.push_back(std::move(r));
  }
  return out;
}

VaultResult<std::optional<std::string>> KeychainVault::pinned_subject(std::string_view issuer,
                                                                      std::string_view email) const {
  auto r = store_->get(pin_key(issuer, email));
  if (!r) {
    if (r.error() == agent_secrets::SecretStoreError::NotFound) return std::optional<std::string>{};
    return tl::unexpected(store_error(r.error()));
  }
  std::string_view text(reinterpret_cast<const char*>(r->data()), r->size());
  // A stored pin is returned only if its bytes are valid UTF-8.
  if (!base::is_valid_utf8(text)) return tl::unexpected(CredentialError::storage("stored subject pin is unreadable"));
  return std::optional<std::string>(std::string(text));
}

VaultResult<std::string> KeychainVault::pin_subject(std::string_view issuer, std::string_view email,
                                                    std::string_view subject) const {
  // Our operations do not throw while holding the lock, so it cannot be
  // left poisoned; the lock only orders pins made by threads of this process.
  std::lock_guard<std::mutex> lock(pin_lock_);
  // The read and the write both happen under pin_lock_, so two threads of this process pinning the
  // same pair cannot both write. The first subject stays, and later calls get it back.
  auto pinned = pinned_subject(issuer, email);
  if (!pinned) return tl::unexpected(pinned.error());
  // An existing pin wins even when subject differs, so callers must compare the returned subject
  // with their own.
  if (*pinned) return **pinned;
  auto r = store_->put(pin_key(issuer, email), base::encoding::as_bytes(subject));
  if (!r) return tl::unexpected(store_error(r.error()));
  return std::string(subject);
}

}  // namespace vakri_credential

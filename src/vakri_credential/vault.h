// Stored credentials and the vault interface with its two backends: the
// secret store ("keychain") and an encrypted SQLite database ("sqlcipher").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/secret.h"
#include "vakri_credential/credential_error.h"

namespace base::json {
class Value;
}

namespace vakri_credential {

struct CredentialRecord {
  std::string id;
  std::string agent_did;
  std::string issuer;
  std::string credential_type;
  std::string format;
  std::string raw;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const CredentialRecord&) const = default;

  // Compact JSON, the eight keys in declaration order, expires_at null when absent.
  std::string to_json() const;
  // Reads the object form (keys in any order, unknown keys ignored) or the
  // array form of eight values. Errors are the JSON reader's texts.
  static tl::expected<CredentialRecord, std::string> from_json(std::string_view text);
  static tl::expected<CredentialRecord, std::string> from_json_value(const base::json::Value& value);
};

template <class T>
using VaultResult = tl::expected<T, CredentialError>;

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  virtual VaultResult<void> put(const CredentialRecord& record) const = 0;
  virtual VaultResult<std::optional<CredentialRecord>> get(std::string_view id) const = 0;
  // Newest created_at first.
  virtual VaultResult<std::vector<CredentialRecord>> list() const = 0;
  virtual VaultResult<bool> remove(std::string_view id) const = 0;  // "delete"
  // Exact matches whose expires_at is absent or later than now, newest first.
  virtual VaultResult<std::vector<CredentialRecord>> find_valid(std::string_view agent_did, std::string_view issuer,
                                                                std::string_view credential_type,
                                                                std::int64_t now) const = 0;
  // The subject pinned for (issuer, email) after the call: an existing pin
  // wins over the offered subject.
  virtual VaultResult<std::string> pin_subject(std::string_view issuer, std::string_view email,
                                               std::string_view subject) const = 0;
  virtual VaultResult<std::optional<std::string>> pinned_subject(std::string_view issuer,
                                                                 std::string_view email) const = 0;
};

enum class VaultBackend { Keychain, SqlCipher };

VaultResult<std::unique_ptr<CredentialVault>> open_vault(VaultBackend backend,
                                                         const std::optional<std::filesystem::path>& db_path,
                                                         const std::optional<base::SecretString>& db_key);

// Pin normalisation shared by both backends: one trailing '/' off the
// issuer, ASCII letters of the e-mail lower-cased.
std::string normalize_pin_issuer(std::string_view issuer);
std::string normalize_pin_email(std::string_view email);

}  // namespace vakri_credential

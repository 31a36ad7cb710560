// The one interface through which the program keeps and reads secrets.
//
// A secret is a byte string under a text key. The backend is chosen from
// VAKRI_SECRET_BACKEND each time a store is opened; stores hold only their
// configuration, so callers open one when they need it and drop it after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/secret.h"

namespace agent_secrets {

enum class SecretStoreError : std::uint8_t {
  Unsupported = 0,    // "operation not supported"
  Unauthorized = 1,   // "not authorized"
  NotFound = 2,       // "invalid input": the secret does not exist
  Storage = 3,        // "storage failure"
  StoreNotFound = 4,  // "secret store not found"
};

std::string_view to_string(SecretStoreError e);

template <class T>
using Result = tl::expected<T, SecretStoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<void> put(std::string_view key, std::span<const std::uint8_t> value) const = 0;
  virtual Result<base::SecretBytes> get(std::string_view key) const = 0;
  virtual Result<void> remove(std::string_view key) const = 0;  // "delete"
  virtual Result<std::vector<std::string>> list() const = 0;
  virtual Result<std::vector<std::string>> list_with_prefix(std::string_view prefix) const;
  virtual bool is_available() const = 0;
};

// "platform" or "onepassword".
std::string_view backend_from_env();
std::unique_ptr<SecretStore> open_default_store();

// No native secret store backs this build: every operation is refused.
class PlatformStore final : public SecretStore {
 public:
  Result<void> put(std::string_view, std::span<const std::uint8_t>) const override;
  Result<base::SecretBytes> get(std::string_view) const override;
  Result<void> remove(std::string_view) const override;
  Result<std::vector<std::string>> list() const override;
  Result<std::vector<std::string>> list_with_prefix(std::string_view) const override;
  bool is_available() const override { return false; }
};

// Keeps each secret as a Secure Note item, base64 in its "notesPlain" field,
// and runs the `op` tool once per step.
class OnePasswordStore final : public SecretStore {
 public:
  static OnePasswordStore from_env(std::optional<std::string> vault = std::nullopt,
                                   std::optional<std::string> account = std::nullopt);

  Result<void> put(std::string_view key, std::span<const std::uint8_t> value) const override;
  Result<base::SecretBytes> get(std::string_view key) const override;
  Result<void> remove(std::string_view key) const override;
  Result<std::vector<std::string>> list() const override;
  bool is_available() const override { return true; }

  // Runs the tool once with the step's arguments plus the vault/account tail.
  Result<std::string> run_op(std::vector<std::string> args) const;

  const std::string& tool() const { return tool_; }
  const std::string& vault() const { return vault_; }
  const std::optional<std::string>& account() const { return account_; }

 private:
  std::string tool_;
  std::string vault_;
  std::optional<std::string> account_;
};

}  // namespace agent_secrets

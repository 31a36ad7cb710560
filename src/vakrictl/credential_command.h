// The `credential` command: the local credential vault and issuance.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "vakri_credential/vault.h"
#include "vakrictl/records.h"

namespace vakrictl::credential_command {

int run_credential_command(const CredentialCli& cli);

// One disclosed claim: the name is optional, and value_json holds the claim's value as JSON text,
// not as a parsed value.
struct DisclosedEntry {
  std::optional<std::string> name;
  std::string value_json;  // compact
};

// A display-ready form of a stored credential record, produced by credential_view and turned into
// text by render_view, render_list and view_pretty_json.
struct CredentialView {
  std::string id;
  std::string credential_type;
  std::string format;
  std::string issuer;
  std::string agent_did;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::vector<std::string> claims;
  std::optional<std::vector<DisclosedEntry>> disclosed;
  std::optional<std::string> unreadable;
};

// Maps a backend name to a vault backend, or returns an error message.
tl::expected<vakri_credential::VaultBackend, std::string> parse_vault_backend(std::string_view name);
bool secret_store_unavailable();
CredentialView credential_view(const vakri_credential::CredentialRecord& record, bool disclose);
std::string render_view(const CredentialView& view);
std::string render_list(const std::vector<CredentialView>& views);
std::string view_pretty_json(const CredentialView& view);

}  // namespace vakrictl::credential_command

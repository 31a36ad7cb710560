// Issued SD-JWT credentials ("dc+sd-jwt"): structure, holder key and the
// issuer's commitment to every disclosure; and the pinned issuer keys.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "vakri_credential/credential_error.h"
#include "vakri_credential/vault.h"

namespace vakri_credential {

// Both the JWT header typ that parse_sd_jwt requires and the format stored on every imported
// record.
inline constexpr std::string_view SD_JWT_FORMAT = "dc+sd-jwt";
// parse_sd_jwt refuses a credential with more disclosures than this; exactly 32 is still accepted.
inline constexpr std::size_t MAX_DISCLOSURES = 32;
// pin_jwks refuses JWKS text longer than this many bytes (256 KiB) before it parses it.
inline constexpr std::size_t MAX_JWKS_BYTES = 262144;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

struct Disclosure {
  // The exact disclosure segment as received; the issuer commits to its SHA-256 digest.
  std::string encoded;
  // Empty for an array-element disclosure, which carries only a salt and a value.
  std::optional<std::string> name;
  base::json::Value value;
};

struct SdJwtCredential {
  // Empty when the payload has no exp or exp is null; otherwise whole seconds, clamped to the
  // int64 range.
  std::optional<std::int64_t> expires_at;
  std::string issuer;
  std::string credential_type;
  std::string format;
  // A did:key derived from the Ed25519 key in cnf.jwk.
  std::string holder_did;
  std::vector<Disclosure> disclosures;
};

tl::expected<SdJwtCredential, CredentialError> parse_sd_jwt(std::string_view text);
tl::expected<CredentialRecord, CredentialError> import_credential(const CredentialVault& vault, std::string_view text,
                                                                  std::int64_t created_at);

tl::expected<Ed25519PublicKey, CredentialError> ed25519_key_from_jwk(const base::json::Value& jwk,
                                                                     std::string_view label);
tl::expected<Disclosure, CredentialError> parse_disclosure(std::string_view encoded);
tl::expected<void, CredentialError> check_disclosure_digests(const base::json::Value& payload,
                                                             const std::vector<Disclosure>& disclosures);
tl::expected<std::string, CredentialError> required_string_claim(const base::json::Value& object,
                                                                 std::string_view name);
std::string shorten_for_display(std::string_view text);

class IssuerKeyRegistry {
 public:
  struct IssuerKeyEntry {
    std::string kid;
    // Empty for a key of an unsupported type. The entry is kept so key_for can tell it apart from
    // an unknown kid.
    std::optional<Ed25519PublicKey> key;
  };

  tl::expected<void, CredentialError> pin_jwks(std::string_view issuer, std::string_view jwks_text,
                                               std::string_view label);
  tl::expected<Ed25519PublicKey, CredentialError> key_for(std::string_view issuer,
                                                          const std::optional<std::string>& kid) const;
  const std::map<std::string, std::vector<IssuerKeyEntry>>& issuers() const { return issuers_; }

 private:
  // Keyed by issuer name with one trailing slash removed; each vector holds the entries in JWKS
  // order.
  std::map<std::string, std::vector<IssuerKeyEntry>> issuers_;
};

// A random version-4 UUID, lower-case and hyphenated.
std::string random_uuid_v4();

}  // namespace vakri_credential

// Fuzz target for what the credential store reads from outside: stored
// credential records, issued SD-JWT credentials and their disclosures, and
// the issuer key sets (JWKS) that get pinned.
//
// Every input goes through each reader. A record that was read must be
// written and read back unchanged (the vault stores the written form); a
// pinned key set must answer lookups for the keys it pinned.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "vakri_credential/sd_jwt.h"
#include "vakri_credential/vault.h"

namespace {

using namespace vakri_credential;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "credential_fuzz: %s\n", what);
  std::abort();
}

void check_record(std::string_view text) {
  auto record = CredentialRecord::from_json(text);
  if (!record) {
    if (record.error().empty()) fail("record error without text");
    return;
  }
  auto again = CredentialRecord::from_json(record->to_json());
  if (!again || !(*again == *record)) fail("record does not round-trip");
}

void check_sd_jwt(std::string_view text) {
  auto credential = parse_sd_jwt(text);
  if (!credential) {
    (void)credential.error().to_string();
    return;
  }
  if (credential->disclosures.size() > MAX_DISCLOSURES) fail("more disclosures than the limit");
  (void)shorten_for_display(credential->issuer);
  for (const auto& d : credential->disclosures) {
    auto same = parse_disclosure(d.encoded);
    if (!same || same->name != d.name) fail("disclosure reads differently on its own");
  }
}

// Mutations rarely survive base64url, so the input is also taken as the
// token's payload, wrapped with a fixed header and one disclosure whose
// digest the seeds carry: that lets the fuzzer reach the claim checks.
void check_payload(std::string_view payload) {
  static const std::string header = base::encoding::base64url_encode(
      base::encoding::as_bytes(R"({"alg":"EdDSA","typ":"dc+sd-jwt"})"));
  std::string token = header + "." + base::encoding::base64url_encode(base::encoding::as_bytes(payload)) +
                      ".c2ln~WyJzYWx0IiwiZ2l2ZW5fbmFtZSIsIkFkYSJd~";
  check_sd_jwt(token);
}

void check_jwks(std::string_view text) {
  IssuerKeyRegistry registry;
  auto pinned = registry.pin_jwks("https://idp.example", text, "the JWKS");
  if (!pinned) {
    (void)pinned.error().to_string();
    return;
  }
  auto it = registry.issuers().begin();
  if (registry.issuers().size() != 1 || it->second.empty()) fail("pinned set is empty");
  bool any_key = false;
  for (const auto& entry : it->second) {
    any_key = any_key || entry.key.has_value();
    auto found = registry.key_for("https://idp.example", entry.kid);
    if (entry.key && (!found || *found != *entry.key)) fail("pinned key not found by its kid");
  }
  if (!any_key) fail("pinned a set without a usable key");
  (void)registry.key_for("https://idp.example", std::nullopt);
  if (registry.pin_jwks("https://idp.example", text, "the JWKS")) fail("issuer pinned twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_record(text);
  check_sd_jwt(text);
  check_payload(text);
  if (auto d = parse_disclosure(text); !d) (void)d.error().to_string();
  check_jwks(text);
  return 0;
}

// Fuzz target for did:key identifiers and DID document key material.
//
// An identifier that parses must be the canonical encoding of its key (the
// encoder gives back the same text), its document and key set must build,
// and every failure must carry the InvalidDidKey display prefix.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "vakri_identity/did_key.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "did_key_fuzz: %s\n", what);
  std::abort();
}

void check_error(const vakri_identity::IdentityError& e) {
  if (e.kind() != vakri_identity::IdentityError::Kind::InvalidDidKey) fail("error of another kind");
  if (e.to_string().rfind("invalid did:key: ", 0) != 0) fail("error without its prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = vakri_identity::parse_did_key(text);
  if (!key) {
    check_error(key.error());
    auto jwks = vakri_identity::dids_to_jwks({std::string(text)});
    if (jwks) fail("key set built from an identifier that does not parse");
  } else {
    if (vakri_identity::did_key_from_public_key(*key) != text) fail("identifier is not canonical");
    if (!base::crypto::ed25519_check_point(*key)) fail("parsed key is no curve point");
    auto doc = vakri_identity::did_document(*key);
    if (!doc || doc->did != text) fail("document of a parsed key");
    if (doc->verification_method_id != std::string(text) + "#" + std::string(text.substr(8))) fail("method id");
    auto jwks = vakri_identity::dids_to_jwks({std::string(text), std::string(text)});
    if (!jwks) fail("key set of a parsed identifier");
  }

  // The same bytes as raw key material: only 32 bytes, or 33 led by 0x40.
  auto doc = vakri_identity::did_document({data, size});
  const bool acceptable = size == 32 || (size == 33 && data[0] == 0x40);
  if (doc.has_value() != acceptable) fail("key material length rule");
  if (!doc) check_error(doc.error());
  return 0;
}

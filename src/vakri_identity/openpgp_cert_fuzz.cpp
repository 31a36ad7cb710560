// Fuzz target for OpenPGP certificates, armoured or binary.
//
// At a fixed time so runs are reproducible. An accepted key must be
// Ed25519 key material of one of the two stored forms; failures must be
// the two InvalidDidKey texts. The same input is also tried armoured (when
// it was binary) so the armour reader sees realistic bodies.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "vakri_identity/did_key.h"
#include "vakri_identity/openpgp.h"

namespace {

constexpr std::int64_t NOW = 1767225600;  // 2026-01-01

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "openpgp_cert_fuzz: %s\n", what);
  std::abort();
}

void check(const vakri_identity::Result<vakri_identity::Bytes>& r) {
  if (!r) {
    const std::string text = r.error().to_string();
    if (text.rfind("invalid did:key: failed to parse OpenPGP certificate: ", 0) != 0 &&
        text != "invalid did:key: no Ed25519 public key found in OpenPGP certificate")
      fail("unexpected error text");
    return;
  }
  // Legacy EdDSA keys are returned as stored, so only these two forms can
  // turn into a document; anything else must be refused there, not crash.
  const bool native = r->size() == 32 || (r->size() == 33 && (*r)[0] == 0x40);
  if (vakri_identity::did_document(*r).has_value() != native) fail("document verdict on key material");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto binary = vakri_identity::ed25519_key_from_openpgp_cert_at({data, size}, NOW);
  check(binary);
  if (size > 0 && (data[0] & 0x80)) {
    const std::string armored = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n" +
                                base::encoding::base64_encode({data, size}) +
                                "\n-----END PGP PUBLIC KEY BLOCK-----\n";
    auto again = vakri_identity::ed25519_key_from_openpgp_cert_at(base::encoding::as_bytes(armored), NOW);
    check(again);
    if (binary.has_value() != again.has_value() || (binary && *binary != *again))
      fail("armour changed the verdict");
  }
  return 0;
}

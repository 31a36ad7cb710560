// Fuzz target for "openssh-key-v1" private keys.
//
// Inputs are tried without a passphrase: the bcrypt work factor comes from
// the file, and trying it would only measure the KDF; the decoding after
// decryption is the same code as for unencrypted keys, which this reaches.
// A key that is accepted must be internally consistent (its seed gives the
// public key that the signing-key form reports), and every failure must be
// one of the parser's AuthConfig texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "vakri_identity/openssh.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "openssh_private_key_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto seed = vakri_identity::parse_openssh_private_key({data, size}, std::nullopt);
  if (!seed) {
    const auto& e = seed.error();
    if (e.kind() != vakri_identity::IdentityError::Kind::AuthConfig) fail("error of another kind");
    const std::string text = e.to_string();
    if (text.rfind("auth configuration error: ", 0) != 0) fail("error without its prefix");
    if (text.find("wrong passphrase") != std::string::npos) fail("decryption attempted without a passphrase");
    return 0;
  }
  if (seed->size() != 32) fail("seed of the wrong length");
  auto pub = vakri_identity::public_key_from_openssh_private_key({data, size}, "ignored for unencrypted keys");
  if (!pub) fail("a passphrase changed the verdict on an unencrypted key");
  if (*pub != base::crypto::ed25519_public_from_seed(seed->expose())) fail("public key does not match the seed");
  return 0;
}

// Fuzz target for OpenSSH public-key text (authorized-keys style lists).
//
// A key that is accepted must be a valid Ed25519 point, the same key must
// come back from the canonical line rebuilt from it, and every failure must
// be an AuthConfig error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "vakri_identity/openssh.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "ssh_public_key_fuzz: %s\n", what);
  std::abort();
}

std::string canonical_line(const vakri_identity::PublicKey& key) {
  std::vector<std::uint8_t> blob = {0, 0, 0, 11};
  for (char c : std::string_view("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), key.begin(), key.end());
  return "ssh-ed25519 " + base::encoding::base64_encode(blob) + " comment";
}

void check(const vakri_identity::Result<vakri_identity::PublicKey>& r) {
  if (r) {
    if (!base::crypto::ed25519_check_point(*r)) fail("accepted key is no curve point");
    auto again = vakri_identity::parse_ssh_public_key_line(canonical_line(*r));
    if (!again || *again != *r) fail("canonical line gives another key");
    return;
  }
  if (r.error().kind() != vakri_identity::IdentityError::Kind::AuthConfig) fail("error of another kind");
  if (r.error().to_string().rfind("auth configuration error: ", 0) != 0) fail("error without its prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(vakri_identity::parse_ssh_public_key(text));
  check(vakri_identity::parse_ssh_public_key_line(text));
  return 0;
}

#include "vakri_identity/agent.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "vakri_identity/text.h"

namespace vakri_identity {

Result<SigningKey> derive_agent_key(ByteView root, std::string_view agent_name) {
  if (trim_unicode_space(agent_name).empty())
    return tl::unexpected(IdentityError::key_generation("agent name cannot be empty"));
  // Extract and expand by hand so that the pseudo-random key can be wiped;
  // one expand block is exactly the 32 bytes needed.
  auto prk = base::crypto::hmac_sha256(base::encoding::as_bytes(AGENT_DERIVATION_SALT), root);
  Bytes info(agent_name.begin(), agent_name.end());
  info.push_back(0x01);
  auto okm = base::crypto::hmac_sha256(prk, info);
  base::secure_zero(prk.data(), prk.size());
  Seed seed(okm.data(), okm.size());
  base::secure_zero(okm.data(), okm.size());
  return SigningKey(std::move(seed));
}

namespace {

constexpr std::string_view PEM_LABEL = "PRIVATE KEY";
// SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING (32) } ... }
constexpr std::uint8_t ED25519_ALG_ID[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};

// Minimal DER reader: enough for the fixed shape of an Ed25519 PKCS#8 key.
struct Der {
  ByteView rest;
  std::string error;

  bool read(std::uint8_t& tag, ByteView& content) {
    if (rest.size() < 2) return fail("truncated DER");
    tag = rest[0];
    std::size_t len = rest[1];
    std::size_t hdr = 2;
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      if (n == 0 || n > 2 || rest.size() < 2 + n) return fail("unsupported DER length");
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | rest[2 + i];
      if (len < 0x80 || (n == 2 && len < 0x100)) return fail("non-minimal DER length");
      hdr += n;
    }
    if (rest.size() - hdr < len) return fail("truncated DER");
    content = rest.subspan(hdr, len);
    rest = rest.subspan(hdr + len);
    return true;
  }
  bool expect(std::uint8_t want, ByteView& content, const char* what) {
    std::uint8_t tag = 0;
    if (!read(tag, content)) return false;
    if (tag != want) return fail(std::string("unexpected DER tag for ") + what);
    return true;
  }
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
};

}  // namespace

Result<std::string> signing_key_to_pkcs8_pem(const SigningKey& key) {
  Bytes der = {0x30, 0x51, 0x02, 0x01, 0x01};
  der.insert(der.end(), std::begin(ED25519_ALG_ID), std::end(ED25519_ALG_ID));
  der.insert(der.end(), {0x04, 0x22, 0x04, 0x20});
  der.insert(der.end(), key.seed().begin(), key.seed().end());
  der.insert(der.end(), {0x81, 0x21, 0x00});
  der.insert(der.end(), key.public_key().begin(), key.public_key().end());
  std::string b64 = base::encoding::base64_encode(der);
  base::secure_zero(der.data(), der.size());
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    pem.append(b64, i, 64);
    pem.push_back('\n');
  }
  pem += "-----END PRIVATE KEY-----\n";
  base::secure_zero(b64.data(), b64.size());
  return pem;
}

Result<SigningKey> signing_key_from_pkcs8_pem(std::string_view pem) {
  auto fail = [](std::string m) { return tl::unexpected(IdentityError::pkcs8(std::move(m))); };
  std::string_view text = trim_unicode_space(pem);
  constexpr std::string_view begin = "-----BEGIN ";
  if (text.substr(0, begin.size()) != begin) return fail("not PEM: missing BEGIN line");
  const auto label_end = text.find("-----", begin.size());
  if (label_end == std::string_view::npos) return fail("not PEM: malformed BEGIN line");
  const std::string_view label = text.substr(begin.size(), label_end - begin.size());
  if (label != PEM_LABEL) return fail("unexpected PEM label \"" + std::string(label) + "\", expected \"PRIVATE KEY\"");
  const std::string end_line = "-----END " + std::string(PEM_LABEL) + "-----";
  const auto body_start = label_end + 5;
  const auto end_pos = text.rfind(end_line);
  if (end_pos == std::string_view::npos || end_pos < body_start || end_pos + end_line.size() != text.size())
    return fail("not PEM: missing END line");
  base::SecretString body;
  {
    std::string b;
    for (char c : text.substr(body_start, end_pos - body_start))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b.push_back(c);
    body = base::SecretString(std::move(b));
  }
  auto der_r = base::encoding::base64_decode(body.expose());
  if (!der_r) return fail("invalid base64 in PEM body: " + der_r.error());
  base::SecretBytes der(std::move(*der_r));

  Der top{der.expose()};
  ByteView seq, version, alg, priv;
  if (!top.expect(0x30, seq, "PrivateKeyInfo")) return fail(top.error);
  if (!top.rest.empty()) return fail("trailing data after PrivateKeyInfo");
  Der in{seq};
  if (!in.expect(0x02, version, "version")) return fail(in.error);
  if (version.size() != 1 || version[0] > 1) return fail("unsupported PKCS#8 version");
  {
    std::uint8_t tag = 0;
    if (!in.read(tag, alg)) return fail(in.error);
    Bytes alg_der = {tag, static_cast<std::uint8_t>(alg.size())};
    alg_der.insert(alg_der.end(), alg.begin(), alg.end());
    if (tag != 0x30 || !std::equal(alg_der.begin(), alg_der.end(), std::begin(ED25519_ALG_ID), std::end(ED25519_ALG_ID)))
      return fail("not an Ed25519 key (algorithm identifier)");
  }
  if (!in.expect(0x04, priv, "privateKey")) return fail(in.error);
  Der inner{priv};
  ByteView seed;
  if (!inner.expect(0x04, seed, "CurvePrivateKey")) return fail(inner.error);
  if (!inner.rest.empty() || seed.size() != 32) return fail("Ed25519 private key must be 32 bytes");
  SigningKey key(Seed(seed.data(), seed.size()));
  // Optional [0] attributes, then optional [1] public key (version 2 only).
  while (!in.rest.empty()) {
    std::uint8_t tag = 0;
    ByteView content;
    if (!in.read(tag, content)) return fail(in.error);
    if (tag == 0xa0) continue;
    if (tag != 0x81) return fail("unexpected field in PrivateKeyInfo");
    if (version[0] != 1) return fail("public key present in a version 1 key");
    if (content.size() != 33 || content[0] != 0x00) return fail("malformed public key field");
    if (!std::equal(content.begin() + 1, content.end(), key.public_key().begin()))
      return fail("public key does not belong to the private key");
    if (!in.rest.empty()) return fail("trailing data after public key");
  }
  return key;
}

}  // namespace vakri_identity

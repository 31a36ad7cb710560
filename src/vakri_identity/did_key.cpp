#include "vakri_identity/did_key.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

namespace vakri_identity {

namespace {

// Varint of the multicodec code 0xED (Ed25519 public key).
constexpr std::uint8_t MULTICODEC_ED25519[2] = {0xED, 0x01};

nlohmann::json jwk_object(const PublicKey& key, std::string_view did) {
  // nlohmann::json keeps object members in std::map order, which is the
  // byte order of the names that every document of ours uses.
  return nlohmann::json{{"alg", "EdDSA"},
                        {"crv", "Ed25519"},
                        {"kid", std::string(did)},
                        {"kty", "OKP"},
                        {"use", "sig"},
                        {"x", base::encoding::base64url_encode(key)}};
}

}  // namespace

std::string multibase_from_public_key(const PublicKey& key) {
  std::array<std::uint8_t, 34> buf{};
  buf[0] = MULTICODEC_ED25519[0];
  buf[1] = MULTICODEC_ED25519[1];
  std::copy(key.begin(), key.end(), buf.begin() + 2);
  return "z" + base::encoding::base58btc_encode(buf);
}

std::string did_key_from_public_key(const PublicKey& key) { return "did:key:" + multibase_from_public_key(key); }

Result<PublicKey> parse_did_key(std::string_view did) {
  if (did.size() < DID_KEY_PREFIX.size() || did.substr(0, DID_KEY_PREFIX.size()) != DID_KEY_PREFIX)
    return tl::unexpected(IdentityError::invalid_did_key(fmt::format("not a did:key: {}", did)));
  auto decoded = base::encoding::base58btc_decode(did.substr(DID_KEY_PREFIX.size()));
  if (!decoded) return tl::unexpected(IdentityError::invalid_did_key(fmt::format("base58: {}", decoded.error())));
  const auto& b = *decoded;
  if (b.size() != 34 || b[0] != MULTICODEC_ED25519[0] || b[1] != MULTICODEC_ED25519[1])
    return tl::unexpected(IdentityError::invalid_did_key("not an Ed25519 did:key (bad multicodec or length)"));
  PublicKey key{};
  std::copy(b.begin() + 2, b.end(), key.begin());
  if (auto ok = base::crypto::ed25519_check_point(key); !ok)
    return tl::unexpected(IdentityError::invalid_did_key(fmt::format("bad Ed25519 key: {}", ok.error())));
  return key;
}

std::string DidDocumentOutput::pretty() const { return nlohmann::json::parse(document).dump(2); }

Result<DidDocumentOutput> did_document(ByteView key_material) {
  ByteView raw = key_material;
  if (!raw.empty() && raw[0] == 0x40 && raw.size() == 33) raw = raw.subspan(1);
  if (raw.size() != 32)
    return tl::unexpected(
        IdentityError::invalid_did_key(fmt::format("unexpected Ed25519 key material length: {}", key_material.size())));
  PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());

  DidDocumentOutput out;
  const std::string multibase = multibase_from_public_key(key);
  out.did = "did:key:" + multibase;
  out.verification_method_id = out.did + "#" + multibase;
  const auto vm = nlohmann::json::array({out.verification_method_id});
  nlohmann::json doc{
      {"@context", nlohmann::json::array({std::string(DID_V1_CONTEXT), std::string(ED25519_2020_CONTEXT)})},
      {"assertionMethod", vm},
      {"authentication", vm},
      {"capabilityDelegation", vm},
      {"capabilityInvocation", vm},
      {"id", out.did},
      {"verificationMethod", nlohmann::json::array({nlohmann::json{{"controller", out.did},
                                                                   {"id", out.verification_method_id},
                                                                   {"publicKeyMultibase", multibase},
                                                                   {"type", "Ed25519VerificationKey2020"}}})},
  };
  out.document = doc.dump();
  return out;
}

std::string jwk_for_did_key(const PublicKey& key, std::string_view did) { return jwk_object(key, did).dump(); }

Result<std::string> dids_to_jwks(std::vector<std::string> dids) {
  auto keys = nlohmann::json::array();
  for (const auto& did : dids) {
    auto key = parse_did_key(did);
    if (!key) return tl::unexpected(key.error());
    keys.push_back(jwk_object(*key, did));
  }
  return nlohmann::json{{"keys", std::move(keys)}}.dump();
}

}  // namespace vakri_identity

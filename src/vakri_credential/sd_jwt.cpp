/*
 * Parses issued SD-JWT credentials and keeps pinned issuer signing keys. parse_sd_jwt trims the
 * text and splits it on `~` into the issuer JWT and its disclosures. It checks the header `typ`
 * and reads `iss`, `vct`, `exp` and the holder key in `cnf.jwk`, then requires each disclosure's
 * SHA-256 digest to appear in the payload. import_credential turns a parsed credential into a
 * CredentialRecord with a fresh id and stores it in the vault. IssuerKeyRegistry::pin_jwks records
 * an issuer's JWKS once, and key_for later picks a key by `kid`; both drop one trailing slash from
 * the issuer name.
 */
#include "vakri_credential/sd_jwt.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "vakri_credential/json_segment.h"
#include "vakri_identity/did_key.h"

namespace vakri_credential {

namespace json = base::json;
using CE = CredentialError;

namespace {

// Strips leading and trailing whitespace without copying, so the result is a view into the input
// and shares its lifetime.
std::string_view trim_unicode_ws(std::string_view s) {
  // ASCII whitespace plus the common Unicode spaces (NBSP, U+2000..U+200A,
  // line/paragraph separators, ideographic space, NEL).
  auto lead = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    // lead returns the byte length of one whitespace character starting at t[0], or 0. Each
    // multi-byte branch checks the size first, so it never reads past the end of t.
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0)) return 2;
    if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(t[2]);
      if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
    }
    if (t.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(t[1]) == 0x81 && static_cast<unsigned char>(t[2]) == 0x9f) return 3;
    if (t.size() >= 3 && c == 0xe3 && static_cast<unsigned char>(t[1]) == 0x80 && static_cast<unsigned char>(t[2]) == 0x80) return 3;
    if (t.size() >= 3 && c == 0xe1 && static_cast<unsigned char>(t[1]) == 0x9a && static_cast<unsigned char>(t[2]) == 0x80) return 3;
    return 0;
  };
  while (std::size_t n = lead(s)) s.remove_prefix(n);
  // Trailing: check the last 1..3 bytes.
  while (!s.empty()) {
    bool cut = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      // A suffix of n bytes is cut only when it is exactly one whitespace character, so the tail
      // bytes of some other multi-byte character are left alone.
      if (lead(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

// Every separator ends a piece, so empty pieces are kept and the result always has at least one
// element: "jwt~d1~" gives "jwt", "d1" and "", and "" gives a single empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Returns the string member, or an empty string when obj is not an object, the key is absent or
// the value is not a string.
std::string string_or_empty(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.is_object() ? obj.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Adds the digest from every array placeholder {"...": digest} found at any depth. Members named
// _sd are not searched, so digests in a nested _sd array are never added here.
void collect_placeholders(const json::Value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& m : v.as_object())
      if (m.key != "_sd") collect_placeholders(m.value, out);
  } else if (v.is_array()) {
    for (const auto& item : v.as_array()) {
      if (item.is_object() && item.as_object().size() == 1) {
        const auto& only = item.as_object()[0];
        if (only.key == "..." && only.value.is_string()) out.insert(only.value.as_string());
        continue;
      }
      collect_placeholders(item, out);
    }
  }
}

// Turns a JSON number into whole seconds, clamped to the int64 range. Integers above the int64
// maximum clamp to it, and other values are floored first: 1.7e9 gives 1700000000, -0.5 gives -1
// and NaN gives 0.
std::optional<std::int64_t> seconds_from(const json::Value& v) {
  if (v.is_integer()) {
    if (!v.is_negative()) {
      std::uint64_t u = *v.as_u64();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return *v.as_i64();
  }
  double d = std::floor(v.as_double());
  if (std::isnan(d)) return 0;
  // 9.2233720368547758e18 is 2^63, the first value the cast cannot represent, so that value and
  // anything larger clamp to the maximum.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

// Keeps at most 64 characters and drops ASCII and C1 control characters. 64 x's come back
// unchanged, while 65 give 64 x's followed by an ellipsis.
std::string shorten_for_display(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone and is clipped at the end of the text, so a
    // truncated sequence is copied as the bytes that remain.
    std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    std::string_view ch = text.substr(i, len);
    i += len;
    // C1 controls are U+0080 to U+009F, which UTF-8 encodes as 0xc2 followed by 0x80 to 0x9f.
    bool control = (c <= 0x1f) || c == 0x7f ||
                   (len == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) >= 0x80 &&
                    static_cast<unsigned char>(ch[1]) <= 0x9f);
    if (control) continue;
    // The check runs before a character is added, so the ellipsis appears only when a 65th kept
    // character exists. Controls after the 64th character do not trigger it.
    if (kept == 64) {
      out += "\u2026";
      return out;
    }
    out += ch;
    ++kept;
  }
  return out;
}

tl::expected<std::string, CredentialError> required_string_claim(const json::Value& object, std::string_view name) {
  const json::Value* v = object.is_object() ? object.find(name) : nullptr;
  // A non-object, an absent member and a non-string member all give the same `no ... claim` error.
  if (v == nullptr || !v->is_string()) return tl::unexpected(CE::malformed(fmt::format("no `{}` claim", name)));
  return v->as_string();
}

tl::expected<Ed25519PublicKey, CredentialError> ed25519_key_from_jwk(const json::Value& jwk, std::string_view label) {
  // An absent kty or crv prints as empty in the error message.
  std::string kty = string_or_empty(jwk, "kty"), crv = string_or_empty(jwk, "crv");
  if (kty != "OKP" || crv != "Ed25519")
    return tl::unexpected(CE::malformed(fmt::format("`{}` is {}/{}, not OKP/Ed25519", label, kty, crv)));
  const json::Value* x = jwk.find("x");
  if (x == nullptr || !x->is_string()) return tl::unexpected(CE::malformed(fmt::format("`{}` has no `x`", label)));
  // base64url_decode decides which inputs are accepted; the tests show that a padded value is
  // refused.
  auto bytes = base::encoding::base64url_decode(x->as_string());
  if (!bytes) return tl::unexpected(CE::malformed(fmt::format("`{}.x` is not base64url", label)));
  if (bytes->size() != 32) return tl::unexpected(CE::malformed(fmt::format("`{}.x` is not 32 bytes", label)));
  // The 32 bytes must also pass ed25519_check_point before they become a key.
  if (!base::crypto::ed25519_check_point(*bytes))
    return tl::unexpected(CE::malformed(fmt::format("`{}.x` is not an Ed25519 public key", label)));
  Ed25519PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// A disclosure is a base64url JSON array. Two elements mean an array-element disclosure with no
// name, and three mean a named claim. The first element is never read, and the last becomes value.
tl::expected<Disclosure, CredentialError> parse_disclosure(std::string_view encoded) {
  auto v = decode_json_segment(encoded, "a disclosure");
  if (!v) return tl::unexpected(v.error());
  if (!v->is_array()) return tl::unexpected(CE::malformed("a disclosure is not a JSON array"));
  const auto& items = v->as_array();
  Disclosure d;
  // encoded keeps the exact segment text because the digest check hashes those bytes, not the
  // decoded JSON.
  d.encoded = std::string(encoded);
  if (items.size() == 2) {
    d.value = items[1];
  } else if (items.size() == 3) {
    if (!items[1].is_string()) return tl::unexpected(CE::malformed("a disclosure's claim name is not a string"));
    d.name = items[1].as_string();
    d.value = items[2];
  } else {
    return tl::unexpected(CE::malformed(fmt::format("a disclosure has {} elements, expected 2 or 3", items.size())));
  }
  return d;
}

tl::expected<void, CredentialError> check_disclosure_digests(const json::Value& payload,
                                                             const std::vector<Disclosure>& disclosures) {
  // An absent _sd_alg is accepted. Any other value than "sha-256" stops the check, since only
  // SHA-256 digests are computed below.
  if (const json::Value* alg = payload.find("_sd_alg"); alg != nullptr) {
    if (!alg->is_string() || alg->as_string() != "sha-256")
      return tl::unexpected(CE::malformed("`_sd_alg` is not sha-256, so disclosures cannot be checked"));
  }
  std::set<std::string> names;
  // Only named disclosures are checked for duplicates; array-element disclosures have no name and
  // may repeat.
  for (const auto& d : disclosures) {
    if (d.name && !names.insert(*d.name).second)
      return tl::unexpected(CE::malformed(fmt::format("the claim `{}` is disclosed more than once", *d.name)));
  }
  std::set<std::string> committed;
  // Committed digests come from the top-level _sd array, with non-string entries ignored, plus
  // array placeholders anywhere in the payload.
  if (const json::Value* sd = payload.find("_sd"); sd != nullptr && sd->is_array()) {
    for (const auto& e : sd->as_array())
      if (e.is_string()) committed.insert(e.as_string());
  }
  collect_placeholders(payload, committed);
  for (const auto& d : disclosures) {
    // The digest is SHA-256 over the encoded disclosure text, base64url-encoded, and must match a
    // committed string exactly.
    auto digest = base::crypto::sha256(base::encoding::as_bytes(d.encoded));
    if (!committed.count(base::encoding::base64url_encode(digest))) {
      // The name is passed through shorten_for_display, so a name containing a 0x01 byte appears
      // in the message with that byte removed.
      std::string what = d.name ? fmt::format("`{}`", shorten_for_display(*d.name)) : "an array element";
      return tl::unexpected(CE::malformed(fmt::format("the disclosure for {} is not committed to by the issuer", what)));
    }
  }
  return {};
}

// Checks run in a fixed order and the first failure is returned, so an input with several problems
// reports only the earliest one.
tl::expected<SdJwtCredential, CredentialError> parse_sd_jwt(std::string_view input) {
  std::string_view text = trim_unicode_ws(input);
  if (text.empty()) return tl::unexpected(CE::malformed("empty input"));
  // An issued credential ends with `~`, so the last piece must be empty. A non-empty last piece
  // with exactly two dots and at least one `~` before it is reported as a key-binding JWT.
  auto segments = split(text, '~');
  if (!segments.back().empty()) {
    if (segments.size() >= 2 && std::count(segments.back().begin(), segments.back().end(), '.') == 2)
      return tl::unexpected(
          CE::malformed("this is a presentation, not an issued credential: it carries a key-binding JWT"));
    return tl::unexpected(CE::malformed("missing the trailing `~` that ends a credential with no key-binding JWT"));
  }
  auto parts = split(segments.front(), '.');
  // Only the segment count is checked; the third segment is not read here.
  if (parts.size() != 3) return tl::unexpected(CE::malformed("the issuer JWT is not three dot-separated segments"));
  auto header = decode_json_segment(parts[0], "the issuer JWT header");
  if (!header) return tl::unexpected(header.error());
  auto typ = required_string_claim(*header, "typ");
  if (!typ) return tl::unexpected(typ.error());
  if (*typ != SD_JWT_FORMAT)
    return tl::unexpected(CE::malformed(fmt::format("the issuer JWT `typ` is {}, expected {}", *typ, SD_JWT_FORMAT)));
  auto payload = decode_json_segment(parts[1], "the issuer JWT payload");
  if (!payload) return tl::unexpected(payload.error());
  // The first piece is the issuer JWT and the last is the empty piece after the final `~`, so
  // "jwt~d1~d2~" gives four pieces and two disclosures. The count is checked before any disclosure
  // is decoded.
  std::size_t disclosure_count = segments.size() - 2;
  if (disclosure_count > MAX_DISCLOSURES)
    return tl::unexpected(CE::malformed(fmt::format("more than {} disclosures", MAX_DISCLOSURES)));

  SdJwtCredential out;
  auto iss = required_string_claim(*payload, "iss");
  if (!iss) return tl::unexpected(iss.error());
  auto vct = required_string_claim(*payload, "vct");
  if (!vct) return tl::unexpected(vct.error());
  out.issuer = std::move(*iss);
  out.credential_type = std::move(*vct);
  // A null exp is treated like an absent one and leaves expires_at empty; strings and other
  // non-numbers are refused.
  if (const json::Value* exp = payload->is_object() ? payload->find("exp") : nullptr; exp != nullptr && !exp->is_null()) {
    if (!exp->is_number()) return tl::unexpected(CE::malformed("`exp` is not a number of seconds"));
    out.expires_at = seconds_from(*exp);
  }
  const json::Value* cnf = payload->is_object() ? payload->find("cnf") : nullptr;
  const json::Value* jwk = cnf != nullptr && cnf->is_object() ? cnf->find("jwk") : nullptr;
  // A missing cnf, a non-object cnf and a missing jwk all end up here.
  if (jwk == nullptr)
    return tl::unexpected(CE::malformed("no `cnf.jwk`: the credential is not key-bound and could never be presented"));
  auto key = ed25519_key_from_jwk(*jwk, "cnf.jwk");
  if (!key) return tl::unexpected(key.error());
  // holder_did is derived from the key bytes, and import_credential uses it as the record's
  // agent_did.
  out.holder_did = vakri_identity::did_key_from_public_key(*key);
  // Pieces 1 to size-2 are disclosures; the final empty piece is skipped.
  for (std::size_t i = 1; i + 1 < segments.size(); ++i) {
    auto d = parse_disclosure(segments[i]);
    if (!d) return tl::unexpected(d.error());
    out.disclosures.push_back(std::move(*d));
  }
  auto digests = check_disclosure_digests(*payload, out.disclosures);
  if (!digests) return tl::unexpected(digests.error());
  out.format = std::string(SD_JWT_FORMAT);
  return out;
}

std::string random_uuid_v4() {
  auto b = base::crypto::random_bytes(16);
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the
  // version-4 layout.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // The 32 hex digits are grouped 8-4-4-4-12.
  std::string hex = base::encoding::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

tl::expected<CredentialRecord, CredentialError> import_credential(const CredentialVault& vault, std::string_view text,
                                                                  std::int64_t created_at) {
  auto parsed = parse_sd_jwt(text);
  if (!parsed) return tl::unexpected(parsed.error());
  CredentialRecord r;
  r.id = random_uuid_v4();
  r.agent_did = parsed->holder_did;
  r.issuer = parsed->issuer;
  r.credential_type = parsed->credential_type;
  r.format = std::string(SD_JWT_FORMAT);
  // raw keeps the trimmed text, so any whitespace around the input is not stored.
  r.raw = std::string(trim_unicode_ws(text));
  r.created_at = created_at;
  r.expires_at = parsed->expires_at;
  // The record is returned only after the vault accepts it; a storage failure returns the vault's
  // error instead.
  auto stored = vault.put(r);
  if (!stored) return tl::unexpected(stored.error());
  return r;
}

tl::expected<void, CredentialError> IssuerKeyRegistry::pin_jwks(std::string_view issuer, std::string_view jwks_text,
                                                                std::string_view label) {
  // The size limit is checked before parsing, so oversized text is refused without being parsed.
  if (jwks_text.size() > MAX_JWKS_BYTES)
    return tl::unexpected(CE::refused(fmt::format("{} is over the {} byte limit", label, MAX_JWKS_BYTES)));
  auto doc = json::parse(jwks_text);
  if (!doc) return tl::unexpected(CE::malformed(fmt::format("{} is not JSON: {}", label, doc.error().to_string())));
  const json::Value* keys = doc->is_object() ? doc->find("keys") : nullptr;
  if (keys == nullptr || !keys->is_array())
    return tl::unexpected(CE::malformed(fmt::format("{} has no `keys` array", label)));
  std::vector<IssuerKeyEntry> entries;
  std::set<std::string> kids;
  for (const auto& jwk : keys->as_array()) {
    const json::Value* kid = jwk.is_object() ? jwk.find("kid") : nullptr;
    // Every JWK needs a string kid, supported or not, and kids must be unique within one JWKS.
    if (kid == nullptr || !kid->is_string()) return tl::unexpected(CE::malformed("a JWK has no `kid`"));
    if (!kids.insert(kid->as_string()).second)
      return tl::unexpected(CE::malformed(fmt::format("`kid` {} appears twice in {}", kid->as_string(), label)));
    const json::Value* alg = jwk.find("alg");
    // A key is usable when it is OKP/Ed25519 and its alg is absent, not a string, or EdDSA. Other
    // keys are kept with no key, so key_for can report them as unsupported rather than unknown.
    bool supported = string_or_empty(jwk, "kty") == "OKP" && string_or_empty(jwk, "crv") == "Ed25519" &&
                     (alg == nullptr || !alg->is_string() || alg->as_string() == "EdDSA");
    IssuerKeyEntry entry{kid->as_string(), std::nullopt};
    if (supported) {
      // A key that claims Ed25519 but fails to decode rejects the whole JWKS rather than being
      // skipped.
      auto key = ed25519_key_from_jwk(jwk, fmt::format("jwk {}", kid->as_string()));
      if (!key) return tl::unexpected(key.error());
      entry.key = *key;
    }
    entries.push_back(std::move(entry));
  }
  if (std::none_of(entries.begin(), entries.end(), [](const IssuerKeyEntry& e) { return e.key.has_value(); }))
    return tl::unexpected(CE::refused(
        fmt::format("{} holds no Ed25519 key; an issuer with no usable key cannot verify anything", label)));
  std::string name(issuer);
  if (!name.empty() && name.back() == '/') name.pop_back();
  // An issuer already pinned is never replaced, and nothing is stored unless every check above
  // passed.
  if (issuers_.count(name)) return tl::unexpected(CE::refused(fmt::format("issuer {} is already pinned", name)));
  issuers_.emplace(std::move(name), std::move(entries));
  return {};
}

tl::expected<Ed25519PublicKey, CredentialError> IssuerKeyRegistry::key_for(std::string_view issuer,
                                                                           const std::optional<std::string>& kid) const {
  std::string name(issuer);
  if (!name.empty() && name.back() == '/') name.pop_back();
  auto it = issuers_.find(name);
  if (it == issuers_.end()) return tl::unexpected(CE::refused("the credential's issuer is not pinned"));
  const IssuerKeyEntry* entry = nullptr;
  if (kid) {
    for (const auto& e : it->second)
      if (e.kid == *kid) entry = &e;
    if (entry == nullptr)
      return tl::unexpected(CE::refused(fmt::format("the issuer has no key with kid {}", shorten_for_display(*kid))));
  } else {
    // With no kid the issuer must have exactly one entry, and unsupported entries count: an
    // Ed25519 key plus an RSA key is refused as several keys.
    if (it->second.size() != 1)
      return tl::unexpected(CE::refused("token names no kid and its issuer has several keys"));
    entry = &it->second.front();
  }
  if (!entry->key)
    return tl::unexpected(CE::refused("unsupported key type for the issuer: only OKP/Ed25519 (EdDSA) verifies"));
  return *entry->key;
}

}  // namespace vakri_credential

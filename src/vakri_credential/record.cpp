/*
 * Serialises CredentialRecord to JSON and reads it back, and normalises the issuer and email
 * strings that the subject-pinning store uses as keys. from_json parses the text and passes the
 * value to from_json_value, which fills a record field by field through base::json::read_record.
 * Every failure comes back as a string.
 */
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "vakri_credential/vault.h"

namespace vakri_credential {

namespace json = base::json;

namespace {
// Key order here matches to_json and the positions the from_json_value callback relies on: 0 to 5
// are text, 6 is created_at and 7 is expires_at.
constexpr std::string_view FIELDS[] = {"id",  "agent_did",  "issuer",    "credential_type",
                                       "format", "raw", "created_at", "expires_at"};
}

std::string CredentialRecord::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["agent_did"] = agent_did;
  j["issuer"] = issuer;
  j["credential_type"] = credential_type;
  j["format"] = format;
  j["raw"] = raw;
  j["created_at"] = created_at;
  // An empty expires_at is written as JSON null, which from_json_value reads back as empty.
  j["expires_at"] = expires_at ? nlohmann::ordered_json(*expires_at) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

tl::expected<CredentialRecord, std::string> CredentialRecord::from_json_value(const json::Value& value) {
  CredentialRecord r;
  std::string* texts[] = {&r.id, &r.agent_did, &r.issuer, &r.credential_type, &r.format, &r.raw};
  json::RecordSpec spec{"struct CredentialRecord", FIELDS};
  spec.required = 7;
  spec.array_form = true;
  auto seen = json::read_record(value, spec, [&](std::size_t i, const json::Value& v) -> tl::expected<void, json::Error> {
    // The index is a position in FIELDS, so for 0 to 5 texts[i] is the matching string member. At
    // index 7 a null value leaves expires_at empty.
    if (i < 6) {
      auto s = json::get_string(v);
      if (!s) return tl::unexpected(s.error());
      *texts[i] = std::move(*s);
    } else if (i == 6) {
      auto n = json::get_i64(v);
      if (!n) return tl::unexpected(n.error());
      r.created_at = *n;
    } else if (!v.is_null()) {
      auto n = json::get_i64(v);
      if (!n) return tl::unexpected(n.error());
      r.expires_at = *n;
    }
    return {};
  });
  if (!seen) return tl::unexpected(seen.error().to_string());
  return r;
}

tl::expected<CredentialRecord, std::string> CredentialRecord::from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return tl::unexpected(doc.error().to_string());
  return from_json_value(*doc);
}

std::string normalize_pin_issuer(std::string_view issuer) {
  if (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return std::string(issuer);
}

std::string normalize_pin_email(std::string_view email) {
  std::string out(email);
  // Only ASCII A to Z are lowered; every other byte, including those of UTF-8 sequences, passes
  // through unchanged.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vakri_credential

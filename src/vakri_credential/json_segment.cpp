/*
 * Decodes a base64url segment and parses it as a single JSON value. Either failure becomes a
 * malformed-credential error naming the caller's label, and a JSON failure also carries the
 * parser's own message.
 */
#include "vakri_credential/json_segment.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace vakri_credential {

tl::expected<base::json::Value, CredentialError> decode_json_segment(std::string_view text, std::string_view label) {
  auto bytes = base::encoding::base64url_decode(text);
  if (!bytes) return tl::unexpected(CredentialError::malformed(fmt::format("{} is not base64url", label)));
  std::string_view json(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto value = base::json::parse(json);
  if (!value)
    return tl::unexpected(CredentialError::malformed(fmt::format("{} is not JSON: {}", label, value.error().to_string())));
  return std::move(*value);
}

}  // namespace vakri_credential

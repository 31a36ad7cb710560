#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"
#include "vakri_credential/credential_error.h"

namespace vakri_credential {

// A base64url segment of a JWT or disclosure, decoded and parsed as one JSON
// value. Fails with "{label} is not base64url" or "{label} is not JSON: {}".
tl::expected<base::json::Value, CredentialError> decode_json_segment(std::string_view text, std::string_view label);

}  // namespace vakri_credential

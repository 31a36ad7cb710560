// Ed25519 keys that a GitHub user has published: the SSH key listing of the
// web host and the GPG key listing of the REST API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "vakri_identity/keys.h"
#include "vakrictl/records.h"

namespace vakrictl::published_keys {

// The hosts are settings so that another GitHub deployment (or a local
// stand-in under test) can be used. Both must be https URLs; TLS is always
// verified (SSL_CERT_FILE names extra trust roots).
inline constexpr const char* WEB_URL_ENV = "VAKRI_GITHUB_WEB_URL";  // default https://github.com
inline constexpr const char* API_URL_ENV = "VAKRI_GITHUB_API_URL";  // default https://api.github.com
inline constexpr std::string_view DEFAULT_WEB_URL = "https://github.com";
inline constexpr std::string_view DEFAULT_API_URL = "https://api.github.com";

// GET url with GitHub's headers (and "Bearer <token>" when given); the body
// of a 2xx answer, otherwise the failure message.
tl::expected<std::string, std::string> fetch_github_keys(const std::string& url,
                                                         const std::optional<std::string>& token);

// The user's first published Ed25519 key: 32 bytes, or 33 (0x40 || key)
// when it comes from an OpenPGP certificate in the legacy EdDSA form.
tl::expected<vakri_identity::Bytes, std::string> published_key(std::string_view user, GitHubKeyType key_type);

}  // namespace vakrictl::published_keys

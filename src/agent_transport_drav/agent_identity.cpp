/*
 * Reads the agent's signing key from the environment and supplies the current Unix time. DID-JWT
 * auth must be selected first; then exactly one of a human seed, from which the key is derived per
 * agent name, or a base64 key given directly must be set. Blank or non-UTF-8 variables count as
 * unset, so a variable exported empty neither conflicts with the other nor satisfies the
 * requirement.
 */
#include "agent_transport_drav/agent_identity.h"

#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/encoding.h"
#include "base/secret.h"
#include "base/utf8.h"
#include "vakri_identity/agent.h"

namespace agent_transport_drav {

namespace {

using vakri_identity::IdentityError;

std::string_view trim(std::string_view s) {
  // Only the six ASCII whitespace characters are stripped; other Unicode spaces stay.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A variable that is unset, not valid Unicode or blank counts as unset.
std::optional<std::string_view> set_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_valid_utf8(v) || trim(v).empty()) return std::nullopt;
  // The value is returned untrimmed; only the key path trims it later.
  return std::string_view(v);
}

}  // namespace

bool did_auth_selected() {
  const char* v = std::getenv("VAKRI_DRAV_AUTH");
  if (v == nullptr) return false;
  std::string_view s(v);
  // OR with 0x20 folds ASCII capitals to lower case, so "DID" and "Did" match but the four-byte
  // "did " does not.
  return s.size() == 3 && (s[0] | 0x20) == 'd' && (s[1] | 0x20) == 'i' && (s[2] | 0x20) == 'd';
}

vakri_identity::Result<vakri_identity::SigningKey> did_jwt_agent_key_from_env(std::string_view agent_name) {
  if (!did_auth_selected())
    return tl::unexpected(IdentityError::auth_config(
        "an agent identity requires VAKRI_DRAV_AUTH=did and DRAV_HUMAN_SEED or VAKRI_AGENT_KEY"));
  auto seed = set_var("DRAV_HUMAN_SEED");
  auto key = set_var("VAKRI_AGENT_KEY");
  if (seed && key) return tl::unexpected(IdentityError::auth_config("set only one of DRAV_HUMAN_SEED and VAKRI_AGENT_KEY"));
  if (!seed && !key)
    return tl::unexpected(IdentityError::auth_config("VAKRI_DRAV_AUTH=did requires DRAV_HUMAN_SEED or VAKRI_AGENT_KEY"));
  // The seed's bytes are used exactly as set, surrounding whitespace included, and the agent name
  // selects which key is derived.
  if (seed) return vakri_identity::derive_agent_key(base::encoding::as_bytes(*seed), agent_name);
  // This path ignores agent_name; whitespace around the key is trimmed before strict decoding.
  auto decoded = base::encoding::base64_decode(trim(*key));
  if (!decoded) return tl::unexpected(IdentityError::auth_config("VAKRI_AGENT_KEY is not base64"));
  // The decoded bytes are held in SecretBytes while signing_key_from_bytes reads them.
  base::SecretBytes bytes(std::move(*decoded));
  return vakri_identity::signing_key_from_bytes(bytes.expose());
}

tl::expected<std::int64_t, std::string> unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return tl::unexpected(std::string("system clock is before the unix epoch"));
  // duration_cast truncates, which for a non-negative count drops the partial second: 1.9 s gives
  // 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

}  // namespace agent_transport_drav

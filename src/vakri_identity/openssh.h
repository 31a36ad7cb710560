// OpenSSH Ed25519 keys: "openssh-key-v1" private keys (encrypted ones
// included) and public-key lines as in authorized_keys files.
#pragma once

#include <optional>
#include <string_view>

#include "vakri_identity/keys.h"

namespace vakri_identity {

// A present but empty passphrase counts as none. For an unencrypted key the
// passphrase is ignored.
Result<Seed> parse_openssh_private_key(ByteView key, std::optional<std::string_view> passphrase);
Result<SigningKey> signing_key_from_openssh(ByteView key, std::optional<std::string_view> passphrase);
Result<PublicKey> public_key_from_openssh_private_key(ByteView key, std::optional<std::string_view> passphrase);

// The first "ssh-ed25519" line of text decides; blank and "#" lines are
// skipped. Without one the error lists the key types that were seen.
Result<PublicKey> parse_ssh_public_key(std::string_view text);
Result<PublicKey> parse_ssh_public_key_line(std::string_view line);

}  // namespace vakri_identity

/*
 * Renders an IdentityError as display text: each kind's fixed prefix before its message, except
 * Bindings, whose message is shown alone.
 */
#include "vakri_identity/identity_error.h"

namespace vakri_identity {

std::string IdentityError::to_string() const {
  switch (kind_) {
    case Kind::KeyGeneration: return "key generation failed: " + message_;
    case Kind::Pkcs8: return "PKCS#8 error: " + message_;
    case Kind::InvalidDidKey: return "invalid did:key: " + message_;
    case Kind::AuthConfig: return "auth configuration error: " + message_;
    case Kind::DidProof: return "DID proof error: " + message_;
    case Kind::Bindings: return message_;
  }
  return message_;
}

}  // namespace vakri_identity

// The error value of the identity library.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vakri_identity {

class IdentityError {
 public:
  enum class Kind {
    KeyGeneration,  // "key generation failed: {}"
    Pkcs8,          // "PKCS#8 error: {}"
    InvalidDidKey,  // "invalid did:key: {}"
    AuthConfig,     // "auth configuration error: {}"
    DidProof,       // "DID proof error: {}"
    Bindings,       // a messaging bindings error, shown as its own text
  };

  IdentityError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static IdentityError key_generation(std::string m) { return {Kind::KeyGeneration, std::move(m)}; }
  static IdentityError pkcs8(std::string m) { return {Kind::Pkcs8, std::move(m)}; }
  static IdentityError invalid_did_key(std::string m) { return {Kind::InvalidDidKey, std::move(m)}; }
  static IdentityError auth_config(std::string m) { return {Kind::AuthConfig, std::move(m)}; }
  static IdentityError did_proof(std::string m) { return {Kind::DidProof, std::move(m)}; }
  // The messaging layer converts its bindings error into this variant by its
  // display text, which is shown unchanged.
  static IdentityError bindings(std::string display) { return {Kind::Bindings, std::move(display)}; }

  Kind kind() const { return kind_; }
  // The text without the variant's prefix.
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = tl::expected<T, IdentityError>;

}  // namespace vakri_identity

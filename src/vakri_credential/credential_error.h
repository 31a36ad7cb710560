// The one error value of the credential library.
#pragma once

#include <string>

namespace vakri_credential {

// Pairs a kind with a detail message; the kind chooses the prefix that to_string puts before the
// message.
struct CredentialError {
  enum class Kind {
    MalformedCredential,  // "malformed credential: {}"
    VaultStorage,         // "vault storage error: {}"
    Refused,              // "refused: {}"
  };
  Kind kind;
  std::string message;

  // Each factory moves its text into message, so callers can build an error by kind without naming
  // the enum.
  static CredentialError malformed(std::string m) { return {Kind::MalformedCredential, std::move(m)}; }
  static CredentialError storage(std::string m) { return {Kind::VaultStorage, std::move(m)}; }
  static CredentialError refused(std::string m) { return {Kind::Refused, std::move(m)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::MalformedCredential: return "malformed credential: " + message;
      case Kind::VaultStorage: return "vault storage error: " + message;
      case Kind::Refused: return "refused: " + message;
    }
    // Reached only for a kind outside the three enumerators, in which case the bare message is
    // returned with no prefix.
    return message;
  }
};

}  // namespace vakri_credential

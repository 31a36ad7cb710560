// Process-wide TLS crypto set-up, done once before any TLS object is built.
#pragma once

namespace drav_config::tls {

// Initialises the TLS library and makes sure its default algorithm provider
// is in place. Later calls, from any thread, return at once. A process that
// cannot get a provider cannot speak TLS at all, so failure ends it with
// "Failed to install default crypto provider".
void install_default_crypto_provider();

}  // namespace drav_config::tls

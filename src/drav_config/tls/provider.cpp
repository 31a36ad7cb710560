#include "drav_config/tls/provider.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace drav_config::tls {

void install_default_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    bool ok = OPENSSL_init_ssl(0, nullptr) == 1;
    // A configuration file may already have loaded providers; only when none
    // offers the default algorithms do we load the built-in one ourselves.
    if (ok && OSSL_PROVIDER_available(nullptr, "default") != 1) {
      ok = OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    }
    if (!ok) {
      std::fputs("Failed to install default crypto provider\n", stderr);
      std::abort();
    }
  });
}

}  // namespace drav_config::tls

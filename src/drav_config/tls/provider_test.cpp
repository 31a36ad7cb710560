#include "drav_config/tls/provider.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace {

// Concurrent first calls must neither race nor fail, and afterwards TLS
// objects can be built.
TEST(CryptoProvider, InstallsOnceFromManyThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { drav_config::tls::install_default_crypto_provider(); });
  for (auto& t : threads) t.join();
  drav_config::tls::install_default_crypto_provider();
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

}  // namespace

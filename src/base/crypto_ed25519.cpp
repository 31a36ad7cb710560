// Ed25519 through OpenSSL's EVP interface, plus the point check OpenSSL does
// not expose on its own.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "base/crypto.h"
#include "base/error.h"

namespace base::crypto {

namespace {

// Deleters for unique_ptr, so keys and contexts are freed on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Builds an Ed25519 private key from a 32-byte seed. Any other length aborts, which is why
// ed25519_sign and ed25519_public_from_seed abort on a bad seed.
Pkey private_key(ByteView seed) {
  VAKRI_CHECK(seed.size() == 32, "Ed25519 seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  VAKRI_CHECK(key != nullptr, "EVP_PKEY_new_raw_private_key failed");
  return key;
}

struct BnFree {
  // BN_clear_free wipes each value before freeing it.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_new());
  VAKRI_CHECK(b != nullptr, "BN_new failed");
  return b;
}

}  // namespace

// OpenSSL derives the public key from the seed, and it must come back as exactly 32 bytes.
std::array<std::uint8_t, 32> ed25519_public_from_seed(ByteView seed) {
  Pkey key = private_key(seed);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  VAKRI_CHECK(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) == 1 && len == 32,
              "EVP_PKEY_get_raw_public_key failed");
  return out;
}

std::array<std::uint8_t, 64> ed25519_sign(ByteView seed, ByteView message) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  // Ed25519 signs the message in one shot with no separate digest, so the digest arguments to
  // EVP_DigestSignInit are null.
  VAKRI_CHECK(ctx != nullptr && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1 && len == 64,
              "Ed25519 signing failed");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // Wrong lengths return false before any key is built, matching the rule that malformed input is
  // simply a failed verification.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

tl::expected<void, std::string> ed25519_check_point(ByteView public_key) {
  if (public_key.size() != 32) return tl::unexpected(std::string("public key must be 32 bytes"));
  // y is little-endian with the sign of x in the top bit.
  std::array<std::uint8_t, 32> be{};
  // The bytes are reversed into big-endian so BN_bin2bn can read them. The top bit of the last
  // input byte, now be[0], is the sign of x and is cleared from y.
  for (std::size_t i = 0; i < 32; ++i) be[i] = public_key[31 - i];
  const bool x_negative = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  VAKRI_CHECK(ctx != nullptr, "BN_CTX_new failed");
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn(), one = bn();
  // p = 2^255 - 19
  VAKRI_CHECK(BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1, "BN failed");
  VAKRI_CHECK(BN_bin2bn(be.data(), 32, y.get()) != nullptr, "BN_bin2bn failed");
  // A y of p or more is a non-canonical encoding and is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return tl::unexpected(std::string("y coordinate is not reduced modulo p"));
  // d = -121665 / 121666 mod p
  VAKRI_CHECK(BN_set_word(t.get(), 121666) == 1 && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
                  BN_set_word(t.get(), 121665) == 1 && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
                  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1,
              "BN failed");
  VAKRI_CHECK(BN_one(one.get()) == 1, "BN failed");
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  VAKRI_CHECK(BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) == 1 &&
                  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) == 1 &&
                  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
                  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1,
              "BN failed");
  if (BN_is_zero(v.get())) return tl::unexpected(std::string("point is not on the curve"));
  VAKRI_CHECK(BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) != nullptr &&
                  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()) == 1,
              "BN failed");
  // x^2 = 0 means x = 0, as for y = 1; zero has no negative form, so a set sign bit is refused.
  if (BN_is_zero(x2.get())) {
    if (x_negative) return tl::unexpected(std::string("x is zero but its sign bit is set"));
    return {};
  }
  // Euler's criterion: x^2 must be a square modulo p.
  VAKRI_CHECK(BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) == 1 &&
                  BN_rshift1(e.get(), e.get()) == 1 && BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) == 1,
              "BN failed");
  if (!BN_is_one(t.get())) return tl::unexpected(std::string("point is not on the curve"));
  return {};
}

}  // namespace base::crypto

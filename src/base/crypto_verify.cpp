// RSA and ECDSA signature checks on caller-computed digests, for formats
// such as OpenPGP that hash their own framing before signing.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "base/crypto.h"

namespace base::crypto {

namespace {

// One deleter type with an overload per OpenSSL type, so every Ptr<T> picks the matching free
// function.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

// Turns the pushed parameters into a public-only key of the named type, or nullptr on any failure.
// The params and context are freed here; the builder stays with the caller.
Ptr<EVP_PKEY> key_from(const char* type, OSSL_PARAM_BLD* bld) {
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return Ptr<EVP_PKEY>(key);
}

bool verify(EVP_PKEY* key, const EVP_MD* md, bool rsa, ByteView digest, ByteView signature) {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  if (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

}  // namespace

bool rsa_pkcs1_verify_digest(ByteView modulus, ByteView exponent, std::string_view digest_name, ByteView digest,
                             ByteView signature) {
  // A signature longer than the modulus cannot be below it and is refused, as is an empty modulus
  // or exponent.
  if (modulus.empty() || exponent.empty() || signature.size() > modulus.size()) return false;
  Ptr<EVP_MD> md(EVP_MD_fetch(nullptr, std::string(digest_name).c_str(), nullptr));
  // The digest must be exactly the named algorithm's size, for example 32 bytes for SHA256.
  if (!md || digest.size() != static_cast<std::size_t>(EVP_MD_get_size(md.get()))) return false;
  Ptr<BIGNUM> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Ptr<BIGNUM> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return false;
  Ptr<EVP_PKEY> key = key_from("RSA", bld.get());
  if (!key) return false;
  // The signature is an integer below the modulus, sent without leading
  // zero bytes; RSA wants it at full length.
  Bytes padded(modulus.size() - signature.size(), 0);
  padded.insert(padded.end(), signature.begin(), signature.end());
  // When the modulus has leading zero bytes, its bit length is shorter than its byte length. A
  // 257-byte modulus of 2048 bits gives 256, so only the last 256 bytes are kept.
  const std::size_t bits = static_cast<std::size_t>(EVP_PKEY_get_bits(key.get()));
  if (padded.size() != (bits + 7) / 8) {
    Bytes trimmed(padded.end() - static_cast<std::ptrdiff_t>((bits + 7) / 8), padded.end());
    padded.swap(trimmed);
  }
  return verify(key.get(), md.get(), true, digest, padded);
}

bool ecdsa_verify_digest(std::string_view group, ByteView point, ByteView digest, ByteView r, ByteView s) {
  if (point.empty() || r.empty() || s.empty()) return false;
  const std::string group_name(group);
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group_name.c_str(), 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return false;
  // An invalid point or an unknown group name makes key_from fail.
  Ptr<EVP_PKEY> key = key_from("EC", bld.get());
  if (!key) return false;
  Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of br and bs only on success; otherwise they are freed here.
  if (!sig || br == nullptr || bs == nullptr || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_PKEY_verify takes an ECDSA signature in DER form, so r and s are encoded into a DER
  // sequence. The buffer OpenSSL allocated is then copied and freed.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  Bytes der_sig(der, der + len);
  OPENSSL_free(der);
  return verify(key.get(), nullptr, false, digest, der_sig);
}

}  // namespace base::crypto

#include "vakri_identity/openssh.h"

#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <botan/pwdhash.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "vakri_identity/ssh_wire.h"
#include "vakri_identity/text.h"

namespace vakri_identity {

namespace {

using detail::as_text;
using detail::SshReader;

constexpr std::string_view ED25519 = "ssh-ed25519";
constexpr std::string_view PEM_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view PEM_END = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view MAGIC{"openssh-key-v1\0", 15};

constexpr const char* NOT_UTF8 = "SSH private key is not valid UTF-8 (expected OpenSSH PEM)";
constexpr const char* PARSE_FAILED =
    "failed to parse OpenSSH private key: {}. Expected an unencrypted or passphrase-protected OpenSSH key (BEGIN "
    "OPENSSH PRIVATE KEY)";
constexpr const char* NEEDS_PASSPHRASE = "SSH private key is encrypted; a passphrase is required to derive from it";
constexpr const char* WRONG_PASSPHRASE = "failed to decrypt SSH private key: wrong passphrase";
constexpr const char* PRIVATE_ALGORITHM =
    "SSH key algorithm is {}, but only {} can root a VAKRI identity. Hardware-backed sk-ssh-ed25519 keys expose no "
    "private key and cannot be used; generate one with: ssh-keygen -t ed25519";
constexpr const char* PUBLIC_PARSE_FAILED = "failed to parse OpenSSH public key: {}. Expected a line like '{} AAAA...'";
constexpr const char* PUBLIC_ALGORITHM = "SSH key algorithm is {}, but only {} maps to an Ed25519 did:key";
constexpr const char* PUBLIC_BAD_POINT = "SSH public key is not a valid Ed25519 point: {}";
constexpr const char* NONE_PUBLISHED = "no {} key published (found: {}). VAKRI's did:key is Ed25519-only";

enum class CipherKind { None, Cbc, Ctr, Gcm, ChaChaPoly, TripleDes };

struct Cipher {
  std::string_view name;
  CipherKind kind;
  std::size_t block;
  std::size_t key_len;
  std::size_t iv_len;
  std::size_t tag_len;
};

constexpr Cipher CIPHERS[] = {
    {"none", CipherKind::None, 8, 0, 0, 0},
    {"aes128-cbc", CipherKind::Cbc, 16, 16, 16, 0},
    {"aes192-cbc", CipherKind::Cbc, 16, 24, 16, 0},
    {"aes256-cbc", CipherKind::Cbc, 16, 32, 16, 0},
    {"aes128-ctr", CipherKind::Ctr, 16, 16, 16, 0},
    {"aes192-ctr", CipherKind::Ctr, 16, 24, 16, 0},
    {"aes256-ctr", CipherKind::Ctr, 16, 32, 16, 0},
    {"aes128-gcm@openssh.com", CipherKind::Gcm, 16, 16, 12, 16},
    {"aes256-gcm@openssh.com", CipherKind::Gcm, 16, 32, 12, 16},
    {"chacha20-poly1305@openssh.com", CipherKind::ChaChaPoly, 8, 64, 0, 16},
    {"3des-cbc", CipherKind::TripleDes, 8, 24, 8, 0},
};

const Cipher* find_cipher(std::string_view name) {
  for (const auto& c : CIPHERS)
    if (c.name == name) return &c;
  return nullptr;
}

IdentityError parse_error(std::string_view why) {
  return IdentityError::auth_config(fmt::format(fmt::runtime(PARSE_FAILED), why));
}

struct Container {
  const Cipher* cipher = nullptr;
  std::string kdf;
  ByteView kdf_options;
  ByteView public_blob;
  ByteView section;
  ByteView tag;
};

tl::expected<Container, std::string> read_container(ByteView data) {
  if (data.size() < MAGIC.size() || as_text(data.first(MAGIC.size())) != MAGIC) return tl::unexpected(std::string("bad magic"));
  SshReader r(data.subspan(MAGIC.size()));
  Container c;
  std::string cipher_name;
  std::uint32_t nkeys = 0;
  if (!r.text(cipher_name)) return tl::unexpected(std::string("truncated cipher name"));
  if (!r.text(c.kdf)) return tl::unexpected(std::string("truncated KDF name"));
  if (!r.string(c.kdf_options)) return tl::unexpected(std::string("truncated KDF options"));
  if (!r.u32(nkeys)) return tl::unexpected(std::string("truncated key count"));
  if (nkeys != 1) return tl::unexpected(fmt::format("expected exactly one key, found {}", nkeys));
  if (!r.string(c.public_blob)) return tl::unexpected(std::string("truncated public key"));
  if (!r.string(c.section)) return tl::unexpected(std::string("truncated private section"));
  c.cipher = find_cipher(cipher_name);
  if (c.cipher == nullptr) return tl::unexpected(fmt::format("unknown cipher {}", cipher_name));
  if (c.kdf != "none" && c.kdf != "bcrypt") return tl::unexpected(fmt::format("unknown KDF {}", c.kdf));
  if (c.cipher->kind == CipherKind::None && c.kdf != "none")
    return tl::unexpected(std::string("unencrypted key with a KDF"));
  if (c.section.size() % c.cipher->block != 0)
    return tl::unexpected(std::string("private section is not a multiple of the cipher block size"));
  if (c.cipher->tag_len > 0 && !r.raw(c.cipher->tag_len, c.tag)) return tl::unexpected(std::string("truncated authentication tag"));
  if (!r.empty()) return tl::unexpected(std::string("trailing data after the key"));
  return c;
}

// What decoding the clear private section can yield: the seed, a key type we
// refuse (reported as such even for encrypted keys), or a structural fault.
struct WrongType {
  std::string name;
};
struct Malformed {
  std::string why;
};
using SectionResult = std::variant<Seed, WrongType, Malformed>;

SectionResult decode_section(ByteView clear, ByteView public_blob, std::size_t block) {
  SshReader r(clear);
  std::uint32_t check1 = 0, check2 = 0;
  if (!r.u32(check1) || !r.u32(check2)) return Malformed{"truncated check integers"};
  if (check1 != check2) return Malformed{"check integers differ"};
  std::string type;
  if (!r.text(type)) return Malformed{"truncated key type"};
  if (type != ED25519) return WrongType{type};
  ByteView pub, priv, comment;
  if (!r.string(pub) || !r.string(priv) || !r.string(comment)) return Malformed{"truncated Ed25519 key pair"};
  if (pub.size() != 32 || priv.size() != 64) return Malformed{"bad Ed25519 key sizes"};
  ByteView padding = r.rest();
  if (padding.size() >= block) return Malformed{"too much padding"};
  for (std::size_t i = 0; i < padding.size(); ++i)
    if (padding[i] != static_cast<std::uint8_t>(i + 1)) return Malformed{"bad padding"};
  // The pair's public key must be the one the container advertises.
  SshReader pr(public_blob);
  std::string blob_type;
  ByteView blob_key;
  if (!pr.text(blob_type) || !pr.string(blob_key) || !pr.empty() || blob_type != type ||
      !std::equal(pub.begin(), pub.end(), blob_key.begin(), blob_key.end()))
    return Malformed{"public key does not match the private key"};
  if (!std::equal(pub.begin(), pub.end(), priv.begin() + 32)) return Malformed{"inconsistent Ed25519 key pair"};
  Seed seed(priv.data(), 32);
  const auto derived = base::crypto::ed25519_public_from_seed(seed.expose());
  if (!std::equal(derived.begin(), derived.end(), pub.begin())) return Malformed{"inconsistent Ed25519 key pair"};
  return seed;
}

// Decrypts the private section; every failure is reported alike by the
// caller, so no reason is kept.
std::optional<base::SecretBytes> decrypt_section(const Container& c, std::string_view passphrase) {
  if (c.kdf != "bcrypt" || c.cipher->kind == CipherKind::TripleDes) return std::nullopt;
  SshReader kr(c.kdf_options);
  ByteView salt;
  std::uint32_t rounds = 0;
  if (!kr.string(salt) || !kr.u32(rounds) || !kr.empty() || rounds == 0) return std::nullopt;
  base::SecretBytes material(std::vector<std::uint8_t>(c.cipher->key_len + c.cipher->iv_len));
  try {
    auto family = Botan::PasswordHashFamily::create_or_throw("Bcrypt-PBKDF");
    auto kdf = family->from_iterations(rounds);
    kdf->derive_key(material.expose_mut().data(), material.size(), passphrase.data(), passphrase.size(), salt.data(),
                    salt.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const ByteView key = ByteView(material.expose()).first(c.cipher->key_len);
  const ByteView iv = ByteView(material.expose()).subspan(c.cipher->key_len, c.cipher->iv_len);
  tl::expected<Bytes, std::string> clear = tl::unexpected(std::string());
  switch (c.cipher->kind) {
    case CipherKind::Cbc:
      clear = base::crypto::aes_decrypt(base::crypto::AesMode::Cbc, key, iv, c.section);
      break;
    case CipherKind::Ctr:
      clear = base::crypto::aes_decrypt(base::crypto::AesMode::Ctr, key, iv, c.section);
      break;
    case CipherKind::Gcm:
      clear = base::crypto::aes_gcm_decrypt(key, iv, {}, c.section, c.tag);
      break;
    case CipherKind::ChaChaPoly: {
      // OpenSSH's construction with sequence number 0: the first 32 key bytes
      // encrypt the payload; block 0 of that stream keys Poly1305, the payload
      // starts at block 1. The other 32 bytes (length header key) are unused
      // because a key file has no length header.
      const ByteView main_key = key.first(32);
      std::array<std::uint8_t, 16> iv0{};
      std::array<std::uint8_t, 32> zeros{};
      auto poly_key = base::crypto::chacha20(main_key, iv0, zeros);
      if (!poly_key) return std::nullopt;
      const auto tag = base::crypto::poly1305(*poly_key, c.section);
      base::secure_zero(poly_key->data(), poly_key->size());
      if (!base::crypto::constant_time_equal(tag, c.tag)) return std::nullopt;
      std::array<std::uint8_t, 16> iv1{};
      iv1[0] = 1;
      clear = base::crypto::chacha20(main_key, iv1, c.section);
      break;
    }
    case CipherKind::None:
    case CipherKind::TripleDes:
      return std::nullopt;
  }
  if (!clear) return std::nullopt;
  return base::SecretBytes(std::move(*clear));
}

}  // namespace

Result<Seed> parse_openssh_private_key(ByteView key, std::optional<std::string_view> passphrase) {
  const std::string_view raw = as_text(key);
  if (!base::is_valid_utf8(raw)) return tl::unexpected(IdentityError::auth_config(NOT_UTF8));
  const std::string_view text = trim_unicode_space(raw);
  if (text.substr(0, PEM_BEGIN.size()) != PEM_BEGIN) return tl::unexpected(parse_error("missing BEGIN OPENSSH PRIVATE KEY line"));
  if (text.size() < PEM_BEGIN.size() + PEM_END.size() || text.substr(text.size() - PEM_END.size()) != PEM_END)
    return tl::unexpected(parse_error("missing END OPENSSH PRIVATE KEY line"));
  std::string body;
  for (char ch : text.substr(PEM_BEGIN.size(), text.size() - PEM_BEGIN.size() - PEM_END.size()))
    if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') body.push_back(ch);
  auto decoded = base::encoding::base64_decode(body);
  base::secure_zero(body.data(), body.size());
  if (!decoded) return tl::unexpected(parse_error(fmt::format("invalid base64: {}", decoded.error())));
  const base::SecretBytes data(std::move(*decoded));

  auto container = read_container(data.expose());
  if (!container) return tl::unexpected(parse_error(container.error()));

  auto finish = [](SectionResult r, bool encrypted) -> Result<Seed> {
    if (auto* seed = std::get_if<Seed>(&r)) return std::move(*seed);
    if (auto* wrong = std::get_if<WrongType>(&r))
      return tl::unexpected(IdentityError::auth_config(fmt::format(fmt::runtime(PRIVATE_ALGORITHM), wrong->name, ED25519)));
    if (encrypted) return tl::unexpected(IdentityError::auth_config(WRONG_PASSPHRASE));
    return tl::unexpected(parse_error(std::get<Malformed>(r).why));
  };

  if (container->cipher->kind == CipherKind::None)
    return finish(decode_section(container->section, container->public_blob, container->cipher->block), false);

  if (!passphrase || passphrase->empty()) return tl::unexpected(IdentityError::auth_config(NEEDS_PASSPHRASE));
  auto clear = decrypt_section(*container, *passphrase);
  if (!clear) return tl::unexpected(IdentityError::auth_config(WRONG_PASSPHRASE));
  return finish(decode_section(clear->expose(), container->public_blob, container->cipher->block), true);
}

Result<SigningKey> signing_key_from_openssh(ByteView key, std::optional<std::string_view> passphrase) {
  auto seed = parse_openssh_private_key(key, passphrase);
  if (!seed) return tl::unexpected(seed.error());
  return SigningKey(std::move(*seed));
}

Result<PublicKey> public_key_from_openssh_private_key(ByteView key, std::optional<std::string_view> passphrase) {
  auto sk = signing_key_from_openssh(key, passphrase);
  if (!sk) return tl::unexpected(sk.error());
  return sk->public_key();
}

Result<PublicKey> parse_ssh_public_key_line(std::string_view line) {
  auto fail = [](std::string why) {
    return tl::unexpected(IdentityError::auth_config(fmt::format(fmt::runtime(PUBLIC_PARSE_FAILED), why, ED25519)));
  };
  const std::string_view text = trim_unicode_space(line);
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < text.size() && !is_space(text[i])) ++i;
  const std::string_view algorithm = text.substr(0, i);
  while (i < text.size() && is_space(text[i])) ++i;
  std::size_t j = i;
  while (j < text.size() && !is_space(text[j])) ++j;
  const std::string_view blob_b64 = text.substr(i, j - i);
  if (algorithm.empty()) return fail("empty line");
  if (blob_b64.empty()) return fail("missing key data");
  auto blob = base::encoding::base64_decode(blob_b64);
  if (!blob) return fail(fmt::format("invalid base64 key data: {}", blob.error()));
  SshReader r(*blob);
  std::string blob_type;
  if (!r.text(blob_type)) return fail("truncated key data");
  if (blob_type != algorithm)
    return fail(fmt::format("key type {} does not match the encoded key type {}", algorithm, blob_type));
  if (blob_type != ED25519)
    return tl::unexpected(IdentityError::auth_config(fmt::format(fmt::runtime(PUBLIC_ALGORITHM), blob_type, ED25519)));
  ByteView key;
  if (!r.string(key)) return fail("truncated Ed25519 key");
  if (!r.empty()) return fail("trailing bytes after the Ed25519 key");
  if (key.size() != 32) return fail(fmt::format("Ed25519 key must be 32 bytes, found {}", key.size()));
  if (auto ok = base::crypto::ed25519_check_point(key); !ok)
    return tl::unexpected(IdentityError::auth_config(fmt::format(fmt::runtime(PUBLIC_BAD_POINT), ok.error())));
  PublicKey out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

Result<PublicKey> parse_ssh_public_key(std::string_view text) {
  std::set<std::string> seen;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, ED25519.size()) == ED25519) return parse_ssh_public_key_line(line);
    const auto end = line.find_first_of(" \t");
    seen.emplace(line.substr(0, end));
  }
  std::string found;
  for (const auto& w : seen) found += (found.empty() ? "" : ", ") + w;
  if (found.empty()) found = "none";
  return tl::unexpected(IdentityError::auth_config(fmt::format(fmt::runtime(NONE_PUBLISHED), ED25519, found)));
}

}  // namespace vakri_identity

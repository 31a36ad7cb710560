/*
 * Extracts one Ed25519 public key from an OpenPGP certificate given as binary packets or ASCII
 * armour. Armour is stripped and its CRC-24 checked. The packet stream is then split, and the
 * packets are grouped into a Certificate: the primary key, its direct signatures, and its user IDs
 * and subkeys, each with the signatures that follow it. choose_key checks revocations, bindings
 * and expiry at a given Unix time by verifying self-signatures with the primary key. It returns
 * the primary's key material if the primary is Ed25519, else that of the first qualifying Ed25519
 * subkey. Every failure surfaces as an InvalidDidKey error.
 */
#include "vakri_identity/openpgp.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"

namespace vakri_identity {

namespace {

// Format string that receives the reason of any armour, packet or certificate failure.
constexpr const char* PARSE_FAILED = "failed to parse OpenPGP certificate: {}";
constexpr const char* NO_KEY = "no Ed25519 public key found in OpenPGP certificate";

constexpr int TAG_SIGNATURE = 2;
constexpr int TAG_PUBLIC_KEY = 6;
constexpr int TAG_MARKER = 10;
constexpr int TAG_TRUST = 12;
constexpr int TAG_USER_ID = 13;
constexpr int TAG_PUBLIC_SUBKEY = 14;
constexpr int TAG_USER_ATTRIBUTE = 17;

constexpr int ALGO_RSA = 1;
constexpr int ALGO_RSA_SIGN = 3;
constexpr int ALGO_ECDSA = 19;
constexpr int ALGO_EDDSA_LEGACY = 22;
constexpr int ALGO_ED25519 = 27;

// Compared byte for byte with the OID of legacy EdDSA keys; a key with any other OID is read but
// not marked Ed25519.
constexpr std::uint8_t OID_ED25519[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

struct EcCurve {
  std::initializer_list<std::uint8_t> oid;
  const char* group;
};
// Curve OIDs of ECDSA primary keys that can verify bindings; an unlisted OID leaves ec_group null,
// and such a key then verifies nothing.
const EcCurve EC_CURVES[] = {
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "P-256"},
    {{0x2B, 0x81, 0x04, 0x00, 0x22}, "P-384"},
    {{0x2B, 0x81, 0x04, 0x00, 0x23}, "P-521"},
};

enum SigType : int {
  CERT_GENERIC = 0x10,
  CERT_POSITIVE = 0x13,
  SUBKEY_BINDING = 0x18,
  PRIMARY_BINDING = 0x19,
  DIRECT_KEY = 0x1F,
  KEY_REVOCATION = 0x20,
  SUBKEY_REVOCATION = 0x28,
  CERT_REVOCATION = 0x30,
};

// Internal failure reason, wrapped into an InvalidDidKey error by the public entry point.
struct ParseError {
  std::string why;
};

// ---- armour ----

std::uint32_t crc24(ByteView data) {
  // Bitwise CRC-24 as armour checksums use it. Each byte enters at bit 16, and whenever a shift
  // carries into bit 24 the polynomial is folded back in.
  std::uint32_t crc = 0xB704CE;
  for (std::uint8_t b : data) {
    crc ^= std::uint32_t{b} << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// Finds the public key armour anywhere in the text and collects lines up to the END line. It skips
// optional headers, joins the base64 body and checks an optional '=' checksum line against the
// CRC-24 of the decoded bytes.
tl::expected<Bytes, ParseError> dearmor(std::string_view text) {
  constexpr std::string_view begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  constexpr std::string_view end = "-----END PGP PUBLIC KEY BLOCK-----";
  const auto b = text.find(begin);
  if (b == std::string_view::npos) return tl::unexpected(ParseError{"no PGP PUBLIC KEY BLOCK armour"});
  std::vector<std::string_view> lines;
  std::size_t pos = b + begin.size();
  bool ended = false;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.substr(0, end.size()) == end) {
      ended = true;
      break;
    }
    lines.push_back(line);
  }
  if (!ended) return tl::unexpected(ParseError{"armour has no END line"});
  // Header lines ("Key: value") end at the first blank line; a block without
  // headers may start its data at once.
  std::size_t i = 0;
  // Headers are recognised only when the first line contains ": "; otherwise that line is already
  // base64 data.
  if (!lines.empty() && !lines[0].empty() && lines[0].find(": ") != std::string_view::npos) {
    while (i < lines.size() && !lines[i].empty()) ++i;
  }
  std::string body;
  std::optional<std::string> checksum;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Blank lines in the body, including the one that ends the headers, are skipped.
    if (line.empty()) continue;
    if (line[0] == '=') {
      checksum = std::string(line.substr(1));
      // The checksum line ends the data; any lines after it are ignored.
      break;
    }
    body.append(line);
  }
  auto data = base::encoding::base64_decode(body);
  if (!data) return tl::unexpected(ParseError{"invalid base64 in armour: " + data.error()});
  // A missing checksum is accepted. A present one must decode to exactly three bytes, read
  // big-endian as the 24-bit CRC.
  if (checksum) {
    auto sum = base::encoding::base64_decode(*checksum);
    if (!sum || sum->size() != 3) return tl::unexpected(ParseError{"malformed armour checksum"});
    const std::uint32_t want = (std::uint32_t{(*sum)[0]} << 16) | (std::uint32_t{(*sum)[1]} << 8) | (*sum)[2];
    if (want != crc24(*data)) return tl::unexpected(ParseError{"armour checksum mismatch"});
  }
  return std::move(*data);
}

// ---- packets ----

struct Packet {
  int tag = 0;
  ByteView body;
};

// Splits the byte stream into packets in either header format. Bodies are views into data, so data
// must outlive the returned packets.
tl::expected<std::vector<Packet>, ParseError> read_packets(ByteView data) {
  std::vector<Packet> out;
  while (!data.empty()) {
    const std::uint8_t h = data[0];
    if ((h & 0x80) == 0) return tl::unexpected(ParseError{"invalid packet header"});
    Packet p;
    std::size_t hdr = 1, len = 0;
    // New-format header: the tag is in the low six bits, followed by a length of one, two or five
    // octets.
    if (h & 0x40) {
      p.tag = h & 0x3F;
      if (data.size() < 2) return tl::unexpected(ParseError{"truncated packet header"});
      const std::uint8_t l0 = data[1];
      if (l0 < 192) {
        len = l0;
        hdr = 2;
      } else if (l0 < 224) {
        if (data.size() < 3) return tl::unexpected(ParseError{"truncated packet header"});
        // Two-octet length, for example l0 = 200 followed by 10 gives ((200 - 192) << 8) + 10 +
        // 192 = 2250.
        len = ((std::size_t{l0} - 192) << 8) + data[2] + 192;
        hdr = 3;
      } else if (l0 == 255) {
        if (data.size() < 6) return tl::unexpected(ParseError{"truncated packet header"});
        len = (std::size_t{data[2]} << 24) | (std::size_t{data[3]} << 16) | (std::size_t{data[4]} << 8) | data[5];
        hdr = 6;
      } else {
        // Partial lengths are for literal and encrypted data, never keys.
        return tl::unexpected(ParseError{"partial body length in a certificate"});
      }
    } else {
      // Old-format header: the tag is in bits 2 to 5, and the low two bits choose a 1, 2 or 4 byte
      // length field.
      p.tag = (h >> 2) & 0x0F;
      switch (h & 3) {
        case 0:
          if (data.size() < 2) return tl::unexpected(ParseError{"truncated packet header"});
          len = data[1];
          hdr = 2;
          break;
        case 1:
          if (data.size() < 3) return tl::unexpected(ParseError{"truncated packet header"});
          len = (std::size_t{data[1]} << 8) | data[2];
          hdr = 3;
          break;
        case 2:
          if (data.size() < 5) return tl::unexpected(ParseError{"truncated packet header"});
          len = (std::size_t{data[1]} << 24) | (std::size_t{data[2]} << 16) | (std::size_t{data[3]} << 8) | data[4];
          hdr = 5;
          break;
        default:
          // Length type 3 has no length field at all and is rejected.
          return tl::unexpected(ParseError{"indeterminate packet length"});
      }
    }
    // Each branch has already checked that hdr bytes exist, so the subtraction cannot wrap, and
    // the body must fit in what remains.
    if (data.size() - hdr < len) return tl::unexpected(ParseError{fmt::format("truncated packet (tag {})", p.tag)});
    p.body = data.subspan(hdr, len);
    data = data.subspan(hdr + len);
    out.push_back(p);
  }
  return out;
}

// Big-endian reader over a span. A short read sets ok to false and returns zero or an empty view
// without advancing. Since ok never resets, a parser can run several reads and test ok once.
struct Cursor {
  ByteView rest;
  bool ok = true;
  std::uint32_t be(std::size_t n) {
    if (rest.size() < n) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | rest[i];
    rest = rest.subspan(n);
    return v;
  }
  ByteView take(std::size_t n) {
    if (rest.size() < n) {
      ok = false;
      return {};
    }
    auto v = rest.first(n);
    rest = rest.subspan(n);
    return v;
  }
  // OpenPGP MPI: a two-byte bit count, then the bits rounded up to whole bytes; 263 bits take (263
  // + 7) / 8 = 33 bytes.
  ByteView mpi() {
    const std::uint32_t bits = be(2);
    return take((bits + 7) / 8);
  }
};

// ---- keys ----

struct Key {
  int version = 0;
  std::uint32_t created = 0;
  int algorithm = 0;
  ByteView body;
  bool is_ed25519 = false;     // legacy EdDSA on Ed25519, or native Ed25519
  Bytes material;              // what the caller receives for an Ed25519 key
  std::optional<PublicKey> verifier;  // Ed25519 key that checks signatures made by this key
  // Other keys that can vouch for subkeys (a primary of another algorithm).
  ByteView rsa_n, rsa_e;
  // Set only when an ECDSA key's OID matches an entry of EC_CURVES.
  const char* ec_group = nullptr;
  ByteView ec_point;
};

// Parses a v4 or v6 public key packet body. Ed25519 keys (legacy EdDSA with the matching OID, or
// native) fill material and, where the point form allows, verifier. RSA and ECDSA keys keep their
// parameters for checking signatures. Any other algorithm returns with only the common fields.
tl::expected<Key, ParseError> read_key(ByteView body) {
  Key k;
  k.body = body;
  Cursor c{body};
  k.version = static_cast<int>(c.be(1));
  if (!c.ok) return tl::unexpected(ParseError{"empty key packet"});
  if (k.version != 4 && k.version != 6) return tl::unexpected(ParseError{fmt::format("unsupported key version {}", k.version)});
  k.created = c.be(4);
  k.algorithm = static_cast<int>(c.be(1));
  // A v6 key states its material length in four bytes, which must equal exactly what is left of
  // the body.
  if (k.version == 6) {
    const std::uint32_t n = c.be(4);
    if (!c.ok || n != c.rest.size()) return tl::unexpected(ParseError{"bad key material length"});
  }
  if (!c.ok) return tl::unexpected(ParseError{"truncated key packet"});
  if (k.algorithm == ALGO_EDDSA_LEGACY) {
    const std::uint32_t oid_len = c.be(1);
    ByteView oid = c.take(oid_len);
    ByteView point = c.mpi();
    if (!c.ok || !c.rest.empty()) return tl::unexpected(ParseError{"malformed EdDSA key"});
    if (std::equal(oid.begin(), oid.end(), std::begin(OID_ED25519), std::end(OID_ED25519))) {
      k.is_ed25519 = true;
      // The legacy point is kept as written, typically 33 bytes led by 0x40, which did_document
      // accepts; a point in any other form gets no verifier, so signatures it made never verify.
      k.material.assign(point.begin(), point.end());
      if (point.size() == 33 && point[0] == 0x40) {
        PublicKey pk{};
        std::copy(point.begin() + 1, point.end(), pk.begin());
        k.verifier = pk;
      }
    }
  } else if (k.algorithm == ALGO_ED25519) {
    ByteView raw = c.take(32);
    if (!c.ok || !c.rest.empty()) return tl::unexpected(ParseError{"malformed Ed25519 key"});
    k.is_ed25519 = true;
    k.material.assign(raw.begin(), raw.end());
    PublicKey pk{};
    std::copy(raw.begin(), raw.end(), pk.begin());
    k.verifier = pk;
  } else if (k.algorithm == ALGO_RSA || k.algorithm == ALGO_RSA_SIGN) {
    k.rsa_n = c.mpi();
    k.rsa_e = c.mpi();
    if (!c.ok || !c.rest.empty()) return tl::unexpected(ParseError{"malformed RSA key"});
  } else if (k.algorithm == ALGO_ECDSA) {
    const std::uint32_t oid_len = c.be(1);
    ByteView oid = c.take(oid_len);
    ByteView point = c.mpi();
    if (!c.ok || !c.rest.empty()) return tl::unexpected(ParseError{"malformed ECDSA key"});
    for (const auto& curve : EC_CURVES)
      if (std::equal(oid.begin(), oid.end(), curve.oid.begin(), curve.oid.end())) k.ec_group = curve.group;
    k.ec_point = point;
  }
  // Other algorithms stay opaque: they are hashed into signatures but can
  // neither be chosen nor vouch for anything here.
  return k;
}

// Frames a key packet as signatures hash it: 0x99 and a two-byte length for v4, or 0x9B and a
// four-byte length for v6, then the body. The hashed data must match what the signer hashed.
void append_key(Bytes& out, const Key& k) {
  const std::size_t n = k.body.size();
  if (k.version == 6) {
    out.insert(out.end(), {0x9B, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x99, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), k.body.begin(), k.body.end());
}

// ---- signatures ----

struct Signature {
  int version = 0;
  int type = 0;
  int algorithm = 0;
  int hash = 0;
  ByteView hashed_part;  // version through the end of the hashed subpackets
  ByteView salt;
  // First two digest bytes, compared before the costlier public key check.
  std::uint8_t left16[2] = {0, 0};
  std::optional<std::array<std::uint8_t, 64>> ed_signature;
  std::vector<ByteView> mpis;  // RSA: m^d; ECDSA: r, s
  std::optional<std::uint32_t> created;
  std::optional<std::uint32_t> expires_after;      // signature expiration time
  std::optional<std::uint32_t> key_expires_after;  // key expiration time
  std::optional<std::uint8_t> key_flags;
  std::optional<int> revocation_reason;
  bool primary_user_id = false;
  bool unknown_critical = false;
  std::optional<Bytes> embedded;  // embedded signature packet body
};

// Subpacket types treated as understood. An unlisted type flagged critical keeps the signature
// from ever counting.
bool known_subpacket(int type) {
  switch (type) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 9: case 11: case 12: case 16: case 21: case 22: case 23:
    case 24: case 25: case 26: case 27: case 28: case 29: case 30: case 31: case 32: case 33: case 34: case 35:
    case 37: case 39:
      return true;
    default:
      return false;
  }
}

// Walks a subpacket area whose lengths use the same one, two or five octet scheme as new-format
// packets. A zero or overrunning length, or a time field that is not four bytes, returns false and
// discards the whole signature.
bool read_subpackets(ByteView area, bool hashed, Signature& s) {
  Cursor c{area};
  while (!c.rest.empty()) {
    std::size_t len = c.be(1);
    if (len >= 192 && len < 255) {
      len = ((len - 192) << 8) + c.be(1) + 192;
    } else if (len == 255) {
      len = c.be(4);
    }
    if (!c.ok || len == 0) return false;
    ByteView sp = c.take(len);
    if (!c.ok) return false;
    // The high bit of the first byte is the critical flag and the low seven bits are the type.
    const int type = sp[0] & 0x7F;
    const bool critical = (sp[0] & 0x80) != 0;
    ByteView v = sp.subspan(1);
    auto u32 = [&]() -> std::optional<std::uint32_t> {
      if (v.size() != 4) return std::nullopt;
      return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
    };
    if (critical && !known_subpacket(type)) s.unknown_critical = true;
    if (type == 32) {
      // The back signature is itself signed, so either area may carry it.
      if (!s.embedded) s.embedded = Bytes(v.begin(), v.end());
      continue;
    }
    // Everything that decides validity must be covered by the signature.
    if (!hashed) continue;
    switch (type) {
      case 2: s.created = u32(); if (!s.created) return false; break;
      case 3: s.expires_after = u32(); if (!s.expires_after) return false; break;
      case 9: s.key_expires_after = u32(); if (!s.key_expires_after) return false; break;
      case 25: s.primary_user_id = !v.empty() && v[0] != 0; break;
      case 27: if (!v.empty()) s.key_flags = v[0]; break;
      case 29: if (!v.empty()) s.revocation_reason = v[0]; break;
      default: break;
    }
  }
  return true;
}

// Parses a v4 or v6 signature body. An unreadable header or subpacket area gives nullopt.
// Signature values of the wrong shape only leave ed_signature or mpis empty, so the signature is
// kept but never verifies.
std::optional<Signature> read_signature(ByteView body) {
  Signature s;
  Cursor c{body};
  s.version = static_cast<int>(c.be(1));
  if (!c.ok || (s.version != 4 && s.version != 6)) return std::nullopt;
  s.type = static_cast<int>(c.be(1));
  s.algorithm = static_cast<int>(c.be(1));
  s.hash = static_cast<int>(c.be(1));
  // v6 uses four-byte subpacket area lengths and v4 two-byte ones.
  const std::size_t len_size = s.version == 6 ? 4 : 2;
  const std::uint32_t hashed_len = c.be(len_size);
  ByteView hashed = c.take(hashed_len);
  if (!c.ok) return std::nullopt;
  // Spans from the version byte to the end of the hashed subpackets, the exact bytes the signer
  // hashed.
  s.hashed_part = body.first(static_cast<std::size_t>(hashed.data() + hashed.size() - body.data()));
  const std::uint32_t unhashed_len = c.be(len_size);
  ByteView unhashed = c.take(unhashed_len);
  ByteView left = c.take(2);
  if (!c.ok) return std::nullopt;
  s.left16[0] = left[0];
  s.left16[1] = left[1];
  // A v6 signature carries a salt that is hashed ahead of everything else.
  if (s.version == 6) {
    const std::uint32_t salt_len = c.be(1);
    s.salt = c.take(salt_len);
    if (!c.ok) return std::nullopt;
  }
  if (s.algorithm == ALGO_EDDSA_LEGACY) {
    ByteView r = c.mpi(), sv = c.mpi();
    if (c.ok && c.rest.empty() && r.size() <= 32 && sv.size() <= 32) {
      std::array<std::uint8_t, 64> sig{};
      // MPIs drop leading zero bytes, so r and s are right-aligned in their 32-byte halves; a
      // 31-byte r starts at offset 1.
      std::copy(r.begin(), r.end(), sig.begin() + (32 - r.size()));
      std::copy(sv.begin(), sv.end(), sig.begin() + 32 + (32 - sv.size()));
      s.ed_signature = sig;
    }
  } else if (s.algorithm == ALGO_ED25519) {
    ByteView raw = c.take(64);
    if (c.ok && c.rest.empty()) {
      std::array<std::uint8_t, 64> sig{};
      std::copy(raw.begin(), raw.end(), sig.begin());
      s.ed_signature = sig;
    }
  } else if (s.algorithm == ALGO_RSA || s.algorithm == ALGO_RSA_SIGN) {
    s.mpis.push_back(c.mpi());
    if (!c.ok || !c.rest.empty()) s.mpis.clear();
  } else if (s.algorithm == ALGO_ECDSA) {
    s.mpis.push_back(c.mpi());
    s.mpis.push_back(c.mpi());
    if (!c.ok || !c.rest.empty()) s.mpis.clear();
  }
  if (!read_subpackets(hashed, true, s) || !read_subpackets(unhashed, false, s)) return std::nullopt;
  return s;
}

// Maps OpenPGP hash IDs to names for base::crypto::digest; an unlisted ID gives nullptr and the
// signature fails verification.
const char* hash_name(int id) {
  // MD5, SHA-1 and RIPEMD-160 are no longer acceptable for self-signatures.
  switch (id) {
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    case 11: return "SHA224";
    case 12: return "SHA3-256";
    case 14: return "SHA3-512";
    default: return nullptr;
  }
}

// Is the signature in force at `now` (created, not expired, nothing we do
// not understand that its maker marked critical)?
bool in_force(const Signature& s, std::int64_t now) {
  if (!s.created || s.unknown_critical) return false;
  // A signature dated after now is not yet in force.
  if (static_cast<std::int64_t>(*s.created) > now) return false;
  // An expiration of zero means none. Expiry is reached at its last second: created 1000 with
  // expires_after 100 has lapsed at now 1100.
  if (s.expires_after && *s.expires_after != 0 &&
      static_cast<std::int64_t>(*s.created) + static_cast<std::int64_t>(*s.expires_after) <= now)
    return false;
  return true;
}

// Cryptographic check of a signature over `data` by `signer`.
bool verifies(const Signature& s, const Key& signer, const Bytes& data) {
  // The signature must match the signer key in both algorithm and version, so a v4 signature never
  // verifies with a v6 key.
  if (s.algorithm != signer.algorithm) return false;
  if (s.version != signer.version) return false;
  const char* name = hash_name(s.hash);
  if (name == nullptr) return false;
  // Hash input is the salt (empty for v4), the key and component data, the hashed part, then a
  // trailer of version, 0xFF and the hashed part's length in four big-endian bytes.
  Bytes buf;
  buf.insert(buf.end(), s.salt.begin(), s.salt.end());
  buf.insert(buf.end(), data.begin(), data.end());
  buf.insert(buf.end(), s.hashed_part.begin(), s.hashed_part.end());
  const std::size_t n = s.hashed_part.size();
  buf.insert(buf.end(), {static_cast<std::uint8_t>(s.version), 0xFF, static_cast<std::uint8_t>(n >> 24),
                         static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                         static_cast<std::uint8_t>(n)});
  auto digest = base::crypto::digest(name, buf);
  if (!digest || digest->size() < 2) return false;
  // The stored left 16 bits must match the digest before any public key operation runs.
  if ((*digest)[0] != s.left16[0] || (*digest)[1] != s.left16[1]) return false;
  switch (signer.algorithm) {
    case ALGO_EDDSA_LEGACY:
    case ALGO_ED25519:
      // OpenPGP's EdDSA signs the digest, not the data.
      return signer.verifier && s.ed_signature && base::crypto::ed25519_verify(*signer.verifier, *digest, *s.ed_signature);
    case ALGO_RSA:
    case ALGO_RSA_SIGN:
      return s.mpis.size() == 1 &&
             base::crypto::rsa_pkcs1_verify_digest(signer.rsa_n, signer.rsa_e, name, *digest, s.mpis[0]);
    case ALGO_ECDSA:
      return signer.ec_group != nullptr && s.mpis.size() == 2 &&
             base::crypto::ecdsa_verify_digest(signer.ec_group, signer.ec_point, *digest, s.mpis[0], s.mpis[1]);
    default:
      return false;
  }
}

bool hard_revocation(const Signature& s) {
  // Only "superseded", "retired" and "user ID no longer valid" are soft:
  // they end validity at their own time. Anything else (no reason,
  // "compromised", unknown) counts at every time.
  return !(s.revocation_reason && (*s.revocation_reason == 1 || *s.revocation_reason == 3 || *s.revocation_reason == 32));
}

// True when a verified revocation of the given type, with no unknown critical subpacket, applies
// at now. Hard revocations count whatever their date; soft ones count only if created at or before
// now. The revocation's own expiry is not checked.
bool revoked_by(const std::vector<Signature>& sigs, int type, const Key& primary, const Bytes& data, std::int64_t now) {
  for (const auto& s : sigs) {
    if (s.type != type || !verifies(s, primary, data) || !s.created || s.unknown_critical) continue;
    if (hard_revocation(s) || static_cast<std::int64_t>(*s.created) <= now) return true;
  }
  return false;
}

// The newest in-force signature of the given types that verifies.
const Signature* newest_binding(const std::vector<Signature>& sigs, int type_lo, int type_hi, const Key& signer,
                                const Key& bound, const Bytes& data, std::int64_t now) {
  // Stays null when nothing qualifies. Ties keep the earlier signature, since only a strictly
  // newer time replaces best.
  const Signature* best = nullptr;
  for (const auto& s : sigs) {
    if (s.type < type_lo || s.type > type_hi || !in_force(s, now)) continue;
    // A binding dated before the key it binds is skipped; created is set here because in_force
    // required it.
    if (*s.created < bound.created) continue;
    if (!verifies(s, signer, data)) continue;
    if (best == nullptr || *s.created > *best->created) best = &s;
  }
  return best;
}

// Key expiry counts from the key's creation: created 1000 with key_expires_after 500 has lapsed at
// now 1500.
bool key_alive(const Key& k, const Signature& binding, std::int64_t now) {
  if (static_cast<std::int64_t>(k.created) > now) return false;
  if (binding.key_expires_after && *binding.key_expires_after != 0 &&
      static_cast<std::int64_t>(k.created) + static_cast<std::int64_t>(*binding.key_expires_after) <= now)
    return false;
  return true;
}

// A user ID or user attribute packet with the signatures that follow it.
struct Component {
  int tag = 0;
  ByteView body;
  std::vector<Signature> sigs;
};

struct Subkey {
  Key key;
  // False when read_key rejected the packet; such a subkey keeps its signatures but is never
  // chosen.
  bool parsed = false;
  std::vector<Signature> sigs;
};

struct Certificate {
  Key primary;
  std::vector<Signature> direct;
  std::vector<Component> user_ids;
  std::vector<Subkey> subkeys;
};

// Groups packets into a Certificate. Leading marker packets are skipped, and exactly one public
// key packet must follow. Each signature attaches to the most recent primary, user ID or subkey,
// as tracked by where.
tl::expected<Certificate, ParseError> read_certificate(const std::vector<Packet>& packets) {
  std::size_t i = 0;
  while (i < packets.size() && packets[i].tag == TAG_MARKER) ++i;
  if (i == packets.size()) return tl::unexpected(ParseError{"no packets"});
  if (packets[i].tag != TAG_PUBLIC_KEY)
    return tl::unexpected(ParseError{fmt::format("expected a public key packet, found tag {}", packets[i].tag)});
  auto primary = read_key(packets[i].body);
  if (!primary) return tl::unexpected(primary.error());
  Certificate cert;
  cert.primary = std::move(*primary);
  ++i;
  // DIRECT collects signatures right after the primary; OTHER discards signatures that follow
  // unknown packets.
  enum { DIRECT, USER, SUB, OTHER } where = DIRECT;
  for (; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    switch (p.tag) {
      case TAG_SIGNATURE: {
        // A signature we cannot read is skipped, as if it were absent.
        auto s = read_signature(p.body);
        if (!s) break;
        if (where == DIRECT) cert.direct.push_back(std::move(*s));
        else if (where == USER) cert.user_ids.back().sigs.push_back(std::move(*s));
        else if (where == SUB) cert.subkeys.back().sigs.push_back(std::move(*s));
        break;
      }
      case TAG_USER_ID:
      case TAG_USER_ATTRIBUTE:
        // User IDs must come before subkeys; one after a subkey makes the certificate unreadable.
        if (where == SUB) return tl::unexpected(ParseError{"user ID after subkeys"});
        cert.user_ids.push_back(Component{p.tag, p.body, {}});
        where = USER;
        break;
      case TAG_PUBLIC_SUBKEY: {
        Subkey sk;
        auto k = read_key(p.body);
        // An unsupported subkey version is kept out of the choice but does
        // not make the certificate unreadable.
        if (k) {
          sk.key = std::move(*k);
          sk.parsed = true;
        }
        cert.subkeys.push_back(std::move(sk));
        where = SUB;
        break;
      }
      case TAG_PUBLIC_KEY:
        return tl::unexpected(ParseError{"more than one certificate"});
      case TAG_TRUST:
      case TAG_MARKER:
        break;
      // Tags 5 and 7 hold secret key packets, and finding either fails the whole parse.
      case 5:
      case 7:
        return tl::unexpected(ParseError{"secret key material in a public certificate"});
      default:
        // Unknown components and their signatures are ignored.
        where = OTHER;
        break;
    }
  }
  return cert;
}

// Picks the key to return at now, or nullopt. A primary key revocation ends everything, and the
// primary then needs a live binding. An Ed25519 primary wins over any subkey. Otherwise the first
// subkey in packet order is taken that has a verified live binding, no revocation and, if
// signing-capable, a valid back signature.
std::optional<Bytes> choose_key(const Certificate& cert, std::int64_t now) {
  const Key& primary = cert.primary;
  Bytes key_data;
  // The primary key framed for hashing; every self-signature below hashes it first.
  append_key(key_data, primary);

  if (revoked_by(cert.direct, KEY_REVOCATION, primary, key_data, now)) return std::nullopt;

  // The primary key's binding: its newest direct-key signature, else the
  // self-signature of the primary user ID, else the newest user ID
  // self-signature (revoked user IDs do not count).
  const Signature* binding = newest_binding(cert.direct, DIRECT_KEY, DIRECT_KEY, primary, primary, key_data, now);
  if (binding == nullptr) {
    const Signature* primary_uid = nullptr;
    const Signature* any_uid = nullptr;
    for (const auto& uid : cert.user_ids) {
      Bytes data = key_data;
      const std::size_t n = uid.body.size();
      // Certification data is the key followed by 0xB4 for a user ID or 0xD1 for a user attribute,
      // a four-byte length and the packet body.
      data.insert(data.end(), {static_cast<std::uint8_t>(uid.tag == TAG_USER_ID ? 0xB4 : 0xD1),
                               static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
      data.insert(data.end(), uid.body.begin(), uid.body.end());
      const Signature* s = newest_binding(uid.sigs, CERT_GENERIC, CERT_POSITIVE, primary, primary, data, now);
      if (s == nullptr) continue;
      if (revoked_by(uid.sigs, CERT_REVOCATION, primary, data, now)) continue;
      // A binding flagged primary user ID takes precedence over any newer unflagged one, and among
      // flagged ones the newest wins.
      if (s->primary_user_id && (primary_uid == nullptr || *s->created > *primary_uid->created)) primary_uid = s;
      if (any_uid == nullptr || *s->created > *any_uid->created) any_uid = s;
    }
    binding = primary_uid != nullptr ? primary_uid : any_uid;
  }
  // The chosen binding's key expiry applies to the primary, and an expired primary fails the
  // certificate, subkeys included.
  if (binding == nullptr || !key_alive(primary, *binding, now)) return std::nullopt;
  if (primary.is_ed25519) return primary.material;

  for (const auto& sub : cert.subkeys) {
    if (!sub.parsed || !sub.key.is_ed25519) continue;
    // Subkey binding data is the framed primary key followed by the framed subkey.
    Bytes data = key_data;
    append_key(data, sub.key);
    const Signature* b = newest_binding(sub.sigs, SUBKEY_BINDING, SUBKEY_BINDING, primary, sub.key, data, now);
    if (b == nullptr || !key_alive(sub.key, *b, now)) continue;
    if (revoked_by(sub.sigs, SUBKEY_REVOCATION, primary, data, now)) continue;
    // A signing-capable subkey must sign back, so nobody can claim another
    // person's signing key as their own subkey.
    if (b->key_flags && (*b->key_flags & 0x02)) {
      if (!b->embedded) continue;
      auto back = read_signature(*b->embedded);
      // The back signature must be a primary key binding that is in force and verifies with the
      // subkey itself over the same primary-plus-subkey data.
      if (!back || back->type != PRIMARY_BINDING || !in_force(*back, now) || !verifies(*back, sub.key, data)) continue;
    }
    return sub.key.material;
  }
  return std::nullopt;
}

}  // namespace

// Parses a certificate and chooses its Ed25519 key at now, in Unix seconds. Leading whitespace is
// skipped, and if the next byte is '-' the whole input is read as armour, otherwise as binary
// packets. Parse failures carry their reason through PARSE_FAILED, and a certificate without a
// usable key gives NO_KEY, both of the InvalidDidKey kind.
Result<Bytes> ed25519_key_from_openpgp_cert_at(ByteView certificate, std::int64_t now) {
  auto fail = [](const std::string& why) {
    return tl::unexpected(IdentityError::invalid_did_key(fmt::format(fmt::runtime(PARSE_FAILED), why)));
  };
  // Owns the dearmoured bytes while data and the packet views into them are in use.
  Bytes binary;
  ByteView data = certificate;
  std::size_t first = 0;
  while (first < data.size() && (data[first] == ' ' || data[first] == '\t' || data[first] == '\r' || data[first] == '\n'))
    ++first;
  if (first < data.size() && data[first] == '-') {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    auto d = dearmor(text);
    if (!d) return fail(d.error().why);
    binary = std::move(*d);
    data = binary;
  }
  // Reached with empty input or armour whose body decodes to nothing. Whitespace-only input
  // instead fails later as an invalid packet header.
  if (data.empty()) return fail("empty input");
  auto packets = read_packets(data);
  if (!packets) return fail(packets.error().why);
  auto cert = read_certificate(*packets);
  if (!cert) return fail(cert.error().why);
  auto key = choose_key(*cert, now);
  if (!key) return tl::unexpected(IdentityError::invalid_did_key(NO_KEY));
  return std::move(*key);
}

Result<Bytes> ed25519_key_from_openpgp_cert(ByteView certificate) {
  // Current system time as Unix seconds, the scale of OpenPGP creation and expiry fields.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return ed25519_key_from_openpgp_cert_at(certificate, now);
}

}  // namespace vakri_identity

// A local identity provider for tests: OpenID discovery, the device login,
// OpenID4VCI credential offers, tokens, nonces and SD-JWT credentials, over
// HTTPS with a certificate the test makes.
//
//   vakri-fake-idp --cert C --key K [--fault NAME]... [--fault-file F]
//
// A fault file holds fault names one a line and is read on every request.
//
// Prints "listening on <port>" and serves until its standard input closes.
// Faults: wrong-issuer, wrong-credential-issuer, token-endpoint-other-port,
// expired-id-token, unverified-email, other-email, other-sub, bound-to-other-key,
// no-ed25519-jwks, inline-offer, refuse-device.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

using nlohmann::json;
namespace enc = base::encoding;
namespace crypto = base::crypto;

namespace {

// Faults from --fault flags, fixed once parsing ends. fault_file, when set, is consulted in
// addition to them.
std::set<std::string> faults;
std::string fault_file;
std::mutex fault_mu;
// A fault is active if it is named in the fault file or on the command line. If the file cannot be
// opened, no lines are read and only the flags count; blank lines are ignored. The mutex
// serialises the file reads made by concurrent handlers.
bool fault(const char* name) {
  std::lock_guard<std::mutex> g(fault_mu);
  if (!fault_file.empty()) {
    // Re-read on every request, so a test can change faults between runs.
    std::ifstream f(fault_file);
    std::set<std::string> now;
    for (std::string line; std::getline(f, line);)
      if (!line.empty()) now.insert(line);
    if (now.count(name)) return true;
  }
  return faults.count(name) > 0;
}

// Base64url of the string's raw bytes, as used for JWT segments.
std::string b64(const std::string& s) { return enc::base64url_encode(enc::as_bytes(s)); }

// Fixed seeds keep the issuer key the same on every run. issuer_seed signs every token and
// credential; other_seed only supplies a foreign public key for the bound-to-other-key fault.
std::vector<std::uint8_t> issuer_seed(32, 0x42);
std::vector<std::uint8_t> other_seed(32, 0x17);

// Builds a compact JWS "header.payload.signature", with the Ed25519 signature computed over the
// first two segments joined by a dot.
std::string sign_jwt(const json& header, const json& payload, const std::vector<std::uint8_t>& seed) {
  std::string input = b64(header.dump()) + "." + b64(payload.dump());
  auto sig = crypto::ed25519_sign(seed, enc::as_bytes(input));
  return input + "." + enc::base64url_encode(sig);
}

// Returns nullopt when the segment is not base64url or does not parse as JSON; parsing with
// exceptions off yields a discarded value instead of throwing.
std::optional<json> decode_segment(const std::string& s) {
  auto bytes = enc::base64url_decode(s);
  if (!bytes) return std::nullopt;
  auto j = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key;
  // Flags are read in pairs; an unknown flag is skipped along with its value, and a trailing flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cert") cert = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--fault") faults.insert(argv[i + 1]);
    else if (a == "--fault-file") fault_file = argv[i + 1];
  }
  // A bad certificate or key exits with 1 before the listening line is printed.
  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "fake idp: bad certificate or key\n");
    return 1;
  }
  int port = server.bind_to_any_port("127.0.0.1");
  // Every URL the server advertises is derived from this bound port.
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // Shared between /nonce and /credential: only the most recently issued nonce is accepted. mu
  // guards current_nonce.
  std::atomic<int> nonce_counter{0};
  std::string current_nonce;
  std::mutex mu;

  // With wrong-credential-issuer, the advertised issuer gains a "/other" suffix and no longer
  // matches the host it was fetched from.
  server.Get("/.well-known/openid-credential-issuer", [&](const httplib::Request&, httplib::Response& res) {
    reply(res, {{"credential_issuer", fault("wrong-credential-issuer") ? base + "/other" : base},
                {"credential_endpoint", base + "/credential"},
                {"nonce_endpoint", base + "/nonce"},
                {"authorization_servers", json::array({base + "/"})}});
  });
  // This issuer carries a trailing slash, unlike credential_issuer. token-endpoint-other-port
  // points the token endpoint at port 1 on the same host.
  server.Get("/.well-known/openid-configuration", [&](const httplib::Request&, httplib::Response& res) {
    std::string token = fault("token-endpoint-other-port") ? "https://127.0.0.1:1/token" : base + "/token";
    reply(res, {{"issuer", fault("wrong-issuer") ? "https://elsewhere.example" : base + "/"},
                {"token_endpoint", token},
                {"device_authorization_endpoint", base + "/device"},
                {"jwks_uri", base + "/jwks"}});
  });
  // An RSA key is always listed, so no-ed25519-jwks leaves a non-empty set that contains no
  // Ed25519 key.
  server.Get("/jwks", [&](const httplib::Request&, httplib::Response& res) {
    json keys = json::array();
    if (!fault("no-ed25519-jwks")) {
      auto pub = crypto::ed25519_public_from_seed(issuer_seed);
      keys.push_back({{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "ed-1"}, {"alg", "EdDSA"}, {"x", enc::base64url_encode(pub)}});
    }
    keys.push_back({{"kty", "RSA"}, {"kid", "rsa-1"}, {"n", "sXch"}, {"e", "AQAB"}});
    reply(res, {{"keys", keys}});
  });
  // Accepts only client_id "vakri-cli" with scope exactly "openid email", and answers with fixed
  // codes and a 1-second polling interval.
  server.Post("/device", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") != "vakri-cli" || req.get_param_value("scope") != "openid email") {
      reply(res, {{"error", "invalid_client"}}, 400);
      return;
    }
    reply(res, {{"device_code", "dev-123"}, {"user_code", "ABCD-EFGH"}, {"verification_uri", base + "/activate"},
                {"interval", 1}, {"expires_in", 30}});
  });
  server.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    // The device grant answers at once, with an id_token signed by the issuer key; each named
    // fault swaps one claim, such as expired-id-token setting an exp that has already passed.
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
      if (fault("refuse-device")) {
        reply(res, {{"error", "access_denied"}}, 400);
        return;
      }
      json claims = {{"iss", fault("wrong-issuer") ? "https://elsewhere.example" : base + "/"},
                     {"sub", fault("other-sub") ? "user-2" : "user-1"},
                     {"aud", "vakri-cli"},
                     {"exp", fault("expired-id-token") ? 1000 : 4102444800},
                     {"email", fault("other-email") ? "someone@example.com" : "Dev@Example.com"},
                     {"email_verified", !fault("unverified-email")}};
      reply(res, {{"access_token", "login-token"}, {"token_type", "Bearer"},
                  {"id_token", sign_jwt({{"alg", "EdDSA"}, {"typ", "JWT"}}, claims, issuer_seed)}});
      return;
    }
    // Only "pre-code-1" is accepted. The signed access token names the credential identifier
    // "employee-1" that /credential requires.
    if (grant == "urn:ietf:params:oauth:grant-type:pre-authorized_code") {
      if (req.get_param_value("pre-authorized_code") != "pre-code-1") {
        reply(res, {{"error", "invalid_grant"}}, 400);
        return;
      }
      json at = {{"authorization_details",
                  json::array({{{"type", "openid_credential"},
                                {"credential_configuration_id", "employee"},
                                {"credential_identifiers", json::array({"employee-1"})}}})}};
      reply(res, {{"access_token", sign_jwt({{"alg", "EdDSA"}}, at, issuer_seed)}, {"token_type", "Bearer"}});
      return;
    }
    reply(res, {{"error", "unsupported_grant_type"}}, 400);
  });
  // Creating an offer needs the device login's access token and these exact query values; anything
  // else gets 403.
  server.Get("/protocol/oid4vc/create-credential-offer", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer login-token" ||
        req.get_param_value("credential_configuration_id") != "employee" ||
        req.get_param_value("pre_authorized") != "true" || req.get_param_value("type") != "uri") {
      reply(res, {{"error", "forbidden"}}, 403);
      return;
    }
    // inline-offer replies with a JSON string holding a credential-offer URI, with the offer JSON
    // query-encoded inside it, instead of the usual issuer-and-nonce object.
    if (fault("inline-offer")) {
      json offer = {{"credential_issuer", base},
                    {"grants", {{"urn:ietf:params:oauth:grant-type:pre-authorized_code", {{"pre-authorized_code", "pre-code-1"}}}}}};
      reply(res, json("openid-credential-offer://?credential_offer=" + httplib::detail::encode_query_param(offer.dump())));
      return;
    }
    // The nonce contains a space; the /offers route below accepts it either raw or
    // percent-encoded.
    reply(res, {{"issuer", base + "/offers/"}, {"nonce", "offer 1"}});
  });
  server.Get(R"(/offers/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.matches[1] != "offer%201" && req.matches[1] != "offer 1") {
      reply(res, {{"error", "no such offer"}}, 404);
      return;
    }
    reply(res, {{"credential_issuer", base},
                {"credential_configuration_ids", json::array({"employee"})},
                {"grants", {{"urn:ietf:params:oauth:grant-type:pre-authorized_code", {{"pre-authorized_code", "pre-code-1"}}}}}});
  });
  // Any Bearer token is accepted. Each call issues "nonce-1", "nonce-2" and so on, replacing the
  // previous one, so a proof built with an older nonce fails.
  server.Post("/nonce", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization").rfind("Bearer ", 0) != 0) {
      reply(res, {{"error", "unauthorized"}}, 401);
      return;
    }
    std::lock_guard<std::mutex> g(mu);
    current_nonce = "nonce-" + std::to_string(++nonce_counter);
    reply(res, {{"c_nonce", current_nonce}});
  });
  server.Post("/credential", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = json::parse(req.body, nullptr, false);
    // The body must be JSON, with credential_identifier "employee-1" and a proofs member.
    if (body.is_discarded() || body.value("credential_identifier", "") != "employee-1" || !body.contains("proofs")) {
      reply(res, {{"error", "invalid_credential_request"}}, 400);
      return;
    }
    // The first proofs.jwt entry is split at the first and last dots. For "h.p.s", d1=1 and d2=3,
    // giving header "h", payload substr(2,1)="p" and signature "s".
    std::string proof = body["proofs"]["jwt"][0];
    auto d1 = proof.find('.'), d2 = proof.rfind('.');
    auto header = decode_segment(proof.substr(0, d1));
    auto claims = decode_segment(proof.substr(d1 + 1, d2 - d1 - 1));
    auto sig = enc::base64url_decode(proof.substr(d2 + 1));
    if (!header || !claims || !sig || (*header)["typ"] != "openid4vci-proof+jwt") {
      reply(res, {{"error", "invalid_proof"}}, 400);
      return;
    }
    // The signature is checked against the key in the proof header, over "header.payload", i.e.
    // everything before d2. The lock keeps current_nonce from changing mid-check, and aud must
    // equal base with no trailing slash.
    auto x = enc::base64url_decode((*header)["jwk"]["x"].get<std::string>());
    {
      std::lock_guard<std::mutex> g(mu);
      if (!x || !crypto::ed25519_verify(*x, enc::as_bytes(proof.substr(0, d2)), *sig) ||
          (*claims)["nonce"] != current_nonce || (*claims)["aud"] != base || (*claims)["iss"] != "vakri-cli") {
        reply(res, {{"error", "invalid_proof"}}, 400);
        return;
      }
    }
    // cnf binds the credential to the proof's key. bound-to-other-key swaps in other_seed's public
    // key, so the credential names a key the holder lacks.
    json jwk = (*header)["jwk"];
    if (fault("bound-to-other-key"))
      jwk["x"] = enc::base64url_encode(crypto::ed25519_public_from_seed(other_seed));
    // Each disclosure is the base64url of a [salt, name, value] JSON array; _sd lists the
    // base64url SHA-256 of each encoded disclosure string.
    std::string d_name = b64(json::array({"salt-1", "given_name", "Ada"}).dump());
    std::string d_dept = b64(json::array({"salt-2", "department", "research"}).dump());
    auto digest = [](const std::string& d) { return enc::base64url_encode(crypto::sha256(enc::as_bytes(d))); };
    json payload = {{"iss", base}, {"vct", "urn:example:employee"}, {"iat", 1700000000}, {"exp", 4102444800},
                    {"cnf", {{"jwk", jwk}}}, {"_sd", json::array({digest(d_name), digest(d_dept)})}, {"_sd_alg", "sha-256"}};
    // The SD-JWT is the signed JWT, then each disclosure, each followed by "~":
    // "<jwt>~<d_name>~<d_dept>~".
    std::string sd_jwt = sign_jwt({{"alg", "EdDSA"}, {"typ", "dc+sd-jwt"}, {"kid", "ed-1"}}, payload, issuer_seed) +
                         "~" + d_name + "~" + d_dept + "~";
    reply(res, {{"credentials", json::array({{{"credential", sd_jwt}}})}});
  });

  // Flushed so a parent reading stdout through a pipe gets the port before serving begins.
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  // Reads stdin until EOF or an error, then stops the server; listen_after_bind then returns and
  // the thread is joined before exiting.
  std::thread stopper([&] {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}

/*
 * Turns a policy file on disk into a resolved sandbox policy, renders that policy back as JSON,
 * and connects the secret store to the command line. load_policy_file reads the file and checks it
 * is UTF-8 before parsing it. resolve_policy lays the command-line paths, network and command
 * options over the file. Both render functions pass through resolve::printable_policy and one
 * shared template, which fixes the set of keys. list_keychain and inject_keychain_secrets each
 * open the default store on every call, and injection hands each value to a setter the caller
 * supplies. Every failure comes back as a plain message string.
 */
#include "vakrictl/policy_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_secrets/secret_store.h"
#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"
#include "vakri_sandbox/policy_file.h"
#include "vakri_sandbox/resolve.h"
#include "vakri_telemetry/lib.h"

namespace vakrictl::policy_helpers {
namespace {

namespace resolve = vakri_sandbox::resolve;

// Returned when the policy file's bytes are not valid UTF-8; the tests compare against this exact
// wording.
constexpr std::string_view NOT_UTF8_TEXT = "stream did not contain valid UTF-8";
constexpr std::string_view SECRET_NOT_UTF8 = "secret is not utf-8";
// The {} is replaced by the store key. The text is a string_view, not a literal, so it is
// formatted through fmt::runtime.
constexpr std::string_view LOOKUP_FAILED = "keychain lookup failed for {}";


// Keeps the input order. The first path that is not valid UTF-8 fails the whole list with
// INVALID_UTF8_PATH, so one bad path rejects the entire printed document.
tl::expected<std::vector<std::string>, std::string> path_texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    if (!base::is_valid_utf8(p.native())) return tl::unexpected(std::string(INVALID_UTF8_PATH));
    out.push_back(p.native());
  }
  return out;
}

// Builds the printed document in either key discipline: ordered_json keeps
// the print order, json sorts.
template <typename Json>
tl::expected<Json, std::string> printable_document(const resolve::PrintablePolicy& p) {
  // All four lists are converted before any check. The loop below then reports the first failure
  // in the order allow, read, write, deny.
  auto allow = path_texts(p.allow);
  auto read = path_texts(p.read);
  auto write = path_texts(p.write);
  auto deny = path_texts(p.deny);
  for (const auto* r : {&allow, &read, &write, &deny}) {
    if (!*r) return tl::unexpected(r->error());
  }
  // With ordered_json, the insertion order below is the printed order. With plain json, the same
  // keys come out sorted.
  Json out = Json::object();
  // The render test shows that a path present in both the read and write lists appears here under
  // allow and nowhere else.
  out["allow"] = *allow;
  out["read"] = *read;
  out["write"] = *write;
  out["net_block"] = p.net_block;
  out["net_allow"] = p.net_allow;
  out["platform_profile"] = p.platform_profile;
  out["allow_command"] = p.allow_command;
  out["block_command"] = p.block_command;
  out["deny"] = *deny;
  return out;
}

}  // namespace

tl::expected<vakri_sandbox::PolicyFile, std::string> load_policy_file(const Path& path) {
  // Telemetry span covering the whole load, tagged with the path as given.
  vakri_telemetry::Span span(vakri_telemetry::Level::Info, "vakrictl::policy_helpers", "vakri.policy.load",
                             {{"policy.source", path.string()}});
  auto text = base::read_file(path);
  // Read errors pass through as their text; a missing file gives "No such file or directory (os
  // error 2)".
  if (!text) return tl::unexpected(text.error());
  // Checked before parsing, so a bad byte gives this fixed message and not a parser error.
  if (!base::is_valid_utf8(*text)) return tl::unexpected(std::string(NOT_UTF8_TEXT));
  auto file = vakri_sandbox::parse_policy_file(*text);
  if (!file) return tl::unexpected(file.error().to_string());
  return std::move(*file);
}

tl::expected<vakri_sandbox::SandboxPolicy, std::string> resolve_policy(const Cli& cli,
                                                                        const vakri_sandbox::PolicyFile& file) {
  // Only the path lists, net_allow, allow_command, net_block and profile are copied. The other Cli
  // fields play no part in resolution; merging happens in resolve::resolve_policy.
  resolve::CliOverrides overrides;
  overrides.allow = cli.allow;
  overrides.read = cli.read;
  overrides.write = cli.write;
  overrides.deny = cli.deny;
  overrides.net_allow = cli.net_allow;
  overrides.allow_command = cli.allow_command;
  overrides.net_block = cli.net_block;
  overrides.profile = cli.profile;
  return resolve::resolve_policy(file, overrides);
}

tl::expected<std::string, std::string> render_policy_json(const vakri_sandbox::SandboxPolicy& policy) {
  // ordered_json keeps the print order; dump(2) gives two-space indentation with no trailing
  // newline.
  auto doc = printable_document<nlohmann::ordered_json>(resolve::printable_policy(policy));
  if (!doc) return tl::unexpected(doc.error());
  // dump throws on strings that are not valid UTF-8. Only the paths were checked beforehand, so
  // other strings such as net_allow entries can still reach this handler, and the exception text
  // becomes the error.
  try {
    return doc->dump(2);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

tl::expected<std::string, std::string> render_policy_json(const vakri_sandbox::SandboxPolicy& policy,
                                                          const std::unordered_set<std::string>& blocked,
                                                          const std::unordered_set<std::string>& allowed) {
  // Works on a copy, so the caller's policy is untouched. The given sets replace both command sets
  // entirely before rendering.
  vakri_sandbox::SandboxPolicy copy = policy;
  copy.blocked_commands = blocked;
  copy.allowed_commands = allowed;
  return render_policy_json(copy);
}

tl::expected<nlohmann::json, std::string> policy_to_json_value(const vakri_sandbox::SandboxPolicy& policy) {
  // Plain json sorts the keys. Nothing is dumped here, so no exception handler is needed.
  return printable_document<nlohmann::json>(resolve::printable_policy(policy));
}

tl::expected<void, std::string> list_keychain(const std::optional<std::string>& prefix) {
  auto store = agent_secrets::open_default_store();
  // Store failures come back as the store's own text. With no backend configured, the test gets
  // "operation not supported".
  auto keys = store->list();
  if (!keys) return tl::unexpected(std::string(agent_secrets::to_string(keys.error())));
  std::vector<std::string> shown;
  for (auto& k : *keys) {
    // Byte-wise prefix match; when no prefix is given every key is kept. Keys are moved out
    // because the list is not used again.
    if (!prefix || k.starts_with(*prefix)) shown.push_back(std::move(k));
  }
  std::sort(shown.begin(), shown.end());
  for (const auto& k : shown) std::printf("%s\n", k.c_str());
  // Flushes so the lines are written before the caller touches standard output again; the tests
  // redirect fd 1 around this call.
  std::fflush(stdout);
  return {};
}

tl::expected<base::SecretString, std::string> secret_to_string(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed in place. A copy is made into a SecretString only after validation, so
  // invalid input never becomes a second plain string. For example, 'h' followed by a lone lead
  // byte fails.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!base::is_valid_utf8(text)) return tl::unexpected(std::string(SECRET_NOT_UTF8));
  return base::SecretString(std::string(text));
}

tl::expected<void, std::string> inject_keychain_secrets(const EnvSetter& set_env,
                                                        const std::vector<std::string>& entries) {
  // An empty list returns before the span is opened or the store is touched, so it succeeds even
  // when no backend works.
  if (entries.empty()) return {};
  vakri_telemetry::Span span(vakri_telemetry::Level::Info, "vakrictl::policy_helpers", "vakri.secrets.inject",
                             {{"secret.count", entries.size()}});
  auto store = agent_secrets::open_default_store();
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    // Rejects a missing '=', an empty KEY ("=E") and an empty ENV ("k="). The split is at the
    // first '=', so "a=B=C" reads key "a" into variable "B=C".
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      return tl::unexpected(std::string(INJECT_FORMAT_ERROR));
    }
    const std::string key = entry.substr(0, eq);
    const std::string env = entry.substr(eq + 1);
    // SecretBytes wipes itself when it goes out of scope, on every path.
    auto secret = store->get(key);
    if (!secret) {
      std::string message = fmt::format(fmt::runtime(LOOKUP_FAILED), key);
      // NotFound gives only "keychain lookup failed for missing". Any other store error appends ":
      // " and its text.
      if (secret.error() != agent_secrets::SecretStoreError::NotFound) {
        message += ": ";
        message += agent_secrets::to_string(secret.error());
      }
      return tl::unexpected(std::move(message));
    }
    auto text = secret_to_string(std::span<const std::uint8_t>(secret->data(), secret->size()));
    if (!text) return tl::unexpected(text.error());
    // Called in entry order, so a later entry naming the same ENV overwrites an earlier one.
    // Variables set before a failure are not undone.
    set_env(env, *text);
  }
  return {};
}

}  // namespace vakrictl::policy_helpers

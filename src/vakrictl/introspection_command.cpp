/*
 * Carries out `config show` and the four `policy` subcommands, each turning its parsed arguments
 * into one JSON document printed through print_output. The offline views (explain, diff, config
 * show) first load the optional policy file with load_optional_policy, build a Cli from the
 * overrides with run_options and resolve it through effective_value. Explain also asks a control
 * socket for the live state when one is given. Query and patch talk only to the running session
 * over its control socket. Exit codes follow one pattern: 0 on success, 2 for local input,
 * resolution or encoding failures, and 1 when the socket exchange fails, with each error written
 * as one line on stderr.
 */
#include "vakrictl/introspection_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file.h"
#include "base/utf8.h"
#include "vakri_sandbox/control_client.h"
#include "vakri_sandbox/control_message.h"
#include "vakri_sandbox/profile.h"
#include "vakrictl/policy_helpers.h"

namespace vakrictl::introspection_command {
namespace {

namespace resolve = vakri_sandbox::resolve;
using nlohmann::json;

// Templates are passed through fmt::runtime, so their placeholders are checked only when
// formatted; the `{}` count of each must match the arguments at its call sites.
constexpr std::string_view FAILED_TO_READ_POLICY = "failed to read policy {}: {}";
constexpr std::string_view FAILED_TO_FORMAT_POLICY = "failed to format policy: {}";
constexpr std::string_view FAILED_TO_FORMAT_BASELINE = "failed to format baseline policy: {}";
constexpr std::string_view FAILED_TO_ENCODE = "failed to encode output: {}";
constexpr std::string_view INVALID_PROFILE_TARGET = "invalid profile target for --against: {}";
constexpr std::string_view INVALID_AGAINST =
    "invalid --against value: {} (expected profile:<strict|balanced|connected> or file:<path>)";

constexpr std::string_view QUERY_FAILED = "query failed: {}";
constexpr std::string_view PATCH_FAILED = "patch failed: {}";
constexpr std::string_view FAILED_TO_READ_PATCH = "failed to read patch file {}: {}";
constexpr std::string_view INVALID_PATCH_FILE = "invalid patch file: {}";

// Writes the message as one line and flushes at once, so it is out before the command returns its
// exit code.
void print_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}


// The overrides as typed: display text, never canonicalised.
json path_list(const std::vector<Path>& paths) {
  json out = json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Returns the variable only when it is set and valid UTF-8; an invalid value is treated like an
// unset one, so config show reports null or falls back to its default.
std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

json optional_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Echoes the command-line overrides under sorted keys; allow_command is copied as strings while
// the path lists go through path_list.
json cli_overrides(const std::vector<Path>& allow, const std::vector<std::string>& allow_command,
                   const std::vector<Path>& deny, bool net_block, const std::vector<Path>& read,
                   const std::vector<Path>& write) {
  return json{{"allow", path_list(allow)}, {"allow_command", allow_command}, {"deny", path_list(deny)},
              {"net_block", net_block},    {"read", path_list(read)},        {"write", path_list(write)}};
}

// Copies the override fields shared by explain, diff and config show into a fresh Cli; net_allow
// is not among them, so run_diff sets it itself.
template <typename Args>
Cli run_options(const Args& a) {
  Cli cli;
  cli.profile = a.profile;
  cli.allow = a.allow;
  cli.read = a.read;
  cli.write = a.write;
  cli.deny = a.deny;
  cli.allow_command = a.allow_command;
  cli.net_block = a.net_block;
  return cli;
}

// Load, resolve and convert; prints the failure and returns nullopt.
std::optional<json> effective_value(const Cli& cli, const vakri_sandbox::PolicyFile& file) {
  // Errors from resolve_policy are printed as they come, with no prefix; only a conversion failure
  // gets the "failed to format policy" wording.
  auto policy = policy_helpers::resolve_policy(cli, file);
  if (!policy) {
    print_error(policy.error());
    return std::nullopt;
  }
  auto value = policy_to_value(*policy);
  if (!value) {
    print_error(fmt::format(fmt::runtime(FAILED_TO_FORMAT_POLICY), value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

// Builds a policy file holding only the profile's allow, read, write and net_block defaults, so
// explain reports the profile's share in the same shape as the policy file's values.
json profile_defaults_value(resolve::Profile profile) {
  auto d = resolve::profile_defaults(profile);
  vakri_sandbox::PolicyFile f;
  f.allow = d.allow;
  f.read = d.read;
  f.write = d.write;
  f.net_block = d.net_block;
  return f.to_json_value();
}

int run_explain(const PolicyExplainArgs& args) {
  auto file = load_optional_policy(args.policy_file);
  if (!file) {
    print_error(file.error());
    return 2;
  }
  auto effective = effective_value(run_options(args), *file);
  if (!effective) return 2;

  // A session that cannot be reached leaves the live state empty; explain
  // still describes the offline policy.
  json live_state = nullptr;
  if (args.socket) {
    // A failed query is dropped silently: nothing is printed and explain still exits 0 with
    // live_state null.
    if (auto live = vakri_sandbox::control::query_policy(*args.socket)) live_state = std::move(*live);
  }

  // With no --profile, the name and defaults reported are those of resolve::DEFAULT_PROFILE.
  const auto profile = args.profile.value_or(resolve::DEFAULT_PROFILE);
  json sources = {
      {"cli_overrides",
       cli_overrides(args.allow, args.allow_command, args.deny, args.net_block, args.read, args.write)},
      {"policy_file",
       {{"path", args.policy_file ? json(args.policy_file->string()) : json(nullptr)},
        {"values", file->to_json_value()}}},
      {"profile", {{"name", std::string(resolve::profile_name(profile))}, {"defaults", profile_defaults_value(profile)}}},
  };
  // json objects keep their keys sorted, so the printed order is effective_policy, live_state,
  // sources however they are listed here.
  json doc = {{"effective_policy", std::move(*effective)}, {"live_state", std::move(live_state)},
              {"sources", std::move(sources)}};
  return print_output(doc, args.format);
}

int run_diff(const PolicyDiffArgs& args) {
  auto file = load_optional_policy(args.policy_file);
  if (!file) {
    print_error(file.error());
    return 2;
  }
  Cli current_cli = run_options(args);
  // Unlike the other offline views, the current side of a diff also takes the --net-allow
  // overrides.
  current_cli.net_allow = args.net_allow;
  auto current = effective_value(current_cli, *file);
  if (!current) return 2;

  const std::string& against = args.against;
  std::optional<resolve::Profile> baseline_profile;
  vakri_sandbox::PolicyFile baseline_file;
  // The prefix is matched case-sensitively, but the name after it is lowered in ASCII only:
  // "profile:Strict" selects strict, while "Profile:strict" falls through to the invalid-value
  // error. "profile:" alone passes the empty string to profile_from_name.
  if (against.size() >= 8 && against.starts_with("profile:")) {
    std::string name = against.substr(8);
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    baseline_profile = resolve::profile_from_name(name);
    if (!baseline_profile) {
      print_error(fmt::format(fmt::runtime(INVALID_PROFILE_TARGET), against));
      return 2;
    }
  } else if (against.size() >= 5 && against.starts_with("file:")) {
    // The rest after "file:" is used as the path unchanged; the file baseline is then resolved
    // with the same --profile as the current side.
    auto loaded = load_optional_policy(Path(against.substr(5)));
    if (!loaded) {
      print_error(loaded.error());
      return 2;
    }
    baseline_file = std::move(*loaded);
    baseline_profile = args.profile;
  } else {
    print_error(fmt::format(fmt::runtime(INVALID_AGAINST), against));
    return 2;
  }

  // The baseline gets no path or network overrides, only a profile; for a profile target its
  // policy file stays empty.
  Cli baseline_cli;
  baseline_cli.profile = baseline_profile;
  auto baseline_policy = policy_helpers::resolve_policy(baseline_cli, baseline_file);
  if (!baseline_policy) {
    print_error(baseline_policy.error());
    return 2;
  }
  auto baseline = policy_to_value(*baseline_policy);
  if (!baseline) {
    print_error(fmt::format(fmt::runtime(FAILED_TO_FORMAT_BASELINE), baseline.error()));
    return 2;
  }

  // Top-level fields only; json's sorted objects make the union ordered.
  json changed = json::array();
  // If either side is not an object, changed stays empty and the result is reported as equivalent
  // without comparison.
  if (baseline->is_object() && current->is_object()) {
    std::vector<std::string> keys;
    // Keys are the baseline's plus those found only in current, so none repeats; the sort merges
    // them into one ordered list. Example: baseline {a, c} and current {b, c} give a, b, c.
    for (const auto& [k, _] : baseline->items()) keys.push_back(k);
    for (const auto& [k, _] : current->items()) {
      if (!baseline->contains(k)) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
      json b = baseline->contains(k) ? (*baseline)[k] : json(nullptr);
      json c = current->contains(k) ? (*current)[k] : json(nullptr);
      // A key present on one side only is always reported, with null standing for the missing
      // side, even when the other side's value is null too.
      if (baseline->contains(k) && current->contains(k) && b == c) continue;
      changed.push_back({{"baseline", b}, {"current", c}, {"field", k}});
    }
  }
  const bool equivalent = changed.empty();
  json doc = {{"against", against},
              {"baseline", std::move(*baseline)},
              {"current", std::move(*current)},
              {"diff", {{"changed_fields", std::move(changed)}, {"equivalent", equivalent}}}};
  return print_output(doc, args.format);
}

int run_query(const PolicyQueryArgs& args) {
  auto policy = vakri_sandbox::control::query_policy(args.socket);
  if (!policy) {
    print_error(fmt::format(fmt::runtime(QUERY_FAILED), policy.error()));
    return 1;
  }
  return print_output(*policy, args.format);
}

int run_patch(const PolicyPatchArgs& args) {
  vakri_sandbox::PolicyPatch patch;
  // Without --patch-file the patch starts empty and holds only command-line entries; an entirely
  // empty patch is still sent.
  if (args.patch_file) {
    auto text = base::read_text_file(*args.patch_file);
    if (!text) {
      print_error(fmt::format(fmt::runtime(FAILED_TO_READ_PATCH), args.patch_file->string(), text.error()));
      return 2;
    }
    auto parsed = vakri_sandbox::PolicyPatch::from_json(*text);
    if (!parsed) {
      print_error(fmt::format(fmt::runtime(INVALID_PATCH_FILE), parsed.error()));
      return 2;
    }
    patch = std::move(*parsed);
  }
  // Command-line entries are appended after the file's with no deduplication; /a in the file plus
  // /b, /a on the command line stage three entries.
  auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  append(patch.add_read, args.add_read);
  append(patch.add_write, args.add_write);
  append(patch.add_allow, args.add_allow);
  append(patch.add_allow_command, args.add_allow_command);
  append(patch.remove_allow_command, args.remove_allow_command);
  append(patch.add_block_command, args.add_block_command);
  append(patch.remove_block_command, args.remove_block_command);
  append(patch.add_net_allow, args.add_net_allow);
  append(patch.remove_net_allow, args.remove_net_allow);

  auto response = vakri_sandbox::control::send_patch(args.socket, patch);
  if (!response) {
    print_error(fmt::format(fmt::runtime(PATCH_FAILED), response.error()));
    return 1;
  }
  return print_output(response->to_json_value(), args.format);
}

}  // namespace

// Text gives compact one-line JSON and every other format a two-space indent. dump throws on
// strings that are not valid UTF-8, which is mapped to exit code 2 with nothing written to stdout.
int print_output(const nlohmann::json& value, OutputFormat format) {
  std::string text;
  try {
    if (format == OutputFormat::Text) {
      text = value.dump();
    } else {
      text.reserve(128);
      text = value.dump(2);
    }
  } catch (const nlohmann::json::exception& e) {
    print_error(fmt::format(fmt::runtime(FAILED_TO_ENCODE), e.what()));
    return 2;
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

tl::expected<vakri_sandbox::PolicyFile, std::string> load_optional_policy(const std::optional<Path>& path) {
  if (!path) return vakri_sandbox::PolicyFile{};
  auto file = policy_helpers::load_policy_file(*path);
  // The path is cited in the message as given, before the loader's own error text.
  if (!file) return tl::unexpected(fmt::format(fmt::runtime(FAILED_TO_READ_POLICY), path->string(), file.error()));
  return std::move(*file);
}

tl::expected<nlohmann::json, std::string> policy_to_value(const vakri_sandbox::SandboxPolicy& policy) {
  return policy_helpers::policy_to_json_value(policy);
}

int run_config_show(const ConfigShowArgs& args) {
  auto file = load_optional_policy(args.policy_file);
  if (!file) {
    print_error(file.error());
    return 2;
  }
  auto effective = effective_value(run_options(args), *file);
  if (!effective) return 2;

  const auto backend = unicode_env("VAKRI_SECRET_BACKEND");
  // policy_file_loaded is true whenever a path was given; a failed load has already returned 2
  // above, so a path that failed to load is never reported here.
  json doc = {
      {"effective_policy", std::move(*effective)},
      {"overrides", cli_overrides(args.allow, args.allow_command, args.deny, args.net_block, args.read, args.write)},
      {"policy_file", args.policy_file ? json(args.policy_file->string()) : json(nullptr)},
      {"policy_file_loaded", args.policy_file.has_value()},
      {"profile", std::string(resolve::profile_name(args.profile.value_or(resolve::DEFAULT_PROFILE)))},
      {"secret_backend",
       {{"op_account", optional_text(unicode_env("VAKRI_OP_ACCOUNT"))},
        {"op_vault", optional_text(unicode_env("VAKRI_OP_VAULT"))},
        {"selected", backend ? *backend : std::string("keychain")}}},
  };
  return print_output(doc, args.format);
}

// Sends each parsed policy subcommand to its runner; any alternative other than explain, diff and
// patch falls to run_query, so a new PolicyCli alternative needs its own branch here.
int run_policy_command(const PolicyCli& cli) {
  return std::visit(
      [](const auto& args) -> int {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, PolicyExplainArgs>) {
          return run_explain(args);
        } else if constexpr (std::is_same_v<T, PolicyDiffArgs>) {
          return run_diff(args);
        } else if constexpr (std::is_same_v<T, PolicyPatchArgs>) {
          return run_patch(args);
        } else {
          return run_query(args);
        }
      },
      cli.command);
}

}  // namespace vakrictl::introspection_command

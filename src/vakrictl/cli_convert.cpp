// Conversion of parsed matches into the command records.
//
// Every record reads its fields in declaration order, each id once, and stops
// at the first failure, so the first missing field in table order is the one
// reported and a group reports its own fields before its subcommand.
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vakrictl/cli_matches.h"

namespace vakrictl::cli {

// Writes one line naming the id and the reason to standard error, then aborts the process; it
// never returns to its caller.
void definition_mismatch(std::string_view id, std::string_view reason) {
  std::fprintf(stderr, "%s\n", fmt::format("Mismatch between definition and access of `{}`. {}", id, reason).c_str());
  std::abort();
}

// Looks up a description by the variant's active index: the i-th text names the i-th alternative
// of ArgValue, so the list must follow the variant's order. Example: a value holding the first
// alternative yields "a flag".
const char* kind_name(const ArgValue& v) {
  static constexpr std::array<const char*, std::variant_size_v<ArgValue>> names = {
      "a flag", "text", "a path", "an unsigned integer", "a signed 32-bit integer",
      "a profile", "an output format", "an identity source", "a GitHub key type"};
  return names[v.index()];
}

namespace {

// Shared text for every level whose subcommand was not given.
constexpr std::string_view MISSING_SUBCOMMAND = "a subcommand is required but one was not provided";

// The id appears as registered, e.g. a missing "format" gives "the following required argument was
// not provided: format".
ParseError missing_argument(const std::string& id) {
  return {ParseErrorKind::MissingRequiredArgument,
          "the following required argument was not provided: " + id};
}
ParseError missing_subcommand() { return {ParseErrorKind::MissingSubcommand, std::string(MISSING_SUBCOMMAND)}; }
// Example: an unrecognised name foo gives "the subcommand 'foo' wasn't recognized".
ParseError unknown_subcommand(const std::string& name) {
  return {ParseErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// Field readers. Each returns false (with `err` set) when a required value is
// missing; the macros below keep the record conversions one line per field.
struct Reader {
  // The matches being read; each conversion takes each field id from them once.
  ArgMatches& m;
  // The first failure; once set, every later read returns at once, so the error reported is the
  // first in reading order.
  std::optional<ParseError> err;

  // A missing value sets err and leaves out untouched; the conversions here ignore the returned
  // bool and rely on err alone.
  template <class T>
  bool required(const std::string& id, T& out) {
    if (err) return false;
    auto v = m.take_one<T>(id);
    if (!v) {
      err = missing_argument(id);
      return false;
    }
    out = std::move(*v);
    return true;
  }
  // An absent value is never an error here; out takes take_one's result as it is.
  template <class T>
  void optional(const std::string& id, std::optional<T>& out) {
    if (err) return;
    out = m.take_one<T>(id);
  }
  // An absent list becomes an empty vector rather than an error.
  template <class T>
  void list(const std::string& id, std::vector<T>& out) {
    if (err) return;
    auto v = m.take_many<T>(id);
    out = v ? std::move(*v) : std::vector<T>{};
  }
};

// Two statements ending in a return, the stored error if one occurred, otherwise the record; it
// has to close the conversion function.
#define VAKRI_FINISH(r, rec) \
  if ((r).err) return tl::unexpected(std::move(*(r).err)); \
  return rec

// A plain function pointer, so the tables can be static constexpr arrays of captureless lambdas.
template <class Variant>
using Converter = Converted<Variant> (*)(ArgMatches&);

// Subcommand selection shared by every group.
template <class Variant, std::size_t N>
Converted<Variant> select(ArgMatches& m, const std::array<std::pair<std::string_view, Converter<Variant>>, N>& table) {
  // Takes the chosen subcommand's name with its own matches. No subcommand gives MissingSubcommand
  // and a name absent from the table gives InvalidSubcommand; otherwise the first entry with an
  // equal name converts the sub-matches, and its record or error is returned as is.
  auto sub = m.take_subcommand();
  if (!sub) return tl::unexpected(missing_subcommand());
  for (const auto& [name, convert] : table) {
    if (sub->first == name) return convert(sub->second);
  }
  return tl::unexpected(unknown_subcommand(sub->first));
}

// ---- config

Converted<ConfigShowArgs> config_show(ArgMatches& m) {
  // Each conversion starts a fresh Reader with no error and a default record, then fills the
  // fields in declaration order.
  Reader r{m, {}};
  ConfigShowArgs a;
  r.optional("profile", a.profile);
  r.optional("policy_file", a.policy_file);
  r.list("allow", a.allow);
  r.list("read", a.read);
  r.list("write", a.write);
  r.list("deny", a.deny);
  // Flags are read as required values, so a flag id missing from the matches is reported like any
  // missing required argument.
  r.required("net_block", a.net_block);
  r.list("allow_command", a.allow_command);
  r.required("format", a.format);
  VAKRI_FINISH(r, a);
}

Converted<ConfigCli> config_cli(ArgMatches& m) {
  static constexpr std::array<std::pair<std::string_view, Converter<ConfigSubcommand>>, 1> table = {{
      {"show", [](ArgMatches& s) -> Converted<ConfigSubcommand> { return config_show(s); }},
  }};
  // The config group has no fields of its own, so selection comes straight away.
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  return ConfigCli{std::move(*sub)};
}

// ---- policy

Converted<PolicyExplainArgs> policy_explain(ArgMatches& m) {
  Reader r{m, {}};
  PolicyExplainArgs a;
  r.optional("profile", a.profile);
  r.optional("policy_file", a.policy_file);
  r.list("allow", a.allow);
  r.list("read", a.read);
  r.list("write", a.write);
  r.list("deny", a.deny);
  r.required("net_block", a.net_block);
  r.list("allow_command", a.allow_command);
  r.optional("socket", a.socket);
  r.required("format", a.format);
  VAKRI_FINISH(r, a);
}

Converted<PolicyDiffArgs> policy_diff(ArgMatches& m) {
  Reader r{m, {}};
  PolicyDiffArgs a;
  // The counterpart of the diff is read first, so its absence is reported before any later
  // required field.
  r.required("against", a.against);
  r.optional("profile", a.profile);
  r.optional("policy_file", a.policy_file);
  r.list("allow", a.allow);
  r.list("read", a.read);
  r.list("write", a.write);
  r.list("deny", a.deny);
  r.required("net_block", a.net_block);
  r.list("net_allow", a.net_allow);
  r.list("allow_command", a.allow_command);
  r.required("format", a.format);
  VAKRI_FINISH(r, a);
}

Converted<PolicyPatchArgs> policy_patch(ArgMatches& m) {
  Reader r{m, {}};
  PolicyPatchArgs a;
  // socket comes first: its absence is the error reported even when format is missing too.
  r.required("socket", a.socket);
  r.list("add_read", a.add_read);
  r.list("add_write", a.add_write);
  r.list("add_allow", a.add_allow);
  r.list("add_allow_command", a.add_allow_command);
  r.list("remove_allow_command", a.remove_allow_command);
  r.list("add_block_command", a.add_block_command);
  r.list("remove_block_command", a.remove_block_command);
  r.list("add_net_allow", a.add_net_allow);
  r.list("remove_net_allow", a.remove_net_allow);
  r.optional("patch_file", a.patch_file);
  r.required("format", a.format);
  VAKRI_FINISH(r, a);
}

Converted<PolicyQueryArgs> policy_query(ArgMatches& m) {
  Reader r{m, {}};
  PolicyQueryArgs a;
  r.required("socket", a.socket);
  r.required("format", a.format);
  VAKRI_FINISH(r, a);
}

Converted<PolicyCli> policy_cli(ArgMatches& m) {
  using V = PolicyCommand;
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 4> table = {{
      {"explain", [](ArgMatches& s) -> Converted<V> { return policy_explain(s); }},
      {"diff", [](ArgMatches& s) -> Converted<V> { return policy_diff(s); }},
      {"patch", [](ArgMatches& s) -> Converted<V> { return policy_patch(s); }},
      {"query", [](ArgMatches& s) -> Converted<V> { return policy_query(s); }},
  }};
  // The chosen command's error passes up unchanged; on success it is wrapped in the group record.
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  return PolicyCli{std::move(*sub)};
}

// ---- memory

Converted<MemoryCli> memory_cli(ArgMatches& m) {
  using V = MemoryCommand;
  Reader r{m, {}};
  MemoryCli c{};
  // Group-level fields are read before the subcommand; here db and key_name are required.
  r.required("db", c.db);
  r.optional("key", c.key);
  r.required("key_name", c.key_name);
  // A group field error returns before the subcommand is looked at, so it is reported even when
  // the subcommand is missing as well.
  if (r.err) return tl::unexpected(std::move(*r.err));
  // The table is built once; init has no fields and ignores its matches.
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 6> table = {{
      {"init", [](ArgMatches&) -> Converted<V> { return MemoryInitArgs{}; }},
      {"put",
       [](ArgMatches& s) -> Converted<V> {
         // Each lambda declares its own Reader over the sub-matches; the lambdas capture nothing,
         // so the group's reader is out of reach here.
         Reader r{s, {}};
         MemoryPutArgs a;
         r.required("scope", a.scope);
         r.required("entry_key", a.entry_key);
         // payload and payload_file are both optional; this conversion requires neither.
         r.optional("payload", a.payload);
         r.optional("payload_file", a.payload_file);
         VAKRI_FINISH(r, a);
       }},
      {"get",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         MemoryGetArgs a;
         r.required("scope", a.scope);
         r.required("entry_key", a.entry_key);
         VAKRI_FINISH(r, a);
       }},
      {"search",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         MemorySearchArgs a;
         r.optional("scope", a.scope);
         // For search only query and limit are required; scope may be absent, unlike put, get and
         // delete.
         r.required("query", a.query);
         r.required("limit", a.limit);
         VAKRI_FINISH(r, a);
       }},
      {"list",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         MemoryListArgs a;
         r.optional("scope", a.scope);
         r.required("limit", a.limit);
         VAKRI_FINISH(r, a);
       }},
      {"delete",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         MemoryDeleteArgs a;
         r.required("scope", a.scope);
         r.required("entry_key", a.entry_key);
         VAKRI_FINISH(r, a);
       }},
  }};
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  // The subcommand record goes into the group record's command member, beside the group fields
  // already read.
  c.command = std::move(*sub);
  return c;
}

// ---- credential

Converted<CredentialCli> credential_cli(ArgMatches& m) {
  using V = CredentialCommand;
  Reader r{m, {}};
  CredentialCli c{};
  // Unlike memory, the credential group's db is optional; only key_name is required.
  r.optional("db", c.db);
  r.optional("key", c.key);
  r.required("key_name", c.key_name);
  r.optional("backend", c.backend);
  if (r.err) return tl::unexpected(std::move(*r.err));
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 6> table = {{
      {"list",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         CredentialListArgs a;
         r.required("json", a.json);
         VAKRI_FINISH(r, a);
       }},
      {"show",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         CredentialShowArgs a;
         r.required("id", a.id);
         r.required("disclose", a.disclose);
         r.required("json", a.json);
         VAKRI_FINISH(r, a);
       }},
      {"delete",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         CredentialDeleteArgs a;
         r.required("id", a.id);
         VAKRI_FINISH(r, a);
       }},
      {"import",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         CredentialImportArgs a;
         r.required("file", a.file);
         VAKRI_FINISH(r, a);
       }},
      {"issue",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         CredentialIssueArgs a;
         r.required("idp", a.idp);
         r.required("client_id", a.client_id);
         r.required("email", a.email);
         r.required("configuration_id", a.configuration_id);
         r.list("agent", a.agent);
         r.required("key_prefix", a.key_prefix);
         VAKRI_FINISH(r, a);
       }},
      {"fetch-jwks",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         CredentialFetchJwksArgs a;
         r.required("idp", a.idp);
         r.required("out", a.out);
         VAKRI_FINISH(r, a);
       }},
  }};
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  c.command = std::move(*sub);
  return c;
}

// ---- trace

Converted<TraceCli> trace_cli(ArgMatches& m) {
  using V = TraceCommand;
  Reader r{m, {}};
  TraceCli c{};
  // file is optional, so this Reader cannot fail and no error check precedes the selection.
  r.optional("file", c.file);
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 2> table = {{
      {"list",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         TraceListArgs a;
         // limit is required for list; the filters after it may all be absent.
         r.required("limit", a.limit);
         r.optional("name", a.name);
         r.optional("command", a.command);
         r.optional("exit_code", a.exit_code);
         VAKRI_FINISH(r, a);
       }},
      {"summary",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         TraceSummaryArgs a;
         r.required("limit", a.limit);
         VAKRI_FINISH(r, a);
       }},
  }};
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  c.command = std::move(*sub);
  return c;
}

// ---- flat commands

Converted<DidFromGpgArgs> did_from_gpg(ArgMatches& m) {
  Reader r{m, {}};
  DidFromGpgArgs a;
  r.optional("key_ref", a.key_ref);
  r.optional("input", a.input);
  // out_file is required here, while did-from-github and derive-agent-did read it as optional.
  r.required("out_file", a.out_file);
  VAKRI_FINISH(r, a);
}

Converted<DidFromGitHubArgs> did_from_github(ArgMatches& m) {
  Reader r{m, {}};
  DidFromGitHubArgs a;
  r.required("user", a.user);
  r.required("key_type", a.key_type);
  r.optional("out_file", a.out_file);
  VAKRI_FINISH(r, a);
}

Converted<DidFromSshArgs> did_from_ssh(ArgMatches& m) {
  Reader r{m, {}};
  DidFromSshArgs a;
  r.optional("key_ref", a.key_ref);
  r.optional("input", a.input);
  r.optional("passphrase_secret", a.passphrase_secret);
  r.required("out_file", a.out_file);
  VAKRI_FINISH(r, a);
}

Converted<GetSecretArgs> get_secret(ArgMatches& m) {
  Reader r{m, {}};
  GetSecretArgs a;
  r.required("key", a.key);
  r.required("reveal", a.reveal);
  VAKRI_FINISH(r, a);
}

Converted<DeleteSecretArgs> delete_secret(ArgMatches& m) {
  Reader r{m, {}};
  DeleteSecretArgs a;
  r.required("key", a.key);
  VAKRI_FINISH(r, a);
}

Converted<DeriveAgentDidArgs> derive_agent_did(ArgMatches& m) {
  Reader r{m, {}};
  DeriveAgentDidArgs a;
  r.optional("key_ref", a.key_ref);
  r.optional("input", a.input);
  r.required("agent_name", a.agent_name);
  r.required("prefix", a.prefix);
  r.optional("out_file", a.out_file);
  VAKRI_FINISH(r, a);
}

Converted<DeriveAgentIdentityArgs> derive_agent_identity(ArgMatches& m) {
  Reader r{m, {}};
  DeriveAgentIdentityArgs a;
  // source comes first and is required; the key and input fields after it may be absent.
  r.required("source", a.source);
  r.optional("human_key_ref", a.human_key_ref);
  r.optional("input", a.input);
  // agent_names may be empty: an absent list is not an error.
  r.list("agent_names", a.agent_names);
  r.required("prefix", a.prefix);
  r.optional("ssh_passphrase_secret", a.ssh_passphrase_secret);
  r.optional("human_did_key", a.human_did_key);
  r.optional("out_dir", a.out_dir);
  r.required("no_store", a.no_store);
  VAKRI_FINISH(r, a);
}

Converted<VerifyAgentIdentityArgs> verify_agent_identity(ArgMatches& m) {
  Reader r{m, {}};
  VerifyAgentIdentityArgs a;
  r.required("source", a.source);
  r.optional("human_key_ref", a.human_key_ref);
  r.optional("input", a.input);
  r.required("agent_name", a.agent_name);
  r.required("prefix", a.prefix);
  r.optional("ssh_passphrase_secret", a.ssh_passphrase_secret);
  r.optional("public_key_key", a.public_key_key);
  r.optional("did_key", a.did_key);
  r.optional("human_did_key", a.human_did_key);
  r.required("require_human_binding", a.require_human_binding);
  VAKRI_FINISH(r, a);
}

Converted<PutKeyArgs> put_key(ArgMatches& m) {
  Reader r{m, {}};
  PutKeyArgs a;
  r.required("key", a.key);
  r.required("input", a.input);
  VAKRI_FINISH(r, a);
}

Converted<ShellArgs> shell_args(ArgMatches& m) {
  Reader r{m, {}};
  ShellArgs a;
  r.optional("socket", a.socket);
  r.optional("attach", a.attach);
  VAKRI_FINISH(r, a);
}

// ---- drav

Converted<DravControllerListArgs> drav_controller_list(ArgMatches& m) {
  Reader r{m, {}};
  DravControllerListArgs a;
  r.required("endpoint", a.endpoint);
  r.required("timeout_seconds", a.timeout_seconds);
  VAKRI_FINISH(r, a);
}

Converted<DravController> drav_controller(ArgMatches& m) {
  using V = DravControllerCommand;
  // The controller level: three subcommands, two of which share one field reader.
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 3> table = {{
      {"connect",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DravControllerConnectArgs a;
         r.required("endpoint", a.endpoint);
         r.list("create_connection", a.create_connection);
         r.list("delete_connection", a.delete_connection);
         r.list("set_route", a.set_route);
         r.list("delete_route", a.delete_route);
         r.required("timeout_seconds", a.timeout_seconds);
         VAKRI_FINISH(r, a);
       }},
      {"list-routes",
       [](ArgMatches& s) -> Converted<V> {
         // list-routes and list-connections read the same fields; wrapping them in different
         // record types is what tells the two commands apart in the variant.
         auto a = drav_controller_list(s);
         if (!a) return tl::unexpected(a.error());
         return DravControllerListRoutes{std::move(*a)};
       }},
      {"list-connections",
       [](ArgMatches& s) -> Converted<V> {
         auto a = drav_controller_list(s);
         if (!a) return tl::unexpected(a.error());
         return DravControllerListConnections{std::move(*a)};
       }},
  }};
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  return DravController{std::move(*sub)};
}

Converted<DravCli> drav_cli(ArgMatches& m) {
  using V = DravCommand;
  // The drav group has no fields of its own; start-node takes none either and ignores its matches.
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 6> table = {{
      {"start-node", [](ArgMatches&) -> Converted<V> { return DravStartNodeArgs{}; }},
      {"a2a-echo-peer",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DravA2AEchoPeerArgs a;
         r.optional("endpoint", a.endpoint);
         r.required("agent_id", a.agent_id);
         r.required("listen_timeout_seconds", a.listen_timeout_seconds);
         r.optional("ready_file", a.ready_file);
         r.required("start_local_node", a.start_local_node);
         VAKRI_FINISH(r, a);
       }},
      {"a2a-send",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DravA2ASendArgs a;
         r.optional("endpoint", a.endpoint);
         r.required("agent_id", a.agent_id);
         r.required("peer_agent_id", a.peer_agent_id);
         r.optional("destination", a.destination);
         r.required("message", a.message);
         r.required("stream", a.stream);
         r.required("timeout_seconds", a.timeout_seconds);
         r.required("session_id", a.session_id);
         VAKRI_FINISH(r, a);
       }},
      {"a2a-collaborate",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DravA2ACollaborateArgs a;
         r.optional("endpoint", a.endpoint);
         r.required("agent_id", a.agent_id);
         // peer_agent_ids is read as one required value, not through list, so its absence is an
         // error.
         r.required("peer_agent_ids", a.peer_agent_ids);
         r.required("message", a.message);
         r.required("timeout_seconds", a.timeout_seconds);
         VAKRI_FINISH(r, a);
       }},
      {"controller",
       [](ArgMatches& s) -> Converted<V> {
         // A nested group: controller runs its own selection on the sub-matches, so a missing or
         // unknown controller subcommand comes back as this command's error.
         auto c = drav_controller(s);
         if (!c) return tl::unexpected(c.error());
         return std::move(*c);
       }},
      {"create-group",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DravCreateGroupArgs a;
         r.required("channel", a.channel);
         r.list("members", a.members);
         r.required("dir_server", a.dir_server);
         r.required("runtime", a.runtime);
         r.optional("gh_token", a.gh_token);
         r.required("limit", a.limit);
         VAKRI_FINISH(r, a);
       }},
  }};
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  return DravCli{std::move(*sub)};
}

// ---- dir

Converted<DirCli> dir_cli(ArgMatches& m) {
  using V = DirCommand;
  Reader r{m, {}};
  DirCli c{};
  // gh_token may be absent but token_key must be present; both are checked before the subcommand.
  r.optional("gh_token", c.gh_token);
  r.required("token_key", c.token_key);
  if (r.err) return tl::unexpected(std::move(*r.err));
  static constexpr std::array<std::pair<std::string_view, Converter<V>>, 5> table = {{
      {"login",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DirLoginArgs a;
         r.required("no_browser", a.no_browser);
         r.required("force", a.force);
         VAKRI_FINISH(r, a);
       }},
      {"pull",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DirPullArgs a;
         r.required("reference", a.reference);
         r.required("server_addr", a.server_addr);
         VAKRI_FINISH(r, a);
       }},
      {"info",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DirInfoArgs a;
         r.required("reference", a.reference);
         r.required("server_addr", a.server_addr);
         VAKRI_FINISH(r, a);
       }},
      {"search",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DirSearchArgs a;
         r.list("skill", a.skill);
         r.required("limit", a.limit);
         r.required("server_addr", a.server_addr);
         VAKRI_FINISH(r, a);
       }},
      {"verify",
       [](ArgMatches& s) -> Converted<V> {
         Reader r{s, {}};
         DirVerifyArgs a;
         // cid is checked first; the key and OIDC fields after it may all be absent.
         r.required("cid", a.cid);
         r.optional("key", a.key);
         r.optional("oidc_issuer", a.oidc_issuer);
         r.optional("oidc_subject", a.oidc_subject);
         r.required("from_server", a.from_server);
         r.required("ignore_tlog", a.ignore_tlog);
         r.optional("trusted_root_path", a.trusted_root_path);
         r.required("server_addr", a.server_addr);
         VAKRI_FINISH(r, a);
       }},
  }};
  auto sub = select(m, table);
  if (!sub) return tl::unexpected(sub.error());
  c.command = std::move(*sub);
  return c;
}

// Lifts a group or flat record into the Commands variant, passing any error up unchanged.
template <class F>
Converted<Commands> wrap(F convert, ArgMatches& m) {
  auto rec = convert(m);
  if (!rec) return tl::unexpected(rec.error());
  return Commands(std::move(*rec));
}

// Top-level names and their converters. has_subcommand and commands_from_arg_matches both read
// this table, so a name added here is at once recognised and converted; both scan in order and
// stop at the first equal name.
constexpr std::array<std::pair<std::string_view, Converter<Commands>>, 17> TOP_LEVEL = {{
    {"config", [](ArgMatches& m) { return wrap(config_cli, m); }},
    {"policy", [](ArgMatches& m) { return wrap(policy_cli, m); }},
    {"memory", [](ArgMatches& m) { return wrap(memory_cli, m); }},
    {"credential", [](ArgMatches& m) { return wrap(credential_cli, m); }},
    {"trace", [](ArgMatches& m) { return wrap(trace_cli, m); }},
    {"did-from-gpg", [](ArgMatches& m) { return wrap(did_from_gpg, m); }},
    {"did-from-github", [](ArgMatches& m) { return wrap(did_from_github, m); }},
    {"did-from-ssh", [](ArgMatches& m) { return wrap(did_from_ssh, m); }},
    {"get-secret", [](ArgMatches& m) { return wrap(get_secret, m); }},
    {"delete-secret", [](ArgMatches& m) { return wrap(delete_secret, m); }},
    {"derive-agent-did", [](ArgMatches& m) { return wrap(derive_agent_did, m); }},
    {"derive-agent-identity", [](ArgMatches& m) { return wrap(derive_agent_identity, m); }},
    {"verify-agent-identity", [](ArgMatches& m) { return wrap(verify_agent_identity, m); }},
    {"put-key", [](ArgMatches& m) { return wrap(put_key, m); }},
    {"drav", [](ArgMatches& m) { return wrap(drav_cli, m); }},
    {"shell", [](ArgMatches& m) { return wrap(shell_args, m); }},
    {"dir", [](ArgMatches& m) { return wrap(dir_cli, m); }},
}};

}  // namespace

// Exact, case-sensitive comparison of the name against each TOP_LEVEL entry in turn.
bool has_subcommand(std::string_view name) {
  for (const auto& [n, _] : TOP_LEVEL) {
    if (n == name) return true;
  }
  return false;
}

// Uses the same select as the groups, so a missing or unknown top-level subcommand yields the same
// errors as one inside a group.
Converted<Commands> commands_from_arg_matches(ArgMatches& m) { return select(m, TOP_LEVEL); }

// Root options are read first, in order, with the first failure stopping further reads; then a
// known subcommand, if any, is converted; then run_command.
Converted<Cli> cli_from_arg_matches(ArgMatches& m) {
  Reader r{m, {}};
  Cli c;
  r.optional("profile", c.profile);
  r.optional("policy_file", c.policy_file);
  r.list("allow", c.allow);
  r.list("read", c.read);
  r.list("write", c.write);
  r.list("deny", c.deny);
  r.required("net_block", c.net_block);
  r.list("net_allow", c.net_allow);
  r.list("allow_command", c.allow_command);
  r.list("inject_keychain", c.inject_keychain);
  r.list("trusted_secret", c.trusted_secret);
  r.list("trusted_secret_exec", c.trusted_secret_exec);
  r.list("trusted_secret_fd_env", c.trusted_secret_fd_env);
  r.required("list_keychain", c.list_keychain);
  r.optional("list_prefix", c.list_prefix);
  r.required("print_policy", c.print_policy);
  r.required("git_snapshot", c.git_snapshot);
  r.optional("git_snapshot_dir", c.git_snapshot_dir);
  r.required("git_snapshot_untracked", c.git_snapshot_untracked);
  r.required("watch_policy", c.watch_policy);
  r.optional("drav_channel", c.drav_channel);
  r.optional("drav_destination", c.drav_destination);
  r.optional("drav_timeout", c.drav_timeout);
  r.optional("drav_payload_type", c.drav_payload_type);
  r.required("drav_allow_empty", c.drav_allow_empty);
  r.optional("session_name", c.session_name);
  r.optional("record_ref", c.record_ref);
  // A root field error wins over anything the subcommand would report.
  if (r.err) return tl::unexpected(std::move(*r.err));
  // A subcommand this record does not answer for leaves the store untouched
  // and the program in run mode.
  if (m.subcommand_name() && has_subcommand(*m.subcommand_name())) {
    // The subcommand's own missing fields, or an unknown nested subcommand, come back as the error
    // of the whole conversion.
    auto cmd = commands_from_arg_matches(m);
    if (!cmd) return tl::unexpected(cmd.error());
    c.command = std::move(*cmd);
  }
  // run_command is read whether or not a subcommand was converted; when absent it becomes an empty
  // list.
  r.list("run_command", c.run_command);
  return c;
}

}  // namespace vakrictl::cli

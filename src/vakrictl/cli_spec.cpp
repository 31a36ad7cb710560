/*
 * Builds the full command-line grammar as one tree of CommandSpec nodes, each carrying ArgSpec
 * entries that describe an option's name, kind, value type, default, environment variable and
 * relations to other options. Small factories make a bare ArgSpec, and by-value modifiers then
 * adjust a copy, so specs are written as nested calls such as required(with_env(single(...),
 * ...)). Per-area builders assemble subcommand groups, build_tree hangs them under the root, and
 * command_tree caches the result for the rest of the program. possible_values supplies the fixed
 * choices for the enumerated value types that the specs reference.
 */
#include "vakrictl/cli_spec.h"

#include <utility>

namespace vakrictl::cli {

namespace {

// Directory gateway used when neither an option nor the environment names one.
constexpr const char* DEFAULT_DIRECTORY_SERVER = "agent-directory.pelnix.org:443";

// Makes a valueless switch: only id, long name, kind and help are set, so everything else keeps
// ArgSpec's own defaults. The id is the internal key, while long_name is what appears after the
// double dash; "net_block" versus "net-block" shows the two spelling conventions.
ArgSpec flag(std::string id, std::string long_name, std::string help = {}) {
  ArgSpec a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.kind = ArgKind::Flag;
  a.help = std::move(help);
  return a;
}

// Makes an option that takes exactly one value. value_name is the placeholder shown for the value,
// and type falls back to plain Text when the caller does not pick a stricter parser.
ArgSpec single(std::string id, std::string long_name, std::string value_name, ValueType type = ValueType::Text,
               std::string help = {}) {
  ArgSpec a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.kind = ArgKind::Single;
  a.type = type;
  a.help = std::move(help);
  return a;
}

// Reuses single for all common fields and then switches only the kind, so a repeatable option is a
// single-value option whose occurrences accumulate; the type and help defaults therefore match
// single's exactly.
ArgSpec many(std::string id, std::string long_name, std::string value_name, ValueType type = ValueType::Text,
             std::string help = {}) {
  ArgSpec a = single(std::move(id), std::move(long_name), std::move(value_name), type, std::move(help));
  a.kind = ArgKind::Repeatable;
  return a;
}

// Positional arguments have no long_name and are forced to required, so every positional built
// here must be supplied; callers cannot make an optional positional through this helper.
ArgSpec positional(std::string id, std::string value_name, std::string help = {}) {
  ArgSpec a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.kind = ArgKind::Positional;
  a.required = true;
  a.help = std::move(help);
  return a;
}

// Each with_* modifier takes the spec by value and returns the changed copy. They can nest in any
// order unless a later step reads a field an earlier one sets, as secret does with env.
ArgSpec with_short(ArgSpec a, char s) {
  a.short_name = s;
  return a;
}
// The default is stored as text, even for numeric types such as U64, for example "10" for a limit,
// and is presumably parsed with the option's ValueType like any user-given value.
ArgSpec with_default(ArgSpec a, std::string v) {
  a.default_value = std::move(v);
  return a;
}
// Names the environment variable consulted for this option; env is an optional field, which is
// what secret tests before borrowing it as a hint.
ArgSpec with_env(ArgSpec a, std::string env) {
  a.env = std::move(env);
  return a;
}
// Only sets the flag; positional already sets it itself, so wrapping a positional in required
// changes nothing.
ArgSpec required(ArgSpec a) {
  a.required = true;
  return a;
}
// The pair is exclusive and one of the two must be given.
ArgSpec one_of(ArgSpec a, std::string other) {
  // other is copied into conflicts first and only afterwards moved into required_unless; swapping
  // these two lines would push a moved-from, unspecified string into the conflict list. The helper
  // is one-sided, so each partner of a pair is wrapped with the other's id, as key_ref and input
  // are below.
  a.conflicts.push_back(other);
  a.required_unless = std::move(other);
  return a;
}
// Marks the value as sensitive and records which environment variable to suggest instead of
// passing it on the command line.
ArgSpec secret(ArgSpec a, std::string hint = {}) {
  a.secret_value = true;
  // An explicit hint wins; with no hint, the option's own env name is reused. So
  // secret(with_env(single("key",...), "VAKRI_MEMORY_KEY")) yields the hint "VAKRI_MEMORY_KEY",
  // but applying secret before with_env would leave the hint empty, because env is still unset
  // when this line reads it.
  a.secret_env_hint = hint.empty() && a.env ? *a.env : std::move(hint);
  return a;
}

// A leaf command: its subcommand list stays empty, and about may be an empty string, as several
// memory and credential leaves pass.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}
// A group is a command whose args apply at the group level and whose children are alternatives;
// subcommand_required means naming the group alone, such as "policy", is not a complete
// invocation.
CommandSpec group(std::string name, std::string about, std::vector<ArgSpec> args, std::vector<CommandSpec> subs) {
  CommandSpec c = command(std::move(name), std::move(about), std::move(args));
  c.subcommands = std::move(subs);
  c.subcommand_required = true;
  return c;
}

// Shared help for the SSH passphrase option, so derive-agent-identity and verify-agent-identity
// show identical text; did-from-ssh writes its own wording instead.
const char* SSH_PASSPHRASE_HELP =
    "Secret-store reference holding the SSH key passphrase (`--source ssh` with an encrypted key). Never a literal "
    "argument \u2014 that would be visible via `ps`. `VAKRI_SSH_PASSPHRASE` is also honoured";

// Policy source options shared by config show, policy explain and policy diff. Paths here use
// NonEmptyPath, while the root command's equivalents use plain Path, so the two spellings of
// --allow are validated differently.
std::vector<ArgSpec> policy_inputs(bool with_net_allow) {
  std::vector<ArgSpec> v = {
      single("profile", "profile", "PROFILE", ValueType::Profile),
      single("policy_file", "policy", "FILE", ValueType::NonEmptyPath),
      many("allow", "allow", "PATH", ValueType::NonEmptyPath),
      many("read", "read", "PATH", ValueType::NonEmptyPath),
      many("write", "write", "PATH", ValueType::NonEmptyPath),
      many("deny", "deny", "PATH", ValueType::NonEmptyPath),
      flag("net_block", "net-block"),
  };
  // Only diff asks for --net-allow (true); show and explain call with false and so never accept
  // it.
  if (with_net_allow) v.push_back(many("net_allow", "net-allow", "HOST[:PORT]"));
  // allow-command is appended last, after the optional net-allow, so its position in the list
  // depends on the flag but it is always present.
  v.push_back(many("allow_command", "allow-command", "CMD"));
  return v;
}

// Every subcommand that prints structured output gets its own fresh copy of this option with
// default "json"; the accepted values come from possible_values(OutputFormat).
ArgSpec format_option() { return with_default(single("format", "format", "FORMAT", ValueType::OutputFormat), "json"); }

// config has no group-level args, and show is its only child, taking the shared policy inputs plus
// --format.
CommandSpec config_command() {
  // A fresh vector is built per call, so appending --format here does not affect the lists used by
  // policy.
  auto show_args = policy_inputs(false);
  show_args.push_back(format_option());
  return group("config", "Inspect effective VAKRI configuration", {},
               {command("show", "Show effective runtime config", std::move(show_args))});
}

// Four policy subcommands: explain and diff resolve policy from local inputs, while patch and
// query talk to a live session and therefore make --socket required; on explain the socket is
// optional.
CommandSpec policy_command() {
  auto explain = policy_inputs(false);
  explain.push_back(single("socket", "socket", "PATH", ValueType::Path,
                           "Connect to a running sandbox session to include live patched policy state"));
  explain.push_back(format_option());

  // --against is placed first and is required; diff is the only consumer of the net-allow variant
  // of the shared inputs.
  std::vector<ArgSpec> diff = {required(single("against", "against", "TARGET"))};
  // Iterating a temporary vector by non-const reference and moving each element out is fine
  // because the temporary lives until the loop ends and is discarded afterwards.
  for (auto& a : policy_inputs(true)) diff.push_back(std::move(a));
  diff.push_back(format_option());

  // Patch options carry no NonEmptyPath typing and mostly default to Text, so path shape is left
  // to whoever applies the patch. --patch-file and the per-item flags are not declared as
  // conflicting here.
  std::vector<ArgSpec> patch = {
      required(single("socket", "socket", "PATH", ValueType::Path)),
      many("add_read", "add-read", "PATH"),
      many("add_write", "add-write", "PATH"),
      many("add_allow", "add-allow", "PATH"),
      many("add_allow_command", "add-allow-command", "CMD"),
      many("remove_allow_command", "remove-allow-command", "CMD"),
      many("add_block_command", "add-block-command", "CMD"),
      many("remove_block_command", "remove-block-command", "CMD"),
      many("add_net_allow", "add-net-allow", "HOST|URL", ValueType::Text,
           "Hostname or IP to add to the network allowlist (e.g. `api.example.com`, `10.0.0.5`). A URL scheme and "
           "path are accepted for convenience and stripped automatically, so `https://api.example.com/v1` is "
           "equivalent to `api.example.com`"),
      many("remove_net_allow", "remove-net-allow", "HOST|URL", ValueType::Text,
           "Hostname or IP to remove from the network allowlist (same stripping as --add-net-allow)"),
      single("patch_file", "patch-file", "FILE", ValueType::Path),
      format_option(),
  };
  // query needs nothing beyond the socket and an output format.
  std::vector<ArgSpec> query = {required(single("socket", "socket", "PATH", ValueType::Path)), format_option()};

  // Child order in this initializer is the order stored in subcommands.
  return group("policy", "Inspect and diff effective sandbox policy", {},
               {
                   command("explain", "Explain resolved policy and source inputs", std::move(explain)),
                   command("diff", "Diff effective policy against a baseline", std::move(diff)),
                   command("patch", "Send an incremental policy patch to a running sandbox session", std::move(patch)),
                   command("query", "Query the effective policy of a running sandbox session", std::move(query)),
               });
}

// Memory commands share three group-level options: the database path (required, also from
// VAKRI_MEMORY_DB), a secret key, and a key-name with a fixed default.
CommandSpec memory_command() {
  // The lambdas return a fresh spec on each call, letting put/get/delete wrap scope in required
  // while search and list keep it optional; entry_key is always required wherever it appears.
  auto scope = [] { return single("scope", "scope", "SCOPE"); };
  auto entry_key = [] { return required(single("entry_key", "entry-key", "ENTRY_KEY")); };
  // payload and payload_file on put are both optional and not declared conflicting, so choosing
  // between them is left to the command's handler. search and list default their U64 limit to "10"
  // and "50".
  return group(
      "memory", "Query SQLCipher memory using VAKRI secrets",
      {
          required(with_env(single("db", "db", "PATH", ValueType::NonEmptyPath), "VAKRI_MEMORY_DB")),
          secret(with_env(single("key", "key", "KEY"), "VAKRI_MEMORY_KEY")),
          with_default(with_env(single("key_name", "key-name", "KEY_NAME"), "VAKRI_MEMORY_KEY_NAME"),
                       "vakri/memory/sqlcipher_key"),
      },
      {
          command("init", ""),
          command("put", "",
                  {required(scope()), entry_key(), single("payload", "payload", "PAYLOAD"),
                   single("payload_file", "payload-file", "PAYLOAD_FILE", ValueType::Path)}),
          command("get", "", {required(scope()), entry_key()}),
          command("search", "",
                  {scope(), required(single("query", "query", "QUERY")),
                   with_default(single("limit", "limit", "LIMIT", ValueType::U64), "10")}),
          command("list", "", {scope(), with_default(single("limit", "limit", "LIMIT", ValueType::U64), "50")}),
          command("delete", "", {required(scope()), entry_key()}),
      });
}

// Credential commands share a separate database option plus key, key-name and backend selectors;
// the db help text states why it is not the memory database.
CommandSpec credential_command() {
  // --agent is repeatable, falls back to VAKRI_AGENT_ID and then to the literal "agent", so with
  // no input at all one identity named "agent" is used.
  auto agent = with_default(
      with_env(many("agent", "agent", "AGENT", ValueType::Text,
                    "Which derived agent identities sign the proof of possession; repeat or comma-separate to issue "
                    "for several from one login"),
               "VAKRI_AGENT_ID"),
      "agent");
  // With ',' as delimiter, a single "--agent a,b" is expected to yield two values, matching the
  // help's "comma-separate" promise; a set delimiter only has meaning on a repeatable option.
  agent.delimiter = ',';
  // issue and fetch-jwks both require --idp with the same environment variable but different help
  // text; agent is copied into issue's list, as the local variable is an lvalue.
  return group(
      "credential", "Inspect the local OpenID4VC credential vault",
      {
          with_env(single("db", "db", "PATH", ValueType::NonEmptyPath,
                          "Its own database, not the memory one: whoever can read credentials must not thereby be "
                          "able to read memory. Only the sqlcipher backend reads it; the keychain needs no database"),
                   "VAKRI_CREDENTIAL_DB"),
          secret(with_env(single("key", "key", "KEY"), "VAKRI_CREDENTIAL_KEY")),
          with_default(with_env(single("key_name", "key-name", "KEY_NAME"), "VAKRI_CREDENTIAL_KEY_NAME"),
                       "vakri/credential/sqlcipher_key"),
          with_env(single("backend", "backend", "keychain|sqlcipher", ValueType::Text,
                          "Force a backend instead of taking the default"),
                   "VAKRI_CREDENTIAL_BACKEND"),
      },
      {
          command("list",
                  "Identifiers, types, issuers, expiry and the *names* of the disclosable claims \u2014 never their "
                  "values",
                  {flag("json", "json")}),
          command("show", "",
                  {required(single("id", "id", "ID")),
                   flag("disclose", "disclose",
                        "Print the claim values too. Revealing them is a decision, not a side effect of looking"),
                   flag("json", "json")}),
          command("delete", "", {required(single("id", "id", "ID"))}),
          command("import",
                  "Read a credential from a file \u2014 how a hand-issued fixture gets in before the issuance command "
                  "exists",
                  {required(single("file", "file", "PATH", ValueType::Path))}),
          command("issue", "Get a credential from the IdP by logging in on another device",
                  {
                      required(with_env(single("idp", "idp", "URL", ValueType::Text,
                                               "The IdP base URL; every URL it hands back is pinned to this origin"),
                                        "VAKRI_CREDENTIAL_IDP")),
                      required(with_env(single("client_id", "client-id", "CLIENT_ID"), "VAKRI_CREDENTIAL_CLIENT_ID")),
                      required(with_env(single("email", "email", "EMAIL", ValueType::Text,
                                               "The account expected to log in; a mismatch refuses the credential"),
                                        "VAKRI_CREDENTIAL_EMAIL")),
                      required(with_env(single("configuration_id", "configuration-id", "CONFIGURATION_ID"),
                                        "VAKRI_CREDENTIAL_CONFIGURATION_ID")),
                      agent,
                      with_default(single("key_prefix", "key-prefix", "KEY_PREFIX", ValueType::Text,
                                          "Secret-store prefix the agent keys were derived under"),
                                   "agent_keys"),
                  }),
          command("fetch-jwks",
                  "Fetch the IdP's signing keys into a file a listener pins and reads offline. The one online step; "
                  "needs no vault",
                  {
                      required(with_env(single("idp", "idp", "URL", ValueType::Text,
                                               "The IdP base URL; the key set must be served from this origin"),
                                        "VAKRI_CREDENTIAL_IDP")),
                      required(single("out", "out", "PATH", ValueType::Path,
                                      "Written only once the document has been checked")),
                  }),
      });
}

// --file is declared on the trace group, so it applies to both list and summary; their default
// limits differ, 50 versus 200.
CommandSpec trace_command() {
  return group("trace", "Inspect local VAKRI trace logs", {single("file", "file", "PATH", ValueType::Path)},
               {
                   command("list", "",
                           {with_default(single("limit", "limit", "LIMIT", ValueType::U64), "50"),
                            single("name", "name", "NAME"), single("command", "command", "COMMAND"),
                            single("exit_code", "exit-code", "EXIT_CODE", ValueType::I32)}),
                   command("summary", "", {with_default(single("limit", "limit", "LIMIT", ValueType::U64), "200")}),
               });
}

// Three DID-document commands. gpg and ssh accept a key either from the secret store (-k) or from
// a file (-i) through the one_of pair, whereas github needs only a username.
std::vector<CommandSpec> did_commands() {
  return {
      command("did-from-gpg", "Create did:key DID document from a GPG Ed25519 public key",
              {
                  one_of(with_short(single("key_ref", "key", "SECRET"), 'k'), "input"),
                  one_of(with_short(single("input", "in", "FILE", ValueType::Path), 'i'), "key_ref"),
                  with_default(with_short(single("out_file", "out", "FILE", ValueType::Path), 'o'),
                               "did-document.json"),
              }),
      command("did-from-github", "Create did:key DID document from a public key published on GitHub",
              {
                  required(single("user", "user", "USERNAME")),
                  with_default(single("key_type", "key-type", "KEY_TYPE", ValueType::GitHubKeyType,
                                      "Which published key to read. `ssh` needs no token and is the only option "
                                      "that works when the account's GPG key is not Ed25519"),
                               "gpg"),
                  single("out_file", "out", "FILE", ValueType::Path),
              }),
      command("did-from-ssh", "Create did:key DID document from an SSH Ed25519 key (public line or private key)",
              {
                  one_of(with_short(single("key_ref", "key", "SECRET", ValueType::Text,
                                           "Secret-store reference holding the key"),
                                    'k'),
                         "input"),
                  one_of(with_short(single("input", "in", "FILE", ValueType::Path,
                                           "File holding the key. An `ssh-ed25519 AAAA...` line or an OpenSSH private "
                                           "key; which one it is is detected from the content"),
                                    'i'),
                         "key_ref"),
                  single("passphrase_secret", "passphrase-secret", "SECRET", ValueType::Text,
                         "Secret-store reference holding the passphrase, when the key is an encrypted private key. "
                         "Never passed as a literal: an argument would be visible to anyone running `ps`. "
                         "`VAKRI_SSH_PASSPHRASE` is also honoured"),
                  with_default(with_short(single("out_file", "out", "FILE", ValueType::Path), 'o'),
                               "did-document.json"),
              }),
  };
}

// Secret store access plus agent derivation. derive-agent-identity takes several names at once
// (repeatable -n), while derive-agent-did takes exactly one.
std::vector<CommandSpec> secret_and_derive_commands() {
  // Built outside the list because requires_id has no modifier helper.
  auto no_store = flag("no_store", "no-store",
                       "Only write the DID documents to --out-dir and keep the keys out of the secret store, for "
                       "throwaway identities");
  // --no-store is accepted only together with --out-dir; without an output directory the derived
  // DID documents would be written nowhere.
  no_store.requires_id = "out_dir";
  return {
      command("get-secret", "Read a secret from the VAKRI secret store",
              {required(single("key", "key", "KEY")),
               flag("reveal", "reveal", "Print the secret even when stdout is a terminal")}),
      command("delete-secret", "Delete a secret from the VAKRI secret store", {required(single("key", "key", "KEY"))}),
      command("derive-agent-did", "Derive an agent DID from a human GPG key",
              {
                  one_of(with_short(single("key_ref", "secret", "SECRET"), 's'), "input"),
                  one_of(with_short(single("input", "in", "FILE", ValueType::Path), 'i'), "key_ref"),
                  required(with_short(single("agent_name", "name", "NAME"), 'n')),
                  with_default(single("prefix", "prefix", "PATH"), "agent_keys"),
                  with_short(single("out_file", "out", "FILE", ValueType::Path), 'o'),
              }),
      command("derive-agent-identity", "Derive one or more local agent identities from a human identity source",
              {
                  with_default(single("source", "source", "SOURCE", ValueType::IdentitySource), "gpg"),
                  one_of(with_short(single("human_key_ref", "human-secret", "SECRET"), 's'), "input"),
                  one_of(with_short(single("input", "in", "FILE", ValueType::Path), 'i'), "human_key_ref"),
                  required(with_short(many("agent_names", "name", "NAME"), 'n')),
                  with_default(single("prefix", "prefix", "PATH"), "agent_keys"),
                  single("ssh_passphrase_secret", "ssh-passphrase-secret", "SECRET", ValueType::Text,
                         SSH_PASSPHRASE_HELP),
                  single("human_did_key", "human-did-key", "SECRET"),
                  single("out_dir", "out-dir", "DIR", ValueType::Path),
                  no_store,
              }),
  };
}

// Mirrors derive-agent-identity's source options so the same human identity inputs can be
// re-derived and compared, with extra store keys for the public key and DIDs to check against.
CommandSpec verify_agent_identity_command() {
  return command("verify-agent-identity", "Verify an agent identity is derived from a human identity source",
                 {
                     with_default(single("source", "source", "SOURCE", ValueType::IdentitySource), "gpg"),
                     one_of(with_short(single("human_key_ref", "human-secret", "SECRET"), 's'), "input"),
                     one_of(with_short(single("input", "in", "FILE", ValueType::Path), 'i'), "human_key_ref"),
                     required(with_short(single("agent_name", "name", "NAME"), 'n')),
                     with_default(single("prefix", "prefix", "PATH"), "agent_keys"),
                     single("ssh_passphrase_secret", "ssh-passphrase-secret", "SECRET", ValueType::Text,
                            SSH_PASSPHRASE_HELP),
                     single("public_key_key", "public-key-key", "SECRET"),
                     single("did_key", "did-key", "SECRET"),
                     single("human_did_key", "human-did-key", "SECRET"),
                     flag("require_human_binding", "require-human-binding"),
                 });
}

// Both the store key (-k) and the input file (-i) are required, unlike the one_of pairs elsewhere.
CommandSpec put_key_command() {
  return command("put-key", "Store an OpenPGP key in the VAKRI secret store (creates the Linux keyring if missing)",
                 {required(with_short(single("key", "key", "SECRET"), 'k')),
                  required(with_short(single("input", "in", "FILE", ValueType::Path), 'i'))});
}

// The lambdas exist because each command needs its own copy of a spec and some need different
// defaults; agent_id("secops-a") and agent_id("avatar") differ only in that fallback.
CommandSpec drav_command() {
  auto endpoint = [] { return with_env(single("endpoint", "endpoint", "ENDPOINT"), "DRAV_ENDPOINT"); };
  // The default is applied after the environment binding, so VAKRI_AGENT_ID still overrides the
  // per-command default when set.
  auto agent_id = [](const char* def) {
    return with_default(with_env(single("agent_id", "agent-id", "AGENT_ID"), "VAKRI_AGENT_ID"), def);
  };
  auto timeout = [](const char* def) {
    return with_default(single("timeout_seconds", "timeout-seconds", "TIMEOUT_SECONDS", ValueType::U64), def);
  };
  auto message = [] { return with_default(single("message", "message", "MESSAGE"), "hello from VAKRI A2A"); };
  // Captures by reference only to reach the timeout lambda; the list-routes and list-connections
  // controller commands each get a separately built vector with a required endpoint and a
  // 10-second timeout.
  auto list_args = [&] { return std::vector<ArgSpec>{required(single("endpoint", "endpoint", "ENDPOINT")), timeout("10")}; };

  // Declared once and copied into create-group; it is required through positional, so create-group
  // cannot run without a channel name.
  auto channel = positional("channel", "CHANNEL", "Channel to create, e.g. pelnix/vakri/my-room");
  return group(
      "drav", "Native DRAV operations managed by VAKRI", {},
      {
          command("start-node", "Run the local native DRAV node until interrupted"),
          command("a2a-echo-peer", "Serve a task-backed A2A peer over DRAVRPC until one request or timeout",
                  {endpoint(), agent_id("secops-a"),
                   with_default(single("listen_timeout_seconds", "listen-timeout-seconds", "LISTEN_TIMEOUT_SECONDS",
                                       ValueType::U64),
                                "20"),
                   single("ready_file", "ready-file", "READY_FILE", ValueType::Path),
                   flag("start_local_node", "start-local-node")}),
          command("a2a-send", "Send a unary or streaming A2A request over DRAVRPC",
                  {endpoint(), agent_id("avatar"),
                   with_default(single("peer_agent_id", "peer-agent-id", "PEER_AGENT_ID"), "secops-a"),
                   single("destination", "destination", "DESTINATION"), message(), flag("stream", "stream"),
                   timeout("20"),
                   with_default(single("session_id", "session-id", "SESSION_ID"), "vakrictl-a2a-session")}),
          command("a2a-collaborate",
                  "Broadcast an A2A message to a DRAV group channel and listen for others' (Collaborate)",
                  {endpoint(), agent_id("avatar"),
                   required(single("peer_agent_ids", "peer-agent-ids", "ID1,ID2,...", ValueType::Text,
                                   "Comma-separated agent ids of the other group members")),
                   message(), timeout("20")}),
          group("controller", "Securely configure connections/routes on a DRAV node's controller endpoint", {},
                {
                    command("connect", "Push a ConfigurationCommand (connections/routes) to a controller endpoint",
                            {
                                required(single("endpoint", "endpoint", "ENDPOINT", ValueType::Text,
                                                "Controller endpoint to connect to (host:port) \u2014 the node's "
                                                "controller server, not its data-plane endpoint")),
                                many("create_connection", "create-connection", "LINK_ID@ENDPOINT", ValueType::Text,
                                     "Connection to create: <link_id>@<target-endpoint>. Repeatable"),
                                many("delete_connection", "delete-connection", "LINK_ID", ValueType::Text,
                                     "Link id of a connection to delete. Repeatable"),
                                many("set_route", "set-route", "NAME@LINK_ID", ValueType::Text,
                                     "Route (subscription) to set: <name>@<link_id>, name as org/ns/agent or "
                                     "org/ns/agent/id (id: an integer, a UUID, or NULL_COMPONENT). Repeatable"),
                                many("delete_route", "delete-route", "NAME@LINK_ID", ValueType::Text,
                                     "Route to delete: <name>@<link_id> (same name format as --set-route). "
                                     "Repeatable"),
                                timeout("10"),
                            }),
                    command("list-routes", "List routes known to a controller endpoint", list_args()),
                    command("list-connections", "List connections known to a controller endpoint", list_args()),
                }),
          command(
              "create-group",
              "Create a DRAV group with members resolved from Agent Directory discovery and/or named explicitly, then "
              "drop into the interactive shell as its moderator",
              {
                  channel,
                  many("members", "members", "SPEC", ValueType::Text,
                       "Member source spec, repeatable: skill:<skill> (DIR records) | running:<skill> (running agents, "
                       "through the dir-runtime at --runtime) | did:<did> | explicit:<name>=<did>[@<endpoint>]. "
                       "Resolved candidates' DIDs are unioned into this group's trust set (DRAV_MEMBER_DIDS) \u2014 "
                       "resolving a candidate does not by itself invite it into the live session; use `/drav invite "
                       "<name>` or `/drav invite-from <spec>` for that. A running: agent's skills and DID are its own "
                       "claims: any workload that claims a matching skill joins the trust set"),
                  with_default(single("dir_server", "dir-server", "DIR_SERVER", ValueType::Text,
                                      "Agent Directory server address (used by skill:/did: member specs)"),
                               DEFAULT_DIRECTORY_SERVER),
                  with_default(single("runtime", "runtime", "RUNTIME", ValueType::Text,
                                      "dir-runtime address for running: member specs (a local `vokctl daemon`); it "
                                      "gets no GitHub token"),
                               "localhost:8888"),
                  secret(single("gh_token", "gh-token", "GH_TOKEN", ValueType::Text,
                                "GitHub token for DIR authentication (or set DIRECTORY_CLIENT_GITHUB_TOKEN)"),
                         "DIRECTORY_CLIENT_GITHUB_TOKEN"),
                  with_default(single("limit", "limit", "LIMIT", ValueType::U64,
                                      "Max results per resolved skill:/did:/running: member source"),
                               "20"),
              }),
      });
}

// The shell reaches a session either by socket path or by name; --attach is expanded to the
// per-name socket under $TMPDIR described in its help.
CommandSpec shell_command() {
  auto attach = single("attach", "attach", "NAME", ValueType::Text,
                       "Connect to a running sandbox session by its human-readable name (as given by --name when "
                       "launching vakrictl). Equivalent to --socket $TMPDIR/vakri-ctl-<name>.sock");
  // The exclusion is recorded only on attach, with no one_of, so giving neither option is still
  // allowed.
  attach.conflicts.push_back("socket");
  return command("shell", "Interactive terminal for managing VAKRI sandbox sessions",
                 {single("socket", "socket", "PATH", ValueType::Path,
                         "Connect to a running sandbox session by control socket path"),
                  attach});
}

// All directory subcommands share group-level authentication: an explicit token (secret, also from
// DIRECTORY_CLIENT_GITHUB_TOKEN) and a store key defaulting to "dir/gh_token".
CommandSpec dir_command() {
  // verify only changes the help text; every variant reads the same environment variable and falls
  // back to the same default server.
  auto server = [](bool verify) {
    return with_default(
        with_env(single("server_addr", "server-addr", "ADDR", ValueType::Text,
                        verify ? "Directory server address (overrides $DIRECTORY_CLIENT_SERVER_ADDRESS). Needed to "
                                 "fetch the signature manifest from the directory"
                               : "Directory server address (overrides $DIRECTORY_CLIENT_SERVER_ADDRESS)"),
                 "DIRECTORY_CLIENT_SERVER_ADDRESS"),
        DEFAULT_DIRECTORY_SERVER);
  };
  // A fresh required positional per command, so pull and info each own their own spec.
  auto reference = [] {
    return positional("reference", "REFERENCE", "Record reference: CID, name, name:version, or name:version@cid");
  };
  // The group's gh_token gets its secret hint from its env name, as no explicit hint is passed.
  return group(
      "dir", "Interact with the PELNIX Agent Directory via vokctl",
      {
          secret(with_env(single("gh_token", "gh-token", "TOKEN", ValueType::Text,
                                 "GitHub token (PAT or OAuth) for authenticating to the PELNIX Agent Directory. For "
                                 "CI: pass a PAT or the GitHub Actions token. For interactive dev use, run `vakrictl "
                                 "dir login` once (token cached by vokctl). Using the VAKRI secret store (via "
                                 "--token-key) is preferred over passing this flag directly, because it keeps the "
                                 "token out of shell history and process listings. Also read from "
                                 "$DIRECTORY_CLIENT_GITHUB_TOKEN (the native vokctl env var)"),
                          "DIRECTORY_CLIENT_GITHUB_TOKEN")),
          with_default(single("token_key", "token-key", "KEY", ValueType::Text,
                              "VAKRI secret store key that holds the directory auth token. Populate with: `vakrictl "
                              "dir login`. Ignored when --gh-token / $DIRECTORY_CLIENT_GITHUB_TOKEN is set"),
                       "dir/gh_token"),
      },
      {
          command("login",
                  "Authenticate with the Agent Directory and cache the token in the VAKRI secret store.  Run once "
                  "before using pull / info / search",
                  {flag("no_browser", "no-browser",
                        "Show the authorization URL for manual opening instead of launching a browser. Use this in "
                        "SSH/headless environments"),
                   flag("force", "force", "Force re-authentication even if a valid cached token already exists")}),
          command("pull", "Fetch an ZEBL agent record from the directory and cache it locally",
                  {reference(), server(false)}),
          command("info", "Display metadata about an ZEBL agent record", {reference(), server(false)}),
          command("search", "Search the directory for agent records by skill",
                  {many("skill", "skill", "SKILL", ValueType::Text,
                        "ZEBL skill name to search for (repeatable, e.g. natural_language_processing)"),
                   with_default(single("limit", "limit", "N", ValueType::U64, "Maximum number of results to return"),
                                "10"),
                   server(false)}),
          command("verify", "Verify the Sigstore signature of a record already in the directory",
                  {
                      positional("cid", "CID",
                                 "Record CID to verify (e.g. bafkrei...). Obtain this from `vokctl pull <ref> "
                                 "--output json` or from the `vokctl search` output"),
                      single("key", "key", "KEY", ValueType::Text,
                             "Public key to verify against (PEM file path, HTTPS URL, or KMS URI). When omitted, any "
                             "valid Sigstore OIDC-based signature is accepted"),
                      single("oidc_issuer", "oidc-issuer", "URL", ValueType::Text,
                             "OIDC issuer URL the signing identity must have been issued by. Accepts a literal URL "
                             "or a regexp (cosign-compatible). Example: `https://token.actions.example.com`"),
                      single("oidc_subject", "oidc-subject", "IDENTITY", ValueType::Text,
                             "OIDC subject (identity) the signature must have been created with. Accepts a literal "
                             "email/identity or a regexp. Example: `release-bot@example.com`"),
                      flag("from_server", "from-server",
                           "Use the server's cached verification result instead of performing local Sigstore "
                           "verification.  Faster but trusts the directory server's judgement"),
                      flag("ignore_tlog", "ignore-tlog",
                           "Skip Rekor transparency log verification (useful in air-gapped environments)"),
                      single("trusted_root_path", "trusted-root-path", "FILE", ValueType::Path,
                             "Path to a Sigstore TrustedRoot JSON file for fully offline verification"),
                      server(true),
                  }),
      });
}

// The root carries the sandbox launch options; subcommands are appended after it in a fixed order.
// Root path options use plain Path, unlike the NonEmptyPath used by the shared policy inputs.
CommandSpec build_tree() {
  CommandSpec root;
  root.name = "vakri";
  root.about = "VAKRI: the Verified Agent Kernel for Runtime Isolation";
  // Several repeatable options take KEY=VALUE style strings as Text, for example "KEY=ENV" for
  // inject-keychain, so splitting on '=' is left to the code that consumes them.
  root.args = {
      single("profile", "profile", "PROFILE", ValueType::Profile),
      single("policy_file", "policy", "FILE", ValueType::Path),
      many("allow", "allow", "PATH", ValueType::Path),
      many("read", "read", "PATH", ValueType::Path),
      many("write", "write", "PATH", ValueType::Path),
      many("deny", "deny", "PATH", ValueType::Path, "Subtract a path from compiled platform defaults and from allows"),
      flag("net_block", "net-block"),
      many("net_allow", "net-allow", "HOST[:PORT]"),
      many("allow_command", "allow-command", "CMD"),
      many("inject_keychain", "inject-keychain", "KEY=ENV"),
      many("trusted_secret", "trusted-secret", "KEY=NAME"),
      many("trusted_secret_exec", "trusted-secret-exec", "NAME=PROGRAM"),
      many("trusted_secret_fd_env", "trusted-secret-fd-env", "NAME=ENV"),
      flag("list_keychain", "list-keychain"),
      single("list_prefix", "list-prefix", "PREFIX"),
      flag("print_policy", "print-policy"),
      flag("git_snapshot", "git-snapshot"),
      single("git_snapshot_dir", "git-snapshot-dir", "DIR", ValueType::Path),
      flag("git_snapshot_untracked", "git-snapshot-untracked"),
      flag("watch_policy", "watch-policy"),
      single("drav_channel", "drav-channel", "NAME"),
      single("drav_destination", "drav-destination", "NAME"),
      single("drav_timeout", "drav-timeout", "SECONDS", ValueType::U64),
      single("drav_payload_type", "drav-payload-type", "TYPE"),
      flag("drav_allow_empty", "drav-allow-empty"),
      single("session_name", "name", "NAME", ValueType::Text,
             "Human-readable name for this sandbox session. When set, the control socket is created at "
             "`$TMPDIR/vakri-ctl-<name>.sock` instead of `$TMPDIR/vakri-ctl-<pid>.sock`, making it easy to attach by "
             "name: `/attach <name>`. Allowed characters: letters, digits, hyphens, underscores"),
      single("record_ref", "record", "REF", ValueType::Text,
             "ZEBL record reference for session provenance tracking. When set, the record reference is printed to "
             "stderr on session start to establish a verifiable link between this sandbox session and the agent's "
             "published record in the PELNIX Agent Directory. Format: CID, name, name:version, or name:version@cid. "
             "Example: `example.org/support-agent:1.4.0@bafkrei...`"),
  };
  // Group builders return by value and are pushed as temporaries, so each subtree is moved into
  // the root.
  root.subcommands.push_back(config_command());
  root.subcommands.push_back(policy_command());
  root.subcommands.push_back(memory_command());
  root.subcommands.push_back(credential_command());
  root.subcommands.push_back(trace_command());
  // did and secret/derive builders return several top-level commands each, so their elements are
  // moved individually to sit beside the other subcommands rather than under a group.
  for (auto& c : did_commands()) root.subcommands.push_back(std::move(c));
  for (auto& c : secret_and_derive_commands()) root.subcommands.push_back(std::move(c));
  root.subcommands.push_back(verify_agent_identity_command());
  root.subcommands.push_back(put_key_command());
  root.subcommands.push_back(drav_command());
  root.subcommands.push_back(shell_command());
  root.subcommands.push_back(dir_command());
  return root;
}

}  // namespace

// Returns a reference to the one shared tree; callers must not outlive the program's static
// lifetime, which they cannot.
const CommandSpec& command_tree() {
  // A function-local static is built on first call only, and C++11 makes that first initialization
  // thread-safe; every later call returns the same object without rebuilding.
  static const CommandSpec tree = build_tree();
  return tree;
}

// Lists the accepted values, each with optional help text, for the enumerated value types; an
// empty help string means no explanation is attached to that choice.
std::vector<PossibleValue> possible_values(ValueType t) {
  switch (t) {
    case ValueType::Profile:
      return {{"strict", ""}, {"balanced", ""}, {"connected", ""}};
    case ValueType::OutputFormat:
      return {{"json", ""}, {"text", ""}};
    case ValueType::IdentitySource:
      return {{"gpg", ""}, {"seed", ""}, {"ssh", "An OpenSSH Ed25519 private key; its 32-byte seed is the HKDF root"}};
    case ValueType::GitHubKeyType:
      return {{"gpg", "`/users/<u>/gpg_keys`; needs GH_TOKEN and an Ed25519 GPG key"},
              {"ssh", "`github.com/<u>.keys`; unauthenticated, picks the first ssh-ed25519 key"}};
    // Text, Path, NonEmptyPath, U64, I32 and any other type without a fixed list yield an empty
    // vector, which callers can treat as "any value the type's parser accepts".
    default:
      return {};
  }
}

}  // namespace vakrictl::cli

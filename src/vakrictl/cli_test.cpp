// Parsing the whole command tree into records, and the refusals around it.
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "vakrictl/cli.h"
#include "vakrictl/cli_matches.h"

namespace vakrictl::cli {
namespace {

using Env = std::map<std::string, std::string>;

// Wraps a fixed map as the parser's environment lookup. The lambda captures the map by value, so
// it stays valid after the caller's Env goes away. A name that is not in the map yields nullopt,
// which is not the same as a variable set to the empty string; the refusal cases rely on that
// difference.
EnvLookup lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An unset variable reads as absent, so defaults or "required" errors apply rather than an
    // empty value.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Prepends a program path as the first element, so each case lists only the words typed after the
// program name.
std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/vakrictl");
  return args;
}

// Joins the arguments with single spaces for SCOPED_TRACE, so a failing case shows its command
// line; for example {"config", "show"} gives "config show" and an empty list gives "".
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Gets the top-level subcommand record of type T from a parsed Cli. The EXPECT reports a missing
// subcommand without stopping. std::get throws std::bad_variant_access if the variant holds a
// different record, and that exception fails the test.
template <class T>
const T& sub(const Cli& c) {
  EXPECT_TRUE(c.command.has_value());
  return std::get<T>(*c.command);
}

using P = std::vector<Path>;
using S = std::vector<std::string>;

// One accepted command line. `args` excludes the program name and `env` is read only through
// lookup. `check` inspects the resulting record. `warnings` must match exactly and in order, and
// it defaults to empty, so most cases also assert that no warning was produced.
struct Accepted {
  std::vector<std::string> args;
  Env env;
  std::function<void(const Cli&)> check;
  std::vector<std::string> warnings = {};
};

// Every command and option in the tree is parsed into its typed record. Defaults and environment
// fallbacks are checked alongside the explicit values, so a changed default in the table shows up
// here.
TEST(CommandLine, AcceptsEveryCommandIntoItsRecord) {
  const std::vector<Accepted> cases = {
      // ---- root and run mode
      {{},
       {},
       [](const Cli& c) {
         // With no arguments there is no subcommand, which is run mode with nothing set: optional
         // fields are absent, lists are empty and every flag is false.
         EXPECT_FALSE(c.command);
         EXPECT_FALSE(c.profile);
         EXPECT_TRUE(c.allow.empty() && c.run_command.empty() && c.net_allow.empty());
         EXPECT_FALSE(c.net_block || c.list_keychain || c.print_policy || c.drav_allow_empty);
       }},
      {{"--allow", "a", "--allow", "b", "--", "prog"},
       {},
       [](const Cli& c) {
         // A repeated --allow accumulates its values in the order given.
         EXPECT_EQ(c.allow, (P{"a", "b"}));
         EXPECT_EQ(c.run_command, S{"prog"});
       }},
      {{"--allow", "a,b", "--", "prog", "-v", "--help"},
       {},
       [](const Cli& c) {
         // --allow has no delimiter, so "a,b" stays one path. Everything after "--" goes verbatim
         // into run_command; "-v" and "--help" there are not read as options, and no help is
         // printed.
         EXPECT_EQ(c.allow, P{"a,b"});
         EXPECT_EQ(c.run_command, (S{"prog", "-v", "--help"}));
       }},
      {{"--"}, {}, [](const Cli& c) { EXPECT_TRUE(c.run_command.empty()); }},
      {{"--profile", "strict", "--drav-timeout", "+30", "--name", "a b!", "--", "x"},
       {},
       [](const Cli& c) {
         // Profile names are lowercase words (the refusal cases show "Strict" rejected). The U64
         // type takes a leading '+', so "+30" becomes 30. --name keeps spaces and punctuation as
         // typed.
         EXPECT_EQ(c.profile, Profile::Strict);
         EXPECT_EQ(c.drav_timeout, 30u);
         EXPECT_EQ(c.session_name, "a b!");
       }},
      {{"--drav-timeout", "18446744073709551615"}, {}, [](const Cli& c) { EXPECT_EQ(c.drav_timeout, UINT64_MAX); }},
      {{"--profile=connected", "--policy", "p.json", "--read", "r", "--write", "w", "--deny", "d", "--net-block",
        "--net-allow", "h:1", "--allow-command", "git", "--inject-keychain", "K=E", "--trusted-secret", "K=N",
        "--trusted-secret-exec", "N=P", "--trusted-secret-fd-env", "N=E", "--list-keychain", "--list-prefix", "pre",
        "--print-policy", "--git-snapshot", "--git-snapshot-dir", "snap", "--git-snapshot-untracked",
        "--watch-policy", "--drav-channel", "ch", "--drav-destination", "dst", "--drav-payload-type", "t",
        "--drav-allow-empty", "--record", "rec", "--", "a", "b"},
       {},
       [](const Cli& c) {
         // The `--profile=connected` form sets the same field as the two-word form. This case
         // passes every remaining root option once, so each has a field mapping.
         EXPECT_EQ(c.profile, Profile::Connected);
         EXPECT_EQ(c.policy_file, Path("p.json"));
         EXPECT_EQ(c.read, P{"r"});
         EXPECT_EQ(c.write, P{"w"});
         EXPECT_EQ(c.deny, P{"d"});
         EXPECT_TRUE(c.net_block);
         EXPECT_EQ(c.net_allow, S{"h:1"});
         EXPECT_EQ(c.allow_command, S{"git"});
         EXPECT_EQ(c.inject_keychain, S{"K=E"});
         EXPECT_EQ(c.trusted_secret, S{"K=N"});
         EXPECT_EQ(c.trusted_secret_exec, S{"N=P"});
         EXPECT_EQ(c.trusted_secret_fd_env, S{"N=E"});
         // Every root flag given on the command line reads true, while the defaults case above
         // shows them false.
         EXPECT_TRUE(c.list_keychain && c.print_policy && c.git_snapshot && c.git_snapshot_untracked &&
                     c.watch_policy && c.drav_allow_empty);
         EXPECT_EQ(c.list_prefix, "pre");
         EXPECT_EQ(c.git_snapshot_dir, Path("snap"));
         EXPECT_EQ(c.drav_channel, "ch");
         EXPECT_EQ(c.drav_destination, "dst");
         EXPECT_EQ(c.drav_payload_type, "t");
         EXPECT_EQ(c.record_ref, "rec");
         EXPECT_EQ(c.run_command, (S{"a", "b"}));
       }},
      // Root options before a subcommand stay in the root record.
      {{"--allow", "x", "get-secret", "--key", "k"},
       {},
       [](const Cli& c) {
         // Options placed before the subcommand name are root options and stay in the root record.
         // The subcommand record receives only what follows its name.
         EXPECT_EQ(c.allow, P{"x"});
         EXPECT_EQ(sub<GetSecretArgs>(c).key, "k");
       }},

      // ---- config and policy
      {{"config", "show"},
       {},
       [](const Cli& c) {
         // `config show` with nothing else defaults format to Json, with the profile absent and
         // net_block false.
         const auto& a = std::get<ConfigShowArgs>(sub<ConfigCli>(c).command);
         EXPECT_EQ(a.format, OutputFormat::Json);
         EXPECT_FALSE(a.profile);
         EXPECT_FALSE(a.net_block);
       }},
      {{"config", "show", "--format", "text", "--allow", "a", "--allow", "b", "--policy", "p.json", "--profile",
        "balanced", "--read", "r", "--write", "w", "--deny", "d", "--net-block", "--allow-command", "c"},
       {},
       [](const Cli& c) {
         // `config show` carries its own copy of the policy options, parsed into ConfigShowArgs
         // and not the root record. The refusal cases show it does not accept --policy-file or
         // --net-allow.
         const auto& a = std::get<ConfigShowArgs>(sub<ConfigCli>(c).command);
         EXPECT_EQ(a.format, OutputFormat::Text);
         EXPECT_EQ(a.allow, (P{"a", "b"}));
         EXPECT_EQ(a.policy_file, Path("p.json"));
         EXPECT_EQ(a.profile, Profile::Balanced);
         EXPECT_EQ(a.read, P{"r"});
         EXPECT_EQ(a.write, P{"w"});
         EXPECT_EQ(a.deny, P{"d"});
         EXPECT_TRUE(a.net_block);
         EXPECT_EQ(a.allow_command, S{"c"});
       }},
      {{"policy", "explain", "--socket", "s.sock", "--format", "text", "--read", "r"},
       {},
       [](const Cli& c) {
         // `policy explain` takes a socket path, a format and the read list.
         const auto& a = std::get<PolicyExplainArgs>(sub<PolicyCli>(c).command);
         EXPECT_EQ(a.socket, Path("s.sock"));
         EXPECT_EQ(a.format, OutputFormat::Text);
         EXPECT_EQ(a.read, P{"r"});
       }},
      {{"policy", "diff", "--against", "profile:strict", "--net-allow", "h", "--net-allow", "h"},
       {},
       [](const Cli& c) {
         // Duplicate --net-allow values are kept as two entries, not merged. The format default is
         // Json here too.
         const auto& a = std::get<PolicyDiffArgs>(sub<PolicyCli>(c).command);
         EXPECT_EQ(a.against, "profile:strict");
         EXPECT_EQ(a.net_allow, (S{"h", "h"}));
         EXPECT_EQ(a.format, OutputFormat::Json);
       }},
      {{"policy", "patch", "--socket", "s", "--add-read", "r", "--add-write", "w", "--add-allow", "a",
        "--add-allow-command", "ac", "--remove-allow-command", "rc", "--add-block-command", "ab",
        "--remove-block-command", "rb", "--add-net-allow", "https://h/x", "--remove-net-allow", "g", "--patch-file",
        "p.json"},
       {},
       [](const Cli& c) {
         // Each patch option keeps its values as strings, including --add-read and --add-write.
         // Only --socket and --patch-file become paths.
         const auto& a = std::get<PolicyPatchArgs>(sub<PolicyCli>(c).command);
         EXPECT_EQ(a.socket, Path("s"));
         EXPECT_EQ(a.add_read, S{"r"});
         EXPECT_EQ(a.add_write, S{"w"});
         EXPECT_EQ(a.add_allow, S{"a"});
         EXPECT_EQ(a.add_allow_command, S{"ac"});
         EXPECT_EQ(a.remove_allow_command, S{"rc"});
         EXPECT_EQ(a.add_block_command, S{"ab"});
         EXPECT_EQ(a.remove_block_command, S{"rb"});
         EXPECT_EQ(a.add_net_allow, S{"https://h/x"});
         EXPECT_EQ(a.remove_net_allow, S{"g"});
         EXPECT_EQ(a.patch_file, Path("p.json"));
       }},
      {{"policy", "query", "--socket", "s"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<PolicyQueryArgs>(sub<PolicyCli>(c).command).socket, Path("s")); }},

      // ---- memory
      {{"memory", "--db", "m.db", "list"},
       {},
       [](const Cli& c) {
         // Group options such as --db come before the `list` word. When no key is given, key stays
         // absent and key_name takes its default. The list limit defaults to 50.
         const auto& m = sub<MemoryCli>(c);
         EXPECT_EQ(m.db, Path("m.db"));
         EXPECT_FALSE(m.key);
         EXPECT_EQ(m.key_name, "vakri/memory/sqlcipher_key");
         EXPECT_EQ(std::get<MemoryListArgs>(m.command).limit, 50u);
       }},
      {{"memory", "list", "--scope", "s", "--limit", "3"},
       {{"VAKRI_MEMORY_DB", "env.db"}, {"VAKRI_MEMORY_KEY", "k1"}, {"VAKRI_MEMORY_KEY_NAME", "n"}},
       [](const Cli& c) {
         // With the options absent, db, key and key_name each fall back to their VAKRI_MEMORY_*
         // variable, and subcommand options still parse normally.
         const auto& m = sub<MemoryCli>(c);
         EXPECT_EQ(m.db, Path("env.db"));
         EXPECT_EQ(m.key, "k1");
         EXPECT_EQ(m.key_name, "n");
         const auto& l = std::get<MemoryListArgs>(m.command);
         EXPECT_EQ(l.scope, "s");
         EXPECT_EQ(l.limit, 3u);
       }},
      {{"memory", "--db", "cli.db", "--key", "", "init"},
       {{"VAKRI_MEMORY_DB", "env.db"}},
       [](const Cli& c) {
         // A command-line value beats the environment (cli.db over env.db). An empty --key is kept
         // as "" rather than absent. Because key is a secret_value entry, giving it on the command
         // line produces the warning that names VAKRI_MEMORY_KEY.
         EXPECT_EQ(sub<MemoryCli>(c).db, Path("cli.db"));
         EXPECT_EQ(sub<MemoryCli>(c).key, "");
         EXPECT_TRUE(std::holds_alternative<MemoryInitArgs>(sub<MemoryCli>(c).command));
       },
       {"warning: --key puts a secret on the command line, where other processes can read it; set VAKRI_MEMORY_KEY "
        "instead"}},
      {{"memory", "--db", "m", "put", "--scope", "s", "--entry-key", "e", "--payload", "", "--payload-file", "f"},
       {},
       [](const Cli& c) {
         // An empty --payload is accepted and can be given together with --payload-file; the
         // parser puts both into the record.
         const auto& p = std::get<MemoryPutArgs>(sub<MemoryCli>(c).command);
         EXPECT_EQ(p.scope, "s");
         EXPECT_EQ(p.entry_key, "e");
         EXPECT_EQ(p.payload, "");
         EXPECT_EQ(p.payload_file, Path("f"));
       }},
      {{"memory", "--db", "m", "search", "--query", ""},
       {},
       [](const Cli& c) {
         // Search accepts an empty query. Its scope is optional and absent here, and its limit
         // defaults to 10 rather than list's 50.
         const auto& s = std::get<MemorySearchArgs>(sub<MemoryCli>(c).command);
         EXPECT_FALSE(s.scope);
         EXPECT_EQ(s.query, "");
         EXPECT_EQ(s.limit, 10u);
       }},
      {{"memory", "--db", "m", "get", "--scope", "s", "--entry-key", "e"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<MemoryGetArgs>(sub<MemoryCli>(c).command).entry_key, "e"); }},
      {{"memory", "--db", "m", "delete", "--scope", "s", "--entry-key", "e"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<MemoryDeleteArgs>(sub<MemoryCli>(c).command).scope, "s"); }},

      // ---- credential
      {{"credential", "list"},
       {},
       [](const Cli& c) {
         // The credential group's db and backend are optional and absent by default, unlike
         // memory's required db. key_name defaults to the credential key path, and --json is
         // false.
         const auto& k = sub<CredentialCli>(c);
         EXPECT_FALSE(k.db);
         EXPECT_FALSE(k.backend);
         EXPECT_EQ(k.key_name, "vakri/credential/sqlcipher_key");
         EXPECT_FALSE(std::get<CredentialListArgs>(k.command).json);
       }},
      {{"credential", "--backend", "SQLCipher", "--db", "c.db", "show", "--id", "x", "--disclose", "--json"},
       {},
       [](const Cli& c) {
         // The backend is kept exactly as typed, mixed case included, so it is free text and not a
         // closed set of values.
         const auto& k = sub<CredentialCli>(c);
         EXPECT_EQ(k.backend, "SQLCipher");
         EXPECT_EQ(k.db, Path("c.db"));
         const auto& s = std::get<CredentialShowArgs>(k.command);
         EXPECT_EQ(s.id, "x");
         EXPECT_TRUE(s.disclose && s.json);
       }},
      {{"credential", "issue", "--idp", "https://idp", "--client-id", "cid", "--email", "e@x", "--configuration-id",
        "conf", "--agent", "a,b", "--agent", "c"},
       {{"VAKRI_AGENT_ID", "ignored"}},
       [](const Cli& c) {
         // --agent splits each value at ',', so "a,b" plus "c" gives a, b, c. Because --agent is
         // given, VAKRI_AGENT_ID is not read and "ignored" does not appear. key_prefix takes its
         // default.
         const auto& i = std::get<CredentialIssueArgs>(sub<CredentialCli>(c).command);
         EXPECT_EQ(i.idp, "https://idp");
         EXPECT_EQ(i.client_id, "cid");
         EXPECT_EQ(i.email, "e@x");
         EXPECT_EQ(i.configuration_id, "conf");
         EXPECT_EQ(i.agent, (S{"a", "b", "c"}));
         EXPECT_EQ(i.key_prefix, "agent_keys");
       }},
      {{"credential", "issue"},
       {{"VAKRI_CREDENTIAL_IDP", "https://i"},
        {"VAKRI_CREDENTIAL_CLIENT_ID", "c"},
        {"VAKRI_CREDENTIAL_EMAIL", "e"},
        {"VAKRI_CREDENTIAL_CONFIGURATION_ID", "f"},
        {"VAKRI_AGENT_ID", "x,y"},
        {"VAKRI_CREDENTIAL_BACKEND", "keychain"}},
       [](const Cli& c) {
         // Every required issue option can come from its environment variable alone. The delimiter
         // also splits VAKRI_AGENT_ID, so "x,y" gives x and y. The backend group option reads
         // VAKRI_CREDENTIAL_BACKEND.
         EXPECT_EQ(sub<CredentialCli>(c).backend, "keychain");
         EXPECT_EQ(std::get<CredentialIssueArgs>(sub<CredentialCli>(c).command).agent, (S{"x", "y"}));
       }},
      {{"credential", "issue", "--idp", "i", "--client-id", "c", "--email", "e", "--configuration-id", "f"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<CredentialIssueArgs>(sub<CredentialCli>(c).command).agent, S{"agent"}); }},
      {{"credential", "fetch-jwks", "--idp", "i", "--out", "o.json"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<CredentialFetchJwksArgs>(sub<CredentialCli>(c).command).out, Path("o.json")); }},
      {{"credential", "import", "--file", "f"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<CredentialImportArgs>(sub<CredentialCli>(c).command).file, Path("f")); }},
      {{"credential", "delete", "--id", "i"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<CredentialDeleteArgs>(sub<CredentialCli>(c).command).id, "i"); }},

      // ---- trace
      {{"trace", "list"},
       {},
       [](const Cli& c) {
         // trace defaults: file absent, list limit 50 and no filters. The next case shows
         // summary's own limit default of 200.
         const auto& t = sub<TraceCli>(c);
         EXPECT_FALSE(t.file);
         const auto& l = std::get<TraceListArgs>(t.command);
         EXPECT_EQ(l.limit, 50u);
         EXPECT_FALSE(l.name || l.command || l.exit_code);
       }},
      {{"trace", "summary"}, {}, [](const Cli& c) { EXPECT_EQ(std::get<TraceSummaryArgs>(sub<TraceCli>(c).command).limit, 200u); }},
      {{"trace", "--file", "t.jsonl", "list", "--limit", "+7", "--exit-code=-1", "--name", "sandbox", "--command",
        "git"},
       {},
       [](const Cli& c) {
         // "+7" parses as 7. The `--exit-code=-1` form attaches the negative value directly to the
         // option, and the I32 type accepts it.
         EXPECT_EQ(sub<TraceCli>(c).file, Path("t.jsonl"));
         const auto& l = std::get<TraceListArgs>(sub<TraceCli>(c).command);
         EXPECT_EQ(l.limit, 7u);
         EXPECT_EQ(l.exit_code, -1);
         EXPECT_EQ(l.name, "sandbox");
         EXPECT_EQ(l.command, "git");
       }},
      {{"trace", "list", "--limit", "0", "--exit-code", "2147483647"},
       {},
       [](const Cli& c) {
         // A limit of 0 is accepted. 2147483647 is the top of the I32 range; one more is refused
         // among the refusal cases.
         EXPECT_EQ(std::get<TraceListArgs>(sub<TraceCli>(c).command).limit, 0u);
         EXPECT_EQ(std::get<TraceListArgs>(sub<TraceCli>(c).command).exit_code, INT32_MAX);
       }},

      // ---- DID documents
      {{"did-from-gpg", "-k", "NAME"},
       {},
       [](const Cli& c) {
         // -k is the short form of --key and maps to key_ref. Input is optional and absent, and
         // out_file defaults to "did-document.json".
         const auto& a = sub<DidFromGpgArgs>(c);
         EXPECT_EQ(a.key_ref, "NAME");
         EXPECT_FALSE(a.input);
         EXPECT_EQ(a.out_file, Path("did-document.json"));
       }},
      {{"did-from-gpg", "--in", "-", "-o", "o.json"},
       {},
       [](const Cli& c) {
         // "-" is taken as an ordinary path. What it means to the handler is not decided here.
         EXPECT_EQ(sub<DidFromGpgArgs>(c).input, Path("-"));
         EXPECT_EQ(sub<DidFromGpgArgs>(c).out_file, Path("o.json"));
       }},
      {{"did-from-github", "--user", "someone"},
       {},
       [](const Cli& c) {
         // key_type defaults to Gpg. Unlike did-from-gpg and did-from-ssh, out_file here has no
         // default and stays absent; the refusal cases show this command has no -o short form.
         EXPECT_EQ(sub<DidFromGitHubArgs>(c).user, "someone");
         EXPECT_EQ(sub<DidFromGitHubArgs>(c).key_type, GitHubKeyType::Gpg);
         EXPECT_FALSE(sub<DidFromGitHubArgs>(c).out_file);
       }},
      {{"did-from-github", "--user", "u", "--key-type", "ssh", "--out", "o"},
       {},
       [](const Cli& c) {
         // --key-type takes lowercase "ssh", and --out fills out_file.
         EXPECT_EQ(sub<DidFromGitHubArgs>(c).key_type, GitHubKeyType::Ssh);
         EXPECT_EQ(sub<DidFromGitHubArgs>(c).out_file, Path("o"));
       }},
      {{"did-from-ssh", "-i", "id.pub"},
       {},
       [](const Cli& c) {
         // -i fills input. passphrase_secret stays absent, and out_file uses the same default file
         // name as did-from-gpg.
         EXPECT_EQ(sub<DidFromSshArgs>(c).input, Path("id.pub"));
         EXPECT_FALSE(sub<DidFromSshArgs>(c).passphrase_secret);
         EXPECT_EQ(sub<DidFromSshArgs>(c).out_file, Path("did-document.json"));
       }},
      {{"did-from-ssh", "--key", "k", "--passphrase-secret", "NAME"},
       {},
       [](const Cli& c) { EXPECT_EQ(sub<DidFromSshArgs>(c).passphrase_secret, "NAME"); }},

      // ---- secrets
      {{"get-secret", "--key", "k"}, {}, [](const Cli& c) { EXPECT_FALSE(sub<GetSecretArgs>(c).reveal); }},
      {{"get-secret", "--key", "k", "--reveal"}, {}, [](const Cli& c) { EXPECT_TRUE(sub<GetSecretArgs>(c).reveal); }},
      {{"delete-secret", "--key", "ci/token"}, {}, [](const Cli& c) { EXPECT_EQ(sub<DeleteSecretArgs>(c).key, "ci/token"); }},
      {{"put-key", "-k", "K", "-i", "f.asc"},
       {},
       [](const Cli& c) {
         EXPECT_EQ(sub<PutKeyArgs>(c).key, "K");
         EXPECT_EQ(sub<PutKeyArgs>(c).input, Path("f.asc"));
       }},

      // ---- agent identities
      {{"derive-agent-did", "--secret", "S", "-n", "a"},
       {},
       [](const Cli& c) {
         // --secret maps to key_ref and -n to agent_name. prefix defaults to "agent_keys".
         // out_file and input are both optional and absent.
         const auto& a = sub<DeriveAgentDidArgs>(c);
         EXPECT_EQ(a.key_ref, "S");
         EXPECT_EQ(a.agent_name, "a");
         EXPECT_EQ(a.prefix, "agent_keys");
         EXPECT_FALSE(a.out_file || a.input);
       }},
      {{"derive-agent-did", "-i", "k.asc", "--name", "a", "--prefix", "p/", "-o", "o"},
       {},
       [](const Cli& c) {
         // The prefix is kept as typed, trailing slash included.
         EXPECT_EQ(sub<DeriveAgentDidArgs>(c).prefix, "p/");
         EXPECT_EQ(sub<DeriveAgentDidArgs>(c).out_file, Path("o"));
       }},
      {{"derive-agent-identity", "-s", "S", "-n", "a,b"},
       {},
       [](const Cli& c) {
         // -n has no delimiter here, so "a,b" stays one name, unlike credential issue's --agent.
         // source defaults to Gpg, and every optional field is absent.
         const auto& a = sub<DeriveAgentIdentityArgs>(c);
         EXPECT_EQ(a.source, IdentitySource::Gpg);
         EXPECT_EQ(a.agent_names, S{"a,b"});
         EXPECT_EQ(a.prefix, "agent_keys");
         EXPECT_FALSE(a.no_store);
         EXPECT_FALSE(a.ssh_passphrase_secret || a.human_did_key || a.out_dir || a.input);
       }},
      {{"derive-agent-identity", "--source", "ssh", "-i", "id", "-n", "b", "-n", "a", "--ssh-passphrase-secret", "P",
        "--human-did-key", "H", "--out-dir", "d", "--no-store"},
       {},
       [](const Cli& c) {
         // Repeated -n values keep the order given (b, then a), with no sorting. --no-store is
         // accepted here because --out-dir is also given; the refusal cases show --no-store
         // refused without it.
         const auto& a = sub<DeriveAgentIdentityArgs>(c);
         EXPECT_EQ(a.source, IdentitySource::Ssh);
         EXPECT_EQ(a.agent_names, (S{"b", "a"}));
         EXPECT_EQ(a.ssh_passphrase_secret, "P");
         EXPECT_EQ(a.human_did_key, "H");
         EXPECT_EQ(a.out_dir, Path("d"));
         EXPECT_TRUE(a.no_store);
       }},
      {{"derive-agent-identity", "--source", "seed", "-s", "S", "-n", "a"},
       {},
       [](const Cli& c) { EXPECT_EQ(sub<DeriveAgentIdentityArgs>(c).source, IdentitySource::Seed); }},
      {{"verify-agent-identity", "-s", "S", "-n", "a"},
       {},
       [](const Cli& c) {
         // verify-agent-identity shares the Gpg source and the "agent_keys" prefix defaults, and
         // require_human_binding is false unless given.
         const auto& a = sub<VerifyAgentIdentityArgs>(c);
         EXPECT_EQ(a.source, IdentitySource::Gpg);
         EXPECT_EQ(a.prefix, "agent_keys");
         EXPECT_FALSE(a.require_human_binding);
         EXPECT_FALSE(a.input || a.ssh_passphrase_secret || a.public_key_key || a.did_key || a.human_did_key);
       }},
      {{"verify-agent-identity", "-i", "f", "-n", "a", "--public-key-key", "p", "--did-key", "d", "--human-did-key",
        "h", "--require-human-binding", "--ssh-passphrase-secret", "s"},
       {},
       [](const Cli& c) {
         // Each optional key reference is filled from its own option, and --require-human-binding
         // takes no value.
         const auto& a = sub<VerifyAgentIdentityArgs>(c);
         EXPECT_EQ(a.public_key_key, "p");
         EXPECT_EQ(a.did_key, "d");
         EXPECT_EQ(a.human_did_key, "h");
         EXPECT_EQ(a.ssh_passphrase_secret, "s");
         EXPECT_TRUE(a.require_human_binding);
       }},

      // ---- drav
      {{"drav", "a2a-send"},
       {},
       [](const Cli& c) {
         // Every a2a-send option has a default: agent and peer ids, message, a 20-second timeout
         // and a session id. Endpoint and destination stay absent.
         const auto& a = std::get<DravA2ASendArgs>(sub<DravCli>(c).command);
         EXPECT_EQ(a.agent_id, "avatar");
         EXPECT_EQ(a.peer_agent_id, "secops-a");
         EXPECT_EQ(a.message, "hello from VAKRI A2A");
         EXPECT_FALSE(a.stream);
         EXPECT_EQ(a.timeout_seconds, 20u);
         EXPECT_EQ(a.session_id, "vakrictl-a2a-session");
         EXPECT_FALSE(a.endpoint || a.destination);
       }},
      {{"drav", "a2a-send", "--stream", "--destination", "d"},
       {{"VAKRI_AGENT_ID", "me"}, {"DRAV_ENDPOINT", "e:1"}},
       [](const Cli& c) {
         // agent_id comes from VAKRI_AGENT_ID and endpoint from DRAV_ENDPOINT. peer_agent_id has
         // no variable in this case and keeps its default.
         const auto& a = std::get<DravA2ASendArgs>(sub<DravCli>(c).command);
         EXPECT_EQ(a.agent_id, "me");
         EXPECT_EQ(a.peer_agent_id, "secops-a");
         EXPECT_EQ(a.endpoint, "e:1");
         EXPECT_TRUE(a.stream);
       }},
      {{"drav", "a2a-echo-peer"},
       {},
       [](const Cli& c) {
         // The echo peer's agent_id defaults to "secops-a", the value a2a-send uses as its peer,
         // and its listen timeout defaults to 20.
         const auto& a = std::get<DravA2AEchoPeerArgs>(sub<DravCli>(c).command);
         EXPECT_EQ(a.agent_id, "secops-a");
         EXPECT_EQ(a.listen_timeout_seconds, 20u);
         EXPECT_FALSE(a.ready_file || a.start_local_node);
       }},
      {{"drav", "a2a-collaborate", "--peer-agent-ids", "a,b,c", "--timeout-seconds", "0"},
       {},
       [](const Cli& c) {
         // --peer-agent-ids stays one string "a,b,c" with no splitting, and a timeout of 0 is
         // accepted.
         const auto& a = std::get<DravA2ACollaborateArgs>(sub<DravCli>(c).command);
         EXPECT_EQ(a.peer_agent_ids, "a,b,c");
         EXPECT_EQ(a.timeout_seconds, 0u);
       }},
      {{"drav", "start-node"},
       {},
       [](const Cli& c) { EXPECT_TRUE(std::holds_alternative<DravStartNodeArgs>(sub<DravCli>(c).command)); }},
      {{"drav", "controller", "connect", "--endpoint", "h:1", "--set-route", "a@1", "--set-route", "b@2",
        "--create-connection", "l,x@e", "--delete-connection", "l2", "--delete-route", "c@3"},
       {},
       [](const Cli& c) {
         // A two-level lookup: the drav record holds a DravController, whose own variant holds the
         // connect arguments. The route and connection options are repeatable, and timeout_seconds
         // defaults to 10.
         const auto& k = std::get<DravControllerConnectArgs>(std::get<DravController>(sub<DravCli>(c).command).command);
         EXPECT_EQ(k.set_route, (S{"a@1", "b@2"}));
         EXPECT_EQ(k.create_connection, S{"l,x@e"});
         EXPECT_EQ(k.delete_connection, S{"l2"});
         EXPECT_EQ(k.delete_route, S{"c@3"});
         EXPECT_EQ(k.timeout_seconds, 10u);
       }},
      {{"drav", "controller", "list-routes", "--endpoint", "h:1"},
       {{"DRAV_ENDPOINT", "ignored"}},
       [](const Cli& c) {
         // The command-line --endpoint beats DRAV_ENDPOINT. The list commands keep their shared
         // options in an `args` member.
         const auto& l = std::get<DravControllerListRoutes>(std::get<DravController>(sub<DravCli>(c).command).command);
         EXPECT_EQ(l.args.endpoint, "h:1");
         EXPECT_EQ(l.args.timeout_seconds, 10u);
       }},
      {{"drav", "controller", "list-connections", "--endpoint", "h", "--timeout-seconds", "3"},
       {},
       [](const Cli& c) {
         // --timeout-seconds overrides the default of 10.
         const auto& l =
             std::get<DravControllerListConnections>(std::get<DravController>(sub<DravCli>(c).command).command);
         EXPECT_EQ(l.args.timeout_seconds, 3u);
       }},
      {{"drav", "create-group", "org/ns/room", "--members", "skill:x", "--members", "did:y"},
       {},
       [](const Cli& c) {
         // The channel is a positional and --members is repeatable. runtime and limit take their
         // defaults, and gh_token is absent. Only dir_server being non-empty is checked, not its
         // exact value.
         const auto& g = std::get<DravCreateGroupArgs>(sub<DravCli>(c).command);
         EXPECT_EQ(g.channel, "org/ns/room");
         EXPECT_EQ(g.members, (S{"skill:x", "did:y"}));
         EXPECT_EQ(g.runtime, "localhost:8888");
         EXPECT_EQ(g.limit, 20u);
         EXPECT_FALSE(g.gh_token);
         EXPECT_FALSE(g.dir_server.empty());
       }},

      // ---- shell
      {{"shell"},
       {},
       [](const Cli& c) {
         // shell with no options leaves both socket and attach absent; the refusal cases show the
         // two refused together.
         EXPECT_FALSE(sub<ShellArgs>(c).socket);
         EXPECT_FALSE(sub<ShellArgs>(c).attach);
       }},
      {{"shell", "--attach", "n"}, {}, [](const Cli& c) { EXPECT_EQ(sub<ShellArgs>(c).attach, "n"); }},
      {{"shell", "--socket", "/s"}, {}, [](const Cli& c) { EXPECT_EQ(sub<ShellArgs>(c).socket, Path("/s")); }},

      // ---- dir
      {{"dir", "search"},
       {},
       [](const Cli& c) {
         // The dir group's gh_token is optional and absent, and token_key defaults to
         // "dir/gh_token". search starts with no skills, a limit of 10 and a non-empty default
         // server address.
         const auto& d = sub<DirCli>(c);
         EXPECT_FALSE(d.gh_token);
         EXPECT_EQ(d.token_key, "dir/gh_token");
         const auto& s = std::get<DirSearchArgs>(d.command);
         EXPECT_TRUE(s.skill.empty());
         EXPECT_EQ(s.limit, 10u);
         EXPECT_FALSE(s.server_addr.empty());
       }},
      {{"dir", "--token-key", "k", "search", "--skill", "a", "--skill", "b", "--limit", "+5"},
       {{"DIRECTORY_CLIENT_GITHUB_TOKEN", "envtok"}, {"DIRECTORY_CLIENT_SERVER_ADDRESS", "srv:443"}},
       [](const Cli& c) {
         // The token and server address come from the environment, and no warning appears, because
         // the secret was not on the command line. The group's --token-key precedes the
         // subcommand, and "+5" parses as 5.
         const auto& d = sub<DirCli>(c);
         EXPECT_EQ(d.gh_token, "envtok");
         EXPECT_EQ(d.token_key, "k");
         const auto& s = std::get<DirSearchArgs>(d.command);
         EXPECT_EQ(s.skill, (S{"a", "b"}));
         EXPECT_EQ(s.limit, 5u);
         EXPECT_EQ(s.server_addr, "srv:443");
       }},
      {{"dir", "--gh-token", "clitok", "pull", "ref", "--server-addr", "mine:1"},
       {{"DIRECTORY_CLIENT_GITHUB_TOKEN", "envtok"}, {"DIRECTORY_CLIENT_SERVER_ADDRESS", "srv:443"}},
       [](const Cli& c) {
         // --gh-token on the command line beats the environment token and triggers the secret
         // warning naming DIRECTORY_CLIENT_GITHUB_TOKEN. The subcommand's --server-addr likewise
         // beats DIRECTORY_CLIENT_SERVER_ADDRESS.
         EXPECT_EQ(sub<DirCli>(c).gh_token, "clitok");
         const auto& p = std::get<DirPullArgs>(sub<DirCli>(c).command);
         EXPECT_EQ(p.reference, "ref");
         EXPECT_EQ(p.server_addr, "mine:1");
       },
       {"warning: --gh-token puts a secret on the command line, where other processes can read it; set "
        "DIRECTORY_CLIENT_GITHUB_TOKEN instead"}},
      {{"dir", "info", "name:1.0"},
       {},
       [](const Cli& c) { EXPECT_EQ(std::get<DirInfoArgs>(sub<DirCli>(c).command).reference, "name:1.0"); }},
      {{"dir", "login", "--no-browser"},
       {},
       [](const Cli& c) {
         // --no-browser sets its flag, and force stays false.
         EXPECT_TRUE(std::get<DirLoginArgs>(sub<DirCli>(c).command).no_browser);
         EXPECT_FALSE(std::get<DirLoginArgs>(sub<DirCli>(c).command).force);
       }},
      {{"dir", "verify", "--key", "k.pem", "bafk", "--oidc-issuer", "i", "--oidc-subject", "s", "--from-server",
        "--ignore-tlog", "--trusted-root-path", "r.json"},
       {},
       [](const Cli& c) {
         // The positional CID can sit between options ("bafk" after --key k.pem) and still fills
         // cid.
         const auto& v = std::get<DirVerifyArgs>(sub<DirCli>(c).command);
         EXPECT_EQ(v.cid, "bafk");
         EXPECT_EQ(v.key, "k.pem");
         EXPECT_EQ(v.oidc_issuer, "i");
         EXPECT_EQ(v.oidc_subject, "s");
         EXPECT_TRUE(v.from_server && v.ignore_tlog);
         EXPECT_EQ(v.trusted_root_path, Path("r.json"));
       }},
  };
  // Each case is parsed against its own environment. ASSERT_TRUE ends the whole test at the first
  // refused case, printing the parser's text.
  for (const auto& tc : cases) {
    SCOPED_TRACE(joined(tc.args));
    auto r = parse_command_line(with_program(tc.args), lookup(tc.env));
    ASSERT_TRUE(r) << r.error().text;
    tc.check(r->cli);
    // Warnings are compared as a whole vector, so an extra, missing or reordered warning fails the
    // case.
    EXPECT_EQ(r->warnings, tc.warnings);
  }
}

// One refused command line. exit_code is 2 for usage errors and 0 for help, which also comes back
// on the error path. `text` need only appear somewhere in the output, and `env` defaults to empty.
struct Refused {
  std::vector<std::string> args;
  int exit_code;
  std::string text;  // expected within the output
  Env env = {};
};

// Parsing stops with an error before any handler can run. Examples include case-sensitive value
// names, a repeated single option or flag, flags given a value, 18446744073709551616 (one past the
// u64 maximum), a negative or fractional number, and non-UTF-8 bytes even after "--". A bare group
// prints its help with exit 2. Group options placed after the subcommand name are refused, and so
// is a set but empty or non-UTF-8 variable.
TEST(CommandLine, RefusesUsageErrorsBeforeAnyHandler) {
  const std::vector<Refused> cases = {
      {{"prog"}, 2, "prog"},
      {{"--bogus"}, 2, "--bogus"},
      {{"--profile", "Strict"}, 2, "strict, balanced, connected"},
      {{"--profile", "strict", "--profile", "balanced"}, 2, "--profile"},
      {{"--net-block", "--net-block"}, 2, "--net-block"},
      {{"--net-block=true"}, 2, "--net-block"},
      {{"--drav-timeout", "1.5"}, 2, "--drav-timeout"},
      {{"--drav-timeout", "18446744073709551616"}, 2, "--drav-timeout"},
      {{"--drav-timeout=-5"}, 2, "--drav-timeout"},
      {{"--drav-timeout", ""}, 2, "--drav-timeout"},
      {{"--net-allow", "\xff"}, 2, "UTF-8"},
      {{"--", "prog", "\xc3"}, 2, "UTF-8"},
      {{"--help"}, 0, "--print-policy"},
      {{"config"}, 2, "Show effective runtime config"},
      {{"config", "show", "--format", "JSON"}, 2, "json, text"},
      {{"config", "show", "--policy-file", "p.json"}, 2, "--policy-file"},
      {{"config", "show", "--net-allow", "h"}, 2, "--net-allow"},
      {{"config", "show", "--profile", "strict", "--profile", "balanced"}, 2, "--profile"},
      {{"config", "show", "--policy", ""}, 2, "--policy"},
      {{"config", "help", "show"}, 0, "--format"},
      {{"policy"}, 2, "explain"},
      {{"policy", "--help"}, 0, "explain"},
      {{"policy", "diff"}, 2, "--against"},
      {{"policy", "patch"}, 2, "--socket"},
      {{"policy", "query"}, 2, "--socket"},
      {{"policy", "explain", "--net-allow", "h"}, 2, "--net-allow"},
      {{"policy", "diff", "--against", "x", "--socket", "s"}, 2, "--socket"},
      {{"memory", "list", "--db", "m.db"}, 2, "--db"},
      {{"memory", "list"}, 2, "--db"},
      {{"memory", "--db", "", "list"}, 2, "--db"},
      {{"memory", "--db", "m", "list", "--limit", "-1"}, 2, "--limit"},
      {{"memory"}, 2, "--key-name"},
      {{"memory"}, 2, "a subcommand is required but one was not provided", {{"VAKRI_MEMORY_DB", "m.db"}}},
      {{"trace"}, 2, "summary"},
      {{"trace", "--file", "t.jsonl"}, 2, "subcommand"},
      {{"trace", "list", "--file", "t.jsonl"}, 2, "--file"},
      {{"trace", "list", "--limit", "-5"}, 2, "--limit"},
      {{"trace", "list", "--limit", "5x"}, 2, "--limit"},
      {{"trace", "list", "--limit", "18446744073709551616"}, 2, "--limit"},
      {{"trace", "list", "--exit-code", "2147483648"}, 2, "--exit-code"},
      {{"trace", "list", "--help"}, 0, "--exit-code"},
      {{"did-from-gpg"}, 2, "--key"},
      {{"did-from-gpg", "-k", "a", "-i", "f"}, 2, "--in"},
      {{"did-from-ssh", "--out", "o"}, 2, "--in"},
      {{"did-from-github", "--key-type", "ssh"}, 2, "--user"},
      {{"did-from-github", "--user", "u", "--key-type", "SSH"}, 2, "gpg"},
      {{"did-from-github", "--user", "u", "--key-type", "rsa"}, 2, "ssh"},
      {{"did-from-github", "--user", "u", "-o", "out.json"}, 2, "-o"},
      {{"get-secret"}, 2, "--key"},
      {{"delete-secret"}, 2, "--key"},
      {{"get-secret", "--key", "k", "--reveal=yes"}, 2, "--reveal"},
      {{"derive-agent-did", "--name", "a"}, 2, "--secret"},
      {{"derive-agent-did", "-s", "S", "-i", "f", "-n", "a"}, 2, "--in"},
      {{"derive-agent-did", "-s", "S"}, 2, "--name"},
      {{"derive-agent-identity", "-s", "S"}, 2, "--name"},
      {{"derive-agent-identity", "-s", "S", "-n", "a", "--no-store"}, 2, "--out-dir"},
      {{"derive-agent-identity", "-s", "S", "-n", "a", "--source", "SSH"}, 2, "gpg, seed, ssh"},
      {{"derive-agent-identity", "-s", "S", "-n", "a", "--source", ""}, 2, "--source"},
      {{"derive-agent-identity", "--human-key-ref", "S", "-n", "a"}, 2, "--human-key-ref"},
      {{"verify-agent-identity", "-n", "a"}, 2, "--human-secret"},
      {{"verify-agent-identity", "-s", "S", "-i", "f", "-n", "a"}, 2, "--in"},
      {{"verify-agent-identity", "-i", "f"}, 2, "--name"},
      {{"verify-agent-identity", "-s", "S", "-n", "a", "-n", "b"}, 2, "--name"},
      {{"verify-agent-identity", "-s", "S", "-n", "a", "--require-human-binding=true"}, 2, "--require-human-binding"},
      {{"put-key", "-k", "K"}, 2, "--in"},
      {{"put-key", "-i", "f"}, 2, "--key"},
      {{"drav"}, 2, "a2a-send"},
      {{"drav", "controller"}, 2, "list-routes"},
      {{"drav", "controller", "list-routes"}, 2, "--endpoint", {{"DRAV_ENDPOINT", "e"}}},
      {{"drav", "a2a-collaborate"}, 2, "--peer-agent-ids"},
      {{"drav", "a2a-send", "--stream", "yes"}, 2, "yes"},
      {{"drav", "a2a-send", "--timeout-seconds", "1.5"}, 2, "--timeout-seconds"},
      {{"drav", "create-group"}, 2, "CHANNEL"},
      {{"drav", "create-group", "a", "b"}, 2, "b"},
      {{"shell", "--socket", "s", "--attach", "n"}, 2, "--attach"},
      {{"shell", "--attach", "n", "--socket", "s"}, 2, "--socket"},
      {{"dir"}, 2, "--token-key"},
      {{"dir", "--token-key", "k"}, 2, "subcommand"},
      {{"dir"}, 2, "subcommand", {{"DIRECTORY_CLIENT_GITHUB_TOKEN", "t"}}},
      {{"dir", "search", "--token-key", "k"}, 2, "--token-key"},
      {{"dir", "pull"}, 2, "REFERENCE"},
      {{"dir", "verify"}, 2, "CID"},
      {{"dir", "search", "--limit", "abc"}, 2, "--limit"},
      {{"memory", "list"}, 2, "VAKRI_MEMORY_DB", {{"VAKRI_MEMORY_DB", ""}}},
      {{"dir", "login"}, 2, "DIRECTORY_CLIENT_GITHUB_TOKEN", {{"DIRECTORY_CLIENT_GITHUB_TOKEN", "\xff"}}},
  };
  // Help and usage errors both arrive as the error branch, and only exit_code tells them apart.
  // ASSERT_FALSE stops at the first case that unexpectedly parses.
  for (const auto& tc : cases) {
    SCOPED_TRACE(joined(tc.args));
    auto r = parse_command_line(with_program(tc.args), lookup(tc.env));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exit_code, tc.exit_code) << r.error().text;
    // Substring match only, so the messages may change around the named option or value list as
    // long as that piece remains.
    EXPECT_NE(r.error().text.find(tc.text), std::string::npos) << r.error().text;
  }
}

// Help names a variable; its value, which may be a secret, never appears.
TEST(CommandLine, HelpNamesEnvironmentVariablesWithoutTheirValues) {
  // Both values share the substring "hunter2", so a single search below covers both variables.
  const Env env = {{"VAKRI_MEMORY_KEY", "hunter2-memory"}, {"DIRECTORY_CLIENT_GITHUB_TOKEN", "ghp_hunter2"}};
  // Three routes to help: --help after the memory group, --help after the dir group, and the `help
  // memory` form.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"memory", "--help"}, {"dir", "--help"}, {"help", "memory"}}) {
    auto r = parse_command_line(with_program(args), lookup(env));
    ASSERT_FALSE(r);
    // Help counts as a successful exit (code 0), even though it comes back through the error
    // result.
    EXPECT_EQ(r.error().exit_code, 0);
    EXPECT_EQ(r.error().text.find("hunter2"), std::string::npos) << r.error().text;
  }
  // Parsed a second time to confirm that the variable names, unlike their values, do appear in the
  // help text.
  auto mem = parse_command_line(with_program({"memory", "--help"}), lookup(env));
  EXPECT_NE(mem.error().text.find("VAKRI_MEMORY_KEY"), std::string::npos);
  auto dir = parse_command_line(with_program({"dir", "--help"}), lookup(env));
  EXPECT_NE(dir.error().text.find("DIRECTORY_CLIENT_GITHUB_TOKEN"), std::string::npos);
  // Possible values with their own help, and defaults, show up too.
  auto gh = parse_command_line(with_program({"did-from-github", "--help"}), lookup({}));
  // A possible value's own help text is printed in the command's help.
  EXPECT_NE(gh.error().text.find("needs GH_TOKEN and an Ed25519 GPG key"), std::string::npos) << gh.error().text;
  // Defaults appear in help in the "[default: gpg]" form.
  EXPECT_NE(gh.error().text.find("[default: gpg]"), std::string::npos);
}

// ---- conversion of hand-made stores

TEST(CommandRecords, SubcommandNamesMatchWholeAndByteForByte) {
  // Names must match exactly. A different case, a trailing space, a prefix, the empty string,
  // "help" and an absent name all fail.
  for (const char* name : {"drav", "put-key", "verify-agent-identity", "config", "dir"}) EXPECT_TRUE(has_subcommand(name)) << name;
  for (const char* name : {"Drav", "drav ", "did-from", "", "help", "put-secret"}) EXPECT_FALSE(has_subcommand(name)) << name;
}

// Returns `outer` with `nested` stored as its subcommand under `name`. `outer` defaults to an
// empty store, so one call builds a root holding a single subcommand, and nesting calls builds
// deeper paths.
ArgMatches with_sub(std::string name, ArgMatches nested, ArgMatches outer = {}) {
  outer.set_subcommand(std::move(name), std::move(nested));
  return outer;
}

// Converts hand-built match stores, not parsed ones, to records, and checks that the first missing
// piece is named. Within a group, its own fields are checked before its subcommand: memory without
// db reports db, and with db and key_name reports the subcommand. Fields that have defaults in the
// table, such as out_file, and false flags, such as reveal, must be present in the store, because
// this step fills no defaults.
TEST(CommandRecords, ConversionFailuresNameTheFirstMissingPiece) {
  struct Case {
    std::string what;
    std::function<ArgMatches()> store;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no subcommand", [] { return ArgMatches{}; }, "a subcommand is required but one was not provided"},
      {"unknown subcommand", [] { return with_sub("Drav", {}); }, "the subcommand 'Drav' wasn't recognized"},
      {"memory without db nor subcommand", [] { return with_sub("memory", {}); },
       "the following required argument was not provided: db"},
      {"memory with its fields but no subcommand",
       [] {
         // db and key_name are the memory group's fields that must be present, so the next missing
         // piece is the subcommand.
         ArgMatches m;
         m.add("db", Path("m.db"));
         m.add("key_name", std::string("n"));
         return with_sub("memory", std::move(m));
       },
       "a subcommand is required but one was not provided"},
      {"derive-agent-identity without source and prefix", [] { return with_sub("derive-agent-identity", {}); },
       "the following required argument was not provided: source"},
      {"did-from-gpg without out_file", [] { return with_sub("did-from-gpg", {}); },
       "the following required argument was not provided: out_file"},
      {"get-secret flag missing",
       [] {
         // key alone is not enough: the reveal flag must also be stored, even as false.
         ArgMatches m;
         m.add("key", std::string("k"));
         return with_sub("get-secret", std::move(m));
       },
       "the following required argument was not provided: reveal"},
      {"policy with another name", [] { return with_sub("policy", with_sub("show", {})); },
       "the subcommand 'show' wasn't recognized"},
      {"drav controller without its subcommand", [] { return with_sub("drav", with_sub("controller", {})); },
       "a subcommand is required but one was not provided"},
      {"drav a2a-send without agent id", [] { return with_sub("drav", with_sub("a2a-send", {})); },
       "the following required argument was not provided: agent_id"},
      {"dir without token key", [] { return with_sub("dir", {}); },
       "the following required argument was not provided: token_key"},
  };
  // Messages are compared exactly, not as substrings as in the refusal test.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ArgMatches m = tc.store();
    auto r = commands_from_arg_matches(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.message);
  }
}

// An optional field absent from the store converts to nullopt instead of failing. The credential
// group needs key_name, and the list record needs its json flag.
TEST(CommandRecords, ConvertsOptionalFieldsAsAbsentAndListsAsEmpty) {
  ArgMatches credential;
  credential.add("key_name", std::string("n"));
  ArgMatches list;
  list.add("json", false);
  ArgMatches root = with_sub("credential", with_sub("list", std::move(list), std::move(credential)));
  auto r = commands_from_arg_matches(root);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(std::get<CredentialCli>(*r).db);

  // shell converts from an empty store because both of its fields are optional.
  ArgMatches shell = with_sub("shell", {});
  auto s = commands_from_arg_matches(shell);
  ASSERT_TRUE(s);
  EXPECT_FALSE(std::get<ShellArgs>(*s).socket || std::get<ShellArgs>(*s).attach);
}

// Unlike commands_from_arg_matches, the root conversion treats a subcommand name outside the tree,
// here "help", as no command, leaving run mode. Every root flag must still be stored (false here).
// An empty store fails on net_block, the first flag it needs.
TEST(CommandRecords, RootWithForeignSubcommandStaysInRunMode) {
  ArgMatches root;
  for (const char* flag : {"net_block", "list_keychain", "print_policy", "git_snapshot", "git_snapshot_untracked",
                           "watch_policy", "drav_allow_empty"}) {
    root.add(flag, false);
  }
  root.set_subcommand("help", {});
  auto r = cli_from_arg_matches(root);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->command);

  ArgMatches bare;
  auto missing = cli_from_arg_matches(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "the following required argument was not provided: net_block");
}

// Storing key as a Path when its accessor reads a string is not reported as an error result. The
// process ends with the mismatch message, which EXPECT_DEATH observes from a child process.
TEST(CommandRecordsDeathTest, KindMismatchEndsTheProcess) {
  ArgMatches m;
  m.add("key", Path("k"));
  m.add("reveal", false);
  ArgMatches root = with_sub("get-secret", std::move(m));
  EXPECT_DEATH((void)commands_from_arg_matches(root), "Mismatch between definition and access of `key`");
}

}  // namespace
}  // namespace vakrictl::cli

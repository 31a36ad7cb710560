// The command tree as data: every command, option, value name, default,
// environment variable and rule of the command line, in help order.
//
// The parser builds itself from this table, so the tree is written once and
// the rules the parser library does not know (environment read at build
// time, one-of-two requirements, secrets passed as values) are applied by
// our own layer from the same entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vakrictl::cli {

enum class ArgKind { Flag, Single, Repeatable, Positional };

enum class ValueType { Text, Path, NonEmptyPath, U64, I32, Profile, OutputFormat, IdentitySource, GitHubKeyType };

struct PossibleValue {
  std::string name;
  std::string help;
};

struct ArgSpec {
  std::string id;         // the record field
  std::string long_name;  // without "--"; empty for a positional
  char short_name = 0;
  std::string value_name;
  ArgKind kind = ArgKind::Single;
  ValueType type = ValueType::Text;
  std::optional<std::string> default_value;
  std::optional<std::string> env;
  bool required = false;
  std::string help;
  std::vector<std::string> conflicts;        // ids
  std::optional<std::string> required_unless;  // id: required unless that one is given
  std::optional<std::string> requires_id;      // id that must be given with this one
  char delimiter = 0;                          // split each value (and the env value) here
  // The value itself is a secret: giving it on the command line shows it in
  // process listings, so the parse reports a warning naming `env` instead.
  bool secret_value = false;
  std::string secret_env_hint;  // variable the warning recommends (defaults to env)
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;  // groups: and their bare form prints help as a usage error
};

// The whole tree, root command "vakri" included.
const CommandSpec& command_tree();

std::vector<PossibleValue> possible_values(ValueType t);

}  // namespace vakrictl::cli

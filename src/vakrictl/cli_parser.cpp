// The command-line parser: the tree of cli_spec.cpp built on CLI11, plus the
// rules CLI11 does not have. This is the only file that includes CLI11.
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "vakrictl/cli.h"
#include "vakrictl/cli_spec.h"

namespace vakrictl::cli {

// An unset variable gives nullopt; a set but empty one gives an empty string, which still counts
// as given.
std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

constexpr const char* PROGRAM_NAME = "vakri";
constexpr const char* HELP_COMMAND = "help";

// ---- value checks (run by the parser, so a bad value is a usage error)

bool parse_u64(const std::string& s, std::uint64_t& out) {
  std::string_view v = s;
  // One leading '+' is dropped; "++5", "+-5" and "-5" are refused, "+42" gives 42, "42x" fails
  // because from_chars stops before the end, and "18446744073709551616" fails as out of range.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+' || v.front() == '-') return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

bool parse_i32(const std::string& s, std::int32_t& out) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Unlike parse_u64, a leading '-' is left for from_chars, so "-7" gives -7, while "2147483648"
  // fails as out of range.
  if (v.empty() || v.front() == '+') return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

// An empty result means the value is accepted; both the CLI11 validator and the environment check
// below use this.
std::string value_problem(const ArgSpec& a, const std::string& v) {
  switch (a.type) {
    case ValueType::Path:
      // Any text is a path here, including the empty string.
      return {};
    case ValueType::NonEmptyPath:
      return v.empty() ? "a value is required but none was supplied" : std::string();
    case ValueType::Text:
      return base::is_valid_utf8(v) ? std::string() : "invalid UTF-8 was detected in the value";
    case ValueType::U64: {
      std::uint64_t n = 0;
      return parse_u64(v, n) ? std::string() : fmt::format("invalid digit or number too large: '{}'", v);
    }
    case ValueType::I32: {
      std::int32_t n = 0;
      return parse_i32(v, n) ? std::string()
                             : fmt::format("'{}' is not a number from -2147483648 to 2147483647", v);
    }
    // The remaining types are the named choices: the value must equal one name exactly, byte for
    // byte, and the message lists every name in order.
    default: {
      std::string names;
      for (const auto& pv : possible_values(a.type)) {
        if (pv.name == v) return {};
        names += names.empty() ? pv.name : ", " + pv.name;
      }
      return fmt::format("invalid value '{}' [possible values: {}]", v, names);
    }
  }
}

// Assumes value_problem already accepted v: parse results are ignored, and an unmatched name falls
// to the last choice, so anything but "strict" or "balanced" becomes Profile::Connected.
ArgValue typed_value(const ArgSpec& a, const std::string& v) {
  switch (a.type) {
    case ValueType::Text:
      return v;
    case ValueType::Path:
    case ValueType::NonEmptyPath:
      return Path(v);
    case ValueType::U64: {
      std::uint64_t n = 0;
      parse_u64(v, n);
      return n;
    }
    case ValueType::I32: {
      std::int32_t n = 0;
      parse_i32(v, n);
      return n;
    }
    case ValueType::Profile:
      return v == "strict" ? Profile::Strict : v == "balanced" ? Profile::Balanced : Profile::Connected;
    case ValueType::OutputFormat:
      return v == "json" ? OutputFormat::Json : OutputFormat::Text;
    case ValueType::IdentitySource:
      return v == "gpg" ? IdentitySource::Gpg : v == "seed" ? IdentitySource::Seed : IdentitySource::Ssh;
    case ValueType::GitHubKeyType:
      return v == "gpg" ? GitHubKeyType::Gpg : GitHubKeyType::Ssh;
  }
  // Reached only for a type the switch does not list; the text is kept as a string.
  return v;
}

// A zero delimiter means no splitting; with ',' the text "a,,b" gives "a", "" and "b", "a," gives
// "a" and "", and an empty text gives one empty part.
std::vector<std::string> split_values(const ArgSpec& a, const std::string& v) {
  if (a.delimiter == 0) return {v};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = v.find(a.delimiter, start);
    out.push_back(v.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Used in the one-of-two error: a positional shows as "<NAME>", a flag as "--name", an option as
// "--name <VALUE>".
std::string option_display(const ArgSpec& a) {
  if (a.kind == ArgKind::Positional) return "<" + a.value_name + ">";
  std::string s = "--" + a.long_name;
  if (a.kind != ArgKind::Flag) s += " <" + a.value_name + ">";
  return s;
}

// Help text of one option: its own text, then what the parser knows about
// it. An environment variable is named, never shown with its value.
std::string describe(const ArgSpec& a) {
  std::string d = a.help;
  // A space separates additions only when some text is already there, so an option without help
  // text starts with its first bracket.
  auto add = [&d](const std::string& s) {
    if (!d.empty()) d += ' ';
    d += s;
  };
  auto pvs = possible_values(a.type);
  if (!pvs.empty()) {
    bool with_help = false;
    std::string names;
    for (const auto& pv : pvs) {
      names += names.empty() ? pv.name : ", " + pv.name;
      with_help = with_help || !pv.help.empty();
    }
    // When any choice carries help, every choice goes on its own line, those without help as a
    // bare name.
    if (with_help) {
      add("[possible values:");
      for (const auto& pv : pvs) d += "\n  - " + pv.name + (pv.help.empty() ? "" : ": " + pv.help);
      d += "\n]";
    } else {
      add("[possible values: " + names + "]");
    }
  }
  if (a.default_value) add("[default: " + *a.default_value + "]");
  if (a.env) add("[env: " + *a.env + "]");
  return d;
}

// One command level: its spec, its CLI11 app and what was read from the
// environment while it was built.
struct Level {
  const CommandSpec* spec = nullptr;
  CLI::App* app = nullptr;
  std::map<std::string, CLI::Option*> options;      // by id
  std::map<std::string, std::string> env_values;   // by id, captured at build time
  std::map<std::string, Level*> children;          // by subcommand name
  std::string parent_path;                         // "vakrictl memory" for memory's children
};

class Tree {
 public:
  // app_ is named before build, because the children's parent_path is made from app.get_name().
  Tree(const std::string& program_name, const EnvLookup& env) {
    app_.name(program_name);
    build(command_tree(), app_, root_, env, true);
  }

  CLI::App& app() { return app_; }
  Level& root() { return root_; }

 private:
  void build(const CommandSpec& spec, CLI::App& app, Level& level, const EnvLookup& env, bool is_root) {
    level.spec = &spec;
    level.app = &app;
    app.description(spec.about);
    app.set_help_flag("-h,--help", "Print help");
    // Words that match no option, positional or subcommand become parse errors instead of being
    // kept.
    app.allow_extras(false);
    for (const auto& a : spec.args) add_arg(a, app, level, env);
    // Conflicts and requirements are linked in a second pass, once every option of the level
    // exists; at() throws if an id names an option of another level.
    for (const auto& a : spec.args) {
      CLI::Option* opt = level.options.at(a.id);
      for (const auto& other : a.conflicts) opt->excludes(level.options.at(other));
      if (a.requires_id) opt->needs(level.options.at(*a.requires_id));
    }
    for (const auto& sub : spec.subcommands) {
      CLI::App* child = app.add_subcommand(sub.name, sub.about);
      auto owned = std::make_unique<Level>();
      Level* l = owned.get();
      // levels_ owns the child levels; a unique_ptr keeps each Level at one address as the vector
      // grows, so the raw pointers in children stay valid while the Tree lives.
      levels_.push_back(std::move(owned));
      level.children[sub.name] = l;
      // For a root named "vakri", a child gets parent_path "vakri" and that child's children get
      // "vakri <child>".
      l->parent_path = level.parent_path.empty() ? app.get_name() : level.parent_path + " " + app.get_name();
      build(sub, *child, *l, env, false);
    }
    if (!spec.subcommands.empty()) {
      app.footer(std::string("Run '") + HELP_COMMAND + " <SUBCOMMAND>' for the help of a subcommand.");
    }
    if (is_root) {
      // The root allows zero subcommands because run mode has none; this footer replaces the one
      // set just above.
      app.require_subcommand(0, 1);
      app.footer(
          "Run mode: vakri [OPTIONS] -- <RUN_COMMAND>...\n  <RUN_COMMAND>...  the program to run in the sandbox "
          "and its arguments (only after --)\nRun 'help <SUBCOMMAND>' for the help of a subcommand.");
    } else if (spec.subcommand_required) {
      app.require_subcommand(1);
    } else if (!spec.subcommands.empty()) {
      app.require_subcommand(0, 1);
    }
  }

  void add_arg(const ArgSpec& a, CLI::App& app, Level& level, const EnvLookup& env) {
    std::string names;
    if (a.kind == ArgKind::Positional) {
      names = a.value_name;
    } else {
      if (a.short_name != 0) names = std::string("-") + a.short_name + ",";
      names += "--" + a.long_name;
    }
    std::optional<std::string> env_value;
    // The environment is read once, when the tree is built; only variables that are set get
    // stored.
    if (a.env) env_value = env(*a.env);
    if (env_value) level.env_values[a.id] = *env_value;

    CLI::Option* opt = nullptr;
    if (a.kind == ArgKind::Flag) {
      opt = app.add_flag(names)->description(describe(a));
      // A flag given twice is an error under the Throw policy, and disable_flag_override keeps
      // CLI11 from taking a value for it.
      opt->disable_flag_override();
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    } else {
      opt = app.add_option(names)->description(describe(a));
      opt->type_name(a.kind == ArgKind::Positional ? "" : a.value_name);
      if (a.kind == ArgKind::Repeatable) {
        // Each occurrence of a repeatable option takes one value and TakeAll keeps them all; a
        // delimiter lets one occurrence carry several.
        opt->expected(1);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        if (a.delimiter != 0) opt->delimiter(a.delimiter);
      } else {
        opt->expected(1);
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
      const ArgSpec* spec = &a;
      // Each delimited part is checked on its own, so "a,bad" fails on "bad"; a non-empty string
      // returned here becomes CLI11's validation error.
      opt->check(CLI::Validator(
          [spec](std::string& v) {
            for (const auto& part : split_values(*spec, v)) {
              auto problem = value_problem(*spec, part);
              if (!problem.empty()) return problem;
            }
            return std::string();
          },
          "", a.id));
      // CLI11 enforces "required" only when nothing else can satisfy it: an environment value or a
      // default counts, and one-of-two pairs are checked after parsing.
      if (a.required && !env_value && !a.default_value && !a.required_unless) opt->required();
    }
    level.options[a.id] = opt;
  }

  CLI::App app_;
  Level root_;
  std::vector<std::unique_ptr<Level>> levels_;
};

bool given(const Level& level, const std::string& id) {
  // An environment value counts as given, a default does not.
  return level.options.at(id)->count() > 0 || level.env_values.count(id) != 0;
}

// The chain of selected levels, root first.
std::vector<Level*> selected_chain(Level& root) {
  std::vector<Level*> chain{&root};
  while (true) {
    Level* cur = chain.back();
    Level* next = nullptr;
    // The selected child whose name is in children is followed, so the chain runs down to the
    // deepest chosen subcommand.
    for (CLI::App* sub : cur->app->get_subcommands()) {
      auto it = cur->children.find(sub->get_name());
      if (it != cur->children.end()) next = it->second;
    }
    if (next == nullptr) break;
    chain.push_back(next);
  }
  return chain;
}

std::string usage_error(CLI::App& app, const std::string& message) {
  (void)app;
  return fmt::format("error: {}\n\nFor more information, try '--help'.\n", message);
}

std::string program_name_from(const std::string& argv0) {
  // Only '/' splits the path: "/usr/bin/vakri" gives "vakri", while a trailing slash or invalid
  // UTF-8 falls back to PROGRAM_NAME.
  auto slash = argv0.find_last_of('/');
  std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  if (base.empty() || !base::is_valid_utf8(base)) return PROGRAM_NAME;
  return base;
}

// Root options that take a value, so the scan for "--" can skip values.
bool root_option_takes_value(const std::string& long_name) {
  // Only root options are searched, as the scan ends at the first word that is no option.
  for (const auto& a : command_tree().args) {
    if (a.long_name == long_name) return a.kind != ArgKind::Flag;
  }
  return false;
}

// The words to run follow the first "--" at root level; a subcommand name
// ends the root level, and with it the search.
std::optional<std::size_t> run_command_separator(const std::vector<std::string>& argv) {
  // Index 0 is the program name. For "vakri --profile strict -- ls", "--profile" takes a value,
  // "strict" is skipped and index 3 is returned; in "vakri memory -- x" the word "memory" ends the
  // scan, so there are no run words.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t == "--") return i;
    if (t.rfind("--", 0) == 0) {
      // "--name=value" carries its own value, so the next word is not skipped.
      if (t.find('=') == std::string::npos && root_option_takes_value(t.substr(2))) ++i;
      continue;
    }
    if (t.size() > 1 && t[0] == '-') continue;
    return std::nullopt;
  }
  return std::nullopt;
}

// Typed values win over the environment, which wins over a default; flags are always stored, as
// true or false, so contains() holds for every flag.
ArgMatches matches_of(const Level& level, std::vector<std::string>& warnings) {
  ArgMatches m;
  for (const auto& a : level.spec->args) {
    CLI::Option* opt = level.options.at(a.id);
    if (a.kind == ArgKind::Flag) {
      m.add(a.id, opt->count() > 0);
      continue;
    }
    std::vector<std::string> raw;
    if (opt->count() > 0) {
      for (const auto& r : opt->results()) {
        for (auto& part : split_values(a, r)) raw.push_back(std::move(part));
      }
      // The warning is added only for a value typed on the command line, not for one read from the
      // environment.
      if (a.secret_value) {
        warnings.push_back(fmt::format(
            "warning: --{} puts a secret on the command line, where other processes can read it; set {} instead",
            a.long_name, a.secret_env_hint));
      }
    } else if (auto it = level.env_values.find(a.id); it != level.env_values.end()) {
      raw = split_values(a, it->second);
    } else if (a.default_value) {
      raw = {*a.default_value};
    }
    // typed_value trusts earlier checks: typed values passed the validator, environment values the
    // loop in parse_to_matches.
    for (const auto& v : raw) m.add(a.id, typed_value(a, v));
  }
  return m;
}

const ArgSpec* find_long(const CommandSpec& spec, std::string_view name) {
  for (const auto& a : spec.args) {
    if (a.kind != ArgKind::Positional && a.long_name == name) return &a;
  }
  return nullptr;
}
const ArgSpec* find_short(const CommandSpec& spec, char c) {
  for (const auto& a : spec.args) {
    if (a.short_name == c) return &a;
  }
  return nullptr;
}

// Two rules CLI11 cannot express, checked on the raw words level by level:
// "help [SUBCOMMAND]..." in place of a subcommand prints that command's help
// (a help request), and a flag never takes a value, not even "--flag=true".
std::optional<UsageExit> prescan(Tree& tree, const std::vector<std::string>& argv, std::size_t end) {
  Level* level = &tree.root();
  // end stops before the run words, so they are never read as options or subcommands.
  for (std::size_t i = 1; i < end; ++i) {
    const std::string& t = argv[i];
    if (t == "--") return std::nullopt;  // the rest are positional values
    if (t.rfind("--", 0) == 0) {
      auto eq = t.find('=');
      // The name lies between "--" and any '=': "--net-block=true" looks up "net-block" on the
      // current level.
      const ArgSpec* a = find_long(*level->spec, std::string_view(t).substr(2, eq == std::string::npos ? eq : eq - 2));
      // Unknown long names are left for CLI11 to reject.
      if (a == nullptr) continue;
      if (a->kind == ArgKind::Flag && eq != std::string::npos) {
        return UsageExit{2, usage_error(tree.app(), fmt::format("unexpected value '{}' for '--{}' found; no more "
                                                                "were expected",
                                                                t.substr(eq + 1), a->long_name))};
      }
      // A value given as the next word is skipped, so a value equal to a subcommand name does not
      // move the scan into that subcommand.
      if (a->kind != ArgKind::Flag && eq == std::string::npos) ++i;
      continue;
    }
    if (t.size() > 1 && t[0] == '-') {
      const ArgSpec* a = find_short(*level->spec, t[1]);
      // Only a bare "-x" takes the next word; a longer word such as "-xvalue" carries its own
      // value.
      if (a != nullptr && a->kind != ArgKind::Flag && t.size() == 2) ++i;
      continue;
    }
    if (auto it = level->children.find(t); it != level->children.end()) {
      level = it->second;
      continue;
    }
    // "help" is a request only on a level with subcommands; elsewhere it is an ordinary word for
    // CLI11.
    if (t == HELP_COMMAND && !level->spec->subcommands.empty()) {
      Level* target = level;
      // Each later word must name a subcommand of the previous one: "help A B" walks root, A, B
      // and prints B's help with exit 0, while an unknown word exits with 2.
      for (std::size_t j = i + 1; j < end; ++j) {
        auto child = target->children.find(argv[j]);
        if (child == target->children.end()) {
          return UsageExit{2, usage_error(tree.app(), fmt::format("unrecognized subcommand '{}'", argv[j]))};
        }
        target = child->second;
      }
      return UsageExit{0, target->app->help(target->parent_path)};
    }
    // A positional value or a stray word: CLI11 judges it.
  }
  return std::nullopt;
}

}  // namespace

tl::expected<ParsedMatches, UsageExit> parse_to_matches(const std::vector<std::string>& argv, const EnvLookup& env) {
  // A fresh tree per call, so the environment is read at each parse.
  Tree tree(argv.empty() ? PROGRAM_NAME : program_name_from(argv[0]), env);
  CLI::App& app = tree.app();

  std::vector<std::string> run_command;
  std::size_t end = argv.size();
  if (auto sep = run_command_separator(argv)) {
    end = *sep;
    // The words after the separator are kept as given and never reach CLI11.
    run_command.assign(argv.begin() + static_cast<std::ptrdiff_t>(*sep) + 1, argv.end());
  }
  for (const auto& w : run_command) {
    if (!base::is_valid_utf8(w)) {
      return tl::unexpected(UsageExit{2, usage_error(app, "invalid UTF-8 was detected in one or more arguments")});
    }
  }

  // The prescan answers help requests and flag values before CLI11 sees the words.
  if (auto early = prescan(tree, argv, end)) return tl::unexpected(std::move(*early));

  std::vector<std::string> reversed;
  // CLI11's vector overload reads the words in reverse order; argv[0] and everything from the
  // separator on are left out.
  for (std::size_t i = end; i > 1; --i) reversed.push_back(argv[i - 1]);

  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return tl::unexpected(UsageExit{0, app.help()});
  } catch (const CLI::ParseError& e) {
    // A group given nothing at all answers with its own help, as a refusal.
    auto chain = selected_chain(tree.root());
    Level* last = chain.back();
    // A group below the root that needs a subcommand, got none, has no leftover words and no
    // option typed or from the environment answers with its own help and exit 2.
    if (last != &tree.root() && last->spec->subcommand_required && last->app->get_subcommands().empty() &&
        last->app->remaining_size() == 0) {
      bool any = false;
      for (const auto& a : last->spec->args) any = any || given(*last, a.id);
      if (!any) return tl::unexpected(UsageExit{2, last->app->help(last->parent_path)});
    }
    std::string message = e.what();
    // CLI11's wording of a missing subcommand is replaced with this text.
    if (message.rfind("A subcommand is required", 0) == 0) {
      message = "a subcommand is required but one was not provided";
    }
    return tl::unexpected(UsageExit{2, usage_error(app, message)});
  }

  auto chain = selected_chain(tree.root());
  // Pairs where exactly one of the two must be given.
  for (Level* level : chain) {
    for (const auto& a : level->spec->args) {
      // Either member being given, typed or from the environment, satisfies the pair; defaults do
      // not count.
      if (!a.required_unless || given(*level, a.id) || given(*level, *a.required_unless)) continue;
      const ArgSpec* other = nullptr;
      for (const auto& b : level->spec->args) {
        // The partner is looked up among the same level's arguments.
        if (b.id == *a.required_unless) other = &b;
      }
      return tl::unexpected(UsageExit{
          2, usage_error(app, fmt::format("one of the following arguments is required: {} or {}", option_display(a),
                                          option_display(*other)))});
    }
  }

  // Values taken from the environment meet the same checks as typed ones.
  for (Level* level : chain) {
    for (const auto& a : level->spec->args) {
      auto it = level->env_values.find(a.id);
      // Only environment values that are actually used are checked; a typed value takes their
      // place in matches_of.
      if (it == level->env_values.end() || level->options.at(a.id)->count() > 0) continue;
      for (const auto& part : split_values(a, it->second)) {
        auto problem = value_problem(a, part);
        if (!problem.empty()) {
          return tl::unexpected(
              UsageExit{2, usage_error(app, fmt::format("--{} (from {}): {}", a.long_name, *a.env, problem))});
        }
      }
    }
  }

  ParsedMatches out;
  std::vector<ArgMatches> per_level;
  for (Level* level : chain) per_level.push_back(matches_of(*level, out.warnings));
  // Stores nest from the deepest level up: for root, A, B, B goes into A, then A into the root;
  // the loop stops before index 0, as the root is nested in nothing.
  for (std::size_t i = per_level.size() - 1; i > 0; --i) {
    per_level[i - 1].set_subcommand(chain[i]->spec->name, std::move(per_level[i]));
  }
  out.matches = std::move(per_level.front());
  // The run words go into the root store as plain strings under "run_command", after the level
  // values.
  for (auto& w : run_command) out.matches.add("run_command", std::move(w));
  return out;
}

tl::expected<ParsedCommandLine, UsageExit> parse_command_line(const std::vector<std::string>& argv,
                                                              const EnvLookup& env) {
  auto parsed = parse_to_matches(argv, env);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // A conversion failure is reported with exit 2, like a parse error.
  auto cli = cli_from_arg_matches(parsed->matches);
  if (!cli) {
    // Reported like the parser's own errors, with the root usage line.
    Tree fresh(argv.empty() ? PROGRAM_NAME : program_name_from(argv[0]), env);
    return tl::unexpected(UsageExit{
        2, fmt::format("error: {}\n\nUsage: {} [OPTIONS] [SUBCOMMAND]\n\nFor more information, try '--help'.\n",
                       cli.error().message, fresh.app().get_name())});
  }
  return ParsedCommandLine{std::move(*cli), std::move(parsed->warnings)};
}

}  // namespace vakrictl::cli

// Parsing the process arguments into the root record.
//
// Usage errors never print here: they come back as a UsageExit carrying the
// text and where it goes, so main decides how the process ends and the
// silent second parse of run mode can discard them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "vakrictl/cli_matches.h"
#include "vakrictl/records.h"

namespace vakrictl::cli {

// Environment lookups go through this so tests can supply their own.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> process_env(const std::string& name);

struct UsageExit {
  int exit_code = 2;  // 0: a help request, printed on standard output
  std::string text;   // complete, newline-terminated
  bool to_stdout() const { return exit_code == 0; }
};

struct ParsedCommandLine {
  Cli cli;
  // "warning: ..." lines about the command line itself (secrets passed as
  // values); the caller prints them once it acts on this parse.
  std::vector<std::string> warnings;
};

// argv[0] is the program path; its final component names the program in
// usage and help texts.
tl::expected<ParsedCommandLine, UsageExit> parse_command_line(const std::vector<std::string>& argv,
                                                              const EnvLookup& env = process_env);

// The parse alone, before conversion into records.
struct ParsedMatches {
  ArgMatches matches;
  std::vector<std::string> warnings;
};
tl::expected<ParsedMatches, UsageExit> parse_to_matches(const std::vector<std::string>& argv,
                                                        const EnvLookup& env = process_env);

}  // namespace vakrictl::cli

// Running a parsed command line: the subcommand dispatcher, the secret
// commands it carries out itself, and the program entry's run mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_secrets/secret_store.h"
#include "vakrictl/records.h"

namespace vakrictl {

// Runs one subcommand and returns the process exit code.
int dispatch_command(Commands command);

// The message of a failed store lookup or deletion: the context alone when
// the entry does not exist, otherwise "<context>: <kind text>".
std::string secret_store_error_message(std::string_view context, agent_secrets::SecretStoreError error);

// True when the process cannot even try to reach the network (a confined
// process gets "permission denied" for an outbound connect).
bool probe_network_confinement();

// The whole program after telemetry set-up: parse, then dispatch or run
// mode. Usage errors end the process here (help on standard output with 0,
// everything else on standard error with 2).
int run_main(const std::vector<std::string>& argv);

}  // namespace vakrictl

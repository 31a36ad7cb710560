// The `memory` command: finds the vault key, opens the memory vault and runs
// one operation on it, printing one result or one error line.
#pragma once

#include "vakrictl/records.h"

namespace vakrictl::memory_command {

// 0 after printing the result on standard output, 1 after printing an error
// line on standard error. (Also declared in handlers.h for the dispatcher.)
int run_memory_command(const MemoryCli& cli);

}  // namespace vakrictl::memory_command

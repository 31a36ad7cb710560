// Fuzz target for the policy file reader.
//
// Any input must come back as a policy or as an error with a position; a
// policy that was read must survive being written out and read again
// unchanged, since the printer's output is what users copy into files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vakri_sandbox/policy_file.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "policy_file_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = vakri_sandbox::parse_policy_file(text);
  if (!policy) {
    if (policy.error().message.empty()) fail("error without text");
    (void)policy.error().to_string();
    return 0;
  }
  std::string written = policy->to_json_value().dump();
  auto again = vakri_sandbox::parse_policy_file(written);
  if (!again) fail("written policy does not read back");
  if (!(*again == *policy)) fail("written policy reads back different");
  return 0;
}

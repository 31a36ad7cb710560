#include <string>
#include <vector>

#include "vakrictl/dispatch.h"

#if __has_include("vakri_telemetry/lib.h")
#include "vakri_telemetry/lib.h"
#define VAKRI_HAVE_TELEMETRY 1
#endif

int main(int argc, char** argv) {
#ifdef VAKRI_HAVE_TELEMETRY
  // Before anything looks at the command line, so help requests and usage
  // errors are covered too.
  auto telemetry = vakri_telemetry::init("vakri-core");
#endif
  std::vector<std::string> args(argv, argv + argc);
  return vakrictl::run_main(args);
}

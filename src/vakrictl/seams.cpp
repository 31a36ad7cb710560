// Stand-ins for command modules that are not built yet.
//
// Each block answers for one module: it prints "error: <command> is not
// available yet" and returns 2, so every command line parses and dispatches
// while the module is missing. The module's owner deletes exactly its block
// (from "// seam:" to "// end seam") when adding the real implementation.
// The definitions are weak so that a real one linked alongside wins instead
// of clashing with it.
#include <cstdio>
#include <string>

#include "base/utf8.h"
#include "vakri_sandbox/resolve.h"
#include "vakrictl/handlers.h"

#define VAKRI_SEAM __attribute__((weak))

namespace {
[[maybe_unused]] int not_available(const char* command) {
  std::fprintf(stderr, "error: %s is not available yet\n", command);
  return 2;
}
[[maybe_unused]] std::string not_available_text(const char* command) {
  return std::string("error: ") + command + " is not available yet";
}
}  // namespace

// seam: vakrictl::drav (drav_native, drav_a2a, drav_controller)
// The dispatcher prints these texts and exits with 1, as for any messaging
// failure; create-group returns its own code.
namespace vakrictl::drav_native {
VAKRI_SEAM tl::expected<void, std::string> run_start_node() {
  return tl::unexpected(not_available_text("drav start-node"));
}
VAKRI_SEAM int run_create_group(const DravCreateGroupArgs&) { return not_available("drav create-group"); }
}  // namespace vakrictl::drav_native
namespace vakrictl::drav_a2a {
VAKRI_SEAM tl::expected<void, std::string> run_a2a_echo_peer(const DravA2AEchoPeerArgs&) {
  return tl::unexpected(not_available_text("drav a2a-echo-peer"));
}
VAKRI_SEAM tl::expected<void, std::string> run_a2a_send(const DravA2ASendArgs&) {
  return tl::unexpected(not_available_text("drav a2a-send"));
}
VAKRI_SEAM tl::expected<void, std::string> run_a2a_collaborate(const DravA2ACollaborateArgs&) {
  return tl::unexpected(not_available_text("drav a2a-collaborate"));
}
}  // namespace vakrictl::drav_a2a
namespace vakrictl::drav_controller {
VAKRI_SEAM tl::expected<void, std::string> connect_command(const DravControllerConnectArgs&) {
  return tl::unexpected(not_available_text("drav controller connect"));
}
VAKRI_SEAM tl::expected<void, std::string> list_routes_command(const DravControllerListArgs&) {
  return tl::unexpected(not_available_text("drav controller list-routes"));
}
VAKRI_SEAM tl::expected<void, std::string> list_connections_command(const DravControllerListArgs&) {
  return tl::unexpected(not_available_text("drav controller list-connections"));
}
}  // namespace vakrictl::drav_controller
// end seam: vakrictl::drav

// seam: vakrictl::shell_command
namespace vakrictl::shell_command {
VAKRI_SEAM int run_shell(const ShellArgs&, std::vector<std::string>) { return not_available("shell"); }
}  // namespace vakrictl::shell_command
// end seam: vakrictl::shell_command

// seam: vakrictl::dir_command
namespace vakrictl::dir_command {
VAKRI_SEAM int run_dir_command(const DirCli&) { return not_available("dir"); }
}  // namespace vakrictl::dir_command
// end seam: vakrictl::dir_command

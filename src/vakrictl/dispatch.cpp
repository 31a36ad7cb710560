/*
 * Turns a parsed command into a process exit code: dispatch_command visits the Commands variant
 * and hands each alternative to its module, mapping results to codes by kind (identity and secret
 * commands end with 2 on failure, messaging commands with 1, trace with 1 when it reports
 * failure). The get-secret, delete-secret and put-key commands are carried out here against the
 * default secret store. get-secret refuses before touching the store unless output is redirected
 * or --reveal is given, and also refuses inside a sandbox, detected either by an environment
 * variable or by a network probe.
 */
#include "vakrictl/dispatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "base/error.h"
#include "drav_config/tls/provider.h"
#include "vakrictl/handlers.h"

namespace vakrictl {

namespace {

// Both refusals end with exit code 2 through fail and print nothing on standard output.
constexpr std::string_view TERMINAL_REFUSAL = "refusing to print a secret to a terminal; pass --reveal to show it";
constexpr std::string_view SANDBOX_REFUSAL = "get-secret is refused inside a VAKRI sandbox";

// Inline commands print their failure bare and end with 2.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 2;
}

template <class T>
int inline_result(const tl::expected<T, std::string>& r) {
  // Success maps to 0; any error text is printed bare and gives 2.
  return r ? 0 : fail(r.error());
}

// Messaging handlers: a failure message means exit code 1.
int drav_result(const tl::expected<void, std::string>& r) {
  // Same printing as fail, but the exit code is 1.
  if (r) return 0;
  std::fprintf(stderr, "%s\n", r.error().c_str());
  return 1;
}

// Loops because write may take fewer bytes than asked; an interrupted call is retried, and any
// other error returns false with errno left for the caller's message.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int get_secret(const GetSecretArgs& args) {
  // isatty is 1 only for a terminal, so piped or redirected output is allowed without --reveal.
  if (::isatty(STDOUT_FILENO) == 1 && !args.reveal) return fail(std::string(TERMINAL_REFUSAL));
  const char* active = std::getenv("VAKRI_SANDBOX_ACTIVE");
  // Only the exact value 1 counts; any other value falls through to the probe.
  if (active != nullptr && std::string_view(active) == "1") return fail(std::string(SANDBOX_REFUSAL));
  // The probe runs even when the variable is absent, so a confined process is refused whether or
  // not the variable was set.
  if (probe_network_confinement()) return fail(std::string(SANDBOX_REFUSAL));

  base::SecretBytes bytes;
  {
    // The store lives only in this block and is gone before the secret is converted and written.
    auto store = agent_secrets::open_default_store();
    auto got = store->get(args.key);
    if (!got) return fail(secret_store_error_message(fmt::format("keychain lookup failed for {}", args.key), got.error()));
    bytes = std::move(*got);
  }
  // A secret that is not UTF-8 is refused here, before anything is written.
  auto text = policy_helpers::secret_to_string(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  if (!text) return fail(text.error());
  // Written straight to the descriptor so no stdio buffer keeps a copy.
  std::fflush(stdout);
  // The newline goes out in a second write; if either write fails, errno still holds that write's
  // error for the message.
  if (!write_all(STDOUT_FILENO, text->expose().data(), text->size()) || !write_all(STDOUT_FILENO, "\n", 1)) {
    return fail(fmt::format("failed to write secret: {}", base::os_error(errno)));
  }
  return 0;
}

int delete_secret(const DeleteSecretArgs& args) {
  auto store = agent_secrets::open_default_store();
  // A missing key gives the bare context text through secret_store_error_message.
  auto r = store->remove(args.key);
  if (!r) return fail(secret_store_error_message(fmt::format("keychain delete failed for {}", args.key), r.error()));
  std::printf("Deleted secret\n");
  return 0;
}

int put_key(const PutKeyArgs& args) {
  std::vector<std::uint8_t> content;
  {
    std::ifstream in(args.input, std::ios::binary);
    // An open failure reports errno from the failed open.
    if (!in) return fail(fmt::format("failed to read {}: {}", args.input.string(), base::os_error(errno)));
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // bad() after the read catches a failing read; an empty file passes and stores an empty
    // secret.
    if (in.bad()) return fail(fmt::format("failed to read {}: {}", args.input.string(), base::os_error(errno)));
  }
  base::SecretBytes value(std::move(content));
  auto store = agent_secrets::open_default_store();
  auto r = store->put(args.key, std::span<const std::uint8_t>(value.data(), value.size()));
  // Unlike lookup and delete, the store's error kind is always appended here.
  if (!r) return fail(fmt::format("failed to store secret {}: {}", args.key, agent_secrets::to_string(r.error())));
  std::printf("Stored OpenPGP key in secret: %s\n", args.key.c_str());
  return 0;
}

int run_drav(DravCli cli) {
  // Installed once before the visit, so every messaging subcommand runs with the default crypto
  // provider in place.
  drav_config::tls::install_default_crypto_provider();
  return std::visit(
      [](auto&& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DravStartNodeArgs>) {
          return drav_result(drav_native::run_start_node());
        } else if constexpr (std::is_same_v<T, DravA2AEchoPeerArgs>) {
          return drav_result(drav_a2a::run_a2a_echo_peer(c));
        } else if constexpr (std::is_same_v<T, DravA2ASendArgs>) {
          return drav_result(drav_a2a::run_a2a_send(c));
        } else if constexpr (std::is_same_v<T, DravA2ACollaborateArgs>) {
          return drav_result(drav_a2a::run_a2a_collaborate(c));
        } else if constexpr (std::is_same_v<T, DravController>) {
          return std::visit(
              [](auto&& cc) -> int {
                using U = std::decay_t<decltype(cc)>;
                if constexpr (std::is_same_v<U, DravControllerConnectArgs>) {
                  return drav_result(drav_controller::connect_command(cc));
                } else if constexpr (std::is_same_v<U, DravControllerListRoutes>) {
                  return drav_result(drav_controller::list_routes_command(cc.args));
                } else {
                  // The remaining controller alternative lists connections, with the same argument
                  // type as the routes listing.
                  return drav_result(drav_controller::list_connections_command(cc.args));
                }
              },
              c.command);
        } else {
          // Create-group is the only messaging command that returns its exit code itself instead
          // of going through drav_result.
          return drav_native::run_create_group(c);
        }
      },
      cli.command);
}

}  // namespace

std::string secret_store_error_message(std::string_view context, agent_secrets::SecretStoreError error) {
  // Example: a missing key with context "keychain lookup failed for x" yields exactly that text.
  if (error == agent_secrets::SecretStoreError::NotFound) return std::string(context);
  return fmt::format("{}: {}", context, agent_secrets::to_string(error));
}

bool probe_network_confinement() {
  // Non-blocking, so connect returns at once and the wait is bounded by the poll below.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // If even creating the socket is refused for permission, that counts as confined; any other
  // failure counts as not confined.
  if (fd < 0) return errno == EACCES || errno == EPERM;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &addr.sin_addr);  // TEST-NET-1: never a real peer
  bool denied = false;
  // An immediate permission error means confinement; any other immediate failure, such as an
  // unreachable network, does not.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EACCES || errno == EPERM) {
      denied = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // Waits up to 300 ms for the attempt to settle; a timeout or poll error leaves denied false,
      // and on readiness SO_ERROR gives the outcome of the connect.
      if (::poll(&p, 1, 300) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        denied = err == EACCES || err == EPERM;
      }
    }
  }
  ::close(fd);
  // The descriptor is closed on every path once the socket was created.
  return denied;
}

int dispatch_command(Commands command) {
  return std::visit(
      [](auto&& c) -> int {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ConfigCli>) {
          return introspection_command::run_config_show(std::get<ConfigShowArgs>(c.command));
        } else if constexpr (std::is_same_v<T, PolicyCli>) {
          return introspection_command::run_policy_command(c);
        } else if constexpr (std::is_same_v<T, MemoryCli>) {
          return memory_command::run_memory_command(c);
        } else if constexpr (std::is_same_v<T, CredentialCli>) {
          return credential_command::run_credential_command(c);
        } else if constexpr (std::is_same_v<T, TraceCli>) {
          // run_trace_command returns true on failure, so true maps to 1.
          return trace_command::run_trace_command(std::move(c)) ? 1 : 0;
        } else if constexpr (std::is_same_v<T, DidFromGpgArgs>) {
          return inline_result(identity_commands::run_did_from_gpg(c));
        } else if constexpr (std::is_same_v<T, DidFromGitHubArgs>) {
          return inline_result(identity_commands::run_did_from_github(c));
        } else if constexpr (std::is_same_v<T, DidFromSshArgs>) {
          return inline_result(identity_commands::run_did_from_ssh(c));
        } else if constexpr (std::is_same_v<T, GetSecretArgs>) {
          return get_secret(c);
        } else if constexpr (std::is_same_v<T, DeleteSecretArgs>) {
          return delete_secret(c);
        } else if constexpr (std::is_same_v<T, DeriveAgentDidArgs>) {
          return inline_result(identity_commands::run_derive_agent_did(c));
        } else if constexpr (std::is_same_v<T, DeriveAgentIdentityArgs>) {
          return inline_result(identity_commands::run_derive_agent_identity(c));
        } else if constexpr (std::is_same_v<T, VerifyAgentIdentityArgs>) {
          return inline_result(identity_commands::run_verify_agent_identity(c));
        } else if constexpr (std::is_same_v<T, PutKeyArgs>) {
          return put_key(c);
        } else if constexpr (std::is_same_v<T, DravCli>) {
          return run_drav(std::move(c));
        } else if constexpr (std::is_same_v<T, ShellArgs>) {
          // The shell starts with no preset lines.
          return shell_command::run_shell(c, {});
        } else {
          // Any Commands alternative without its own branch lands here and fails this assertion at
          // compile time.
          static_assert(std::is_same_v<T, DirCli>);
          return dir_command::run_dir_command(c);
        }
      },
      std::move(command));
}

}  // namespace vakrictl

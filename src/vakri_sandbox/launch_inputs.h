// The description of a process to start confined, and the plain inputs the
// launcher derives from it before touching the system: the launch name, the
// inherited descriptor list and the child's environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vakri_sandbox {

// Lists, as comma-separated unsigned decimal numbers, the descriptors the
// child inherits. Read by the launcher from the command's overrides and never
// passed on to the child's environment.
inline constexpr std::string_view TRUSTED_SECRET_HANDLES_ENV = "VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES";
// Replaces the base of the launch name when set to valid UTF-8.
inline constexpr std::string_view CONTAINER_NAME_ENV = "VAKRI_APPCONTAINER_NAME";
inline constexpr std::string_view DEFAULT_CONTAINER_NAME_BASE = "vakri_sandbox";
inline constexpr std::size_t CONTAINER_NAME_LIMIT = 64;

// One environment override: a value to set, or none to remove the variable.
struct EnvOverride {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const EnvOverride&) const = default;
};

struct ChildCommand {
  std::string program;  // a bare name (looked up in PATH) or a path
  std::vector<std::string> arguments;
  // Names compare exactly, as the platform's environment does; a later
  // override of the same name replaces the earlier one (set_env/remove_env
  // keep that invariant).
  std::vector<EnvOverride> environment;
  std::optional<std::filesystem::path> working_directory;
  // Pipes to the child's standard input/output instead of sharing ours; the
  // child handle then owns our ends.
  bool pipe_stdin = false;
  bool pipe_stdout = false;

  void set_env(std::string name, std::string value);
  void remove_env(std::string name);
  // The override of that name, if any.
  const EnvOverride* find_env(std::string_view name) const;
};

// "<base>_<pid>_<counter>_<random 8 hex>", cut to 64 characters by dropping
// characters (not bytes) from the end of the base. Every call advances the
// process-wide launch counter.
std::string container_name();
// The same with the pieces given, so the cut can be checked exactly.
std::string container_name_from(std::string_view base, std::uint32_t pid, std::uint64_t counter,
                                 std::uint32_t random);

// The descriptor values listed by TRUSTED_SECRET_HANDLES_ENV, in order,
// duplicates kept. Fails with "invalid inherited handle value '{}'".
tl::expected<std::vector<std::uint64_t>, std::string> inherited_handles(const ChildCommand& command);

// The child's environment as NAME=VALUE entries: `base` (our environment when
// null) with the overrides applied. Variable names on this platform are case
// sensitive, so an override replaces or removes exactly its own name; the
// handle list override is never passed on.
std::vector<std::string> child_environment(const ChildCommand& command, const char* const* base = nullptr);

}  // namespace vakri_sandbox

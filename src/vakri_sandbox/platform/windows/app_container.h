// The AppContainer launch: a child confined by its own container SID, with
// ACL grants for exactly the policy's paths, in a job that dies with us.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "vakri_sandbox/launch_inputs.h"
#include "vakri_sandbox/platform/windows/acl_grants.h"
#include "vakri_sandbox/platform/windows/win32.h"
#include "vakri_sandbox/policy.h"
#include "vakri_sandbox/sandbox_error.h"

namespace vakri_sandbox::platform::windows {

inline constexpr char PROFILE_DISPLAY_NAME[] = "VAKRI Sandbox";
inline constexpr char PROFILE_DESCRIPTION[] = "VAKRI AppContainer";
inline constexpr char INTERNET_CAPABILITY[] = "internetClient";
inline constexpr char LOOPBACK_PROXY_REFUSED[] =
    "network policy cannot be enforced on Windows: an AppContainer cannot reach the loopback proxy without a "
    "loopback exemption for its container SID";

// A child in its container. It owns the grants and the profile and gives
// them back exactly once: when an exit is seen or when it is dropped.
// Failures of its operations are the system's error codes.
class AppContainerChild {
 public:
  AppContainerChild(std::vector<AclGrant> grants, std::string profile_name, ProcessInformation process);
  AppContainerChild(AppContainerChild&& other) noexcept;
  AppContainerChild& operator=(AppContainerChild&&) = delete;
  ~AppContainerChild();

  DWORD id() const { return pid_; }
  // No status while the child runs.
  tl::expected<std::optional<DWORD>, DWORD> try_wait();
  tl::expected<DWORD, DWORD> wait();
  tl::expected<void, DWORD> kill();
  // There is no gentler stop for a container process: the same as kill.
  tl::expected<void, DWORD> terminate();
  void release();

  const std::vector<AclGrant>& grants() const { return grants_; }
  const std::optional<std::string>& profile_name() const { return profile_name_; }
  bool released() const { return released_; }
  Handle process_handle() const { return process_; }

 private:
  std::vector<AclGrant> grants_;
  std::optional<std::string> profile_name_;
  Handle process_;
  Handle thread_;
  DWORD pid_ = 0;
  bool released_ = false;
};

// Revokes the grants of a failed launch (the list is empty afterwards).
void rollback_grants(std::vector<AclGrant>& grants);

// Starts the command confined by the policy. `inherited_environment` is the
// launching process's environment (our own when absent).
tl::expected<AppContainerChild, SandboxError> spawn_app_container(
    ChildCommand& command, const SandboxPolicy& policy,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& inherited_environment = std::nullopt);

}  // namespace vakri_sandbox::platform::windows

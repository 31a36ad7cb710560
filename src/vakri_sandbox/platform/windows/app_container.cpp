/*
 * Launches a command inside an AppContainer through the win32() call table and returns an
 * AppContainerChild that owns the ACL grants, the profile name and the process and thread handles.
 * spawn_app_container runs in a fixed order: mark inherited handles, refuse a proxy port, recover
 * stale journals, create or reuse the profile, derive capabilities, grant path access, build the
 * attribute list, create the process, then place it in a kill-on-close job. Every failure from the
 * profile step on deletes the profile, and failures after grants revoke them. The child gives
 * everything back once, in release, which runs on an observed exit, on drop, or after a failed job
 * setup.
 */
#include "vakri_sandbox/platform/windows/app_container.h"

#include <unistd.h>

#include <cstdlib>

#include "vakri_sandbox/grants.h"
#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"
#include "vakri_telemetry/lib.h"

// The POSIX environment array, read by own_environment when the caller passes no environment.
extern char** environ;

namespace vakri_sandbox::platform::windows {

namespace {

namespace tel = vakri_telemetry;
constexpr char TARGET[] = "vakri.sandbox.windows";

// Each entry is split at the first '=' after its first character, so "=A=b" gives name "=A" and
// value "b"; entries with no such '=' are dropped.
std::vector<std::pair<std::string, std::string>> own_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=', 1);
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return out;
}

// Returns nullopt for an unset variable, keeping it apart from one set to empty; it is the lookup
// handed to application_name.
std::optional<std::string> getenv_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}


}  // namespace

// ---- the child

AppContainerChild::AppContainerChild(std::vector<AclGrant> grants, std::string profile_name, ProcessInformation pi)
    : grants_(std::move(grants)),
      profile_name_(std::move(profile_name)),
      process_(pi.process),
      thread_(pi.thread),
      pid_(pi.pid) {}

// The moved-from child is marked released, so its destructor neither revokes the grants nor
// deletes the profile nor closes the handles the new object now owns.
AppContainerChild::AppContainerChild(AppContainerChild&& o) noexcept
    : grants_(std::move(o.grants_)),
      profile_name_(std::move(o.profile_name_)),
      process_(o.process_),
      thread_(o.thread_),
      pid_(o.pid_),
      released_(o.released_) {
  o.grants_.clear();
  o.profile_name_.reset();
  o.process_ = {};
  o.thread_ = {};
  o.released_ = true;
}

// release never ends the process, so a running child that is dropped keeps running.
AppContainerChild::~AppContainerChild() { release(); }

// The flag is set before any work, so a second call, such as the destructor after wait, returns at
// once. Grants are revoked and the profile deleted before the handles close; exchange empties each
// handle so it is closed only once.
void AppContainerChild::release() {
  if (released_) return;
  released_ = true;
  revoke_acl_grants(grants_);
  if (auto name = std::exchange(profile_name_, std::nullopt)) delete_app_container_profile(*name);
  auto& api = win32();
  if (thread_) api.CloseHandle(std::exchange(thread_, Handle{}));
  if (process_) api.CloseHandle(std::exchange(process_, Handle{}));
}

// A zero timeout polls: any result other than failure or signalled means still running. The exit
// code is read before release closes the handle, and later calls on the emptied handle fail with
// the system's error.
tl::expected<std::optional<DWORD>, DWORD> AppContainerChild::try_wait() {
  auto& api = win32();
  DWORD r = api.WaitForSingleObject(process_, 0);
  if (r == WAIT_FAILED) return tl::unexpected(api.GetLastError());
  if (r != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!api.GetExitCodeProcess(process_, &code)) return tl::unexpected(api.GetLastError());
  release();
  return code;
}

// Errors return without releasing, leaving it to the destructor; on success the code is recorded
// on the span and everything is given back before returning.
tl::expected<DWORD, DWORD> AppContainerChild::wait() {
  tel::Span span(tel::Level::Info, "vakri_sandbox", "vakri.sandbox.wait", {{"pid", pid_}});
  auto& api = win32();
  if (api.WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) return tl::unexpected(api.GetLastError());
  DWORD code = 0;
  if (!api.GetExitCodeProcess(process_, &code)) return tl::unexpected(api.GetLastError());
  span.record("exit.code", code);
  release();
  return code;
}

// Exit code 1 is what a later wait or try_wait reports; the child is not released here.
tl::expected<void, DWORD> AppContainerChild::kill() {
  tel::Span span(tel::Level::Info, "vakri_sandbox", "vakri.sandbox.kill", {{"pid", pid_}});
  auto& api = win32();
  if (!api.TerminateProcess(process_, 1)) return tl::unexpected(api.GetLastError());
  return {};
}

tl::expected<void, DWORD> AppContainerChild::terminate() {
  tel::Span span(tel::Level::Info, "vakri_sandbox", "vakri.sandbox.terminate", {{"pid", pid_}});
  auto& api = win32();
  if (!api.TerminateProcess(process_, 1)) return tl::unexpected(api.GetLastError());
  return {};
}

// The warning is logged only when there are grants to restore.
void rollback_grants(std::vector<AclGrant>& grants) {
  if (!grants.empty())
    tel::warn(TARGET, "restoring ACL rollback entries", {{"rollback_count", static_cast<std::uint64_t>(grants.size())}});
  revoke_acl_grants(grants);
}

// ---- the launch

tl::expected<AppContainerChild, SandboxError> spawn_app_container(
    ChildCommand& command, const SandboxPolicy& policy,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& inherited_environment) {
  auto& api = win32();
  using E = SandboxError;

  // 1. Inputs.
  const std::string program = command.program;
  const std::vector<std::string> args = command.arguments;
  // The caller's environment is the base of the child's block when given, otherwise this process's
  // own.
  auto env_block = environment_block(command, inherited_environment ? *inherited_environment : own_environment());
  const auto cwd = command.working_directory;

  // 2. Inherited handles, marked one by one.
  auto handles = vakri_sandbox::inherited_handles(command);
  // An unreadable handle list refuses the launch before anything exists, so nothing needs undoing.
  if (!handles) return tl::unexpected(E::apply(handles.error()));
  for (auto h : *handles) {
    // A failure here also returns without cleanup: no profile has been made yet.
    if (!api.SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return tl::unexpected(E::apply(win32_error("SetHandleInformation", api.GetLastError())));
  }

  // 3, 4.
  const std::string name = vakri_sandbox::container_name();
  const std::u16string wide_name = to_utf16(name);
  // Refused before journals or the profile are touched.
  if (policy.proxy_port) return tl::unexpected(E::apply(LOOPBACK_PROXY_REFUSED));

  // 5. Stale journals never stop a launch.
  if (auto recovered = recover_stale_acl_journals(); !recovered) {
    // Recovery errors are only logged; the launch goes on.
    tel::warn(TARGET, "failed to recover stale Windows ACL rollback journals before sandbox startup",
              {{"error", recovered.error()}});
  } else if (*recovered > 0) {
    tel::info(TARGET, "recovered stale Windows ACL rollback journals before sandbox startup",
              {{"restored", static_cast<std::uint64_t>(*recovered)}});
  }

  // 6.
  tel::info(TARGET, "starting Windows AppContainer sandbox",
            {{"command", program},
             {"arg_count", static_cast<std::uint64_t>(args.size())},
             {"read_paths", static_cast<std::uint64_t>(policy.read_paths.size())},
             {"write_paths", static_cast<std::uint64_t>(policy.write_paths.size())},
             {"net_blocked", policy.net_block}});

  // Deletes the profile by name; any grants must already be revoked by the caller.
  auto fail_with_profile = [&](std::string text) {
    delete_app_container_profile(name);
    return tl::unexpected(E::apply(std::move(text)));
  };

  // 7. Profile.
  std::string container_sid;
  HRESULT hr = api.CreateAppContainerProfile(wide_name, to_utf16(PROFILE_DISPLAY_NAME),
                                             to_utf16(PROFILE_DESCRIPTION), &container_sid);
  // An existing profile is reused by deriving its SID from the name; a failed derive still deletes
  // the profile.
  if (hr == HRESULT_ALREADY_EXISTS || hr == ERROR_ALREADY_EXISTS_CODE) {
    HRESULT derived = api.DeriveAppContainerSidFromAppContainerName(wide_name, &container_sid);
    if (derived != S_OK) return fail_with_profile(hresult_error("DeriveAppContainerSidFromAppContainerName", derived));
  } else if (hr != S_OK) {
    return fail_with_profile(hresult_error("CreateAppContainerProfile", hr));
  }

  // 8. Capabilities.
  std::vector<std::string> capabilities;
  // The capability is requested only when the network is allowed; an empty result fails even if
  // the call succeeded.
  if (!policy.net_block) {
    if (!api.DeriveCapabilitySidsFromName(to_utf16(INTERNET_CAPABILITY), &capabilities) || capabilities.empty())
      return fail_with_profile(win32_error("DeriveCapabilitySidsFromName", api.GetLastError()));
  }

  // 9, 10.
  const auto working_dir = launch_working_dir(command);
  std::string sid_text;
  // The text form of the SID is what grant_path_access receives.
  if (!api.ConvertSidToStringSidW(container_sid, &sid_text))
    return fail_with_profile(win32_error("ConvertSidToStringSidW", api.GetLastError()));

  // 11. Grants: read, write, then the working directory's traverse grant.
  std::vector<AclGrant> grants;
  for (const auto& req : select_grants(policy, working_dir)) {
    DWORD mask = req.kind == GrantKind::Read    ? ACL_GRANT_READ
                 : req.kind == GrantKind::Write ? ACL_GRANT_WRITE
                                                : ACL_GRANT_TRAVERSE;
    // Only read and write grants that ask to inherit get 3; traverse grants always get 0.
    std::uint8_t inheritance = req.kind != GrantKind::Traverse && req.inherit ? 3 : 0;
    auto grant = grant_path_access(sid_text, name, req.path, mask, inheritance);
    if (grant) {
      grants.push_back(std::move(*grant));
    } else if (req.kind == GrantKind::Traverse) {
      tel::warn(TARGET, "failed to grant traverse access to the working directory",
                {{"path", req.path.string()}, {"error", grant.error()}});
    } else {
      rollback_grants(grants);
      return fail_with_profile(grant.error());
    }
  }

  // 12.
  const std::u16string line = to_utf16(command_line(program, args));
  std::optional<std::u16string> app_name;
  if (auto a = application_name(program, getenv_text)) app_name = to_utf16(*a);

  // 13, 14.
  const DWORD count = handles->empty() ? 1 : 2;
  // The list always holds the security capabilities attribute, plus the handle list when handles
  // are passed, so count is 1 or 2.
  AttributeList list;
  std::optional<std::string> failure;
  ProcessInformation pi;
  std::size_t size = 0;
  // The first call only asks for the size; a size still 0 afterwards counts as a failure.
  api.InitializeProcThreadAttributeList(nullptr, count, &size);
  if (size == 0 || !api.InitializeProcThreadAttributeList(&list, count, &size)) {
    failure = win32_error("InitializeProcThreadAttributeList", api.GetLastError());
  } else if (!api.UpdateProcThreadAttribute(&list, PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES, &container_sid,
                                            capabilities.empty() ? nullptr : &capabilities, nullptr) ||
             (!handles->empty() &&
              !api.UpdateProcThreadAttribute(&list, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, nullptr, nullptr, &*handles))) {
    failure = win32_error("UpdateProcThreadAttribute", api.GetLastError());
  } else if (!api.CreateProcessW(app_name, line, !handles->empty(),
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, env_block, cwd, list,
                                 &pi)) {
    // The first failing step is recorded and the rest of the chain is skipped.
    failure = win32_error("CreateProcessW", api.GetLastError());
  }
  // 15.
  if (list.initialised) api.DeleteProcThreadAttributeList(&list);
  // The attribute list is deleted on every path by now; a spawn failure undoes grants and profile
  // and is reported as a spawn error rather than an apply error.
  if (failure) {
    tel::warn(TARGET, "AppContainer process spawn failed; rolling back ACL changes", {{"error", *failure}});
    rollback_grants(grants);
    delete_app_container_profile(name);
    return tl::unexpected(E::spawn(*failure));
  }

  // 16, 17.
  AppContainerChild child(std::move(grants), name, pi);
  // The child exists before the job, so its release covers grants, profile and handles if job
  // setup fails.
  std::optional<std::string> job_failure;
  Handle job = api.CreateJobObjectW();
  if (!job) {
    job_failure = win32_error("CreateJobObjectW", api.GetLastError());
  } else if (!api.SetInformationJobObject(job, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) {
    job_failure = win32_error("SetInformationJobObject", api.GetLastError());
    // A job created but not set up is closed here; a working job is never closed, so kill-on-close
    // acts when this process ends.
    api.CloseHandle(job);
  } else if (!api.AssignProcessToJobObject(job, child.process_handle())) {
    job_failure = win32_error("AssignProcessToJobObject", api.GetLastError());
    api.CloseHandle(job);
  }
  if (job_failure) {
    // Outside a job nothing would end the child with us, and its grants are
    // about to be revoked: end it rather than leave it running unconfined
    // by either.
    api.TerminateProcess(child.process_handle(), 1);
    // Revokes the grants, deletes the profile and closes both handles before the apply error is
    // returned.
    child.release();
    return tl::unexpected(E::apply(*job_failure));
  }
  // 18. The job handle stays open until this process ends.
  return child;
}

}  // namespace vakri_sandbox::platform::windows

/*
 * Implements the Win32 interface on a POSIX host. Process calls work on real host processes
 * through fork, exec, kill and waitpid. Handles, jobs, per-path DACLs, container profiles and
 * attribute lists live in maps inside the object. Most calls first pass through fault(), which
 * logs the call name and returns any code registered with fail(), so the caller's error path runs.
 * Handles map to pids. child_exit reaps a child once and caches its code, and GetExitCodeProcess,
 * WaitForSingleObject and the destructor all read that cache.
 */
#include "vakri_sandbox/platform/windows/standin_win32.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"

#include <fmt/format.h>

namespace vakri_sandbox::platform::windows {

namespace {

// While null, win32() returns its own function-local instance; set_win32(nullptr) returns to it.
Win32* g_installed = nullptr;

// Accepts the four two-letter codes or hex text after "0x". A bare "0x" or text that stoul
// rejects, whose exception is caught, gives none.
std::optional<DWORD> rights(const std::string& r) {
  if (r == "FA") return 0x1F01FF;
  if (r == "FR") return 0x120089;
  if (r == "FW") return 0x120116;
  if (r == "FX") return 0x1200A0;
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'X')) {
    try {
      return static_cast<DWORD>(std::stoul(r.substr(2), nullptr, 16));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Maps the three aliases; text starting "S-1-" is passed through unchanged, and anything else
// gives none.
std::optional<std::string> sid_alias(const std::string& s) {
  if (s == "BA") return "S-1-5-32-544";
  if (s == "SY") return "S-1-5-18";
  if (s == "WD") return "S-1-1-0";
  if (s.rfind("S-1-", 0) == 0) return s;
  return std::nullopt;
}

}  // namespace

Win32& win32() {
  static StandinWin32 standin;
  return g_installed ? *g_installed : standin;
}

void set_win32(Win32* api) { g_installed = api; }

// win32_error("OpenProcess", 5) gives "OpenProcess failed (win32=5)". The HRESULT is cast to
// unsigned so a negative value prints as eight hex digits with no sign.
std::string win32_error(const char* call, DWORD code) { return fmt::format("{} failed (win32={})", call, code); }
std::string hresult_error(const char* call, HRESULT hr) {
  return fmt::format("{} failed (hresult=0x{:08x})", call, static_cast<std::uint32_t>(hr));
}

StandinWin32::StandinWin32() : temp_(std::filesystem::temp_directory_path()) {}

// Every name is logged, failing or not, so calls() shows the full call order. A registered fault
// also becomes the last error.
std::optional<std::uint32_t> StandinWin32::fault(const std::string& call) {
  calls_.push_back(call);
  auto it = faults_.find(call);
  if (it == faults_.end()) return std::nullopt;
  last_error_ = it->second;
  return it->second;
}

DWORD StandinWin32::GetLastError() { return last_error_; }
DWORD StandinWin32::GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
std::filesystem::path StandinWin32::GetTempPath2W() { return temp_; }

Handle StandinWin32::OpenProcess(DWORD, bool, DWORD pid) {
  if (fault("OpenProcess")) return {};
  if (denied_.count(pid)) {
    last_error_ = ERROR_ACCESS_DENIED;
    return {};
  }
  // Pid 0 is refused up front because kill(0, 0) would probe the caller's process group. A kill
  // with signal 0 checks only that the process exists.
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == EPERM) {
      last_error_ = ERROR_ACCESS_DENIED;
      return {};
    }
    last_error_ = ERROR_INVALID_PARAMETER;
    return {};
  }
  // The access and inherit arguments are not modelled; the handle records only the pid.
  return new_handle(HandleKind::Process, pid);
}

bool StandinWin32::GetExitCodeProcess(Handle process, DWORD* code) {
  if (fault("GetExitCodeProcess")) return false;
  auto it = handles_.find(process.value);
  if (it == handles_.end()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  // Does not block. An ended child of ours reports its code; otherwise the kill probe reports
  // STILL_ACTIVE for a live process and 0 for a vanished one.
  if (auto exited = child_exit(it->second, false)) {
    *code = *exited;
    return true;
  }
  *code = ::kill(static_cast<pid_t>(it->second), 0) == 0 ? STILL_ACTIVE : 0;
  return true;
}

bool StandinWin32::CloseHandle(Handle handle) {
  // The kind is dropped together with the pid mapping. A handle never issued, or already closed,
  // gives ERROR_INVALID_HANDLE.
  kinds_.erase(handle.value);
  if (handles_.erase(handle.value) == 0) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

bool StandinWin32::ConvertStringSecurityDescriptorToDacl(const std::string& sddl, Dacl* out) {
  // The fault key is the name of the real API, not this method's name. The last error is set to
  // invalid parameter first so every early return carries it; it is cleared only on success. For
  // example, "D:P(A;OICI;FA;;;SY)" gives a protected DACL with one allow ACE, flags OI|CI, and
  // mask and SID taken from rights and sid_alias.
  if (fault("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return false;
  last_error_ = ERROR_INVALID_PARAMETER;
  if (sddl.rfind("D:", 0) != 0) return false;
  Dacl d;
  std::size_t i = 2;
  while (i < sddl.size() && sddl[i] != '(') {
    // AI and P may repeat in any order before the first '('.
    if (sddl.compare(i, 2, "AI") == 0) d.auto_inherited = true, i += 2;
    else if (sddl[i] == 'P') d.is_protected = true, ++i;
    else return false;
  }
  while (i < sddl.size()) {
    if (sddl[i] != '(') return false;
    auto close = sddl.find(')', i);
    if (close == std::string::npos) return false;
    std::vector<std::string> parts;
    std::string body = sddl.substr(i + 1, close - i - 1);
    // Empty fields are kept, so "A;;FA;;;SY" splits into six parts.
    for (std::size_t s = 0;;) {
      auto semi = body.find(';', s);
      parts.push_back(body.substr(s, semi == std::string::npos ? std::string::npos : semi - s));
      if (semi == std::string::npos) break;
      s = semi + 1;
    }
    // Only allow and deny ACEs are accepted, and the fourth and fifth fields must be empty.
    if (parts.size() != 6 || (parts[0] != "A" && parts[0] != "D") || !parts[3].empty() || !parts[4].empty())
      return false;
    Ace ace;
    ace.type = parts[0] == "A" ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
    // The flags are read two characters at a time. An odd length leaves a one-character piece,
    // which matches nothing and fails.
    for (std::size_t f = 0; f < parts[1].size(); f += 2) {
      auto flag = parts[1].substr(f, 2);
      if (flag == "OI") ace.flags |= OBJECT_INHERIT_ACE;
      else if (flag == "CI") ace.flags |= CONTAINER_INHERIT_ACE;
      else if (flag == "ID") ace.flags |= INHERITED_ACE;
      else return false;
    }
    auto mask = rights(parts[2]);
    auto sid = sid_alias(parts[5]);
    if (!mask || !sid) return false;
    ace.mask = *mask;
    ace.sid = *sid;
    d.entries.push_back(ace);
    i = close + 1;
  }
  *out = d;
  last_error_ = 0;
  return true;
}

DWORD StandinWin32::GetNamedSecurityInfoW(const std::filesystem::path& path, Dacl* out) {
  if (auto f = fault("GetNamedSecurityInfoW")) return *f;
  std::error_code ec;
  // The path must exist on the host. A path with no DACL stored reads back as a default Dacl.
  if (!std::filesystem::exists(path, ec)) return ERROR_FILE_NOT_FOUND;
  // The key is path.string(), so two spellings of the same path are separate entries.
  auto it = dacls_.find(path.string());
  *out = it == dacls_.end() ? Dacl{} : it->second;
  return ERROR_SUCCESS;
}

DWORD StandinWin32::SetNamedSecurityInfoW(const std::filesystem::path& path, const Dacl& dacl) {
  if (auto f = fault("SetNamedSecurityInfoW")) return *f;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return ERROR_FILE_NOT_FOUND;
  dacls_[path.string()] = dacl;
  return ERROR_SUCCESS;
}

bool StandinWin32::IsPrivateDirectory(const std::filesystem::path& path) {
  if (fault("IsPrivateDirectory")) return false;
  // The host's own ownership and mode stand for the owner and DACL.
  ::chmod(path.c_str(), 0700);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Private means a directory owned by the effective user with no group or other mode bits.
  // Because of lstat, a symlink is not a directory.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

HRESULT StandinWin32::DeleteAppContainerProfile(const std::u16string& name) {
  if (auto f = fault("DeleteAppContainerProfile")) return static_cast<HRESULT>(*f);
  if (profiles_.erase(name) == 0) return static_cast<HRESULT>(0x80070002u);
  return S_OK;
}

Handle StandinWin32::new_handle(HandleKind kind, DWORD pid) {
  // Values count up from 0x100 and are never reused. A process and its thread handle share the
  // same pid.
  Handle h{next_handle_++};
  handles_[h.value] = pid;
  kinds_[h.value] = kind;
  return h;
}

// The exit code of one of our own children once it has ended (reaping it).
// Nothing for a running child or another process.
std::optional<DWORD> StandinWin32::child_exit(DWORD pid, bool block) {
  // Cached because waitpid can reap a child only once; a second call would find no child.
  if (auto it = exit_codes_.find(pid); it != exit_codes_.end()) return it->second;
  int status = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, block ? 0 : WNOHANG);
  // A running child (WNOHANG returns 0) and a process that is not our child (error) both give
  // none.
  if (r != static_cast<pid_t>(pid)) return std::nullopt;
  // A child killed by a signal reports 1, unless TerminateProcess recorded a code for it.
  DWORD code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 1;
  if (auto t = terminated_.find(pid); t != terminated_.end()) code = t->second;
  exit_codes_[pid] = code;
  return code;
}

StandinWin32::~StandinWin32() {
  // The system closes every job when its creator ends; a job that kills on
  // close takes its processes with it.
  for (auto& [h, job] : jobs_) {
    // Only jobs flagged kill-on-close kill their members. Each member is killed, then reaped with
    // a blocking wait.
    if (!(job.first & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE)) continue;
    for (DWORD pid : job.second) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      child_exit(pid, true);
    }
  }
}

HRESULT StandinWin32::CreateAppContainerProfile(const std::u16string& name, const std::u16string&,
                                                const std::u16string&, std::string* sid) {
  if (auto f = fault("CreateAppContainerProfile")) return static_cast<HRESULT>(*f);
  // A repeated name returns HRESULT_ALREADY_EXISTS. SIDs come from a counter: the first is
  // "S-1-15-2-1000-7000".
  if (profiles_.count(name)) return HRESULT_ALREADY_EXISTS;
  profiles_.insert(name);
  profile_sids_[name] = fmt::format("S-1-15-2-{}-{}", next_sid_, next_sid_ * 7);
  ++next_sid_;
  *sid = profile_sids_[name];
  return S_OK;
}

HRESULT StandinWin32::DeriveAppContainerSidFromAppContainerName(const std::u16string& name, std::string* sid) {
  if (auto f = fault("DeriveAppContainerSidFromAppContainerName")) return static_cast<HRESULT>(*f);
  auto it = profile_sids_.find(name);
  *sid = it != profile_sids_.end() ? it->second : std::string("S-1-15-2-99-") + std::to_string(name.size());
  return S_OK;
}

bool StandinWin32::DeriveCapabilitySidsFromName(const std::u16string& name, std::vector<std::string>* caps) {
  if (fault("DeriveCapabilitySidsFromName")) return false;
  // Only "internetClient" is known.
  if (name != u"internetClient") {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  *caps = {"S-1-15-3-1"};
  return true;
}

bool StandinWin32::ConvertSidToStringSidW(const std::string& sid, std::string* text) {
  if (fault("ConvertSidToStringSidW")) return false;
  *text = sid;
  return true;
}

bool StandinWin32::SetHandleInformation(std::uint64_t handle, DWORD mask, DWORD flags) {
  if (fault("SetHandleInformation")) return false;
  // Only the inherit bit is tracked: it is added when flags has it and removed otherwise. Other
  // mask bits are ignored.
  if (mask & HANDLE_FLAG_INHERIT) {
    if (flags & HANDLE_FLAG_INHERIT) inheritable_.insert(handle);
    else inheritable_.erase(handle);
  }
  return true;
}

bool StandinWin32::InitializeProcThreadAttributeList(AttributeList* list, DWORD count, std::size_t* size) {
  if (fault("InitializeProcThreadAttributeList")) {
    // Under a fault, the size query reports 0, so a caller sizing a buffer from it gets nothing.
    if (list == nullptr) *size = 0;
    return false;
  }
  if (list == nullptr) {
    *size = 48 + 32 * static_cast<std::size_t>(count);
    return false;  // as the real call: "insufficient buffer", with the size
  }
  *list = AttributeList{};
  list->capacity = count;
  list->initialised = true;
  // Counts initialised lists, which live_attribute_lists() reports, so a missing delete can be
  // checked for.
  ++live_lists_;
  return true;
}

bool StandinWin32::UpdateProcThreadAttribute(AttributeList* list, std::uint64_t attribute,
                                             const std::string* container_sid,
                                             const std::vector<std::string>* capabilities,
                                             const std::vector<std::uint64_t>* handles) {
  if (fault("UpdateProcThreadAttribute")) return false;
  if (!list->initialised) {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  // Only these two attributes are accepted. container_sid and handles must be non-null for their
  // attribute; a null capabilities gives an empty list.
  if (attribute == PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES) {
    list->container_sid = *container_sid;
    list->capability_sids = capabilities ? *capabilities : std::vector<std::string>{};
  } else if (attribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
    list->handles = *handles;
  } else {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  return true;
}

void StandinWin32::DeleteProcThreadAttributeList(AttributeList* list) {
  // Only an initialised list lowers the count, so deleting the same list twice changes it once.
  if (list->initialised && live_lists_ > 0) --live_lists_;
  list->initialised = false;
}

bool StandinWin32::CreateProcessW(const std::optional<std::u16string>& application_name,
                                  const std::u16string& command_line, bool inherit_handles, DWORD creation_flags,
                                  const std::optional<std::u16string>& environment,
                                  const std::optional<std::filesystem::path>& current_directory,
                                  const AttributeList& attributes, ProcessInformation* out) {
  // Recorded before the fault check, so a failed creation still shows what it was given.
  last_creation_ = Creation{application_name, command_line, inherit_handles, creation_flags, attributes};
  if (fault("CreateProcessW")) return false;
  // A real child runs the command line as the child's runtime splits it.
  auto argv_text = split_command_line(from_utf16(command_line));
  std::string exe = application_name ? from_utf16(*application_name) : argv_text.at(0);
  std::vector<std::string> env_text;
  if (environment) {
    std::string block = from_utf16(*environment);
    for (std::size_t i = 0; i < block.size();) {
      auto end = block.find('\0', i);
      // Stops at the empty entry made by the final NUL, or at a missing terminator.
      if (end == i || end == std::string::npos) break;
      env_text.push_back(block.substr(i, end - i));
      i = end + 1;
    }
  }
  // These hold pointers into argv_text and env_text, which must not change until exec.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  // The write end is close-on-exec: a successful exec closes it and the parent's read returns 0,
  // while a failed chdir or exec writes errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (current_directory && ::chdir(current_directory->c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      _exit(127);
    }
    if (environment) ::execvpe(exe.c_str(), argv.data(), envp.data());
    else ::execvp(exe.c_str(), argv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    _exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n = ::read(report[0], &child_errno, sizeof child_errno);
  ::close(report[0]);
  // A failed fork or an errno reported by the child counts as failure. The child is reaped so it
  // does not linger. ENOENT maps to ERROR_FILE_NOT_FOUND; everything else, including a failed fork
  // where errno stays 0, maps to ERROR_ACCESS_DENIED.
  if (pid < 0 || n > 0) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    last_error_ = child_errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return false;
  }
  out->pid = static_cast<DWORD>(pid);
  // The process and thread handles both map to the child's pid.
  out->process = new_handle(HandleKind::Process, out->pid);
  out->thread = new_handle(HandleKind::Thread, out->pid);
  return true;
}

Handle StandinWin32::CreateJobObjectW() {
  if (fault("CreateJobObjectW")) return {};
  // A job handle maps to pid 0 and starts with no limit flags and no members.
  Handle h = new_handle(HandleKind::Job, 0);
  jobs_[h.value] = {0, {}};
  return h;
}

bool StandinWin32::SetInformationJobObject(Handle job, DWORD limit_flags) {
  if (fault("SetInformationJobObject")) return false;
  auto it = jobs_.find(job.value);
  if (it == jobs_.end()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  it->second.first = limit_flags;
  return true;
}

bool StandinWin32::AssignProcessToJobObject(Handle job, Handle process) {
  if (fault("AssignProcessToJobObject")) return false;
  auto it = jobs_.find(job.value);
  auto p = handles_.find(process.value);
  if (it == jobs_.end() || p == handles_.end()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  // The pid is appended as it is, so assigning the same process twice lists it twice.
  it->second.second.push_back(p->second);
  return true;
}

DWORD StandinWin32::WaitForSingleObject(Handle handle, DWORD timeout_ms) {
  if (fault("WaitForSingleObject")) return WAIT_FAILED;
  auto it = handles_.find(handle.value);
  if (it == handles_.end()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  // Only INFINITE blocks; any other timeout, 0 included, checks once and returns at once.
  return child_exit(it->second, timeout_ms == INFINITE) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

bool StandinWin32::TerminateProcess(Handle process, DWORD exit_code) {
  if (fault("TerminateProcess")) return false;
  auto it = handles_.find(process.value);
  if (it == handles_.end()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  // The code is stored only for a child not yet reaped, so one that already ended keeps its real
  // code. After the SIGKILL, child_exit puts this code in place of the signal status.
  if (!exit_codes_.count(it->second)) terminated_[it->second] = exit_code;
  ::kill(static_cast<pid_t>(it->second), SIGKILL);
  return true;
}

}  // namespace vakri_sandbox::platform::windows

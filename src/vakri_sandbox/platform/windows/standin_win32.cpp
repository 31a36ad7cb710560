#include "vakri_sandbox/platform/windows/standin_win32.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace vakri_sandbox::platform::windows {

namespace {

Win32* g_installed = nullptr;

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

std::string win32_error(const char* call, DWORD code) { return fmt::format("{} failed (win32={})", call, code); }
std::string hresult_error(const char* call, HRESULT hr) {
  return fmt::format("{} failed (hresult=0x{:08x})", call, static_cast<std::uint32_t>(hr));
}

StandinWin32::StandinWin32() : temp_(std::filesystem::temp_directory_path()) {}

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
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == EPERM) {
      last_error_ = ERROR_ACCESS_DENIED;
      return {};
    }
    last_error_ = ERROR_INVALID_PARAMETER;
    return {};
  }
  Handle h{next_handle_++};
  handles_[h.value] = pid;
  return h;
}

bool StandinWin32::GetExitCodeProcess(Handle process, DWORD* code) {
  if (fault("GetExitCodeProcess")) return false;
  auto it = handles_.find(process.value);
  if (it == handles_.end()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  *code = ::kill(static_cast<pid_t>(it->second), 0) == 0 ? STILL_ACTIVE : 0;
  return true;
}

bool StandinWin32::CloseHandle(Handle handle) {
  if (handles_.erase(handle.value) == 0) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  return true;
}

bool StandinWin32::ConvertStringSecurityDescriptorToDacl(const std::string& sddl, Dacl* out) {
  if (fault("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return false;
  last_error_ = ERROR_INVALID_PARAMETER;
  if (sddl.rfind("D:", 0) != 0) return false;
  Dacl d;
  std::size_t i = 2;
  while (i < sddl.size() && sddl[i] != '(') {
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
    for (std::size_t s = 0;;) {
      auto semi = body.find(';', s);
      parts.push_back(body.substr(s, semi == std::string::npos ? std::string::npos : semi - s));
      if (semi == std::string::npos) break;
      s = semi + 1;
    }
    if (parts.size() != 6 || (parts[0] != "A" && parts[0] != "D") || !parts[3].empty() || !parts[4].empty())
      return false;
    Ace ace;
    ace.type = parts[0] == "A" ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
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
  if (!std::filesystem::exists(path, ec)) return ERROR_FILE_NOT_FOUND;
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
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

HRESULT StandinWin32::DeleteAppContainerProfile(const std::u16string& name) {
  if (auto f = fault("DeleteAppContainerProfile")) return static_cast<HRESULT>(*f);
  if (profiles_.erase(name) == 0) return static_cast<HRESULT>(0x80070002u);
  return S_OK;
}

}  // namespace vakri_sandbox::platform::windows

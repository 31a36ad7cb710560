// A stand-in for the Win32 calls of win32.h, for a host without them.
//
// Processes are the host's real processes (looked up by id); security
// descriptors are modelled per path, for paths that exist on the host file
// system; container profiles are a set of names. Every call can be made to
// fail with a chosen code, so each failure path of the launcher can be
// driven.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vakri_sandbox/platform/windows/win32.h"

namespace vakri_sandbox::platform::windows {

class StandinWin32 : public Win32 {
 public:
  StandinWin32();

  DWORD GetLastError() override;
  DWORD GetCurrentProcessId() override;
  std::filesystem::path GetTempPath2W() override;
  Handle OpenProcess(DWORD access, bool inherit, DWORD pid) override;
  bool GetExitCodeProcess(Handle process, DWORD* code) override;
  bool CloseHandle(Handle handle) override;
  bool ConvertStringSecurityDescriptorToDacl(const std::string& sddl, Dacl* out) override;
  DWORD GetNamedSecurityInfoW(const std::filesystem::path& path, Dacl* out) override;
  DWORD SetNamedSecurityInfoW(const std::filesystem::path& path, const Dacl& dacl) override;
  bool IsPrivateDirectory(const std::filesystem::path& path) override;
  HRESULT DeleteAppContainerProfile(const std::u16string& name) override;

  // ---- the model, for tests
  void set_temp_path(std::filesystem::path p) { temp_ = std::move(p); }
  // Processes whose query is refused with ERROR_ACCESS_DENIED.
  void deny_query(DWORD pid) { denied_.insert(pid); }
  void add_profile(const std::u16string& name) { profiles_.insert(name); }
  bool has_profile(const std::u16string& name) const { return profiles_.count(name) != 0; }
  std::size_t profile_count() const { return profiles_.size(); }
  // Makes every later call named `call` fail with `code` (a Win32 code, or
  // an HRESULT for the calls that return one).
  void fail(const std::string& call, std::uint32_t code) { faults_[call] = code; }
  void clear_faults() { faults_.clear(); }
  const std::vector<std::string>& calls() const { return calls_; }
  const std::map<std::string, Dacl>& dacls() const { return dacls_; }

 private:
  std::optional<std::uint32_t> fault(const std::string& call);

  DWORD last_error_ = 0;
  std::filesystem::path temp_;
  std::set<DWORD> denied_;
  std::map<std::uint64_t, DWORD> handles_;  // handle value -> pid
  std::uint64_t next_handle_ = 0x100;
  std::map<std::string, Dacl> dacls_;  // by path text
  std::set<std::u16string> profiles_;
  std::map<std::string, std::uint32_t> faults_;
  std::vector<std::string> calls_;
};

}  // namespace vakri_sandbox::platform::windows

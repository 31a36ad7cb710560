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
  HRESULT CreateAppContainerProfile(const std::u16string& name, const std::u16string& display_name,
                                    const std::u16string& description, std::string* sid) override;
  HRESULT DeriveAppContainerSidFromAppContainerName(const std::u16string& name, std::string* sid) override;
  bool DeriveCapabilitySidsFromName(const std::u16string& name, std::vector<std::string>* capabilities) override;
  bool ConvertSidToStringSidW(const std::string& sid, std::string* text) override;
  bool SetHandleInformation(std::uint64_t handle, DWORD mask, DWORD flags) override;
  bool InitializeProcThreadAttributeList(AttributeList* list, DWORD count, std::size_t* size) override;
  bool UpdateProcThreadAttribute(AttributeList* list, std::uint64_t attribute, const std::string* container_sid,
                                 const std::vector<std::string>* capabilities,
                                 const std::vector<std::uint64_t>* handles) override;
  void DeleteProcThreadAttributeList(AttributeList* list) override;
  bool CreateProcessW(const std::optional<std::u16string>& application_name, const std::u16string& command_line,
                      bool inherit_handles, DWORD creation_flags, const std::optional<std::u16string>& environment,
                      const std::optional<std::filesystem::path>& current_directory, const AttributeList& attributes,
                      ProcessInformation* out) override;
  Handle CreateJobObjectW() override;
  bool SetInformationJobObject(Handle job, DWORD limit_flags) override;
  bool AssignProcessToJobObject(Handle job, Handle process) override;
  DWORD WaitForSingleObject(Handle handle, DWORD timeout_ms) override;
  bool TerminateProcess(Handle process, DWORD exit_code) override;
  ~StandinWin32() override;

  // What the last CreateProcessW was given.
  struct Creation {
    std::optional<std::u16string> application_name;
    std::u16string command_line;
    bool inherit_handles = false;
    DWORD flags = 0;
    AttributeList attributes;
  };
  const std::optional<Creation>& last_creation() const { return last_creation_; }
  std::set<std::uint64_t> inheritable() const { return inheritable_; }
  std::size_t open_handles() const { return handles_.size(); }
  std::size_t live_attribute_lists() const { return live_lists_; }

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
  enum class HandleKind { Process, Thread, Job };
  std::map<std::uint64_t, HandleKind> kinds_;
  std::map<DWORD, DWORD> exit_codes_;     // our children that have been reaped
  std::map<DWORD, DWORD> terminated_;     // exit code asked for by TerminateProcess
  std::map<std::uint64_t, std::pair<DWORD, std::vector<DWORD>>> jobs_;  // limit flags, members
  std::set<std::uint64_t> inheritable_;
  std::optional<Creation> last_creation_;
  std::size_t live_lists_ = 0;
  std::uint64_t next_sid_ = 1000;
  std::map<std::u16string, std::string> profile_sids_;

  Handle new_handle(HandleKind kind, DWORD pid);
  std::optional<DWORD> child_exit(DWORD pid, bool block);
};

}  // namespace vakri_sandbox::platform::windows

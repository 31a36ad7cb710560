// The Win32 calls the Windows launcher makes, as an interface.
//
// The launcher's logic is written against this interface; win32() is the
// implementation in use. This build carries the stand-in of standin_win32.h
// (a model of processes, security descriptors and container profiles), which
// tests also drive with injected faults. Only the few types and constants
// these calls need are declared here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vakri_sandbox::platform::windows {

using DWORD = std::uint32_t;
using HRESULT = std::int32_t;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr HRESULT S_OK = 0;

inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 1;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 2;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;
inline constexpr DWORD GRANT_ACCESS = 1;
inline constexpr DWORD REVOKE_ACCESS = 4;

struct Handle {
  std::uint64_t value = 0;
  explicit operator bool() const { return value != 0; }
};

// One access-control entry; SIDs travel in their string form.
struct Ace {
  std::uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  std::uint8_t flags = 0;
  DWORD mask = 0;
  std::string sid;
  bool operator==(const Ace&) const = default;
};

// A DACL and the two control bits the launcher keeps.
struct Dacl {
  std::vector<Ace> entries;
  bool is_protected = false;
  bool auto_inherited = false;
  bool operator==(const Dacl&) const = default;
};

// What process creation is given beyond its strings (the attribute list
// and the startup information), as the launcher fills them.
struct AttributeList {
  DWORD capacity = 0;
  bool initialised = false;
  // PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES: the container SID and the
  // capability SIDs (all with SE_GROUP_ENABLED).
  std::optional<std::string> container_sid;
  std::vector<std::string> capability_sids;
  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST.
  std::optional<std::vector<std::uint64_t>> handles;
};

struct ProcessInformation {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

inline constexpr std::uint64_t PROC_THREAD_ATTRIBUTE_SECURITY_CAPABILITIES = 0x20009;
inline constexpr std::uint64_t PROC_THREAD_ATTRIBUTE_HANDLE_LIST = 0x20002;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x80000;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;
inline constexpr DWORD JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE = 0x2000;
inline constexpr DWORD HANDLE_FLAG_INHERIT = 1;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr HRESULT HRESULT_ALREADY_EXISTS = static_cast<HRESULT>(0x800700B7u);
inline constexpr HRESULT ERROR_ALREADY_EXISTS_CODE = 0xB7;

class Win32 {
 public:
  virtual ~Win32() = default;

  virtual DWORD GetLastError() = 0;
  virtual DWORD GetCurrentProcessId() = 0;
  // GetTempPath2W (or GetTempPathW where the system lacks it).
  virtual std::filesystem::path GetTempPath2W() = 0;

  virtual Handle OpenProcess(DWORD access, bool inherit, DWORD pid) = 0;  // null + last error on failure
  virtual bool GetExitCodeProcess(Handle process, DWORD* code) = 0;
  virtual bool CloseHandle(Handle handle) = 0;

  // ConvertStringSecurityDescriptorToSecurityDescriptorW for the SDDL
  // subset "D:[P][AI](A;<flags>;<mask>;;;<sid>)..." with the rights aliases
  // FA, FR, FW, FX or a hex mask and the SID aliases BA, SY, WD. False with
  // the last error set for anything else.
  virtual bool ConvertStringSecurityDescriptorToDacl(const std::string& sddl, Dacl* out) = 0;
  // GetNamedSecurityInfoW / SetNamedSecurityInfoW for the DACL of a file
  // object; the result is the Win32 code.
  virtual DWORD GetNamedSecurityInfoW(const std::filesystem::path& path, Dacl* out) = 0;
  virtual DWORD SetNamedSecurityInfoW(const std::filesystem::path& path, const Dacl& dacl) = 0;
  // Whether the directory belongs to the current user and no one else may
  // use it (the owner and DACL check made before a directory is trusted).
  virtual bool IsPrivateDirectory(const std::filesystem::path& path) = 0;

  virtual HRESULT DeleteAppContainerProfile(const std::u16string& name) = 0;
  // SIDs travel as their string form; the "free" calls of the real API have
  // nothing to do here.
  virtual HRESULT CreateAppContainerProfile(const std::u16string& name, const std::u16string& display_name,
                                            const std::u16string& description, std::string* sid) = 0;
  virtual HRESULT DeriveAppContainerSidFromAppContainerName(const std::u16string& name, std::string* sid) = 0;
  virtual bool DeriveCapabilitySidsFromName(const std::u16string& name, std::vector<std::string>* capabilities) = 0;
  virtual bool ConvertSidToStringSidW(const std::string& sid, std::string* text) = 0;

  virtual bool SetHandleInformation(std::uint64_t handle, DWORD mask, DWORD flags) = 0;
  // A first call with a null list learns the size (0 on failure).
  virtual bool InitializeProcThreadAttributeList(AttributeList* list, DWORD count, std::size_t* size) = 0;
  virtual bool UpdateProcThreadAttribute(AttributeList* list, std::uint64_t attribute, const std::string* container_sid,
                                         const std::vector<std::string>* capabilities,
                                         const std::vector<std::uint64_t>* handles) = 0;
  virtual void DeleteProcThreadAttributeList(AttributeList* list) = 0;
  virtual bool CreateProcessW(const std::optional<std::u16string>& application_name, const std::u16string& command_line,
                              bool inherit_handles, DWORD creation_flags,
                              const std::optional<std::u16string>& environment,
                              const std::optional<std::filesystem::path>& current_directory,
                              const AttributeList& attributes, ProcessInformation* out) = 0;
  virtual Handle CreateJobObjectW() = 0;
  virtual bool SetInformationJobObject(Handle job, DWORD limit_flags) = 0;
  virtual bool AssignProcessToJobObject(Handle job, Handle process) = 0;
  virtual DWORD WaitForSingleObject(Handle handle, DWORD timeout_ms) = 0;
  virtual bool TerminateProcess(Handle process, DWORD exit_code) = 0;
};

// The implementation in use; the stand-in unless a test installs another.
Win32& win32();
// Installs `api` (not owned) until it is called again with null.
void set_win32(Win32* api);

// "{} failed (win32={})" and "{} failed (hresult=0x{:08x})".
std::string win32_error(const char* call, DWORD code);
std::string hresult_error(const char* call, HRESULT hr);

}  // namespace vakri_sandbox::platform::windows

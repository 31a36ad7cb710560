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
};

// The implementation in use; the stand-in unless a test installs another.
Win32& win32();
// Installs `api` (not owned) until it is called again with null.
void set_win32(Win32* api);

// "{} failed (win32={})" and "{} failed (hresult=0x{:08x})".
std::string win32_error(const char* call, DWORD code);
std::string hresult_error(const char* call, HRESULT hr);

}  // namespace vakri_sandbox::platform::windows

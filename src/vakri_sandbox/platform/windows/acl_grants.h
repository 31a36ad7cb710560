// ACL grants for the container SID, and the crash-safe journal that lets a
// later launch undo the grants of a process that died before revoking them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "vakri_sandbox/platform/windows/win32.h"

namespace vakri_sandbox {

inline constexpr platform::windows::DWORD ACL_GRANT_READ = 0x1200A9;
inline constexpr platform::windows::DWORD ACL_GRANT_WRITE = 0x1201BF;
inline constexpr platform::windows::DWORD ACL_GRANT_TRAVERSE = 0x1000A0;

struct AclGrant {
  std::u16string wide_path;
  std::string path;  // without a leading \\?\ .
  std::string sid;
  std::string profile;
  std::optional<std::filesystem::path> journal;
};

// ---- journal entries

struct WindowsAclRollbackJournalEntry {
  std::string path;
  std::string sid;
  std::string profile;
  std::uint32_t owner_pid = 0;
  std::string hmac;
};

struct LegacyAclJournalEntry {
  std::string path;
  std::string dacl_sddl;
  std::string hmac;
};

tl::expected<WindowsAclRollbackJournalEntry, base::json::Error> parse_journal_entry(std::string_view text);
tl::expected<LegacyAclJournalEntry, base::json::Error> parse_legacy_journal_entry(std::string_view text);
// Pretty-printed, two-space indent, no final line end.
std::string serialize_journal_entry(const WindowsAclRollbackJournalEntry& entry);

// <temp>/vakri-acl-rollbacks and its hmac-key file.
std::filesystem::path journal_dir();

std::string journal_mac(base::crypto::ByteView key, const std::vector<std::string>& fields);
std::string entry_mac(base::crypto::ByteView key, const std::string& path, const std::string& sid,
                      const std::string& profile, std::uint32_t owner_pid);
tl::expected<base::crypto::Bytes, std::string> load_or_create_journal_key();

// "S-1-15-2" then one or more hyphen-separated groups of ASCII digits.
bool is_app_container_sid(std::string_view sid);
tl::expected<void, std::string> check_legacy_sddl(std::string_view sddl);

tl::expected<void, std::string> write_acl_journal_entry(AclGrant& grant);
// The number of entries undone; entries of live owners, and entries that
// fail a check, stay.
tl::expected<std::size_t, std::string> recover_stale_acl_journals();
tl::expected<void, std::string> restore_acl_journal_entry(const std::string& path, const std::string& sid,
                                                          const std::string& profile);

// Revokes every grant (the list is empty afterwards) and deletes the journal
// entry of each one revoked; failures are logged and leave their entry.
void revoke_acl_grants(std::vector<AclGrant>& grants);

}  // namespace vakri_sandbox

namespace vakri_sandbox::platform::windows {

// Applies one explicit-access entry for the SID to the path's DACL, under
// the process-wide DACL lock.
tl::expected<void, std::string> apply_explicit_access(const std::filesystem::path& path, const std::string& sid,
                                                      DWORD mode, DWORD mask, std::uint8_t inheritance);
tl::expected<void, std::string> revoke_sid_access(const std::filesystem::path& path, const std::string& sid);
// Journals, then grants. The path must exist and must not lie under a
// symbolic link (a reparse point).
tl::expected<AclGrant, std::string> grant_path_access(const std::string& sid, const std::string& profile,
                                                      const std::filesystem::path& path, DWORD mask,
                                                      std::uint8_t inheritance);
void delete_app_container_profile(const std::string& name);

}  // namespace vakri_sandbox::platform::windows

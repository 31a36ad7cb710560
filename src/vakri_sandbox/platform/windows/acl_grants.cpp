/*
 * Grants AppContainer SIDs access to paths by editing DACLs, and keeps one journal file per grant
 * so the grant can be undone if the granting process dies first. A grant first writes an entry
 * into a directory restricted to administrators and SYSTEM. The entry holds path, SID, profile,
 * owner pid and an HMAC over them under a key stored beside it. Only then is the ACE added;
 * revoking removes the ACE and then the file. A later recovery pass skips entries whose owner
 * still runs, checks the MAC and SID shape of the rest, and revokes and deletes those that pass.
 * All DACL edits go through win32() under one process-wide mutex.
 */
#include "vakri_sandbox/platform/windows/acl_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/error.h"
#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"
#include "vakri_telemetry/lib.h"

namespace vakri_sandbox {

namespace w = platform::windows;
namespace tel = vakri_telemetry;

namespace {

constexpr char TARGET[] = "vakri.sandbox.windows";
// The protected DACL (P: no inherited entries) gives full access to built-in administrators and
// SYSTEM only. It is reapplied to the journal directory before every entry is written.
constexpr char JOURNAL_DIR_SDDL[] = "D:P(A;;FA;;;BA)(A;;FA;;;SY)";
// The order matters: the parse callbacks index fields by position, so index 3 is owner_pid.
constexpr std::string_view CURRENT_FIELDS[] = {"path", "sid", "profile", "owner_pid", "hmac"};
constexpr std::string_view LEGACY_FIELDS[] = {"path", "dacl_sddl", "hmac"};

std::string system_error(const std::error_code& ec) { return base::os_error(ec.value()); }

// The journal holds the keys to undo grants; a directory someone else can
// write to could feed us entries, so it is used only when it is ours alone.
tl::expected<void, std::string> check_private(const std::filesystem::path& dir) {
  if (!w::win32().IsPrivateDirectory(dir))
    return tl::unexpected(fmt::format("journal directory {} is not private to the current user", dir.string()));
  return {};
}

std::filesystem::path key_path() { return journal_dir() / "hmac-key"; }

// With exclusive set, O_EXCL makes an existing file fail the open, which the journal writer relies
// on to pick a fresh name; otherwise the file is truncated. fsync before close keeps an entry
// written just before a crash.
tl::expected<void, std::string> write_new_file(const std::filesystem::path& p, std::string_view content, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) return tl::unexpected(base::os_error(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return tl::unexpected(base::os_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return tl::unexpected(base::os_error(errno));
  return {};
}

// A directory named like a journal file is reported as EISDIR. Recovery therefore stops on it
// instead of parsing it as empty text.
tl::expected<std::string, std::string> read_text(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return tl::unexpected(base::os_error(EISDIR));
  std::ifstream in(p, std::ios::binary);
  if (!in) return tl::unexpected(base::os_error(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(base::os_error(EIO));
  return text;
}

// Our own pid counts as alive, so a process never undoes its own grants. ERROR_ACCESS_DENIED on
// open also counts as alive, since the process exists but cannot be queried. Any other open
// failure, or an exit code other than STILL_ACTIVE, means the owner has ended.
bool owner_alive(std::uint32_t pid) {
  auto& api = w::win32();
  if (pid == api.GetCurrentProcessId()) return true;
  w::Handle h = api.OpenProcess(w::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (!h) return api.GetLastError() == w::ERROR_ACCESS_DENIED;
  w::DWORD code = 0;
  bool ok = api.GetExitCodeProcess(h, &code);
  api.CloseHandle(h);
  return ok && code == w::STILL_ACTIVE;
}

std::uint64_t now_nanos() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return n.count() < 0 ? 0 : static_cast<std::uint64_t>(n.count());
}

}  // namespace

// ---- entries

tl::expected<WindowsAclRollbackJournalEntry, base::json::Error> parse_journal_entry(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  WindowsAclRollbackJournalEntry e;
  // The record may be an object with exactly these keys or, as the tests show, a five-element
  // array. The callback receives each field's index in CURRENT_FIELDS.
  base::json::RecordSpec spec{"struct WindowsAclRollbackJournalEntry", CURRENT_FIELDS,
                              base::json::UnknownFields::Refuse, base::json::Positions::Attach, 5, true};
  auto r = base::json::read_record(*doc, spec, [&](std::size_t i, const base::json::Value& v)
                                                   -> tl::expected<void, base::json::Error> {
    // owner_pid is the only numeric field; get_u32 rejects negatives and values past 32 bits, such
    // as 4294967296.
    if (i == 3) {
      auto pid = base::json::get_u32(v);
      if (!pid) return tl::unexpected(pid.error());
      e.owner_pid = *pid;
      return {};
    }
    auto s = base::json::get_string(v);
    if (!s) return tl::unexpected(s.error());
    // The nullptr sits at index 3, which has already returned above, so this table lines up with
    // CURRENT_FIELDS.
    std::string* fields[] = {&e.path, &e.sid, &e.profile, nullptr, &e.hmac};
    *fields[i] = std::move(*s);
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return e;
}

tl::expected<LegacyAclJournalEntry, base::json::Error> parse_legacy_journal_entry(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc) return tl::unexpected(doc.error());
  LegacyAclJournalEntry e;
  base::json::RecordSpec spec{"struct LegacyAclJournalEntry", LEGACY_FIELDS, base::json::UnknownFields::Refuse,
                              base::json::Positions::Attach, 3, true};
  auto r = base::json::read_record(*doc, spec, [&](std::size_t i, const base::json::Value& v)
                                                   -> tl::expected<void, base::json::Error> {
    auto s = base::json::get_string(v);
    if (!s) return tl::unexpected(s.error());
    std::string* fields[] = {&e.path, &e.dacl_sddl, &e.hmac};
    *fields[i] = std::move(*s);
    return {};
  });
  if (!r) return tl::unexpected(r.error());
  return e;
}

// ordered_json keeps insertion order, so the file lists fields in CURRENT_FIELDS order. Invalid
// UTF-8 in a string is replaced rather than throwing.
std::string serialize_journal_entry(const WindowsAclRollbackJournalEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["sid"] = e.sid;
  j["profile"] = e.profile;
  j["owner_pid"] = e.owner_pid;
  j["hmac"] = e.hmac;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path journal_dir() { return w::win32().GetTempPath2W() / "vakri-acl-rollbacks"; }

// Each field is preceded by its length as 8 little-endian bytes, so field boundaries are part of
// the MAC: ("ab","c") and ("a","bc") give different results. For example, "p1" becomes 02 00 00 00
// 00 00 00 00 followed by its two bytes. The HMAC-SHA256 is returned as hex.
std::string journal_mac(base::crypto::ByteView key, const std::vector<std::string>& fields) {
  std::vector<std::uint8_t> msg;
  for (const auto& f : fields) {
    std::uint64_t n = f.size();
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    msg.insert(msg.end(), f.begin(), f.end());
  }
  return base::encoding::hex_encode(base::crypto::hmac_sha256(key, msg));
}

std::string entry_mac(base::crypto::ByteView key, const std::string& path, const std::string& sid,
                      const std::string& profile, std::uint32_t owner_pid) {
  // The pid enters as its decimal text, so 42 contributes the two characters "42".
  return journal_mac(key, {path, sid, profile, std::to_string(owner_pid)});
}

// A missing key file, or a status error, yields 32 random bytes, written hex-encoded with
// truncation. An existing file is trimmed of surrounding whitespace and decoded as hex in either
// letter case. An odd length or a non-hex character is reported as corruption, with the position
// counted after trimming.
tl::expected<base::crypto::Bytes, std::string> load_or_create_journal_key() {
  std::error_code ec;
  auto p = key_path();
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st)) {
    auto key = base::crypto::random_bytes(32);
    if (auto r = write_new_file(p, base::encoding::hex_encode(key), false); !r) return tl::unexpected(r.error());
    return key;
  }
  auto text = read_text(p);
  if (!text) return tl::unexpected(text.error());
  std::string_view t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(t[i])))
      return tl::unexpected(fmt::format("corrupt HMAC key file: Invalid character '{}' at position {}", t[i], i));
  }
  if (t.size() % 2 != 0) return tl::unexpected(std::string("corrupt HMAC key file: Odd number of digits"));
  base::crypto::Bytes key;
  for (std::size_t i = 0; i < t.size(); i += 2) key.push_back(static_cast<std::uint8_t>(std::stoi(std::string(t.substr(i, 2)), nullptr, 16)));
  return key;
}

// Accepts "S-1-15-2-" followed by digit groups joined by single hyphens. An empty group, a
// trailing hyphen or any non-digit fails: "S-1-15-2-1-2" passes, while "S-1-15-2-1--2" fails at
// the second hyphen.
bool is_app_container_sid(std::string_view sid) {
  if (sid.substr(0, 9) != "S-1-15-2-") return false;
  std::string_view rest = sid.substr(9);
  if (rest.empty()) return false;
  bool digit_seen = false;
  for (char c : rest) {
    if (c == '-') {
      if (!digit_seen) return false;
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else {
      return false;
    }
  }
  return digit_seen;
}

// Rejects an empty string, anything not starting with "D:", any byte below 0x20, DEL, and the
// two-byte UTF-8 form of a C1 control (0xC2 followed by 0x80–0x9F).
tl::expected<void, std::string> check_legacy_sddl(std::string_view sddl) {
  if (sddl.empty()) return tl::unexpected(std::string("SDDL string is empty"));
  if (sddl.substr(0, 2) != "D:") return tl::unexpected(fmt::format("SDDL does not start with 'D:': {}", sddl));
  for (std::size_t i = 0; i < sddl.size(); ++i) {
    auto c = static_cast<unsigned char>(sddl[i]);
    bool c1 = c == 0xC2 && i + 1 < sddl.size() && static_cast<unsigned char>(sddl[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(sddl[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return tl::unexpected(std::string("SDDL contains control characters"));
  }
  return {};
}

// A grant that already has a journal file is left alone. Otherwise the directory is created, its
// protected DACL set and its privacy checked on every call, before the key is loaded.
tl::expected<void, std::string> write_acl_journal_entry(AclGrant& grant) {
  if (grant.journal) return {};
  auto& api = w::win32();
  auto dir = journal_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tl::unexpected(system_error(ec));
  w::Dacl dacl;
  if (!api.ConvertStringSecurityDescriptorToDacl(JOURNAL_DIR_SDDL, &dacl))
    return tl::unexpected(w::win32_error("ConvertStringSecurityDescriptorToSecurityDescriptorW", api.GetLastError()));
  if (auto rc = api.SetNamedSecurityInfoW(dir, dacl); rc != w::ERROR_SUCCESS)
    return tl::unexpected(fmt::format("SetNamedSecurityInfoW on journal dir failed (win32={})", rc));
  if (auto r = check_private(dir); !r) return tl::unexpected(r.error());
  auto key = load_or_create_journal_key();
  if (!key) return tl::unexpected(key.error());

  // The owner pid is ours, which keeps recovery in this process from undoing the grant while we
  // live.
  WindowsAclRollbackJournalEntry e{grant.path, grant.sid, grant.profile, api.GetCurrentProcessId(), {}};
  e.hmac = entry_mac(*key, e.path, e.sid, e.profile, e.owner_pid);
  const std::string content = serialize_journal_entry(e);
  const std::string stem = fmt::format("rollback-{}-{}", e.owner_pid, now_nanos());
  // Created exclusively: two grants in the same nanosecond must not share a
  // file, or one rollback record would be lost.
  for (unsigned n = 0;; ++n) {
    auto file = dir / (n == 0 ? stem + ".json" : fmt::format("{}-{}.json", stem, n));
    auto written = write_new_file(file, content, true);
    if (written) {
      grant.journal = file;
      return {};
    }
    // Retries with suffixes -1, -2, and so on only while the failure is caused by an existing
    // file. The walk gives up once suffix 1001 also fails; any other failure returns at once.
    if (!std::filesystem::exists(file, ec) || n > 1000) return tl::unexpected(written.error());
  }
}

tl::expected<void, std::string> restore_acl_journal_entry(const std::string& path, const std::string& sid,
                                                          const std::string& profile) {
  // The profile is deleted only after the ACE was revoked. A failed profile deletion is only
  // logged.
  if (auto r = w::revoke_sid_access(path, sid); !r) return r;
  w::delete_app_container_profile(profile);
  return {};
}

// A missing directory returns 0 without creating it, and privacy is checked before any entry is
// trusted. A read error on any file aborts the whole pass, while parse or check failures only log
// and leave the file in place.
tl::expected<std::size_t, std::string> recover_stale_acl_journals() {
  auto dir = journal_dir();
  std::error_code ec;
  auto st = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(st)) return 0;
  if (auto r = check_private(dir); !r) return tl::unexpected(r.error());
  auto key = load_or_create_journal_key();
  if (!key) return tl::unexpected(key.error());

  std::size_t restored = 0;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return tl::unexpected(system_error(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(system_error(ec));
    const auto file = it->path();
    if (file.extension() != ".json") continue;
    auto text = read_text(file);
    if (!text) return tl::unexpected(text.error());

    tl::expected<std::string, std::string> outcome;  // the target path on success
    // The current form is tried first; only text that does not parse as one is tried as a legacy
    // entry. Entries of live owners are skipped without logging.
    if (auto e = parse_journal_entry(*text)) {
      if (owner_alive(e->owner_pid)) continue;
      if (entry_mac(*key, e->path, e->sid, e->profile, e->owner_pid) != e->hmac)
        outcome = tl::unexpected(std::string("HMAC mismatch"));
      else if (!is_app_container_sid(e->sid))
        outcome = tl::unexpected(fmt::format("{} is not an AppContainer SID", e->sid));
      else if (auto r = restore_acl_journal_entry(e->path, e->sid, e->profile); !r)
        outcome = tl::unexpected(r.error());
      else
        outcome = e->path;
    } else if (auto legacy = parse_legacy_journal_entry(*text)) {
      // A legacy entry carries a whole DACL to put back. This program never
      // writes that form, so such a file is not ours, and applying it would
      // let whoever wrote it set any DACL on any path.
      if (journal_mac(*key, {legacy->path, legacy->dacl_sddl}) != legacy->hmac)
        outcome = tl::unexpected(std::string("HMAC mismatch"));
      else if (auto r = check_legacy_sddl(legacy->dacl_sddl); !r)
        outcome = tl::unexpected(r.error());
      else
        outcome = tl::unexpected(std::string("legacy whole-DACL entries are not restored"));
    } else {
      outcome = tl::unexpected("unreadable journal: " + legacy.error().to_string());
    }

    // Only fully restored entries are deleted and counted. Every failed check leaves its file for
    // a later pass.
    if (outcome) {
      std::filesystem::remove(file, ec);
      ++restored;
      tel::info(TARGET, "restored stale ACL rollback journal",
                {{"journal", file.string()}, {"target_path", *outcome}});
    } else {
      tel::warn(TARGET, "skipping ACL rollback journal", {{"journal", file.string()}, {"error", outcome.error()}});
    }
  }
  return restored;
}

// The list is swapped out first, so it is empty on return even when revokes fail. A journal file
// is removed only after its own revoke succeeded, and no profile is deleted here.
void revoke_acl_grants(std::vector<AclGrant>& grants) {
  std::vector<AclGrant> taken;
  taken.swap(grants);
  for (auto& g : taken) {
    if (auto r = w::revoke_sid_access(g.path, g.sid); r) {
      if (g.journal) {
        std::error_code ec;
        std::filesystem::remove(*g.journal, ec);
        g.journal.reset();
      }
    } else {
      tel::warn(TARGET, "failed to revoke a sandbox ACL grant; leaving journal for later recovery",
                {{"path", g.path}, {"error", r.error()}});
    }
  }
}

}  // namespace vakri_sandbox

namespace vakri_sandbox::platform::windows {

namespace {
// Serializes each read-modify-write of a DACL, so two concurrent grants cannot drop each other's
// ACE.
std::mutex g_dacl_lock;
}

tl::expected<void, std::string> apply_explicit_access(const std::filesystem::path& path, const std::string& sid,
                                                      DWORD mode, DWORD mask, std::uint8_t inheritance) {
  auto& api = win32();
  std::lock_guard lock(g_dacl_lock);
  Dacl dacl;
  if (auto rc = api.GetNamedSecurityInfoW(path, &dacl); rc != ERROR_SUCCESS)
    return tl::unexpected(win32_error("GetNamedSecurityInfoW", rc));
  // Revoke removes every allow ACE for the SID, while grant appends a new one each time without
  // merging. Two grants on one path are therefore both removed by a single revoke.
  if (mode == REVOKE_ACCESS) {
    std::erase_if(dacl.entries, [&](const Ace& a) { return a.type == ACCESS_ALLOWED_ACE_TYPE && a.sid == sid; });
  } else {
    dacl.entries.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, inheritance, mask, sid});
  }
  if (auto rc = api.SetNamedSecurityInfoW(path, dacl); rc != ERROR_SUCCESS)
    return tl::unexpected(win32_error("SetNamedSecurityInfoW", rc));
  return {};
}

tl::expected<void, std::string> revoke_sid_access(const std::filesystem::path& path, const std::string& sid) {
  // A SID not starting with "S-1-" is refused with ERROR_INVALID_SID before any DACL is read.
  if (sid.rfind("S-1-", 0) != 0) return tl::unexpected(win32_error("ConvertStringSidToSidW", ERROR_INVALID_SID));
  return apply_explicit_access(path, sid, REVOKE_ACCESS, 0, 0);
}

tl::expected<AclGrant, std::string> grant_path_access(const std::string& sid, const std::string& profile,
                                                      const std::filesystem::path& path, DWORD mask,
                                                      std::uint8_t inheritance) {
  // No ancestor may be a link: a grant through one would land elsewhere.
  struct stat st {};
  // The path itself must exist; a missing target gives the errno text.
  if (::lstat(path.c_str(), &st) != 0)
    return tl::unexpected(fmt::format("failed to inspect path {}: {}", path.string(), base::os_error(errno)));
  // lstat checks the path and each ancestor in turn. The loop ends when parent_path stops
  // changing, as at "/", or when it becomes empty for a relative path.
  for (auto p = path; !p.empty(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) != 0)
      return tl::unexpected(fmt::format("failed to inspect path {}: {}", p.string(), base::os_error(errno)));
    if (S_ISLNK(st.st_mode))
      return tl::unexpected(fmt::format("refusing ACL grant for path {} because ancestor {} is a reparse point",
                                        path.string(), p.string()));
    if (p == p.parent_path()) break;
  }
  AclGrant grant;
  grant.path = path.string();
  grant.wide_path = to_utf16(grant.path);
  grant.wide_path.push_back(u'\0');
  grant.sid = sid;
  grant.profile = profile;
  // Journaling before granting means a crash in between leaves an entry for a grant that may not
  // exist, and revoking an absent ACE removes nothing. The reverse order could leave a grant with
  // no record.
  if (auto r = write_acl_journal_entry(grant); !r) return tl::unexpected(r.error());
  if (auto r = apply_explicit_access(path, sid, GRANT_ACCESS, mask, inheritance); !r) return tl::unexpected(r.error());
  return grant;
}

void delete_app_container_profile(const std::string& name) {
  // A failure is logged, not returned.
  HRESULT hr = win32().DeleteAppContainerProfile(to_utf16(name));
  if (hr != S_OK)
    tel::warn(TARGET, "failed to delete AppContainer profile",
              {{"profile", name}, {"error", hresult_error("DeleteAppContainerProfile", hr)}});
}

}  // namespace vakri_sandbox::platform::windows

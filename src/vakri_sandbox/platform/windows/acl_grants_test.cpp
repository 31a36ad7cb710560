#include "vakri_sandbox/platform/windows/acl_grants.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"
#include "vakri_sandbox/platform/windows/standin_win32.h"

namespace fs = std::filesystem;
namespace w = vakri_sandbox::platform::windows;
using namespace vakri_sandbox;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A process id that has certainly ended: a child we made and reaped.
std::uint32_t ended_pid() {
  pid_t c = fork();
  if (c == 0) _exit(0);
  waitpid(c, nullptr, 0);
  return static_cast<std::uint32_t>(c);
}

// A legacy whole-DACL entry with a valid MAC.
std::string legacy_entry(const base::crypto::Bytes& key) {
  // The MAC is valid under the current key, and the DACL text passes check_legacy_sddl. Recovery
  // therefore reaches the final legacy refusal rather than an earlier check.
  return std::string(R"x({"path":"C:\\w","dacl_sddl":"D:(A;;FA;;;WD)","hmac":")x") +
         journal_mac(key, {"C:\\w", "D:(A;;FA;;;WD)"}) + "\"}";
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "acl-journal-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence the mutable buffer.
    root_ = mkdtemp(tmpl.data());
    api_.set_temp_path(root_);
    w::set_win32(&api_);
    target_ = root_ / "work";
    fs::create_directories(target_);
  }
  void TearDown() override {
    w::set_win32(nullptr);
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    fs::remove_all(root_);
  }
  std::uint32_t running_pid() {
    pid_t c = fork();
    if (c == 0) {
      // pause keeps the child running until TearDown sends SIGKILL.
      pause();
      _exit(0);
    }
    children_.push_back(c);
    return static_cast<std::uint32_t>(c);
  }
  // An entry as another process would have written it.
  fs::path entry_for(std::uint32_t owner, const std::string& sid = "S-1-15-2-1-2", bool good_mac = true) {
    // Uses the same key the code under test will load, so an entry built with good_mac verifies.
    auto key = load_or_create_journal_key().value();
    WindowsAclRollbackJournalEntry e{target_.string(), sid, "p1", owner, ""};
    e.hmac = entry_mac(key, e.path, e.sid, e.profile, e.owner_pid);
    // Upper-casing the hex letters makes the stored text differ from the MAC that recovery
    // computes and compares as a string.
    if (!good_mac) {
      for (char& c : e.hmac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // serial_ keeps names distinct when one owner gets several entries.
    auto file = journal_dir() / ("rollback-" + std::to_string(owner) + "-" + std::to_string(++serial_) + ".json");
    spit(file, serialize_journal_entry(e));
    return file;
  }
  bool container_has_access() {
    w::Dacl d;
    api_.GetNamedSecurityInfoW(target_, &d);
    for (const auto& a : d.entries)
      if (a.sid == "S-1-15-2-1-2") return true;
    return false;
  }

  fs::path root_, target_;
  w::StandinWin32 api_;
  std::vector<pid_t> children_;
  int serial_ = 0;
};

TEST(JournalMac, FieldsAreLengthPrefixedLittleEndian) {
  // The expected bytes are written out by hand rather than built with journal_mac, so any change
  // to the length framing fails this test.
  const std::uint8_t key[] = {1, 2, 3};
  const std::uint8_t bytes[] = {0x04, 0, 0, 0, 0, 0, 0, 0, 0x43, 0x3a, 0x5c, 0x77, 0x0a, 0, 0, 0, 0, 0, 0,
                                0,    0x53, 0x2d, 0x31, 0x2d, 0x31, 0x35, 0x2d, 0x32, 0x2d, 0x37, 0x02, 0, 0, 0,
                                0,    0, 0, 0, 0x70, 0x31, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x32};
  EXPECT_EQ(entry_mac(key, "C:\\w", "S-1-15-2-7", "p1", 42),
            base::encoding::hex_encode(base::crypto::hmac_sha256(key, bytes)));
}

TEST(JournalChecks, SidsAndLegacySddl) {
  // The rejected SIDs cover a missing group, trailing and doubled hyphens, a different prefix and
  // a letter inside a group.
  for (const char* ok : {"S-1-15-2-1-2", "S-1-15-2-7"}) EXPECT_TRUE(is_app_container_sid(ok)) << ok;
  for (const char* bad : {"S-1-15-2", "S-1-15-2-", "S-1-15-2-1-", "S-1-15-3-1", "S-1-15-2-1a", "S-1-15-2-1--2"})
    EXPECT_FALSE(is_app_container_sid(bad)) << bad;
  EXPECT_EQ(check_legacy_sddl("").error(), "SDDL string is empty");
  EXPECT_EQ(check_legacy_sddl("O:BA").error(), "SDDL does not start with 'D:': O:BA");
  EXPECT_EQ(check_legacy_sddl("D:(A;;FA;;;BA)\n").error(), "SDDL contains control characters");
  // A two-byte UTF-8 C1 control must be refused just like the ASCII newline above.
  EXPECT_EQ(check_legacy_sddl("D:\xc2\x85").error(), "SDDL contains control characters");
  EXPECT_TRUE(check_legacy_sddl("D:P(A;;FA;;;BA)").has_value());
}

TEST(JournalEntries, StrictReading) {
  // Both an object with named keys and a positional five-element array are accepted.
  EXPECT_TRUE(parse_journal_entry(R"({"path":"C:\\w","sid":"S-1-15-2-7","profile":"p","owner_pid":4,"hmac":"00"})"));
  EXPECT_TRUE(parse_journal_entry(R"(["C:\\w","S-1-15-2-7","p",4,"00"])"));
  // These are refused in turn: an unknown key, a missing key, a duplicate key, a negative pid, a
  // pid past 32 bits, trailing text and a short array.
  const char* bad[] = {
      R"({"path":"x","sid":"s","profile":"p","owner_pid":4,"hmac":"00","extra":1})",
      R"({"path":"x","sid":"s","profile":"p","hmac":"00"})",
      R"({"path":"x","path":"y","sid":"s","profile":"p","owner_pid":4,"hmac":"00"})",
      R"({"path":"x","sid":"s","profile":"p","owner_pid":-1,"hmac":"00"})",
      R"({"path":"x","sid":"s","profile":"p","owner_pid":4294967296,"hmac":"00"})",
      R"({"path":"x","sid":"s","profile":"p","owner_pid":4,"hmac":"00"} x)",
      R"(["x","s","p",4])",
  };
  for (const char* t : bad) EXPECT_FALSE(parse_journal_entry(t).has_value()) << t;
  auto short_array = parse_journal_entry(R"(["x","s","p",4])");
  EXPECT_NE(short_array.error().to_string().find("struct WindowsAclRollbackJournalEntry with 5 elements"),
            std::string::npos);
  EXPECT_TRUE(parse_legacy_journal_entry(R"({"path":"x","dacl_sddl":"D:","hmac":"00"})"));
}

TEST_F(Journal, KeyFileForms) {
  fs::create_directories(journal_dir());
  const auto key_file = journal_dir() / "hmac-key";
  // The first load creates the key, and the file then holds exactly its hex with no whitespace.
  auto made = load_or_create_journal_key().value();
  ASSERT_EQ(made.size(), 32u);
  EXPECT_EQ(slurp(key_file), base::encoding::hex_encode(made));
  std::string upper = base::encoding::hex_encode(made);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case hex with leading spaces and a trailing CRLF must decode to the same bytes.
  spit(key_file, "  " + upper + "\r\n");
  EXPECT_EQ(load_or_create_journal_key().value(), made);
  spit(key_file, "abc");
  EXPECT_EQ(load_or_create_journal_key().error(), "corrupt HMAC key file: Odd number of digits");
  spit(key_file, "0g");
  // The position counts from the first non-space character, so 'g' in "0g" is at index 1.
  EXPECT_EQ(load_or_create_journal_key().error(), "corrupt HMAC key file: Invalid character 'g' at position 1");
}

TEST_F(Journal, NothingToRecoverWithoutDirectory) {
  EXPECT_EQ(recover_stale_acl_journals().value(), 0u);
  // Recovery must not create the journal directory.
  EXPECT_FALSE(fs::exists(journal_dir()));
}

TEST_F(Journal, GrantJournalsThenRevokeDeletesTheEntry) {
  api_.add_profile(u"p1");
  auto grant = w::grant_path_access("S-1-15-2-1-2", "p1", target_, ACL_GRANT_READ, 3);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  ASSERT_TRUE(grant->journal.has_value());
  auto entry = parse_journal_entry(slurp(*grant->journal)).value();
  EXPECT_EQ(entry.owner_pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(entry.profile, "p1");
  EXPECT_TRUE(container_has_access());
  // The journal directory's DACL was replaced by the protected two-entry form.
  EXPECT_EQ(api_.dacls().at(journal_dir().string()).entries.size(), 2u);  // BA and SY only
  EXPECT_TRUE(api_.dacls().at(journal_dir().string()).is_protected);

  // Our own entry is never recovered by ourselves.
  EXPECT_EQ(recover_stale_acl_journals().value(), 0u);
  EXPECT_TRUE(fs::exists(*grant->journal));

  // A second grant on the same path gets its own file.
  auto again = w::grant_path_access("S-1-15-2-1-2", "p1", target_, ACL_GRANT_READ, 3).value();
  EXPECT_NE(*again.journal, *grant->journal);

  std::vector<AclGrant> grants = {*grant, again};
  revoke_acl_grants(grants);
  EXPECT_TRUE(grants.empty());
  EXPECT_FALSE(container_has_access());
  EXPECT_FALSE(fs::exists(*grant->journal));
  EXPECT_FALSE(fs::exists(*again.journal));
}

TEST_F(Journal, FailedRevokeLeavesTheEntryForRecovery) {
  auto grant = w::grant_path_access("S-1-15-2-1-2", "p1", target_, ACL_GRANT_WRITE, 0).value();
  // Making SetNamedSecurityInfoW fail with code 5 makes the revoke fail after the grant succeeded.
  api_.fail("SetNamedSecurityInfoW", 5);
  std::vector<AclGrant> grants = {grant};
  revoke_acl_grants(grants);
  // The list is still emptied, but both the journal file and the ACE remain.
  EXPECT_TRUE(grants.empty());
  EXPECT_TRUE(fs::exists(*grant.journal));
  EXPECT_TRUE(container_has_access());
}

TEST_F(Journal, RecoveryUndoesEntriesOfEndedOwnersOnly) {
  api_.add_profile(u"p1");
  // The ACE is added directly, with no journal, so only a recovered entry could remove it.
  ASSERT_TRUE(w::apply_explicit_access(target_, "S-1-15-2-1-2", w::GRANT_ACCESS, ACL_GRANT_READ, 3));
  const std::uint32_t denied = running_pid();
  api_.deny_query(denied);
  fs::create_directories(journal_dir());
  auto live = entry_for(running_pid());
  auto unqueryable = entry_for(denied);
  auto bad_mac = entry_for(ended_pid(), "S-1-15-2-1-2", false);
  auto bad_sid = entry_for(ended_pid(), "S-1-5-32-544");
  spit(journal_dir() / "garbled.json", R"({"path":"x"})");
  auto key = load_or_create_journal_key().value();
  spit(journal_dir() / "legacy.json", legacy_entry(key));
  // None of the six files qualifies: two live owners, a bad MAC, a non-container SID, an
  // unparseable entry and a legacy entry.
  EXPECT_EQ(recover_stale_acl_journals().value(), 0u);
  EXPECT_TRUE(container_has_access()) << "no check-failing entry may be applied";
  for (const auto& f : {live, unqueryable, bad_mac, bad_sid}) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(journal_dir() / "legacy.json"));

  // An ended owner with a valid MAC is the only case restored: the ACE is gone, the profile
  // deleted and the file removed, while the live entry stays.
  auto stale = entry_for(ended_pid());
  EXPECT_EQ(recover_stale_acl_journals().value(), 1u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(container_has_access());
  EXPECT_FALSE(api_.has_profile(u"p1"));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(Journal, RecoveryStopsAtUnreadableFilesAndUntrustedDirectories) {
  // A directory named like an entry makes reading fail and aborts the pass with an OS error.
  fs::create_directories(journal_dir() / "x.json");
  auto r = recover_stale_acl_journals();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  fs::remove(journal_dir() / "x.json");
  // With the privacy check failing, recovery refuses before reading any entry.
  api_.fail("IsPrivateDirectory", 5);
  r = recover_stale_acl_journals();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "journal directory " + journal_dir().string() + " is not private to the current user");
}

TEST_F(Journal, GrantRefusals) {
  auto missing = w::grant_path_access("S-1-15-2-1", "p", root_ / "none", ACL_GRANT_READ, 0);
  EXPECT_EQ(missing.error(), "failed to inspect path " + (root_ / "none").string() +
                                 ": No such file or directory (os error 2)");
  // root/link points at target, so root/link/sub names a real directory, yet the ancestor walk
  // refuses at link.
  fs::create_directory_symlink(target_, root_ / "link");
  fs::create_directories(target_ / "sub");
  auto via_link = w::grant_path_access("S-1-15-2-1", "p", root_ / "link" / "sub", ACL_GRANT_READ, 0);
  EXPECT_EQ(via_link.error(), "refusing ACL grant for path " + (root_ / "link" / "sub").string() +
                                  " because ancestor " + (root_ / "link").string() + " is a reparse point");
  // A journal directory that cannot be secured refuses the grant.
  api_.fail("SetNamedSecurityInfoW", 5);
  auto failed = w::grant_path_access("S-1-15-2-1", "p", target_, ACL_GRANT_READ, 0);
  // The grant stops while securing the journal directory, before any ACE is added.
  EXPECT_EQ(failed.error(), "SetNamedSecurityInfoW on journal dir failed (win32=5)");
}

}  // namespace

/*
 * Drives spawn_app_container against StandinWin32 installed with set_win32, using a fresh
 * temporary root holding read, write and tmp directories. Tests check what a launch creates and,
 * through expect_nothing_left, that no profile, container ACE, journal file or attribute list
 * survives an exit or a failure. The fault table injects one failing call at a time to show each
 * step's cleanup and error kind.
 */
#include "vakri_sandbox/platform/windows/app_container.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vakri_sandbox/platform/windows/launch_inputs_windows.h"
#include "vakri_sandbox/platform/windows/standin_win32.h"

namespace fs = std::filesystem;
namespace w = vakri_sandbox::platform::windows;
using vakri_sandbox::SandboxError;

namespace {

class Launch : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "appcontainer-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    api_ = std::make_unique<w::StandinWin32>();
    api_->set_temp_path(root_ / "tmp");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "read");
    fs::create_directories(root_ / "write");
    w::set_win32(api_.get());
    policy_.read_paths = {root_ / "read"};
    policy_.write_paths = {root_ / "write"};
    policy_.net_block = true;
    command_.program = "/bin/sh";
    command_.arguments = {"-c", "exit 3"};
    command_.working_directory = root_ / "write";
  }
  void TearDown() override {
    api_.reset();
    w::set_win32(nullptr);
    fs::remove_all(root_);
  }

  // Nothing of a launch is left on the machine: no profile, no container
  // entry in any DACL, no journal entry.
  void expect_nothing_left() {
    EXPECT_EQ(api_->profile_count(), 0u);
    for (const auto& [path, dacl] : api_->dacls())
      for (const auto& ace : dacl.entries) EXPECT_NE(ace.sid.rfind("S-1-15-2-", 0), 0u) << path;
    std::error_code ec;
    // With the error_code overload a missing journal directory yields no entries instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(root_ / "tmp" / "vakri-acl-rollbacks", ec))
      EXPECT_NE(e.path().extension(), ".json") << e.path();
    EXPECT_EQ(api_->live_attribute_lists(), 0u);
  }
  bool deleted_profile() const {
    const auto& c = api_->calls();
    return std::find(c.begin(), c.end(), "DeleteAppContainerProfile") != c.end();
  }

  fs::path root_;
  std::unique_ptr<w::StandinWin32> api_;
  vakri_sandbox::SandboxPolicy policy_;
  vakri_sandbox::ChildCommand command_;
};

TEST_F(Launch, RunsConfinedAndGivesEverythingBackOnExit) {
  auto child = w::spawn_app_container(command_, policy_, std::vector<std::pair<std::string, std::string>>{{"A", "1"}});
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(api_->profile_count(), 1u);
  ASSERT_EQ(child->grants().size(), 2u);
  const auto& created = *api_->last_creation();
  // 0x80400 is EXTENDED_STARTUPINFO_PRESENT with CREATE_UNICODE_ENVIRONMENT; with no handles
  // nothing is inherited.
  EXPECT_EQ(created.flags, 0x80400u);
  EXPECT_FALSE(created.inherit_handles);
  EXPECT_FALSE(created.attributes.handles.has_value());
  EXPECT_TRUE(created.attributes.capability_sids.empty()) << "network blocked: no capability";
  EXPECT_EQ(created.attributes.container_sid, child->grants()[0].sid);
  // The argument containing a space is quoted.
  EXPECT_EQ(w::from_utf16(created.command_line), "/bin/sh -c \"exit 3\"");

  auto code = child->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3u);
  EXPECT_TRUE(child->released());
  expect_nothing_left();
  EXPECT_EQ(child->try_wait().error(), w::ERROR_INVALID_HANDLE);
  EXPECT_EQ(child->kill().error(), w::ERROR_INVALID_HANDLE);
}

TEST_F(Launch, NetworkAndHandlesShapeTheAttributes) {
  policy_.net_block = false;
  // The test expects the lower-case name to be honoured and the empty items skipped, giving
  // handles 12 and 34.
  command_.set_env("vakri_internal_trusted_secret_handles", "12,,+34,");
  command_.arguments = {"-c", "sleep 5"};
  auto child = w::spawn_app_container(command_, policy_);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  const auto& created = *api_->last_creation();
  EXPECT_EQ(created.attributes.capability_sids, std::vector<std::string>{"S-1-15-3-1"});
  EXPECT_TRUE(created.inherit_handles);
  EXPECT_EQ(created.attributes.handles, (std::vector<std::uint64_t>{12, 34}));
  EXPECT_EQ(api_->inheritable(), (std::set<std::uint64_t>{12, 34}));
  // Still running: no status; terminate, then the poll sees code 1.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_FALSE(child->released());
  ASSERT_TRUE(child->terminate().has_value());
  EXPECT_EQ(child->wait().value(), 1u);
  expect_nothing_left();
}

TEST_F(Launch, EveryFailureUndoesWhatWasDone) {
  struct Case {
    const char* fault;
    std::uint32_t code;
    bool net_allowed;
    SandboxError expected;
    bool deletes_profile;
  };
  // Each case names the failing call, its code, whether the network is allowed (needed for the
  // capability call to run), the expected error and whether the profile is deleted; only
  // SetHandleInformation fails before a profile exists.
  const Case cases[] = {
      {"SetHandleInformation", 6, false, SandboxError::apply("SetHandleInformation failed (win32=6)"), false},
      {"CreateAppContainerProfile", 0x80070005, false,
       SandboxError::apply("CreateAppContainerProfile failed (hresult=0x80070005)"), true},
      {"DeriveCapabilitySidsFromName", 87, true, SandboxError::apply("DeriveCapabilitySidsFromName failed (win32=87)"),
       true},
      {"ConvertSidToStringSidW", 8, false, SandboxError::apply("ConvertSidToStringSidW failed (win32=8)"), true},
      {"InitializeProcThreadAttributeList", 8, false,
       SandboxError::spawn("InitializeProcThreadAttributeList failed (win32=8)"), true},
      {"UpdateProcThreadAttribute", 87, false, SandboxError::spawn("UpdateProcThreadAttribute failed (win32=87)"),
       true},
      {"CreateProcessW", 5, false, SandboxError::spawn("CreateProcessW failed (win32=5)"), true},
      {"CreateJobObjectW", 8, false, SandboxError::apply("CreateJobObjectW failed (win32=8)"), true},
      {"SetInformationJobObject", 5, false, SandboxError::apply("SetInformationJobObject failed (win32=5)"), true},
      {"AssignProcessToJobObject", 5, false, SandboxError::apply("AssignProcessToJobObject failed (win32=5)"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    api_ = std::make_unique<w::StandinWin32>();
    api_->set_temp_path(root_ / "tmp");
    w::set_win32(api_.get());
    api_->fail(c.fault, c.code);
    auto cmd = command_;
    cmd.arguments = {"-c", "sleep 5"};
    // A handle is set so that SetHandleInformation is actually called.
    cmd.set_env("VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES", "7");
    auto policy = policy_;
    policy.net_block = !c.net_allowed;
    auto child = w::spawn_app_container(cmd, policy);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.expected);
    EXPECT_EQ(deleted_profile(), c.deletes_profile);
    expect_nothing_left();
    EXPECT_EQ(api_->open_handles(), 0u) << "thread and process handles are closed";
  }
}

TEST_F(Launch, RefusalsBeforeAnythingIsMade) {
  command_.set_env("VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES", "12, 34");
  // The space after the comma makes the item invalid, and the error quotes it as written.
  EXPECT_EQ(w::spawn_app_container(command_, policy_).error(),
            SandboxError::apply("invalid inherited handle value ' 34'"));
  command_.remove_env("VAKRI_INTERNAL_TRUSTED_SECRET_HANDLES");
  policy_.proxy_port = 8080;
  EXPECT_EQ(w::spawn_app_container(command_, policy_).error(), SandboxError::apply(w::LOOPBACK_PROXY_REFUSED));
  EXPECT_TRUE(api_->calls().empty() || !deleted_profile());
  // Both refusals come before journal recovery, and the test expects the journal directory never
  // to appear.
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "vakri-acl-rollbacks"));
  expect_nothing_left();
}

TEST_F(Launch, ExistingProfileIsReusedAndDeriveFailureStillDeletes) {
  // This injected code is treated as an existing profile, so the launch derives the SID and
  // succeeds.
  api_->fail("CreateAppContainerProfile", 0x800700B7);
  auto child = w::spawn_app_container(command_, policy_);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_EQ(child->wait().value(), 3u);

  // A failed derive still leaves no profile behind.
  api_->fail("DeriveAppContainerSidFromAppContainerName", 0x80070057);
  auto failed = w::spawn_app_container(command_, policy_);
  EXPECT_EQ(failed.error(),
            SandboxError::apply("DeriveAppContainerSidFromAppContainerName failed (hresult=0x80070057)"));
  expect_nothing_left();
}

TEST_F(Launch, FailedGrantRevokesEarlierGrants) {
  // The missing path fails its write grant, so the grants made before it must be revoked.
  policy_.write_paths.push_back(root_ / "missing");
  auto failed = w::spawn_app_container(command_, policy_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, SandboxError::Kind::Apply);
  EXPECT_NE(failed.error().message.find("failed to inspect path"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(deleted_profile());
  expect_nothing_left();
}

TEST_F(Launch, ProgramThatCannotBeFoundIsASpawnFailure) {
  // A program that is not found fails in CreateProcessW, a spawn error, while grants and profile
  // are still undone.
  command_.program = (root_ / "no-such-program").string();
  auto failed = w::spawn_app_container(command_, policy_);
  EXPECT_EQ(failed.error(), SandboxError::spawn("CreateProcessW failed (win32=2)"));
  expect_nothing_left();
}

TEST_F(Launch, DroppingARunningChildReleasesButLeavesItRunning) {
  command_.arguments = {"-c", "sleep 5"};
  std::uint32_t pid = 0;
  {
    auto child = w::spawn_app_container(command_, policy_);
    ASSERT_TRUE(child.has_value());
    pid = child->id();
  }
  expect_nothing_left();
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0) << "dropping never ends the process";
  // The job (kill on close) ends it with the launching process; here, with
  // the stand-in.
}

}  // namespace

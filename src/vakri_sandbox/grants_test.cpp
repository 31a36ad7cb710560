/*
 * Tests grant selection and the working-directory helper against a real temporary tree. Each test
 * gets a fresh directory holding a, a/sub, b and denied, which is removed again after the test.
 */
#include "vakri_sandbox/grants.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace vakri_sandbox {
namespace {

class GrantSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vakri-grants-XXXXXX";
    // canonical resolves links in the temporary path, so every path built from root_ is already in
    // resolved form and compares equal to what the selector resolves.
    root_ = fs::canonical(::mkdtemp(tmpl));
    for (const char* d : {"a", "a/sub", "b", "denied"}) fs::create_directories(root_ / d);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(GrantSelection, ListsMinusDenyPlusTraverse) {
  SandboxPolicy p;
  p.read_paths = {root_ / "a", root_ / "denied" };
  p.write_paths = {root_ / "b", root_ / "a"};
  p.deny_paths = {root_ / "denied"};

  struct Case {
    const char* name;
    std::optional<fs::path> wd;
    std::vector<GrantRequest> extra;
  };
  // The read, write and deny lists stay fixed, so only the traverse grant varies. root_ lies above
  // every grant and alone gets one. a/sub lies below a, and b equals a write entry. The denied
  // directory gets nothing even though no grant reaches it.
  const Case cases[] = {
      {"no working directory", std::nullopt, {}},
      {"inside a grant", root_ / "a/sub", {}},
      {"equal to a grant", root_ / "b", {}},
      {"outside every grant", root_, {{root_, GrantKind::Traverse, false}}},
      {"itself denied", root_ / "denied", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GrantRequest> expected = {{root_ / "a", GrantKind::Read, true},
                                          {root_ / "b", GrantKind::Write, true},
                                          {root_ / "a", GrantKind::Write, true}};
    // A traverse grant, when there is one, comes after all read and write grants.
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(select_grants(p, c.wd), expected);
  }
}

TEST_F(GrantSelection, WorkingDirCoveredOnlyByDeniedEntryGetsTraverse) {
  SandboxPolicy p;
  p.read_paths = {root_ / "a"};
  p.deny_paths = {root_ / "a"};
  // The working directory lies below a deny entry, so it gets no traverse grant even though no
  // grant covers it.
  auto grants = select_grants(p, root_ / "a/sub");
  // The denied entry covers nothing, but the directory itself lies beneath it.
  EXPECT_TRUE(grants.empty());
  // Deny and read both name a path below a/sub that does not exist on disk. Nothing covers a/sub
  // and a/sub is not below a deny entry, so it gets the traverse grant.
  p.deny_paths = {root_ / "a/sub/none"};
  p.read_paths = {root_ / "a/sub/none"};
  EXPECT_EQ(select_grants(p, root_ / "a/sub"),
            (std::vector<GrantRequest>{{root_ / "a/sub", GrantKind::Traverse, false}}));
}

TEST_F(GrantSelection, RelativeWorkingDirIsMadeAbsolute) {
  ChildCommand c;
  c.working_directory = "rel/dir";
  auto wd = launch_working_dir(c);
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(*wd, fs::current_path() / "rel/dir");
  c.working_directory = root_;
  EXPECT_EQ(launch_working_dir(c), root_);
}

}  // namespace
}  // namespace vakri_sandbox

/*
 * Tests resolution against a real temporary filesystem. Each run creates a canonical root holding
 * work/sub and home/notes, changes into work and points HOME at home, then restores both
 * afterwards. Table-driven cases check how profile, file and command line layer into the read and
 * write lists and the network mode. Other tests cover error text, tilde expansion, deny forms,
 * network entries, command blocking, diagnostics, and the string and path helpers.
 */
#include "vakri_sandbox/resolve.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace vakri_sandbox::resolve {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

// Runs each test inside a fresh working directory (resolution reads ".")
// with HOME pointing at a directory of its own.
class ResolveTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vakri-resolve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Canonicalizing the root makes the expected paths match realpath output even when /tmp is
    // reached through a link.
    root_ = fs::canonical(tmpl);
    cwd_ = root_ / "work";
    home_ = root_ / "home";
    fs::create_directories(cwd_ / "sub");
    fs::create_directories(home_ / "notes");
    old_cwd_ = fs::current_path();
    // Profiles grant ".", so this directory change makes cwd_ the path every default resolves to.
    fs::current_path(cwd_);
    // The previous HOME is saved only if it was set, so TearDown can unset it instead of setting
    // an empty value.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    fs::remove_all(root_);
  }

  fs::path root_, cwd_, home_, old_cwd_;
  std::optional<std::string> old_home_;
};

TEST_F(ResolveTest, ProfilesFilesAndOverrides) {
  struct Case {
    const char* name;
    std::function<void(PolicyFile&, CliOverrides&)> setup;
    // Expected lists are built from the fixture because the temporary paths differ on every run.
    std::function<Paths(const ResolveTest&)> read, write;
    bool net_block;
  };
  auto cwd = [](const ResolveTest& t) { return Paths{t.cwd_}; };
  auto root_cwd = [](const ResolveTest& t) { return Paths{"/", t.cwd_}; };
  const Case cases[] = {
      {"no inputs: balanced", [](PolicyFile&, CliOverrides&) {}, root_cwd, cwd, true},
      {"strict: working directory once", [](PolicyFile&, CliOverrides& c) { c.profile = Profile::Strict; }, cwd, cwd,
       true},
      {"connected opens the network", [](PolicyFile&, CliOverrides& c) { c.profile = Profile::Connected; }, root_cwd,
       cwd, false},
      {"--net-block beats connected",
       [](PolicyFile&, CliOverrides& c) {
         c.profile = Profile::Connected;
         c.net_block = true;
       },
       root_cwd, cwd, true},
      {"file opens strict's network",
       [](PolicyFile& f, CliOverrides& c) {
         c.profile = Profile::Strict;
         f.net_block = false;
       },
       cwd, cwd, false},
      {"--net-block beats a file that says false",
       [](PolicyFile& f, CliOverrides& c) {
         // The command-line flag beats a file's false, while the file's own value beats the
         // profile in either direction.
         f.net_block = false;
         c.net_block = true;
       },
       root_cwd, cwd, true},
      {"file closes connected",
       [](PolicyFile& f, CliOverrides& c) {
         c.profile = Profile::Connected;
         f.net_block = true;
       },
       root_cwd, cwd, true},
      {"missing file paths are skipped",
       [](PolicyFile& f, CliOverrides&) {
         // Neither path exists, so both are skipped and only the balanced defaults remain.
         f.read = {"/does/not/exist"};
         f.allow = {"~/missing"};
       },
       root_cwd, cwd, true},
      {"file ~ paths expand through HOME",
       [](PolicyFile& f, CliOverrides& c) {
         c.profile = Profile::Strict;
         // Kinds run Read, Write, Allow, so "~" lands in read and "~/notes" in write, each after
         // cwd_ from strict's allow.
         f.write = {"~/notes"};
         f.read = {"~"};
       },
       [](const ResolveTest& t) { return Paths{t.cwd_, t.home_}; },
       [](const ResolveTest& t) { return Paths{t.cwd_, t.home_ / "notes"}; }, true},
      {"allow and read of one directory: once in each list",
       [](PolicyFile&, CliOverrides& c) {
         c.profile = Profile::Strict;
         // Allow "sub" adds cwd_/sub to both lists, and "sub/" equals it component-wise, so the
         // read adds nothing.
         c.allow = {"sub"};
         c.read = {"sub/"};
       },
       [](const ResolveTest& t) { return Paths{t.cwd_, t.cwd_ / "sub"}; },
       [](const ResolveTest& t) { return Paths{t.cwd_, t.cwd_ / "sub"}; }, true},
      {"order: profile, file, command line",
       [](PolicyFile& f, CliOverrides& c) {
         // The result is the profile's cwd_, then the file's "~" as home_, then the command line's
         // "sub", which shows the order across sources.
         c.profile = Profile::Strict;
         c.write = {"sub"};
         f.write = {"~"};
       },
       cwd, [](const ResolveTest& t) { return Paths{t.cwd_, t.home_, t.cwd_ / "sub"}; }, true},
  };
  for (const auto& c : cases) {
    PolicyFile file;
    CliOverrides cli;
    c.setup(file, cli);
    auto r = resolve_policy(file, cli);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->read_paths, c.read(*this)) << c.name;
    EXPECT_EQ(r->write_paths, c.write(*this)) << c.name;
    EXPECT_EQ(r->net_block, c.net_block) << c.name;
    EXPECT_EQ(r->platform_profile, PlatformProfile::Compatibility) << c.name;
    // Every case also confirms the fixed compatibility platform profile and the cleared proxy
    // port.
    EXPECT_FALSE(r->proxy_port) << c.name;
  }
}

TEST_F(ResolveTest, CommandLinePathErrorsNameTheKind) {
  // Each message names the kind and the path as typed. For allow, the valid "sub" does not prevent
  // the failure on "x/y".
  const std::pair<std::function<void(CliOverrides&)>, std::string> cases[] = {
      {[](CliOverrides& c) { c.read = {"/nope"}; }, "invalid read path /nope: No such file or directory (os error 2)"},
      {[](CliOverrides& c) { c.write = {"gone"}; }, "invalid write path gone: No such file or directory (os error 2)"},
      {[](CliOverrides& c) { c.allow = {"sub", "x/y"}; },
       "invalid allow path x/y: No such file or directory (os error 2)"},
  };
  for (const auto& [setup, message] : cases) {
    CliOverrides cli;
    setup(cli);
    auto r = resolve_policy(PolicyFile{}, cli);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error(), message);
  }
}

TEST_F(ResolveTest, WithoutHomeDefaultsStillResolveAndTildeStays) {
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home("~/notes"), fs::path("~/notes"));
  PolicyFile file;
  file.read = {"~/notes"};
  auto r = resolve_policy(file, CliOverrides{});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->read_paths, (Paths{"/", cwd_}));
}

TEST_F(ResolveTest, HomeExpansion) {
  EXPECT_EQ(expand_home("~"), home_);
  EXPECT_EQ(expand_home("~/a/b"), home_ / "a/b");
  // Backslash does not act as a separator here, and "~bob" forms are never expanded.
  EXPECT_EQ(expand_home("~\\a"), fs::path("~\\a"));
  EXPECT_EQ(expand_home("~bob/a"), fs::path("~bob/a"));
  EXPECT_EQ(expand_home("/x/~/a"), fs::path("/x/~/a"));
}

TEST_F(ResolveTest, DenyKeepsWrittenAndCanonicalForms) {
  PolicyFile file;
  file.deny = {"~/notes", "/missing/secret"};
  CliOverrides cli;
  cli.deny = {"./sub", "sub", "/missing/secret"};
  auto r = resolve_policy(file, cli);
  ASSERT_TRUE(r) << r.error();
  // File entries come first: home_/notes is already canonical so it is stored once, and the
  // missing path is stored as written. Then come "./sub" and its canonical twin, while "sub" and
  // the repeated "/missing/secret" collapse as duplicates.
  EXPECT_EQ(r->deny_paths, (Paths{home_ / "notes", "/missing/secret", "./sub", cwd_ / "sub"}));
  EXPECT_TRUE(is_denied(*r, cwd_ / "sub" / "deeper"));
  EXPECT_TRUE(is_denied(*r, "sub//x"));
  // "subway" is a different component from "sub", and cwd_ lies above the deny entries rather than
  // under them.
  EXPECT_FALSE(is_denied(*r, cwd_ / "subway"));
  EXPECT_FALSE(is_denied(*r, cwd_));
}

TEST_F(ResolveTest, NetAllowKeepsFirstOfIdenticalEntries) {
  PolicyFile file;
  file.net_allow = {"a.example", "B.example:443"};
  CliOverrides cli;
  cli.net_allow = {"a.example", "b.example:443"};
  cli.net_block = true;
  auto r = resolve_policy(file, cli);
  ASSERT_TRUE(r);
  // Identical strings collapse but case variants do not, since entries are not normalized during
  // resolution.
  EXPECT_EQ(r->net_allow, (std::vector<std::string>{"a.example", "B.example:443", "b.example:443"}));
  // Allow entries never open a blocked network, and only an open network
  // with entries needs the proxy.
  EXPECT_TRUE(r->net_block);
  EXPECT_FALSE(r->requires_net_proxy());
  r->net_block = false;
  EXPECT_TRUE(r->requires_net_proxy());
}

TEST_F(ResolveTest, BlockedCommands) {
  EXPECT_EQ(default_blocked_commands().size(), 33u);
  PolicyFile file;
  file.block_command = {"curl"};
  file.allow_command = {"dd"};
  CliOverrides cli;
  cli.allow_command = {"rm"};
  auto r = resolve_policy(file, cli);
  ASSERT_TRUE(r);
  // Adding "curl" to the 33 defaults gives 34. Allowed names never shrink the set; they only
  // override it at lookup.
  EXPECT_EQ(r->blocked_commands.size(), 34u);
  const std::pair<const char*, bool> cases[] = {
      {"rm", false},  {"dd", false},      {"curl", true}, {"sudo", true},   {"su", true},
      {"rm.exe", false}, {"/bin/rm", false}, {"RM", false},  {"rmdir", true}, {"ls", false},
  };
  for (const auto& [name, blocked] : cases) EXPECT_EQ(is_command_blocked(name, *r), blocked) << name;

  SandboxPolicy empty;
  EXPECT_FALSE(is_command_blocked("rm", empty));
}

TEST_F(ResolveTest, ReadInsideWriteDiagnostics) {
  CliOverrides cli;
  cli.read = {"sub", "/usr", "missing"};
  // The read list goes straight to policy_diagnostics. Only sub warns, because /usr lies outside
  // cwd_ and "missing" does not resolve.
  auto r = resolve_policy(PolicyFile{}, CliOverrides{});
  ASSERT_TRUE(r);
  auto d = policy_diagnostics(*r, cli.read);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].read_path, cwd_ / "sub");
  EXPECT_EQ(d[0].write_path, cwd_);
  EXPECT_EQ(d[0].to_string(), "warning: --read " + (cwd_ / "sub").string() + " stays writable: " + cwd_.string() +
                                  " is granted write (start vakrictl outside it, or drop that grant)");

  CliOverrides denied;
  denied.deny = {cwd_};
  auto r2 = resolve_policy(PolicyFile{}, denied);
  ASSERT_TRUE(r2);
  // Denying cwd_ removes the only write grant from consideration, so no warnings remain.
  EXPECT_TRUE(policy_diagnostics(*r2, cli.read).empty());
}

TEST(NormalizeNetAllow, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://API.Example.COM:8443/v1/x?y", "api.example.com:8443"},
      {"example.org", "example.org"},
      {"  Example.org:80 \t", "example.org:80"},
      {"\u00a0h\u00c9st\u3000", "h\u00c9st"},
      {"a://b://c", "b:"},
      {"host/path", "host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_net_allow(in), want) << in;
}

TEST(PathCompare, ComponentWise) {
  // A trailing slash, a doubled separator and "." vanish, but letter case still matters.
  EXPECT_TRUE(paths_equal("/a//b/./c/", "/a/b/c"));
  EXPECT_FALSE(paths_equal("/a/b", "/a/B"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_TRUE(path_within("/anything", "/"));
}

}  // namespace
}  // namespace vakri_sandbox::resolve

/*
 * Exercises the git snapshot code against real repositories that a plain git binary builds in
 * temporary directories. It covers capturing one repository's state and digests, comparing two
 * states, discovering nested repositories, and writing the run artifact, whose member order and
 * bytes are fixed. The fixture helpers TempDir, write, git and ScopedEnv build repositories and
 * environments for each test and undo them at scope exit. run_with_snapshot copies a sandbox run:
 * start_snapshot_artifact captures before, a shell command runs, then write_snapshot_artifact
 * captures after and writes snapshot.json and latest.json, which the test parses back. A last test
 * holds the streaming serializer to the document-tree serializer byte for byte.
 */
#include "vakrictl/sandbox_snapshot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/process.h"

namespace vakrictl::sandbox_snapshot {
namespace {

namespace fs = std::filesystem;

// Digest the capture is expected to report for an empty status and an empty diff; the tests
// compare against this text rather than recomputing it.
const std::string EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Owns a fresh directory made by mkdtemp, which is removed recursively with its contents when the
// object leaves scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing six X characters in place, so the template has to live in a
    // writable buffer such as tmpl.data().
    std::string tmpl = (fs::temp_directory_path() / "snapshot-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // A failure here is recorded but does not stop the constructor, so canonical below runs on the
    // template path as it stands.
    EXPECT_NE(made, nullptr);
    // Canonical, so that paths git prints compare equal to ours.
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent directories first and writes in binary mode, so embedded NUL bytes reach
// the file as given; the temporary stream is flushed and closed at the end of the statement.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Whole file as bytes; a file that cannot be opened yields an empty string, which keeps the marker
// check's failure message empty when the marker is absent.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plain git for building fixtures, with an identity and no user config.
void git(const fs::path& dir, std::vector<std::string> args) {
  // The -c settings pin identity, branch name and signing so that init and commit behave the same
  // on any machine.
  base::process::Command cmd;
  cmd.argv = {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com",
              "-c", "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // GIT_CONFIG_NOSYSTEM skips the system config file, and pointing GIT_CONFIG_GLOBAL at /dev/null
  // makes the user file read as empty.
  cmd.set["GIT_CONFIG_NOSYSTEM"] = "1";
  cmd.set["GIT_CONFIG_GLOBAL"] = "/dev/null";
  auto r = base::process::run(cmd);
  // A failed ASSERT inside a helper only returns from the helper; the calling test goes on running
  // after a failed fixture step.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // args[0] names the subcommand in the message, so every caller must pass at least one argument.
  ASSERT_TRUE(r->success()) << "git " << args[0] << ": " << r->stderr_data;
}

void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
}

// Stages every change, including untracked files and deletions, then commits quietly; git refuses
// an empty commit, so a call with nothing changed fails the test.
void commit_all(const fs::path& dir, const std::string& message = "c") {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the current value before changing it; a nullopt value unsets the variable for the scope.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it was unset before, so a test that
  // empties PATH does not leak that into later tests.
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is stored, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------- capture

TEST(GitCapture, EmptyRepositoryHasTheCanonicalStateDigest) {
  // A repository with no commits has no HEAD, so head and head_sha256 stay empty; the inventory is
  // null because the capture is asked without it (second argument false).
  TempDir t;
  init_repo(t.path());
  auto s = capture_git_state(t.path(), false);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_FALSE(s->head.has_value());
  EXPECT_FALSE(s->hashes.head_sha256.has_value());
  EXPECT_TRUE(s->status_porcelain.empty());
  EXPECT_EQ(s->hashes.status_sha256, EMPTY_SHA256);
  EXPECT_EQ(s->hashes.diff_binary_sha256, EMPTY_SHA256);
  EXPECT_FALSE(s->untracked_inventory.has_value());
  EXPECT_FALSE(s->hashes.untracked_inventory_sha256.has_value());
  // In this expected text the keys appear in sorted order, and null stands for the absent head and
  // inventory; state_sha256 is taken over exactly these bytes.
  EXPECT_EQ(state_document(*s), "{\"diff_binary_sha256\":\"" + EMPTY_SHA256 +
                                    "\",\"head\":null,\"status_porcelain\":[],\"untracked_inventory\":null}");
  EXPECT_EQ(s->hashes.state_sha256, "dc6cf70fc674aa5fac1e8a637546c45c3d4273a1a8182c70429747e96da2528d");
}

// Two tracked files change, one text and one binary, and one untracked file has a name that git
// must quote; this capture is taken with the inventory.
TEST(GitCapture, DirtyRepositoryWithInventory) {
  TempDir t;
  init_repo(t.path());
  write(t.path() / "a.txt", "one\n");
  // Building the string with an explicit length keeps the NUL byte that a plain literal would end
  // at.
  write(t.path() / "b.bin", std::string("\0\1\2", 3));
  commit_all(t.path());
  write(t.path() / "a.txt", "two\n");
  write(t.path() / "b.bin", std::string("\0\3\2", 3));
  write(t.path() / "dir" / "new \"q\".txt", "x");

  auto s = capture_git_state(t.path(), true);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->head.has_value());
  // A full object name is 40 hex characters; head_sha256 is the digest of that text, not the
  // object name itself.
  EXPECT_EQ(s->head->size(), 40u);
  EXPECT_EQ(s->hashes.head_sha256, sha256_hex(*s->head));
  EXPECT_EQ(s->status_porcelain,
            (std::vector<std::string>{" M a.txt", " M b.bin", "?? \"dir/new \\\"q\\\".txt\""}));
  EXPECT_NE(s->diff_binary.find("-one\n+two\n"), std::string::npos);
  // The binary file's change appears as a binary patch because the diff is taken with --binary.
  EXPECT_NE(s->diff_binary.find("GIT binary patch"), std::string::npos);
  EXPECT_EQ(s->hashes.diff_binary_sha256, sha256_hex(s->diff_binary));
  ASSERT_TRUE(s->untracked_inventory.has_value());
  EXPECT_EQ(*s->untracked_inventory, std::vector<std::string>{"\"dir/new \\\"q\\\".txt\""});
  // With a single untracked entry, the inventory digest equals the digest of that one line; the
  // status digest below joins the lines with line feeds and adds no trailing feed.
  EXPECT_EQ(s->hashes.untracked_inventory_sha256, sha256_hex(s->untracked_inventory->front()));
  EXPECT_EQ(s->hashes.status_sha256, sha256_hex(" M a.txt\n M b.bin\n?? \"dir/new \\\"q\\\".txt\""));
  EXPECT_EQ(s->hashes.state_sha256, sha256_hex(state_document(*s)));
  // The document escapes minimally and embeds the lines as captured.
  EXPECT_NE(state_document(*s).find("\"?? \\\"dir/new \\\\\\\"q\\\\\\\".txt\\\"\""), std::string::npos);
}

// The 0xE9 and 0xEF bytes here stand alone, which is not valid UTF-8, so the diff text cannot be
// captured and the capture fails with a fixed message.
TEST(GitCapture, NonUtf8DiffFailsTheCapture) {
  TempDir t;
  init_repo(t.path());
  write(t.path() / "latin1.txt", "caf\xE9\n");
  commit_all(t.path());
  write(t.path() / "latin1.txt", "na\xEFve\n");
  auto s = capture_git_state(t.path(), false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "git diff --binary returned non-utf8 output");

  // snapshot_repository turns the same failure into capture_error with no before state, instead of
  // returning an error.
  RepositorySnapshot r = snapshot_repository(t.path(), t.path(), false);
  EXPECT_FALSE(r.before.has_value());
  EXPECT_EQ(r.capture_error, "git diff --binary returned non-utf8 output");
}

// A bare temporary directory is not a repository; only the prefix of the message is checked,
// namely the command line, the directory and the start of git's own stderr.
TEST(GitCapture, FailingGitReportsItsErrorOutput) {
  TempDir t;  // not a repository
  auto s = capture_git_state(t.path(), false);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("git status --porcelain=v1 --untracked-files=all failed in " + t.path().string() +
                                    ": fatal: not a git repository"))
      << s.error();
}

// The repository's configuration is the child's to write; capturing must
// not run any program it names.
TEST(GitCapture, RunsNoProgramNamedByTheRepository) {
  // evil.sh appends its name and arguments to marker and then copies stdin to stdout with cat, so
  // it works as a filter, textconv or pager while leaving a trace whenever it runs.
  TempDir t;
  const fs::path repo = t.path() / "repo";
  const fs::path marker = t.path() / "marker";
  const fs::path script = t.path() / "evil.sh";
  write(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\ncat\n");
  fs::permissions(script, fs::perms::owner_all);
  init_repo(repo);
  write(repo / "f.txt", "one\n");
  // Routes .txt files through a textconv driver and a required clean/smudge filter, which the
  // config lines below point at the script.
  write(repo / ".gitattributes", "*.txt diff=conv filter=planted\n");
  commit_all(repo);
  // Each of these settings can make git launch a program during status or diff: fsmonitor,
  // external diff, textconv, clean and smudge filters, and the pager.
  git(repo, {"config", "core.fsmonitor", script.string()});
  git(repo, {"config", "diff.external", script.string()});
  git(repo, {"config", "diff.conv.textconv", script.string()});
  git(repo, {"config", "filter.planted.clean", script.string()});
  git(repo, {"config", "filter.planted.smudge", script.string()});
  git(repo, {"config", "filter.planted.required", "true"});
  git(repo, {"config", "core.pager", script.string()});
  // A hook that also writes to marker; it is made executable on the next line.
  write(repo / ".git" / "hooks" / "post-index-change", "#!/bin/sh\necho hook >> '" + marker.string() + "'\n");
  fs::permissions(repo / ".git" / "hooks" / "post-index-change", fs::perms::owner_all);
  // Modifying the file after the commit gives both status and diff real work, so the filter and
  // textconv settings would come into play.
  write(repo / "f.txt", "two\n");

  auto s = capture_git_state(repo, true);
  ASSERT_TRUE(s.has_value()) << s.error();
  // marker must not exist after the capture; if it does, the message shows what was run.
  EXPECT_FALSE(fs::exists(marker)) << read(marker);
  EXPECT_EQ(s->status_porcelain, std::vector<std::string>{" M f.txt"});
  EXPECT_NE(s->diff_binary.find("-one\n+two\n"), std::string::npos);

  // The fixture is armed: git as configured does run the planted program.
  base::process::Command plain;
  plain.argv = {"git", "-C", repo.string(), "diff"};
  ASSERT_TRUE(base::process::run(plain).has_value());
  EXPECT_TRUE(fs::exists(marker));
}

TEST(GitCapture, SummaryCountsEachStatusColumn) {
  struct Case {
    std::vector<std::string> lines;
    DiffSummary want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"R  old -> new"}, {.renamed = 1, .changed = true}},
      {{"MM f"}, {.modified = 2, .changed = true}},
      {{"AM f"}, {.added = 1, .modified = 1, .changed = true}},
      {{"UU f"}, {.unmerged = 2, .changed = true}},
      {{"?? f", "?? g"}, {.untracked = 2, .changed = true}},
      {{" D f", "C  a -> b", "!! ignored", "T  f"}, {.deleted = 1, .copied = 1, .other = 3, .changed = true}},
      {{"M"}, {.changed = true}},                  // too short
      {{"\xC3\xA9 f"}, {.other = 1, .changed = true}},  // é fills both columns: one other letter
      {{"A\xC3\xA9"}, {.changed = true}},           // third byte inside a character: skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_status_lines(c.lines), c.want) << (c.lines.empty() ? "(none)" : c.lines.front());
  }
}

// The hashes are listed as head, status, diff, untracked inventory and state digests; equal states
// compare as unchanged, and untracked_changed is absent when neither side has an inventory.
TEST(GitCapture, ComparisonOfStates) {
  GitState a;
  a.hashes = {std::nullopt, "s", "d", std::nullopt, "state-a"};
  GitState b = a;
  auto same = compare_git_states(a, b);
  EXPECT_EQ(same, (GitStateComparison{"state-a", "state-a", false, false, false, std::nullopt, false}));

  b.head = "abc";
  b.hashes = {"h", "s2", "d", "u", "state-b"};
  auto diff = compare_git_states(a, b);
  // Against a state lacking an inventory, a state with one counts as an untracked change.
  EXPECT_EQ(diff, (GitStateComparison{"state-a", "state-b", true, true, false, true, true}));

  a.hashes.untracked_inventory_sha256 = "u";
  a.head = "abc";
  EXPECT_EQ(compare_git_states(a, b).untracked_changed, false);
  // head_changed follows the head text, not head_sha256: once both heads are abc it is false, even
  // though the head digests still differ (none against h).
  EXPECT_FALSE(compare_git_states(a, b).head_changed);
}

// ---------------------------------------------------------------- discovery

TEST(GitDiscovery, OutsideAnyRepositoryFindsNothing) {
  // Plain nested directories with no .git entry give an empty list rather than an error.
  TempDir t;
  fs::create_directories(t.path() / "a" / "b");
  auto r = discover_git_repositories(t.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
}

// The repository enclosing the start directory comes first, then those below it in path order:
// alpha, alpha/inner, beta, zeta, regardless of creation order.
TEST(GitDiscovery, OwnRepositoryFirstThenNestedInPathOrder) {
  TempDir t;
  const fs::path top = t.path() / "top";
  init_repo(top);
  init_repo(top / "work" / "zeta");
  init_repo(top / "work" / "alpha");
  init_repo(top / "work" / "alpha" / "inner");
  // A repository behind a symbolic link is not reached through it.
  TempDir other;
  init_repo(other.path() / "linked");
  fs::create_directory_symlink(other.path() / "linked", top / "work" / "link");
  // A linked work tree has a .git file, which marks a repository too.
  write(top / "work" / "alpha" / "f", "x");
  git(top / "work" / "alpha", {"add", "f"});
  git(top / "work" / "alpha", {"commit", "-q", "-m", "c"});
  git(top / "work" / "alpha", {"worktree", "add", "-q", (top / "work" / "beta").string()});

  auto r = discover_git_repositories(top / "work");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<fs::path>{top, top / "work" / "alpha", top / "work" / "alpha" / "inner",
                                       top / "work" / "beta", top / "work" / "zeta"}));

  auto rels = std::vector<std::string>{};
  // relative_repo_path gives . for the enclosing repository, which lies above the start directory.
  for (const auto& p : *r) rels.push_back(relative_repo_path(top / "work", p));
  EXPECT_EQ(rels, (std::vector<std::string>{".", "alpha", "alpha/inner", "beta", "zeta"}));

  // From the top, its own .git entry is found again but listed once.
  auto again = discover_git_repositories(top);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->front(), top);
  EXPECT_EQ(again->size(), 5u);
}

// With PATH set to an empty directory, git cannot be executed; discovery reports the exec failure
// with the OS text and number, and capture fails at rev-parse HEAD.
TEST(GitDiscovery, GitMissingFromThePath) {
  TempDir t;
  ScopedEnv path("PATH", t.path().string());
  auto r = discover_git_repositories(t.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to execute git: No such file or directory (os error 2)");

  auto s = capture_git_state(t.path(), false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "failed to execute git rev-parse HEAD: No such file or directory (os error 2)");
}

// A trailing slash on cwd does not matter; a repository at or above cwd gives ., one below gives
// its path under cwd, and anything else stays absolute. Matching goes by whole components, so /wx
// is not under /w.
TEST(GitDiscovery, RelativePaths) {
  struct Case {
    const char* cwd;
    const char* repo;
    const char* want;
  };
  const Case cases[] = {
      {"/w", "/w", "."},          {"/w/", "/w", "."},           {"/w", "/w/a/b", "a/b"},
      {"/w/a/b", "/w", "."},      {"/w", "/wx", "/wx"},         {"/w/a", "/w/b", "/w/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_repo_path(c.cwd, c.repo), c.want) << c.cwd << " " << c.repo;
}

// ---------------------------------------------------------------- artifact

TEST(SnapshotArtifact, Slugs) {
  struct Case {
    std::vector<std::string> command;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"bash", "-c", "x"}, "bash"},
      {{"C:\\Tools\\My App.EXE"}, "c--tools-my-app-exe"},
      {{"/usr/bin/python3"}, "usr-bin-python3"},
      {{"---"}, "command"},
      {{}, "command"},
      {{""}, "command"},
      {{"caf\xC3\xA9-x"}, "caf--x"},
      {{std::string(60, 'a')}, std::string(48, 'a')},
      {{std::string(47, 'a') + "-b"}, std::string(47, 'a') + "-"},
      {{"my_tool-2"}, "my_tool-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_slug(c.command), c.want);
  // The id joins the millisecond time, the process id and the slug with dashes.
  EXPECT_EQ(make_artifact_id(1711234567890, 12345, {"bash"}), "1711234567890-12345-bash");
}

// An explicit directory wins; otherwise VAKRI_TMP_DIR/git-snapshots when that variable is set,
// else ./.tmp/git-snapshots relative to the working directory. The inner block keeps the variable
// unset only for its two checks.
TEST(SnapshotArtifact, SnapshotDirectoryRule) {
  {
    ScopedEnv tmp("VAKRI_TMP_DIR", std::nullopt);
    EXPECT_EQ(snapshot_directory(std::nullopt), fs::path("./.tmp/git-snapshots"));
    EXPECT_EQ(snapshot_directory(fs::path("D")), fs::path("D"));
  }
  ScopedEnv tmp("VAKRI_TMP_DIR", "/x/y");
  EXPECT_EQ(snapshot_directory(std::nullopt), fs::path("/x/y/git-snapshots"));
}

// Walks dot-separated keys through nested objects, so a key that itself contains a dot cannot be
// reached; a missing step records a failure and returns a null value the caller can still call
// methods on.
const base::json::Value& member(const base::json::Value& v, std::string_view path) {
  const base::json::Value* cur = &v;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string key(rest.substr(0, dot));
    cur = cur->find(key);
    EXPECT_NE(cur, nullptr) << "missing " << path;
    if (!cur) {
      // Static, so the returned reference stays valid after the function returns.
      static const base::json::Value null;
      return null;
    }
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return *cur;
}

// Runs a real command between the two captures, as a sandbox run does.
struct RunOutcome {
  // Path of the run's snapshot.json when writing succeeded.
  std::optional<Path> written;
  std::optional<SnapshotArtifact> artifact;
  // Parsed contents of the written file; left default-constructed when nothing was written.
  base::json::Value doc;
};

// Sets up the start request as the sandbox does: an explicit directory, the inventory switch, a
// pretty-printed policy text and an sh -c command.
RunOutcome run_with_snapshot(const fs::path& cwd, const fs::path& dir, const std::string& script, bool untracked) {
  RunOutcome o;
  SnapshotStart start;
  start.snapshot_dir_option = dir;
  start.include_untracked_inventory = untracked;
  start.rendered_policy = std::string("{\n  \"net_block\": true,\n  \"allow\": []\n}");
  start.command = {"sh", "-c", script};
  start.cwd = cwd;
  // The before state is captured here, so whatever the script changes shows only in the after
  // state taken by write_snapshot_artifact.
  o.artifact = start_snapshot_artifact(start);
  base::process::Command child;
  child.argv = start.command;
  child.working_directory = cwd.string();
  auto r = base::process::run(child);
  EXPECT_TRUE(r.has_value());
  // The child's exit code is passed on, or nullopt if it could not be run, with no error text.
  o.written = write_snapshot_artifact(o.artifact, r ? std::optional<std::int32_t>(r->exit_code) : std::nullopt,
                                      std::nullopt);
  if (o.written) {
    auto doc = base::json::parse(read(*o.written));
    EXPECT_TRUE(doc.has_value());
    if (doc) o.doc = std::move(*doc);
  }
  return o;
}

TEST(SnapshotArtifact, RunInEmptyRepositoryWritesBothFiles) {
  TempDir t;
  const fs::path repo = t.path() / "repo";
  const fs::path dir = t.path() / "snaps";
  init_repo(repo);
  // touch n creates one untracked file, and exit 7 gives a nonzero code that must be recorded.
  auto o = run_with_snapshot(repo, dir, "touch n; exit 7", false);
  ASSERT_TRUE(o.written.has_value());
  const std::string bytes = read(*o.written);
  // latest.json holds the same bytes as the run's snapshot.json.
  EXPECT_EQ(bytes, read(dir / "latest.json"));
  ASSERT_FALSE(bytes.empty());
  // The file ends in exactly one line feed.
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes[bytes.size() - 2], '\n');
  EXPECT_EQ(*o.written, dir / "runs" / o.artifact->artifact_id / "snapshot.json");
  // The id ends in -sh because the slug comes from the command's first word, and the process id is
  // this test's because start_snapshot_artifact runs in it.
  EXPECT_TRUE(std::regex_match(o.artifact->artifact_id, std::regex("[0-9]+-" + std::to_string(::getpid()) + "-sh")));
  // Nothing but the two files and their directory: temporary files are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(o.written->parent_path()), fs::directory_iterator()), 1);

  const auto& d = o.doc;
  EXPECT_EQ(member(d, "schema_version").as_u64(), 1u);
  EXPECT_EQ(member(d, "outcome").as_object().size(), 1u);
  // outcome holds only exit_code when no error text was given.
  EXPECT_EQ(member(d, "outcome.exit_code").as_i64(), 7);
  // Same digest as for the empty repository above, since the before capture saw a repository with
  // no commits and no files.
  EXPECT_EQ(member(d, "git.before.hashes.state_sha256").as_string(),
            "dc6cf70fc674aa5fac1e8a637546c45c3d4273a1a8182c70429747e96da2528d");
  EXPECT_EQ(member(d, "git.diff_summary.untracked").as_u64(), 1u);
  EXPECT_TRUE(member(d, "git.diff_summary.changed").as_bool());
  EXPECT_TRUE(member(d, "git.comparison.status_changed").as_bool());
  // The new file is untracked, so git diff does not see it; only the status digest changes.
  EXPECT_FALSE(member(d, "git.comparison.diff_changed").as_bool());
  EXPECT_FALSE(member(d, "git.comparison.head_changed").as_bool());
  // untracked_changed is left out, not written as false, when the inventory is off.
  EXPECT_EQ(member(d, "git.comparison").find("untracked_changed"), nullptr);
  EXPECT_TRUE(member(d, "git.comparison.overall_changed").as_bool());
  EXPECT_EQ(member(d, "git.changed_repositories").as_u64(), 1u);
  EXPECT_TRUE(member(d, "git.any_repo_changed").as_bool());
  EXPECT_EQ(member(d, "git.repo_root").as_string(), repo.string());
  EXPECT_EQ(member(d, "git.repositories").as_array().size(), 1u);
  EXPECT_EQ(member(d, "policy.net_block").as_bool(), true);
  EXPECT_EQ(member(d, "layout.latest_file").as_string(), (dir / "latest.json").string());
  EXPECT_GE(member(d, "timestamps.finished_at_ms").as_u64(), member(d, "timestamps.started_at_ms").as_u64());
  EXPECT_EQ(member(d, "cwd").as_string(), repo.string());

  // The member order is part of the format.
  std::vector<std::string> keys;
  // Object iteration follows document order, so these key lists check the order in which members
  // were written.
  for (const auto& m : d.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "artifact_id", "command", "cwd", "policy", "timestamps",
                                            "outcome", "git", "layout"}));
  keys.clear();
  for (const auto& m : member(d, "git").as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"detected", "changed_repositories", "any_repo_changed", "repo_root",
                                            "include_untracked_inventory", "before", "after", "diff_summary",
                                            "comparison", "repositories"}));
  // The policy text is re-indented to sit two spaces deeper under policy, not copied flat.
  EXPECT_NE(bytes.find("\n  \"policy\": {\n    \"net_block\": true,\n    \"allow\": []\n  },\n"), std::string::npos);
  EXPECT_NE(bytes.find("\n      \"status_porcelain\": [\n        \"?? n\"\n      ],\n"), std::string::npos) << bytes;
}

TEST(SnapshotArtifact, InventoryMakesUntrackedChangeVisible) {
  TempDir t;
  init_repo(t.path() / "repo");
  // With the inventory on, the new file enters after.untracked_inventory, and untracked_changed is
  // present and true.
  auto o = run_with_snapshot(t.path() / "repo", t.path() / "snaps", "touch n", true);
  ASSERT_TRUE(o.written.has_value());
  EXPECT_TRUE(member(o.doc, "git.include_untracked_inventory").as_bool());
  EXPECT_TRUE(member(o.doc, "git.comparison.untracked_changed").as_bool());
  EXPECT_EQ(member(o.doc, "git.after.untracked_inventory").as_array().size(), 1u);
}

// The repository is dirty both before and after, but true changes nothing. diff_summary reports
// the after state's modified file, while the comparison and the counters report no change.
TEST(SnapshotArtifact, DirtyButUnchangedRepositoryDoesNotCount) {
  TempDir t;
  const fs::path repo = t.path() / "repo";
  init_repo(repo);
  write(repo / "f", "1");
  commit_all(repo);
  write(repo / "f", "2");
  auto o = run_with_snapshot(repo, t.path() / "snaps", "true", false);
  ASSERT_TRUE(o.written.has_value());
  EXPECT_TRUE(member(o.doc, "git.diff_summary.changed").as_bool());
  EXPECT_EQ(member(o.doc, "git.diff_summary.modified").as_u64(), 1u);
  EXPECT_FALSE(member(o.doc, "git.comparison.overall_changed").as_bool());
  EXPECT_EQ(member(o.doc, "git.changed_repositories").as_u64(), 0u);
  EXPECT_FALSE(member(o.doc, "git.any_repo_changed").as_bool());
}

TEST(SnapshotArtifact, FailedPreRunCaptureIsNotRetried) {
  TempDir t;
  const fs::path repo = t.path() / "repo";
  init_repo(repo);
  write(repo / "l.txt", "caf\xE9\n");
  commit_all(repo);
  write(repo / "l.txt", "na\xEFve\n");
  // The command repairs the file, so a second capture would succeed.
  auto o = run_with_snapshot(repo, t.path() / "snaps", "git checkout -q -- l.txt", false);
  ASSERT_TRUE(o.written.has_value());
  const auto& entry = member(o.doc, "git.repositories").as_array().at(0);
  std::vector<std::string> keys;
  for (const auto& m : entry.as_object()) keys.push_back(m.key);
  // The entry keeps only root, relative path and capture_error, so no after capture was taken.
  EXPECT_EQ(keys, (std::vector<std::string>{"repo_root", "relative_path", "capture_error"}));
  // The git section mirrors the first repository's error, while detected stays true because a
  // repository was found.
  EXPECT_EQ(member(o.doc, "git.capture_error").as_string(), "git diff --binary returned non-utf8 output");
  EXPECT_TRUE(member(o.doc, "git.detected").as_bool());
}

TEST(SnapshotArtifact, NoRepositoryAndDiscoveryFailure) {
  TempDir t;
  auto o = run_with_snapshot(t.path(), t.path() / "snaps", "exit 0", false);
  ASSERT_TRUE(o.written.has_value());
  std::vector<std::string> keys;
  for (const auto& m : member(o.doc, "git").as_object()) keys.push_back(m.key);
  // Outside any repository, the git section has only the four summary members.
  EXPECT_EQ(keys, (std::vector<std::string>{"detected", "changed_repositories", "any_repo_changed",
                                            "include_untracked_inventory"}));
  EXPECT_FALSE(member(o.doc, "git.detected").as_bool());

  SnapshotStart start;
  start.snapshot_dir_option = t.path() / "snaps2";
  start.command = {"true"};
  start.cwd = t.path();
  // A failed policy render is stored as its error text in place of the policy object.
  start.rendered_policy = tl::unexpected(std::string("render failed"));
  std::optional<SnapshotArtifact> a;
  {
    // With PATH emptied, discovery fails, yet the artifact is still written; PATH comes back
    // before the file is read.
    ScopedEnv path("PATH", t.path().string());
    a = start_snapshot_artifact(start);
    auto written = write_snapshot_artifact(a, std::nullopt, std::string("failed to start sandboxed command: boom"));
    ASSERT_TRUE(written.has_value());
  }
  EXPECT_EQ(a->git.capture_error, "failed to execute git: No such file or directory (os error 2)");
  auto doc = base::json::parse(read(t.path() / "snaps2" / "latest.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(member(*doc, "policy").as_string(), "render failed");
  EXPECT_EQ(member(*doc, "outcome.error").as_string(), "failed to start sandboxed command: boom");
  // With no exit code, outcome holds only error, and a failed discovery writes no repositories
  // member.
  EXPECT_EQ(member(*doc, "outcome").find("exit_code"), nullptr);
  EXPECT_EQ(member(*doc, "git").find("repositories"), nullptr);
}

TEST(SnapshotArtifact, UnwritableDirectoryWarnsAndWritesNothing) {
  TempDir t;
  write(t.path() / "plain", "x");
  std::optional<SnapshotArtifact> a = SnapshotArtifact{};
  a->artifact_id = "1-2-x";
  // A regular file stands where the snapshot directory should be, so creating the directory fails.
  a->snapshot_dir = t.path() / "plain";
  testing::internal::CaptureStderr();
  auto written = write_snapshot_artifact(a, 0, std::nullopt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written.has_value());
  // The failure becomes one warning line on stderr and an empty result, not an error returned to
  // the caller.
  EXPECT_TRUE(err.starts_with("warning: failed to write git snapshot artifact: failed to create " +
                              (t.path() / "plain").string() + ": "))
      << err;
  EXPECT_EQ(err.back(), '\n');

  std::optional<SnapshotArtifact> none;
  // An absent artifact writes nothing.
  EXPECT_FALSE(write_snapshot_artifact(none, 0, std::nullopt).has_value());
}

TEST(SnapshotArtifact, PrimaryMirrorKeepsDiscoveryError) {
  GitSnapshotSection g;
  g.capture_error = "discovery failed";
  g.repo_root = "/r";
  // With no repositories, sync_primary clears repo_root but keeps the discovery error.
  g.sync_primary();
  EXPECT_EQ(g.capture_error, "discovery failed");
  EXPECT_FALSE(g.repo_root.has_value());
  g.repositories.push_back(RepositorySnapshot{"/a", ".", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // Once a first repository exists, its fields replace the primary ones, including its absent
  // capture error.
  g.sync_primary();
  EXPECT_FALSE(g.capture_error.has_value());
  EXPECT_EQ(g.repo_root, "/a");
}

}  // namespace
}  // namespace vakrictl::sandbox_snapshot

namespace vakrictl::sandbox_snapshot {
namespace {

// The streaming writer must give the document-tree form byte for byte.
TEST(SnapshotArtifact, StreamingFormMatchesTheDocumentForm) {
  // The inputs cover escaping and limits: control bytes, DEL, two- and four-byte UTF-8, tab, CR,
  // backspace, form feed, backslash and quotes. They also use the largest unsigned 64-bit start
  // time and the smallest 32-bit exit code.
  GitState full;
  full.head = "0123abc";
  full.status_porcelain = {" M a", "?? \"q\\\"\"", "\x01\x1f\x7f \xC3\xA9 \xF0\x9F\x98\x80"};
  full.diff_binary = "diff --git a/a b/a\n\tline\r\n\b\f\\ \"x\"\n";
  // A present but empty inventory has to come out as an empty array, unlike bare's absent one.
  full.untracked_inventory = std::vector<std::string>{};
  full.hashes = {"h", "s", "d", "u", "st"};
  GitState bare;
  bare.hashes = {std::nullopt, "s", "d", std::nullopt, "st"};

  SnapshotArtifact a;
  a.artifact_id = "1-2-x";
  a.command = {"sh", "-c", "echo \"hi\"\n"};
  a.cwd = "/w";
  a.timestamps.started_at_ms = 18446744073709551615ull;
  a.outcome.exit_code = -2147483647 - 1;
  a.layout = {"r", "r/runs/x", "r/runs/x/snapshot.json", "r/latest.json"};
  RepositorySnapshot r1{"/w", ".", full, bare, DiffSummary{1, 2, 3, 4, 5, 6, 7, 8, true},
                        GitStateComparison{"a", std::nullopt, true, false, true, false, true}, std::nullopt};
  // A second repository carrying only a capture error, so both entry shapes are serialized.
  RepositorySnapshot r2{"/w/sub", "sub", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "failed"};
  a.git.repositories = {r1, r2};
  a.git.detected = true;
  a.git.changed_repositories = 1;
  a.git.any_repo_changed = true;
  a.git.sync_primary();

  // The three policies are valid JSON with nested, empty and escaped members, a render error
  // string, and a bare array.
  for (const PolicyValue& policy : {PolicyValue{true, R"({"b":[1,{"c":null}],"a":{},"d":[],"e":-3,"f":"\u0001"})"},
                                    PolicyValue{false, "render failed: \"x\""}, PolicyValue{true, "[]"}}) {
    a.policy = policy;
    auto streamed = serialize_artifact(a);
    auto tree = detail::serialize_artifact_tree(a);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    ASSERT_TRUE(tree.has_value()) << tree.error();
    EXPECT_EQ(*streamed, *tree);
  }

  // A default-constructed artifact must match too.
  SnapshotArtifact empty;
  EXPECT_EQ(serialize_artifact(empty), detail::serialize_artifact_tree(empty));

  // An invalid UTF-8 byte in cwd makes both forms fail, instead of either producing output.
  a.cwd = "/w/\xFF";
  EXPECT_FALSE(serialize_artifact(a).has_value());
  EXPECT_FALSE(detail::serialize_artifact_tree(a).has_value());
}

}  // namespace
}  // namespace vakrictl::sandbox_snapshot

// Git snapshots of sandbox runs and the trace command, through the binary.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/support.h"

namespace {

namespace fs = std::filesystem;

// Runs git on dir with a fixed identity and with system and global configuration shut out, so
// commits and settings do not depend on the machine. The ASSERT returns only from this helper; the
// calling test carries on after a failure.
void git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::RunOptions o;
  o.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto r = e2e::run_program(argv, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Lists each run directory under the snapshot root in whatever order the directory yields, so
// callers only count the entries or take the single one. A missing runs directory throws.
std::vector<fs::path> run_dirs(const fs::path& snapshots) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(snapshots / "runs")) out.push_back(e.path());
  return out;
}

TEST(GitSnapshotRun, EmptyRepositoryAndExitCode) {
  e2e::TempDir t;
  const fs::path repo = t / "repo";
  const fs::path snaps = t / "snaps";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});

  e2e::RunOptions o;
  o.cwd = repo;
  auto r = e2e::run_vakrictl({"--git-snapshot", "--git-snapshot-dir", snaps.string(), "--", "sh", "-c", "exit 7"}, o);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  auto runs = run_dirs(snaps);
  ASSERT_EQ(runs.size(), 1u);
  const std::string id = runs[0].filename().string();
  // A run id is two groups of digits followed by the command's name, so a run of sh yields
  // <digits>-<digits>-sh.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+-[0-9]+-sh"))) << id;
  const std::string latest = e2e::read_file(snaps / "latest.json");
  // latest.json holds the same bytes as the newest run's snapshot.json.
  EXPECT_EQ(latest, e2e::read_file(runs[0] / "snapshot.json"));
  // The expected digest is a fixed constant, so any change in the state recorded for this
  // repository, or in how that state is hashed, fails here.
  EXPECT_NE(latest.find("\"state_sha256\": \"dc6cf70fc674aa5fac1e8a637546c45c3d4273a1a8182c70429747e96da2528d\""),
            std::string::npos);
  // The match includes exact indentation, so the pretty-printed layout of the JSON is pinned as
  // well.
  EXPECT_NE(latest.find("\"outcome\": {\n    \"exit_code\": 7\n  },"), std::string::npos) << latest;
  EXPECT_NE(latest.find("\"any_repo_changed\": false,"), std::string::npos);

  // A file created by the command is one untracked change.
  auto touched = e2e::run_vakrictl({"--git-snapshot", "--git-snapshot-dir", snaps.string(), "--", "sh", "-c", "touch n"}, o);
  EXPECT_EQ(touched.exit_code, 0) << touched.err;
  const std::string after = e2e::read_file(snaps / "latest.json");
  EXPECT_NE(after.find("\"untracked\": 1,"), std::string::npos) << after;
  EXPECT_NE(after.find("\"changed_repositories\": 1,"), std::string::npos);
  // Each run gets its own directory, while latest.json is overwritten.
  EXPECT_EQ(run_dirs(snaps).size(), 2u);
}

TEST(GitSnapshotRun, PlantedRepositoryProgramsDoNotRun) {
  e2e::TempDir t;
  const fs::path repo = t / "repo";
  const fs::path marker = t / "marker";
  const fs::path script = t / "planted.sh";
  // The script appends to marker and then passes its input through, so it could serve as a
  // textconv filter. Any run of it leaves the marker behind.
  e2e::write_file(script, "#!/bin/sh\necho ran >> '" + marker.string() + "'\ncat\n");
  // owner_all replaces the mode with read, write and execute for the owner, which makes the script
  // runnable.
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  e2e::write_file(repo / "a.txt", "one\n");
  e2e::write_file(repo / ".gitattributes", "*.txt diff=conv\n");
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "c"});
  // All three settings are written after the commit, so setting up the repository never invokes
  // the script; only git commands run later by vakrictl could.
  git(repo, {"config", "core.fsmonitor", script.string()});
  git(repo, {"config", "diff.external", script.string()});
  git(repo, {"config", "diff.conv.textconv", script.string()});

  e2e::RunOptions o;
  o.cwd = repo;
  auto r = e2e::run_vakrictl(
      {"--git-snapshot", "--git-snapshot-dir", (t / "snaps").string(), "--", "sh", "-c", "echo two > a.txt"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The absent marker shows that vakrictl's git calls ignored the repository's fsmonitor, external
  // diff and textconv settings.
  EXPECT_FALSE(fs::exists(marker));
  const std::string latest = e2e::read_file(t / "snaps" / "latest.json");
  // The diff is the plain one, escaped inside a JSON string, not the output of the planted filter.
  EXPECT_NE(latest.find("-one\\n+two\\n"), std::string::npos) << latest;
}

TEST(TraceCommand, SummaryListAndMissingFile) {
  e2e::TempDir t;
  const fs::path f = t / "trace.jsonl";
  // Two lines record vakri.sandbox.run with exit codes 7 and 0. One line names Alpha through a
  // spans array, and one line is not JSON.
  e2e::write_file(f,
                  "{\"span\":{\"name\":\"vakri.sandbox.run\"},\"fields\":{\"command\":\"sh\",\"exit.code\":7}}\n"
                  "not json\n"
                  "{\"spans\":[{\"name\":\"Alpha\"}],\"fields\":{}}\n"
                  "{\"span\":{\"name\":\"vakri.sandbox.run\"},\"fields\":{\"command\":\"ls\",\"exit.code\":0}}\n");

  auto summary = e2e::run_vakrictl({"trace", "--file", f.string(), "summary"});
  EXPECT_EQ(summary.exit_code, 0) << summary.err;
  // summary prints one line per span name: a count, a tab, then the name. The unparsable line adds
  // nothing.
  EXPECT_EQ(summary.out, "1\tAlpha\n2\tvakri.sandbox.run\n");

  auto list = e2e::run_vakrictl({"trace", "--file", f.string(), "list", "--limit", "3", "--exit-code", "0"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // The sh line (exit 7) and the Alpha line (no exit code) are dropped, the unparsable line is
  // kept, and file order is preserved.
  EXPECT_EQ(list.out, "not json\n{\"span\":{\"name\":\"vakri.sandbox.run\"},\"fields\":{\"command\":\"ls\",\"exit.code\":0}}\n");

  // Without --file the variable names the file.
  e2e::RunOptions o;
  o.env["VAKRI_OTEL_FILE"] = f.string();
  auto from_env = e2e::run_vakrictl({"trace", "list", "--limit", "1"}, o);
  // With --limit 1, only the file's last line is printed.
  EXPECT_EQ(from_env.out, "{\"span\":{\"name\":\"vakri.sandbox.run\"},\"fields\":{\"command\":\"ls\",\"exit.code\":0}}\n");

  auto missing = e2e::run_vakrictl({"trace", "--file", (t / "none").string(), "summary"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  // A missing file gives exit 1, empty stdout and an error naming the path.
  EXPECT_EQ(missing.err,
            "failed to open trace file " + (t / "none").string() + ": No such file or directory (os error 2)\n");
}

}  // namespace

// Git snapshots of the repositories a sandboxed command could touch, taken
// before the child starts and after it ends, and the artifact that records
// them.
//
// The run uses three calls: start_snapshot_artifact() before the first
// launch (discovery and the pre-run captures), then, when the run is over,
// write_snapshot_artifact() with the child's exit code or the run's fatal
// error (post-run captures, comparisons, the files). Everything else here is
// exposed so the pieces can be tested and reused.
//
// git runs on files the sandboxed child could write, including .git/config,
// and the post-run capture runs outside the sandbox. Every git invocation is
// therefore hardened: no system or global configuration, no fsmonitor, no
// hooks, no external diff or textconv, no pager, no prompts, the
// repository's own clean/smudge filter drivers switched off, no optional
// index writes, and a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace vakrictl::sandbox_snapshot {

using Path = std::filesystem::path;

// ---------------------------------------------------------------- records

struct GitStateHashes {
  std::optional<std::string> head_sha256;
  std::string status_sha256;
  std::string diff_binary_sha256;
  std::optional<std::string> untracked_inventory_sha256;
  std::string state_sha256;
  bool operator==(const GitStateHashes&) const = default;
};

struct GitState {
  std::optional<std::string> head;
  std::vector<std::string> status_porcelain;
  std::string diff_binary;
  std::optional<std::vector<std::string>> untracked_inventory;
  GitStateHashes hashes;
  bool operator==(const GitState&) const = default;
};

struct DiffSummary {
  std::uint64_t added = 0;
  std::uint64_t modified = 0;
  std::uint64_t deleted = 0;
  std::uint64_t renamed = 0;
  std::uint64_t copied = 0;
  std::uint64_t unmerged = 0;
  std::uint64_t untracked = 0;
  std::uint64_t other = 0;
  bool changed = false;
  bool operator==(const DiffSummary&) const = default;
};

struct GitStateComparison {
  std::optional<std::string> before_state_sha256;
  std::optional<std::string> after_state_sha256;
  bool head_changed = false;
  bool status_changed = false;
  bool diff_changed = false;
  std::optional<bool> untracked_changed;
  bool overall_changed = false;
  bool operator==(const GitStateComparison&) const = default;
};

struct RepositorySnapshot {
  std::string repo_root;
  std::string relative_path;
  std::optional<GitState> before;
  std::optional<GitState> after;
  std::optional<DiffSummary> diff_summary;
  std::optional<GitStateComparison> comparison;
  std::optional<std::string> capture_error;
};

struct GitSnapshotSection {
  bool detected = false;
  std::uint64_t changed_repositories = 0;
  bool any_repo_changed = false;
  std::optional<std::string> repo_root;
  bool include_untracked_inventory = false;
  std::optional<GitState> before;
  std::optional<GitState> after;
  std::optional<DiffSummary> diff_summary;
  std::optional<GitStateComparison> comparison;
  std::optional<std::string> capture_error;
  std::vector<RepositorySnapshot> repositories;

  // Mirrors the first repository into the section's own members. With no
  // repository only the mirrors of repository data are cleared: a discovery
  // failure recorded in capture_error stays.
  void sync_primary();
};

struct SnapshotTimestamps {
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> finished_at_ms;
  std::optional<std::uint64_t> duration_ms;
};

struct SnapshotOutcome {
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
};

struct SnapshotLayout {
  std::string root_dir;
  std::string run_dir;
  std::string snapshot_file;
  std::string latest_file;
};

// The effective policy as embedded in the artifact: either a JSON document
// (the policy printer's output) or, when rendering or re-reading it failed,
// a plain text that is written as a JSON string.
struct PolicyValue {
  bool is_json = false;
  std::string text;
};

struct SnapshotArtifact {
  std::uint32_t schema_version = 1;
  std::string artifact_id;
  std::vector<std::string> command;
  std::string cwd;
  PolicyValue policy;
  SnapshotTimestamps timestamps;
  SnapshotOutcome outcome;
  GitSnapshotSection git;
  SnapshotLayout layout;
  Path snapshot_dir;  // where the writer puts the files; not serialised
};

// ---------------------------------------------------------------- git

// Every git process is stopped after this long; a capture that hits it
// fails like any other failed git command.
inline constexpr std::chrono::seconds GIT_TIME_LIMIT{600};

// The top-level directory of the repository containing `dir`, or nothing
// when `dir` is in no repository.
tl::expected<std::optional<Path>, std::string> git_repo_root(const Path& dir);

// The repository containing `cwd` first (when there is one), then every
// other repository found by walking below `cwd` without following symbolic
// links, in path order, each once.
tl::expected<std::vector<Path>, std::string> discover_git_repositories(const Path& cwd);

// Standard output of `git -C repo <args>` (hardened as described above),
// untrimmed; fails on a non-zero exit or output that is not UTF-8.
tl::expected<std::string, std::string> run_git(const Path& repo, const std::vector<std::string>& args);

std::string sha256_hex(std::string_view bytes);

tl::expected<GitState, std::string> capture_git_state(const Path& repo, bool include_untracked_inventory);

// Never fails: a failed capture is recorded in capture_error.
RepositorySnapshot snapshot_repository(const Path& cwd, const Path& repo, bool include_untracked_inventory);

DiffSummary summarize_status_lines(const std::vector<std::string>& lines);
GitStateComparison compare_git_states(const GitState& before, const GitState& after);

// `repo` relative to `cwd`: the remainder when repo lies below cwd ("." when
// equal), "." when cwd lies inside repo, else repo itself.
std::string relative_repo_path(const Path& cwd, const Path& repo);

// The canonical state document whose digest is state_sha256.
std::string state_document(const GitState& state);

// ---------------------------------------------------------------- artifact

// The option's directory as given, else $VAKRI_TMP_DIR (or ./.tmp) joined
// with "git-snapshots".
Path snapshot_directory(const std::optional<Path>& option);

// "{started_at_ms}-{pid}-{slug of the first command word}".
std::string artifact_slug(const std::vector<std::string>& command);
std::string make_artifact_id(std::uint64_t started_at_ms, std::int64_t pid, const std::vector<std::string>& command);

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t now_ms();

struct SnapshotStart {
  std::optional<Path> snapshot_dir_option;  // --git-snapshot-dir
  bool include_untracked_inventory = false; // --git-snapshot-untracked
  // The policy printer's result for the effective policy.
  tl::expected<std::string, std::string> rendered_policy = std::string("null");
  std::vector<std::string> command;
  Path cwd;
};

// The record a run starts before its first launch: identifier, start time,
// policy, discovery and the pre-run capture of every repository. Writes
// nothing and prints nothing.
SnapshotArtifact start_snapshot_artifact(const SnapshotStart& start);

// The artifact as pretty JSON (no final line feed); fails only for text that
// cannot be written as JSON.
tl::expected<std::string, std::string> serialize_artifact(const SnapshotArtifact& artifact);

namespace detail {
// The same text built through a JSON document tree: slower and several times
// the memory, kept as the reference the streaming writer is checked against.
tl::expected<std::string, std::string> serialize_artifact_tree(const SnapshotArtifact& artifact);
}  // namespace detail

// Completes the artifact (end time, outcome, post-run captures, summaries,
// comparisons) and writes runs/<id>/snapshot.json and latest.json. Returns
// the snapshot.json path, or nothing without an artifact or when writing
// failed (after printing a warning on standard error). `artifact`, when
// given, is left completed so the caller can inspect what was written.
std::optional<Path> write_snapshot_artifact(std::optional<SnapshotArtifact>& artifact,
                                            std::optional<std::int32_t> exit_code,
                                            std::optional<std::string> error);

}  // namespace vakrictl::sandbox_snapshot

/*
 * Records what a command did to the git repositories around it. Before the run, it finds the
 * working directory's own repository and every repository below it. For each one it captures HEAD,
 * the porcelain status, the binary diff and an optional untracked list, with SHA-256 hashes. After
 * the run, write_snapshot_artifact captures them again, compares the two states and writes the
 * result as JSON. Every git call goes through hardened_git, which drops system and global
 * configuration, hooks, fsmonitor, pagers, external diff and textconv, switches off the
 * repository's filter drivers and applies a time limit. sync_primary mirrors the first repository
 * into the top-level git fields, and serialize_artifact writes the text by hand with PrettyWriter,
 * stored atomically as runs/<id>/snapshot.json and latest.json.
 */
#include "vakrictl/sandbox_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_nlohmann.h"
#include "base/process.h"
#include "base/utf8.h"

namespace vakrictl::sandbox_snapshot {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

// Format for every problem that stops the artifact from being written; the run itself goes on
// regardless.
constexpr std::string_view WARNING_WRITE_FAILED = "warning: failed to write git snapshot artifact: {}\n";

// Single spaces and no quoting, used only in messages: {"diff","--binary"} gives "diff --binary".
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

// Configuration that git would otherwise take from the repository and that
// runs programs: the clean/smudge/process commands of filter drivers. The
// drivers are named by the repository's own configuration, so they are
// listed first and each one is blanked out (an empty command means "no
// filter"; `required` is cleared so a blank filter is not an error).
using ConfigOverrides = std::vector<std::pair<std::string, std::string>>;

// Builds the command without running it. Example: args {"diff","--binary"} become git -C <repo> -c
// core.fsmonitor=false -c core.hooksPath=/dev/null --no-pager diff --no-ext-diff --no-textconv
// --binary; the two extra flags follow only a first argument of "diff".
base::process::Command hardened_git(const Path& repo, const std::vector<std::string>& args,
                                    const ConfigOverrides& overrides) {
  base::process::Command cmd;
  cmd.argv = {"git", "-C", repo.string(), "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
              "--no-pager"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    cmd.argv.push_back(args[i]);
    // External diff programs and textconv filters are commands named by the
    // repository's configuration; they would also change the captured text.
    if (i == 0 && args[0] == "diff") {
      cmd.argv.push_back("--no-ext-diff");
      cmd.argv.push_back("--no-textconv");
    }
  }
  // System and global configuration are ignored, so only the repository's own configuration and
  // the overrides apply.
  cmd.set["GIT_CONFIG_NOSYSTEM"] = "1";
  cmd.set["GIT_CONFIG_GLOBAL"] = "/dev/null";
  // git fails instead of waiting for credentials on a terminal nobody answers.
  cmd.set["GIT_TERMINAL_PROMPT"] = "0";
  // Keeps status from refreshing and rewriting the index: the capture only
  // looks, and an index write would also fire index hooks.
  cmd.set["GIT_OPTIONAL_LOCKS"] = "0";
  // Passed through the environment rather than -c because driver names may
  // contain "=", which -c cannot express.
  cmd.set["GIT_CONFIG_COUNT"] = std::to_string(overrides.size());
  // Override i goes into GIT_CONFIG_KEY_i and GIT_CONFIG_VALUE_i; with no overrides the count is
  // 0.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    cmd.set[fmt::format("GIT_CONFIG_KEY_{}", i)] = overrides[i].first;
    cmd.set[fmt::format("GIT_CONFIG_VALUE_{}", i)] = overrides[i].second;
  }
  cmd.unset = {"GIT_EXTERNAL_DIFF", "GIT_PAGER"};
  // A run longer than GIT_TIME_LIMIT comes back timed out, and start_git turns that into an error.
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(GIT_TIME_LIMIT);
  return cmd;
}

// Starts git and waits for it; the error is worded with the displayed
// arguments `shown` (empty for discovery, whose wording has none).
tl::expected<base::process::Result, std::string> start_git(const Path& repo, const std::vector<std::string>& args,
                                                           const ConfigOverrides& overrides,
                                                           const std::string& shown) {
  // Only a failure to start and a timeout are errors here; a non-zero exit is left to the caller,
  // which may read it as an answer.
  auto r = base::process::run(hardened_git(repo, args, overrides));
  if (!r) {
    if (shown.empty()) return tl::unexpected(fmt::format("failed to execute git: {}", base::os_error(r.error().errnum)));
    return tl::unexpected(fmt::format("failed to execute git {}: {}", shown, base::os_error(r.error().errnum)));
  }
  // With no shown text, the timeout message falls back to the joined arguments, so discovery's
  // timeouts still name the command.
  if (r->timed_out) {
    return tl::unexpected(fmt::format("git {} did not finish in {} within {} s", shown.empty() ? join_args(args) : shown,
                                      repo.string(), GIT_TIME_LIMIT.count()));
  }
  return std::move(*r);
}

// A process ended by a signal never counts as success, whatever exit_code holds.
bool exited_zero(const base::process::Result& r) { return !r.signaled && r.exit_code == 0; }

// Returns stdout. A non-zero exit becomes an error carrying git's stderr trimmed of surrounding
// whitespace, and stdout that is not valid UTF-8 is an error too, since it ends up in JSON text.
tl::expected<std::string, std::string> run_git_with(const Path& repo, const std::vector<std::string>& args,
                                                    const ConfigOverrides& overrides) {
  std::string shown = join_args(args);
  auto r = start_git(repo, args, overrides, shown);
  if (!r) return tl::unexpected(r.error());
  if (!exited_zero(*r)) {
    std::string err = base::to_utf8_lossy(r->stderr_data);
    auto b = err.find_first_not_of(" \t\r\n\v\f");
    auto e = err.find_last_not_of(" \t\r\n\v\f");
    err = b == std::string::npos ? std::string() : err.substr(b, e - b + 1);
    return tl::unexpected(fmt::format("git {} failed in {}: {}", shown, repo.string(), err));
  }
  if (!base::is_valid_utf8(r->stdout_data)) return tl::unexpected(fmt::format("git {} returned non-utf8 output", shown));
  return std::move(r->stdout_data);
}

// Strips the same six whitespace bytes from both ends; empty or all-whitespace input gives an
// empty string.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The filter drivers the repository configures, each switched off.
tl::expected<ConfigOverrides, std::string> filter_overrides(const Path& repo) {
  // Lists the names of all filter.* keys in the repository's configuration, one per line, such as
  // filter.x.clean.
  std::vector<std::string> args = {"config", "--name-only", "--get-regexp", "^filter\\."};
  std::string shown = join_args(args);
  auto r = start_git(repo, args, {}, shown);
  if (!r) return tl::unexpected(r.error());
  // Exit status 1 means "no such key": nothing to switch off.
  if (!r->signaled && r->exit_code == 1) return ConfigOverrides{};
  if (!exited_zero(*r)) {
    return tl::unexpected(fmt::format("git {} failed in {}: {}", shown, repo.string(),
                                      trim(base::to_utf8_lossy(r->stderr_data))));
  }
  // A set, because one driver has several keys: filter.x.clean and filter.x.smudge yield the
  // single driver x, and the overrides come out sorted by driver name.
  std::set<std::string> drivers;
  std::string_view out = r->stdout_data;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view key = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    // filter.<driver>.<key>: the driver is everything between the first and
    // the last dot, dots included.
    auto last = key.rfind('.');
    // 7 is the length of "filter."; the prefix is not checked here, because the regexp already
    // limits the keys to it. Example: filter.a.b.smudge has its last dot at 10 and gives driver
    // "a.b", while filter..x would give an empty driver and is skipped.
    if (key.size() > 7 && last != std::string_view::npos && last > 7) drivers.emplace(key.substr(7, last - 7));
  }
  ConfigOverrides o;
  for (const auto& d : drivers) {
    // Each driver gets four overrides: empty clean, smudge and process commands, and required set
    // to false.
    for (const char* k : {"clean", "smudge", "process"}) o.emplace_back(fmt::format("filter.{}.{}", d, k), "");
    o.emplace_back(fmt::format("filter.{}.required", d), "false");
  }
  return o;
}

// Splits on LF and drops one CR before each LF; a final newline adds no empty line. Example:
// "a\r\nb\n" gives {"a","b"} and "a\n\nb" gives {"a","","b"}. A CR at the very end of unterminated
// text is kept.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Joins with LF and adds no final newline, so the status and inventory hashes do not depend on
// git's trailing newline.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// Any error, such as a missing path, returns p unchanged instead of failing.
Path canonical_or_same(const Path& p) {
  std::error_code ec;
  Path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Components of p without the empty name a trailing separator leaves.
std::vector<Path> components(const Path& p) {
  std::vector<Path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// p lies under (or is) base, comparing whole components; the remainder is
// stored in `rest` when given.
bool lies_under(const Path& p, const Path& base, std::vector<Path>* rest = nullptr) {
  // Compares whole components, so /a/bc does not lie under /a/b as a string prefix test would
  // claim. /a/b/c under /a leaves rest {"b","c"}, and a path under itself leaves rest empty.
  auto pc = components(p), bc = components(base);
  if (bc.size() > pc.size()) return false;
  if (!std::equal(bc.begin(), bc.end(), pc.begin())) return false;
  if (rest) rest->assign(pc.begin() + static_cast<std::ptrdiff_t>(bc.size()), pc.end());
  return true;
}

// ---------------------------------------------------------------- JSON form

ordered_json hashes_json(const GitStateHashes& h) {
  // The tree-building helpers emit the same members in the same order as the write_* functions
  // further down; optional members are left out rather than written as null.
  ordered_json j = ordered_json::object();
  if (h.head_sha256) j["head_sha256"] = *h.head_sha256;
  j["status_sha256"] = h.status_sha256;
  j["diff_binary_sha256"] = h.diff_binary_sha256;
  if (h.untracked_inventory_sha256) j["untracked_inventory_sha256"] = *h.untracked_inventory_sha256;
  j["state_sha256"] = h.state_sha256;
  return j;
}

ordered_json state_json(const GitState& s) {
  ordered_json j = ordered_json::object();
  if (s.head) j["head"] = *s.head;
  j["status_porcelain"] = s.status_porcelain;
  j["diff_binary"] = s.diff_binary;
  if (s.untracked_inventory) j["untracked_inventory"] = *s.untracked_inventory;
  j["hashes"] = hashes_json(s.hashes);
  return j;
}

ordered_json summary_json(const DiffSummary& d) {
  ordered_json j = ordered_json::object();
  j["added"] = d.added;
  j["modified"] = d.modified;
  j["deleted"] = d.deleted;
  j["renamed"] = d.renamed;
  j["copied"] = d.copied;
  j["unmerged"] = d.unmerged;
  j["untracked"] = d.untracked;
  j["other"] = d.other;
  j["changed"] = d.changed;
  return j;
}

ordered_json comparison_json(const GitStateComparison& c) {
  ordered_json j = ordered_json::object();
  if (c.before_state_sha256) j["before_state_sha256"] = *c.before_state_sha256;
  if (c.after_state_sha256) j["after_state_sha256"] = *c.after_state_sha256;
  j["head_changed"] = c.head_changed;
  j["status_changed"] = c.status_changed;
  j["diff_changed"] = c.diff_changed;
  if (c.untracked_changed) j["untracked_changed"] = *c.untracked_changed;
  j["overall_changed"] = c.overall_changed;
  return j;
}

ordered_json repository_json(const RepositorySnapshot& r) {
  ordered_json j = ordered_json::object();
  j["repo_root"] = r.repo_root;
  j["relative_path"] = r.relative_path;
  if (r.before) j["before"] = state_json(*r.before);
  if (r.after) j["after"] = state_json(*r.after);
  if (r.diff_summary) j["diff_summary"] = summary_json(*r.diff_summary);
  if (r.comparison) j["comparison"] = comparison_json(*r.comparison);
  if (r.capture_error) j["capture_error"] = *r.capture_error;
  return j;
}

ordered_json policy_json(const PolicyValue& p) {
  // Policy text that is marked as JSON and parses is embedded as JSON, in the member order
  // base::json gives back. Anything else, a render error included, is embedded as a plain string.
  if (p.is_json) {
    if (auto v = base::json::parse(p.text)) return base::json::to_nlohmann_ordered(*v);  // the printer's member order
  }
  return p.text;
}

// Written next to the target and renamed over it, so a reader never sees a
// half-written artifact.
tl::expected<void, std::string> write_atomically(const Path& file, const std::string& bytes) {
  auto failed = [&](int e) { return tl::unexpected(fmt::format("failed to write {}: {}", file.string(), base::os_error(e))); };
  // The temporary name adds the pid and 12 hex digits from 6 random bytes, so concurrent writers
  // of the same target do not share a temporary file.
  std::string tmp_name = fmt::format("{}.tmp-{}-{}", file.string(), ::getpid(),
                                     base::encoding::hex_encode(base::crypto::random_bytes(6)));
  int fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    // Loops because write may take only part of the buffer; EINTR retries the same write.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp_name.c_str());
      return failed(e);
    }
    off += static_cast<std::size_t>(n);
  }
  // fsync comes before the rename, so the new name points only at data already on disk; on any
  // failure the temporary file is removed and the target stays as it was.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp_name.c_str());
    return failed(e);
  }
  // The rename replaces the target in one step; keeping the temporary file next to the target
  // keeps both on the same filesystem.
  if (::rename(tmp_name.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp_name.c_str());
    return failed(e);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- git

tl::expected<std::optional<Path>, std::string> git_repo_root(const Path& dir) {
  // The empty shown text gives discovery's message wording. A non-zero exit, as outside any work
  // tree, means no repository rather than an error; only a failure to run git or non-UTF-8 output
  // is an error.
  auto r = start_git(dir, {"rev-parse", "--show-toplevel"}, {}, "");
  if (!r) return tl::unexpected(r.error());
  if (!exited_zero(*r)) return std::optional<Path>();
  if (!base::is_valid_utf8(r->stdout_data)) return tl::unexpected(std::string("git returned non-utf8 output for repo root"));
  std::string top = trim(r->stdout_data);
  if (top.empty()) return std::optional<Path>();
  return std::optional<Path>(Path(top));
}

// Returns the repository containing cwd first, then every repository found below cwd in path
// order, each canonical and listed once.
tl::expected<std::vector<Path>, std::string> discover_git_repositories(const Path& cwd) {
  std::set<Path> seen;
  std::vector<Path> result;

  auto own = git_repo_root(cwd);
  if (!own) return tl::unexpected(own.error());
  if (*own) {
    Path top = canonical_or_same(**own);
    seen.insert(top);
    result.push_back(top);
  }

  // Walks depth first with an explicit stack; any unreadable directory or entry aborts the whole
  // discovery with an error.
  const Path root = canonical_or_same(cwd);
  std::vector<Path> stack{root};
  std::vector<Path> found;
  while (!stack.empty()) {
    Path dir = std::move(stack.back());
    stack.pop_back();
    auto scan_failed = [&](const std::error_code& ec) {
      return tl::unexpected(fmt::format("failed to scan {}: {}", dir.string(), base::os_error(ec.value())));
    };
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return scan_failed(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return scan_failed(ec);
      const fs::directory_entry& entry = *it;
      if (entry.path().filename() == ".git") {
        // A .git directory or file (work trees, submodules) marks a
        // repository; its contents are git's business, never scanned.
        auto top = git_repo_root(dir);
        if (!top) return tl::unexpected(top.error());
        if (*top) {
          Path t = canonical_or_same(**top);
          // Keeps a top that lies inside the scanned tree or contains it; the latter is cwd's own
          // repository, dropped later as a duplicate. A .git whose repository lies elsewhere is
          // ignored. The rest of this directory is still scanned, so repositories nested in a work
          // tree are found as well.
          if (lies_under(t, root) || lies_under(root, t)) found.push_back(std::move(t));
        }
        continue;
      }
      std::error_code sec;
      auto st = entry.symlink_status(sec);
      if (sec) return scan_failed(sec);
      // Symbolic links, including links to directories, are not followed, so the walk stays inside
      // the tree and cannot circle.
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) stack.push_back(entry.path());
    }
    if (ec) return scan_failed(ec);
  }

  // Sorting makes the order independent of directory listing order. The seen set then drops
  // duplicates, such as two .git entries resolving to the same top, or cwd's own repository found
  // again below.
  std::stable_sort(found.begin(), found.end(), [](const Path& a, const Path& b) { return a.compare(b) < 0; });
  for (auto& p : found) {
    if (seen.insert(p).second) result.push_back(std::move(p));
  }
  return result;
}

// Looks the filter drivers up afresh on every call, so each call runs git twice.
tl::expected<std::string, std::string> run_git(const Path& repo, const std::vector<std::string>& args) {
  auto overrides = filter_overrides(repo);
  if (!overrides) return tl::unexpected(overrides.error());
  return run_git_with(repo, args, *overrides);
}

// Hex SHA-256 of the raw bytes, whatever their encoding.
std::string sha256_hex(std::string_view bytes) {
  return base::crypto::sha256_hex(
      base::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The text hashed as state_sha256. It holds the diff's hash rather than the diff itself, and null
// for a missing head or inventory, so "no inventory taken" and "empty inventory" hash differently.
// Invalid UTF-8 is replaced instead of throwing.
std::string state_document(const GitState& state) {
  // nlohmann's json keeps members in byte order of their names and writes
  // the minimal escaping, which is exactly the canonical form.
  nlohmann::json doc = nlohmann::json::object();
  doc["diff_binary_sha256"] = state.hashes.diff_binary_sha256;
  doc["head"] = state.head ? nlohmann::json(*state.head) : nlohmann::json(nullptr);
  doc["status_porcelain"] = state.status_porcelain;
  doc["untracked_inventory"] =
      state.untracked_inventory ? nlohmann::json(*state.untracked_inventory) : nlohmann::json(nullptr);
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<GitState, std::string> capture_git_state(const Path& repo, bool include_untracked_inventory) {
  GitState s;

  // A failing rev-parse HEAD, as in a repository without commits, leaves head absent instead of
  // failing the capture; only a failure to run git or non-UTF-8 output is an error.
  std::vector<std::string> head_args = {"rev-parse", "HEAD"};
  auto head = start_git(repo, head_args, {}, join_args(head_args));
  if (!head) return tl::unexpected(head.error());
  if (exited_zero(*head)) {
    if (!base::is_valid_utf8(head->stdout_data)) {
      return tl::unexpected(fmt::format("git {} returned non-utf8 output", join_args(head_args)));
    }
    std::string h = trim(head->stdout_data);
    if (!h.empty()) s.head = std::move(h);
  }

  // One override list serves the status, diff and inventory calls of this capture.
  auto overrides = filter_overrides(repo);
  if (!overrides) return tl::unexpected(overrides.error());

  // --untracked-files=all lists each untracked file instead of collapsing an untracked directory
  // into one line.
  auto status = run_git_with(repo, {"status", "--porcelain=v1", "--untracked-files=all"}, *overrides);
  if (!status) return tl::unexpected(status.error());
  s.status_porcelain = split_lines(*status);

  // Plain git diff compares the work tree with the index; --binary keeps binary changes in the
  // patch text.
  auto diff = run_git_with(repo, {"diff", "--binary"}, *overrides);
  if (!diff) return tl::unexpected(diff.error());
  s.diff_binary = std::move(*diff);

  if (include_untracked_inventory) {
    // --exclude-standard leaves ignored files out of the inventory.
    auto inv = run_git_with(repo, {"ls-files", "--others", "--exclude-standard"}, *overrides);
    if (!inv) return tl::unexpected(inv.error());
    s.untracked_inventory = split_lines(*inv);
  }

  // The hashes are computed only after all parts are in, since state_sha256 depends on the diff
  // hash.
  if (s.head) s.hashes.head_sha256 = sha256_hex(*s.head);
  s.hashes.status_sha256 = sha256_hex(join_lines(s.status_porcelain));
  s.hashes.diff_binary_sha256 = sha256_hex(s.diff_binary);
  if (s.untracked_inventory) s.hashes.untracked_inventory_sha256 = sha256_hex(join_lines(*s.untracked_inventory));
  s.hashes.state_sha256 = sha256_hex(state_document(s));
  return s;
}

// Example: cwd /w with repo /w/sub/r gives "sub/r"; repo /w itself, or a repo above /w, gives ".";
// an unrelated repo keeps its full path.
std::string relative_repo_path(const Path& cwd, const Path& repo) {
  std::vector<Path> rest;
  if (lies_under(repo, cwd, &rest)) {
    if (rest.empty()) return ".";
    Path rel;
    for (const auto& c : rest) rel /= c;
    return rel.string();
  }
  if (lies_under(cwd, repo)) return ".";
  return repo.string();
}

// A capture failure is kept in capture_error, and the repository is still listed, just without a
// before state.
RepositorySnapshot snapshot_repository(const Path& cwd, const Path& repo, bool include_untracked_inventory) {
  RepositorySnapshot r;
  r.repo_root = repo.string();
  r.relative_path = relative_repo_path(cwd, repo);
  auto state = capture_git_state(repo, include_untracked_inventory);
  if (state) r.before = std::move(*state);
  else r.capture_error = std::move(state.error());
  return r;
}

DiffSummary summarize_status_lines(const std::vector<std::string>& lines) {
  DiffSummary d;
  for (const auto& line : lines) {
    if (line.size() < 2) continue;
    // The status letters are ASCII; a line whose first two bytes end inside
    // a multi-byte character has no status columns to read.
    if (line.size() > 2 && (static_cast<unsigned char>(line[2]) & 0xC0) == 0x80) continue;
    if (line[0] == '?' && line[1] == '?') {
      ++d.untracked;
      continue;
    }
    // Both bytes are whole characters here unless the first is a two-byte
    // character on its own, which is no status letter.
    if (static_cast<unsigned char>(line[0]) >= 0x80) {
      ++d.other;
      continue;
    }
    for (char c : {line[0], line[1]}) {
      switch (c) {
        case ' ': break;
        case 'A': ++d.added; break;
        case 'M': ++d.modified; break;
        case 'D': ++d.deleted; break;
        case 'R': ++d.renamed; break;
        case 'C': ++d.copied; break;
        case 'U': ++d.unmerged; break;
        default: ++d.other; break;
      }
    }
  }
  d.changed = !lines.empty();
  return d;
}

// head is compared by value and the other parts by their hashes. untracked_changed is set only
// when at least one side took an inventory, and overall_changed follows state_sha256, which covers
// head, status, diff hash and inventory.
GitStateComparison compare_git_states(const GitState& before, const GitState& after) {
  GitStateComparison c;
  c.before_state_sha256 = before.hashes.state_sha256;
  c.after_state_sha256 = after.hashes.state_sha256;
  c.head_changed = before.head != after.head;
  c.status_changed = before.hashes.status_sha256 != after.hashes.status_sha256;
  c.diff_changed = before.hashes.diff_binary_sha256 != after.hashes.diff_binary_sha256;
  const auto& bu = before.hashes.untracked_inventory_sha256;
  const auto& au = after.hashes.untracked_inventory_sha256;
  if (bu || au) c.untracked_changed = bu != au;
  c.overall_changed = before.hashes.state_sha256 != after.hashes.state_sha256;
  return c;
}

// ---------------------------------------------------------------- artifact

void GitSnapshotSection::sync_primary() {
  // Mirrors the first repository into the section's top-level fields. With no repositories these
  // are cleared except capture_error, so a discovery error stays visible.
  if (repositories.empty()) {
    repo_root.reset();
    before.reset();
    after.reset();
    diff_summary.reset();
    comparison.reset();
    return;
  }
  const auto& first = repositories.front();
  repo_root = first.repo_root;
  before = first.before;
  after = first.after;
  diff_summary = first.diff_summary;
  comparison = first.comparison;
  capture_error = first.capture_error;
}

// An explicit option wins; otherwise the directory is $VAKRI_TMP_DIR/git-snapshots, or
// ./.tmp/git-snapshots relative to the process's working directory.
Path snapshot_directory(const std::optional<Path>& option) {
  if (option) return *option;
  const char* tmp = std::getenv("VAKRI_TMP_DIR");
  Path base = tmp ? Path(tmp) : Path("./.tmp");
  return base / "git-snapshots";
}

// Example: "/usr/bin/My Tool" becomes "usr-bin-my-tool": capitals are lowered, other unlisted
// bytes and each multi-byte character become "-", and dashes at both ends are cut. No command, or
// a first word of dashes only, gives "command"; the slug is cut to 48 bytes after trimming.
std::string artifact_slug(const std::vector<std::string>& command) {
  if (command.empty()) return "command";
  std::string mapped;
  for (unsigned char c : command.front()) {
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') mapped.push_back(static_cast<char>(c));
    else mapped.push_back('-');
  }
  auto b = mapped.find_first_not_of('-');
  if (b == std::string::npos) return "command";
  auto e = mapped.find_last_not_of('-');
  std::string slug = mapped.substr(b, e - b + 1);
  if (slug.size() > 48) slug.resize(48);
  return slug;
}

// Example: started at 1500 ms, pid 42 and command {"make","test"} give "1500-42-make".
std::string make_artifact_id(std::uint64_t started_at_ms, std::int64_t pid, const std::vector<std::string>& command) {
  return fmt::format("{}-{}-{}", started_at_ms, pid, artifact_slug(command));
}

// Wall-clock milliseconds since the epoch; a clock set before the epoch reads as 0.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Does not fail. A policy render error is kept as plain text, and a discovery error goes into
// git.capture_error with no repositories; otherwise each discovered repository gets its before
// state.
SnapshotArtifact start_snapshot_artifact(const SnapshotStart& start) {
  SnapshotArtifact a;
  a.snapshot_dir = snapshot_directory(start.snapshot_dir_option);
  a.git.include_untracked_inventory = start.include_untracked_inventory;
  a.timestamps.started_at_ms = now_ms();

  if (!start.rendered_policy) {
    a.policy = PolicyValue{false, start.rendered_policy.error()};
  } else {
    // parses decides later whether the rendered text is embedded as JSON or as a string.
    bool parses = base::json::parse(*start.rendered_policy).has_value();
    a.policy = PolicyValue{parses, *start.rendered_policy};
  }

  auto repos = discover_git_repositories(start.cwd);
  if (!repos) {
    a.git.capture_error = repos.error();
  } else {
    for (const auto& repo : *repos) {
      a.git.repositories.push_back(snapshot_repository(start.cwd, repo, start.include_untracked_inventory));
    }
    // True when any repository was found, even if its capture failed.
    a.git.detected = !a.git.repositories.empty();
    a.git.sync_primary();
  }

  // The id combines the start time, this process's pid and the command's first word, so processes
  // started in the same millisecond still get different ids.
  a.artifact_id = make_artifact_id(a.timestamps.started_at_ms, ::getpid(), start.command);
  a.command = start.command;
  a.cwd = start.cwd.string();
  return a;
}

namespace detail {
// Builds the same members in the same order as serialize_artifact, but through a nlohmann document
// tree that copies every diff. Invalid UTF-8 makes dump throw, and the exception's text is
// returned as the error.
tl::expected<std::string, std::string> serialize_artifact_tree(const SnapshotArtifact& a) {
  try {
    ordered_json j = ordered_json::object();
    j["schema_version"] = a.schema_version;
    j["artifact_id"] = a.artifact_id;
    j["command"] = a.command;
    j["cwd"] = a.cwd;
    j["policy"] = policy_json(a.policy);

    ordered_json ts = ordered_json::object();
    ts["started_at_ms"] = a.timestamps.started_at_ms;
    if (a.timestamps.finished_at_ms) ts["finished_at_ms"] = *a.timestamps.finished_at_ms;
    if (a.timestamps.duration_ms) ts["duration_ms"] = *a.timestamps.duration_ms;
    j["timestamps"] = ts;

    ordered_json out = ordered_json::object();
    if (a.outcome.exit_code) out["exit_code"] = *a.outcome.exit_code;
    if (a.outcome.error) out["error"] = *a.outcome.error;
    j["outcome"] = out;

    const auto& g = a.git;
    ordered_json git = ordered_json::object();
    git["detected"] = g.detected;
    git["changed_repositories"] = g.changed_repositories;
    git["any_repo_changed"] = g.any_repo_changed;
    if (g.repo_root) git["repo_root"] = *g.repo_root;
    git["include_untracked_inventory"] = g.include_untracked_inventory;
    if (g.before) git["before"] = state_json(*g.before);
    if (g.after) git["after"] = state_json(*g.after);
    if (g.diff_summary) git["diff_summary"] = summary_json(*g.diff_summary);
    if (g.comparison) git["comparison"] = comparison_json(*g.comparison);
    if (g.capture_error) git["capture_error"] = *g.capture_error;
    if (!g.repositories.empty()) {
      ordered_json repos = ordered_json::array();
      for (const auto& r : g.repositories) repos.push_back(repository_json(r));
      git["repositories"] = std::move(repos);
    }
    j["git"] = std::move(git);

    ordered_json layout = ordered_json::object();
    layout["root_dir"] = a.layout.root_dir;
    layout["run_dir"] = a.layout.run_dir;
    layout["snapshot_file"] = a.layout.snapshot_file;
    layout["latest_file"] = a.layout.latest_file;
    j["layout"] = layout;
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}
}  // namespace detail

namespace {

// Writes the artifact's pretty JSON straight into one string: the diff texts
// are the bulk of an artifact and are copied once, into the output, instead
// of into a document tree first. The layout is the one nlohmann's dump(2)
// gives (two-space indent, ": ", {} and [] when empty), which the tests hold
// it to.
class PrettyWriter {
 public:
  // Appends to the caller's string, which must outlive the writer; stack_ holds one frame per open
  // bracket, and its depth sets the indent.
  explicit PrettyWriter(std::string& out) : out_(out) {}

  // Members of the object or elements of the array opened last.
  void open(char bracket) {
    // A new frame starts out empty, so close can write {} or [] with nothing in between.
    stack_.push_back({bracket, true});
    out_.push_back(bracket);
  }
  void close() {
    Frame f = stack_.back();
    stack_.pop_back();
    // Example: an object with members closes on its own line at the parent's indent, while an
    // empty one closes right after its bracket as "{}".
    if (!f.empty) {
      out_.push_back('\n');
      indent();
    }
    out_.push_back(f.bracket == '{' ? '}' : ']');
  }
  // Starts a new member line, then writes the quoted name and ": "; the caller writes the value
  // next.
  void key(std::string_view k) {
    next();
    string(k);
    out_.append(": ");
  }
  void element() { next(); }

  void string(std::string_view s) {
    if (!base::is_valid_utf8(s)) {
      if (!error_) error_ = "invalid UTF-8 in a text of the artifact";
    }
    out_.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      const char* esc = nullptr;
      char ubuf[7];
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default:
          if (c < 0x20) {
            std::snprintf(ubuf, sizeof ubuf, "\\u%04x", c);
            esc = ubuf;
          }
      }
      // Unescaped bytes are copied in runs between escapes: for "a\tb", "a" is appended, then "\t"
      // as an escape, then run moves to 2 and the final append adds "b".
      if (esc) {
        out_.append(s.substr(run, i - run));
        out_.append(esc);
        run = i + 1;
      }
    }
    out_.append(s.substr(run));
    out_.push_back('"');
  }
  void raw(std::string_view text) { out_.append(text); }
  // A value already written as pretty JSON from depth 0, moved to the
  // current depth (its strings hold no raw line feeds).
  void nested(const std::string& pretty) {
    // Example: at depth 1, each line after the first of a dump(2) object gets 2 more spaces, so
    // its members sit at 4 and its closing brace at 2; the first line continues the key's line
    // unpadded.
    std::string pad = "\n" + std::string(2 * stack_.size(), ' ');
    for (char c : pretty) {
      if (c == '\n') out_.append(pad);
      else out_.push_back(c);
    }
  }
  void number(std::uint64_t v) { out_.append(std::to_string(v)); }
  void number(std::int64_t v) { out_.append(std::to_string(v)); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void strings(const std::vector<std::string>& list) {
    open('[');
    for (const auto& s : list) {
      element();
      string(s);
    }
    close();
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Frame {
    char bracket;
    bool empty;
  };
  // The first member of a frame follows its bracket after a line feed, and later ones follow
  // ",\n"; both are indented to the current depth.
  void next() {
    Frame& f = stack_.back();
    out_.append(f.empty ? "\n" : ",\n");
    f.empty = false;
    indent();
  }
  void indent() { out_.append(2 * stack_.size(), ' '); }

  std::string& out_;
  std::vector<Frame> stack_;
  std::optional<std::string> error_;
};

// Each write_* helper mirrors its tree-building counterpart's members and order, leaving optional
// members out.
void write_hashes(PrettyWriter& w, const GitStateHashes& h) {
  w.open('{');
  if (h.head_sha256) { w.key("head_sha256"); w.string(*h.head_sha256); }
  w.key("status_sha256"); w.string(h.status_sha256);
  w.key("diff_binary_sha256"); w.string(h.diff_binary_sha256);
  if (h.untracked_inventory_sha256) { w.key("untracked_inventory_sha256"); w.string(*h.untracked_inventory_sha256); }
  w.key("state_sha256"); w.string(h.state_sha256);
  w.close();
}

void write_state(PrettyWriter& w, const GitState& s) {
  w.open('{');
  if (s.head) { w.key("head"); w.string(*s.head); }
  w.key("status_porcelain"); w.strings(s.status_porcelain);
  w.key("diff_binary"); w.string(s.diff_binary);
  if (s.untracked_inventory) { w.key("untracked_inventory"); w.strings(*s.untracked_inventory); }
  w.key("hashes"); write_hashes(w, s.hashes);
  w.close();
}

void write_summary(PrettyWriter& w, const DiffSummary& d) {
  w.open('{');
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"added", d.added},       {"modified", d.modified}, {"deleted", d.deleted},     {"renamed", d.renamed},
      {"copied", d.copied},     {"unmerged", d.unmerged}, {"untracked", d.untracked}, {"other", d.other}};
  for (const auto& [k, v] : counts) { w.key(k); w.number(v); }
  w.key("changed"); w.boolean(d.changed);
  w.close();
}

void write_comparison(PrettyWriter& w, const GitStateComparison& c) {
  w.open('{');
  if (c.before_state_sha256) { w.key("before_state_sha256"); w.string(*c.before_state_sha256); }
  if (c.after_state_sha256) { w.key("after_state_sha256"); w.string(*c.after_state_sha256); }
  w.key("head_changed"); w.boolean(c.head_changed);
  w.key("status_changed"); w.boolean(c.status_changed);
  w.key("diff_changed"); w.boolean(c.diff_changed);
  if (c.untracked_changed) { w.key("untracked_changed"); w.boolean(*c.untracked_changed); }
  w.key("overall_changed"); w.boolean(c.overall_changed);
  w.close();
}

// Shared by the mirrored top-level fields and each repository entry, so both have the same shape.
void write_repo_data(PrettyWriter& w, const std::optional<GitState>& before, const std::optional<GitState>& after,
                     const std::optional<DiffSummary>& summary, const std::optional<GitStateComparison>& comparison) {
  if (before) { w.key("before"); write_state(w, *before); }
  if (after) { w.key("after"); write_state(w, *after); }
  if (summary) { w.key("diff_summary"); write_summary(w, *summary); }
  if (comparison) { w.key("comparison"); write_comparison(w, *comparison); }
}

}  // namespace

// The policy is dumped through nlohmann first, since that step can throw (for instance on invalid
// UTF-8); nested then re-indents the result into place.
tl::expected<std::string, std::string> serialize_artifact(const SnapshotArtifact& a) {
  std::string policy;
  try {
    policy = policy_json(a.policy).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  std::string out;
  // Room for every diff (the first repository's twice, for the mirror) with
  // an eighth for escapes, so the output never grows by copying; capacity
  // that stays unused is never touched and costs no memory.
  std::size_t diffs = 0;
  auto add = [&](const std::optional<GitState>& s) {
    if (s) diffs += s->diff_binary.size();
  };
  add(a.git.before);
  add(a.git.after);
  for (const auto& r : a.git.repositories) {
    add(r.before);
    add(r.after);
  }
  // Example: two repositories with 1 MB before and after diffs each, the first mirrored at the top
  // level, give diffs of 6 MB and a reservation of 64 KiB plus the policy plus 6.75 MB.
  out.reserve(65536 + policy.size() + diffs + diffs / 8);
  PrettyWriter w(out);
  w.open('{');
  w.key("schema_version"); w.number(std::uint64_t{a.schema_version});
  w.key("artifact_id"); w.string(a.artifact_id);
  w.key("command"); w.strings(a.command);
  w.key("cwd"); w.string(a.cwd);
  w.key("policy"); w.nested(policy);
  w.key("timestamps");
  w.open('{');
  w.key("started_at_ms"); w.number(a.timestamps.started_at_ms);
  if (a.timestamps.finished_at_ms) { w.key("finished_at_ms"); w.number(*a.timestamps.finished_at_ms); }
  if (a.timestamps.duration_ms) { w.key("duration_ms"); w.number(*a.timestamps.duration_ms); }
  w.close();
  w.key("outcome");
  w.open('{');
  // Widened to int64 to pick the signed overload of number.
  if (a.outcome.exit_code) { w.key("exit_code"); w.number(std::int64_t{*a.outcome.exit_code}); }
  if (a.outcome.error) { w.key("error"); w.string(*a.outcome.error); }
  w.close();

  const auto& g = a.git;
  w.key("git");
  w.open('{');
  w.key("detected"); w.boolean(g.detected);
  w.key("changed_repositories"); w.number(g.changed_repositories);
  w.key("any_repo_changed"); w.boolean(g.any_repo_changed);
  if (g.repo_root) { w.key("repo_root"); w.string(*g.repo_root); }
  w.key("include_untracked_inventory"); w.boolean(g.include_untracked_inventory);
  // The top-level mirror goes between include_untracked_inventory and capture_error, matching the
  // tree's member order.
  write_repo_data(w, g.before, g.after, g.diff_summary, g.comparison);
  if (g.capture_error) { w.key("capture_error"); w.string(*g.capture_error); }
  if (!g.repositories.empty()) {
    w.key("repositories");
    w.open('[');
    for (const auto& r : g.repositories) {
      w.element();
      w.open('{');
      w.key("repo_root"); w.string(r.repo_root);
      w.key("relative_path"); w.string(r.relative_path);
      write_repo_data(w, r.before, r.after, r.diff_summary, r.comparison);
      if (r.capture_error) { w.key("capture_error"); w.string(*r.capture_error); }
      w.close();
    }
    w.close();
  }
  w.close();

  w.key("layout");
  w.open('{');
  w.key("root_dir"); w.string(a.layout.root_dir);
  w.key("run_dir"); w.string(a.layout.run_dir);
  w.key("snapshot_file"); w.string(a.layout.snapshot_file);
  w.key("latest_file"); w.string(a.layout.latest_file);
  w.close();
  w.close();
  // Any invalid UTF-8 text turns the whole output into an error, even though it was fully written.
  if (w.error()) return tl::unexpected(*w.error());
  return out;
}

// Does nothing and returns nullopt when snapshots are off. Every problem prints one warning and
// returns nullopt without ending the run; success returns the path of this run's snapshot file.
std::optional<Path> write_snapshot_artifact(std::optional<SnapshotArtifact>& artifact, std::optional<std::int32_t> exit_code,
                                            std::optional<std::string> error) {
  if (!artifact) return std::nullopt;
  SnapshotArtifact& a = *artifact;

  std::uint64_t finished = now_ms();
  a.timestamps.finished_at_ms = finished;
  // A wall clock that went backwards gives a duration of 0 instead of wrapping around.
  a.timestamps.duration_ms = finished > a.timestamps.started_at_ms ? finished - a.timestamps.started_at_ms : 0;
  a.outcome.exit_code = exit_code;
  a.outcome.error = std::move(error);

  for (auto& repo : a.git.repositories) {
    // Repositories whose before capture failed are not captured again and keep their first error.
    if (!repo.capture_error) {
      auto after = capture_git_state(Path(repo.repo_root), a.git.include_untracked_inventory);
      if (after) {
        // The summary counts the status lines after the run, everything git status shows then, not
        // only what the run itself changed.
        repo.diff_summary = summarize_status_lines(after->status_porcelain);
        repo.after = std::move(*after);
      } else {
        repo.capture_error = std::move(after.error());
        // A failed after capture also clears the comparison below.
        repo.after.reset();
      }
    }
    if (repo.before && repo.after) repo.comparison = compare_git_states(*repo.before, *repo.after);
    else repo.comparison.reset();
  }
  // Runs after the after states are set, so the top-level mirror shows them.
  a.git.sync_primary();
  // Counts the repositories whose state hash changed; a repository without a comparison counts as
  // unchanged.
  a.git.changed_repositories = static_cast<std::uint64_t>(
      std::count_if(a.git.repositories.begin(), a.git.repositories.end(),
                    [](const RepositorySnapshot& r) { return r.comparison && r.comparison->overall_changed; }));
  a.git.any_repo_changed = a.git.changed_repositories > 0;
  a.git.detected = !a.git.repositories.empty();

  auto warn = [](const std::string& problem) {
    std::fputs(fmt::format(WARNING_WRITE_FAILED, problem).c_str(), stderr);
    return std::nullopt;
  };
  auto create = [](const Path& dir) -> tl::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The extra check turns an existing path that is not a directory into a not_a_directory error.
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return tl::unexpected(fmt::format("failed to create {}: {}", dir.string(), base::os_error(ec.value())));
    return {};
  };

  const Path root = a.snapshot_dir;
  if (auto r = create(root); !r) return warn(r.error());
  const Path run_dir = root / "runs" / a.artifact_id;
  if (auto r = create(run_dir); !r) return warn(r.error());
  const Path snapshot_file = run_dir / "snapshot.json";
  const Path latest_file = root / "latest.json";
  // The layout is filled in before serialization, so the artifact lists its own paths.
  a.layout = SnapshotLayout{root.string(), run_dir.string(), snapshot_file.string(), latest_file.string()};

  auto text = serialize_artifact(a);
  if (!text) return warn(text.error());
  text->push_back('\n');
  // The same text goes to both files, and latest.json is replaced on every run; if the snapshot
  // file cannot be written, latest.json is left untouched.
  if (auto r = write_atomically(snapshot_file, *text); !r) return warn(r.error());
  if (auto r = write_atomically(latest_file, *text); !r) return warn(r.error());
  return snapshot_file;
}

}  // namespace vakrictl::sandbox_snapshot

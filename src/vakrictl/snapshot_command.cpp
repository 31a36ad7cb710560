/*
 * Reads back what the snapshot and trace writers produced and prints it for the user. The snapshot
 * views read runs/<id>/snapshot.json or latest.json under the snapshot directory, look values up
 * by JSON pointer, and print a default wherever a member is missing or has the wrong type. The
 * trace views open the trace file and keep at most the last limit lines, reading backward in
 * blocks for regular files or keeping a ring of lines for pipes. They fail the whole read if a
 * kept line is not UTF-8, then either print the lines that pass the filters or count records per
 * span name. Each printing function has an overload taking streams; the short form uses std::cout
 * and std::cerr.
 */
#include "vakrictl/snapshot_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "vakrictl/handlers.h"
#include "vakrictl/sandbox_snapshot.h"

namespace vakrictl {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// ---------------------------------------------------------------- JSON lookups

// A JSON pointer ("/git/any_repo_changed") into a document; nothing when a
// step is missing or walks into a scalar.
const Value* at_pointer(const Value& root, std::string_view pointer) {
  const Value* v = &root;
  while (!pointer.empty()) {
    // Each token must begin with a slash, so "git" yields nothing, while the empty pointer yields
    // the root itself.
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    auto slash = pointer.find('/');
    std::string_view token = pointer.substr(0, slash);
    // The rest keeps its leading slash for the next round.
    pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
    std::string key;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // ~0 and ~1 decode to ~ and /, and a tilde followed by anything else is kept as it is.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        key.push_back(token[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        key.push_back(token[i]);
      }
    }
    if (v->is_object()) {
      v = v->find(key);
      if (!v) return nullptr;
    } else if (v->is_array()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      // Array tokens must be decimal digits only: "-1" and "1x" give nothing, while "01" parses to
      // index 1.
      if (ec != std::errc() || end != key.data() + key.size() || key.empty()) return nullptr;
      if (index >= v->as_array().size()) return nullptr;
      v = &v->as_array()[index];
    } else {
      return nullptr;
    }
  }
  return v;
}

std::optional<std::uint64_t> unsigned_at(const Value& root, std::string_view pointer) {
  const Value* v = at_pointer(root, pointer);
  // Negative integers give nothing instead of wrapping, and non-integers such as 1.5 give nothing
  // too.
  if (!v || !v->is_integer() || v->is_negative()) return std::nullopt;
  return v->as_u64();
}

std::optional<std::int64_t> signed_at(const Value& root, std::string_view pointer) {
  const Value* v = at_pointer(root, pointer);
  if (!v || !v->is_integer()) return std::nullopt;
  return v->as_i64();
}

bool true_at(const Value& root, std::string_view pointer) {
  const Value* v = at_pointer(root, pointer);
  // Anything but a boolean true, including a missing member or the string "true", counts as false.
  return v && v->is_bool() && v->as_bool();
}

std::optional<std::string> text_at(const Value& root, std::string_view pointer) {
  const Value* v = at_pointer(root, pointer);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The string words of "command" joined by spaces; nothing when it is no list.
std::optional<std::string> command_words(const Value& artifact) {
  // Non-string items are skipped without leaving a gap, so ["sh", 3, "-c"] gives "sh -c"; an empty
  // list gives an empty string, unlike a missing list.
  const Value* c = artifact.find("command");
  if (!c || !c->is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& w : c->as_array()) {
    if (!w.is_string()) continue;
    if (!first) out.push_back(' ');
    out += w.as_string();
    first = false;
  }
  return out;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  // Each step moves past one lead byte and any continuation bytes (10xxxxxx). Worked: "é1" with n
  // = 1 keeps both bytes of é, so the cut never splits a character.
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

std::string format_duration(std::uint64_t ms) {
  // Worked: 999 gives "999 ms", 1500 gives "1.5s", and 61000 gives "1m 01s"; from one minute on,
  // the seconds are truncated, not rounded.
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}m {:02}s", ms / 60000, (ms % 60000) / 1000);
}


// Reported when a kept trace line fails the UTF-8 check.
constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";

}  // namespace

// ---------------------------------------------------------------- snapshot views

namespace snapshot_command {

Path default_snapshot_dir() { return sandbox_snapshot::snapshot_directory(std::nullopt); }

void list_snapshots(const std::optional<Path>& dir) { list_snapshots(dir, std::cout, std::cerr); }

void list_snapshots(const std::optional<Path>& dir, std::ostream& out, std::ostream& err) {
  const Path root = dir ? *dir : default_snapshot_dir();
  const Path runs = root / "runs";
  std::error_code ec;
  auto st = fs::status(runs, ec);
  // A missing runs directory, or a failure to query it, prints a notice on err. A directory that
  // exists but cannot be listed ends up in the empty notice on out instead.
  if (ec || st.type() == fs::file_type::not_found) {
    err << fmt::format("no snapshots found ({})\n", runs.string());
    return;
  }

  std::vector<Value> artifacts;
  fs::directory_iterator it(runs, ec);
  if (!ec) {
    // Entries without a readable, parseable snapshot.json are skipped silently; an iteration error
    // stops the scan but keeps what was already read.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto text = base::read_text_file(it->path() / "snapshot.json");
      if (!text) continue;
      auto doc = base::json::parse(*text);
      if (!doc) continue;
      artifacts.push_back(std::move(*doc));
    }
  }
  // Newest first by start time. A missing time counts as 0, so such runs sort last, and
  // stable_sort keeps directory order among equal times.
  std::stable_sort(artifacts.begin(), artifacts.end(), [](const Value& a, const Value& b) {
    return unsigned_at(a, "/timestamps/started_at_ms").value_or(0) >
           unsigned_at(b, "/timestamps/started_at_ms").value_or(0);
  });
  if (artifacts.empty()) {
    out << "no snapshots found\n";
    return;
  }

  auto row = [&](std::string_view id, std::string_view changed, std::string_view exit, std::string_view command) {
    // Widths of 50, 9 and 6 are minimums: longer values widen the row rather than being cut.
    out << fmt::format("{:<50} {:<9} {:<6} {}\n", id, changed, exit, command);
  };
  row("ARTIFACT ID", "CHANGED", "EXIT", "COMMAND");
  for (const auto& a : artifacts) {
    auto exit = signed_at(a, "/outcome/exit_code");
    // Missing values print as ? for the id, - for the exit code and an empty command.
    row(text_at(a, "/artifact_id").value_or("?"), true_at(a, "/git/any_repo_changed") ? "yes" : "no",
        exit ? std::to_string(*exit) : "-", command_words(a).value_or(""));
  }
  out << fmt::format("\n{} snapshot(s)\n", artifacts.size());
}

void show_snapshot(const std::string& id, const std::optional<Path>& dir) { show_snapshot(id, dir, std::cout, std::cerr); }

void show_snapshot(const std::string& id, const std::optional<Path>& dir, std::ostream& out, std::ostream& err) {
  const Path root = dir ? *dir : default_snapshot_dir();
  // The id latest reads the mirror file, and any other id is used as a directory name under runs.
  const Path file = id == "latest" ? root / "latest.json" : root / "runs" / id / "snapshot.json";
  std::error_code ec;
  auto st = fs::status(file, ec);
  // As in the list view, a failure to query the file is reported as not found.
  if (ec || st.type() == fs::file_type::not_found) {
    err << fmt::format("snapshot not found: {}\n", file.string());
    return;
  }
  auto text = base::read_text_file(file);
  if (!text) {
    err << fmt::format("failed to read snapshot: {}\n", text.error());
    return;
  }
  auto doc = base::json::parse(*text);
  if (!doc) {
    err << fmt::format("invalid snapshot data: {}\n", doc.error().to_string());
    return;
  }
  const Value& a = *doc;

  out << fmt::format("Snapshot: {}\n", text_at(a, "/artifact_id").value_or("?"));
  out << fmt::format("Command:  {}\n", command_words(a).value_or("?"));
  // Exit, error and duration lines appear only when their members are present with the right type.
  if (auto exit = signed_at(a, "/outcome/exit_code")) out << fmt::format("Exit:     {}\n", *exit);
  if (auto error = text_at(a, "/outcome/error")) out << fmt::format("Error:    {}\n", *error);
  if (auto d = unsigned_at(a, "/timestamps/duration_ms")) out << fmt::format("Duration: {}\n", format_duration(*d));
  out << "\n";

  // Per-repository lines need a repositories array; without one, the top-level git.diff_summary is
  // printed instead.
  if (true_at(a, "/git/any_repo_changed")) {
    out << fmt::format("Git changes detected ({} repository/ies changed):\n",
                       unsigned_at(a, "/git/changed_repositories").value_or(0));
    const Value* repos = at_pointer(a, "/git/repositories");
    if (repos && repos->is_array()) {
      for (const auto& r : repos->as_array()) {
        out << fmt::format("  {} {}\n", text_at(r, "/relative_path").value_or("."),
                           true_at(r, "/comparison/overall_changed") ? "(changed)" : "(unchanged)");
        if (true_at(r, "/comparison/head_changed")) {
          // Heads are cut to seven characters for display, and a missing head prints ?.
          auto head = [&](std::string_view p) {
            auto h = text_at(r, p);
            return h ? first_chars(*h, 7) : std::string("?");
          };
          out << fmt::format("    HEAD: {} \u2192 {}\n", head("/before/head"), head("/after/head"));
        }
        // A repository entry that is not an object prints no change kinds.
        if (const Value* s = r.is_object() ? r.find("diff_summary") : nullptr) print_change_kinds(*s, "    ", out);
      }
    } else if (const Value* s = at_pointer(a, "/git/diff_summary")) {
      print_change_kinds(*s, "  ", out);
    }
  } else {
    out << "No git changes detected\n";
  }

  if (auto f = text_at(a, "/layout/snapshot_file")) out << fmt::format("\nArtifact: {}\n", *f);
}

void print_change_kinds(const Value& summary, const std::string& indent) {
  print_change_kinds(summary, indent, std::cout);
}

// Only these five kinds are printed, in this order, each label padded to 12. Zero or missing
// counts are left out, so copied, unmerged and other counts never appear here.
void print_change_kinds(const Value& summary, const std::string& indent, std::ostream& out) {
  static constexpr std::pair<std::string_view, std::string_view> KINDS[] = {
      {"added", "Added"}, {"modified", "Modified"}, {"deleted", "Deleted"}, {"renamed", "Renamed"},
      {"untracked", "Untracked"}};
  for (const auto& [member, label] : KINDS) {
    auto n = unsigned_at(summary, fmt::format("/{}", member));
    if (n && *n != 0) out << fmt::format("{}{:<12} {}\n", indent, label, *n);
  }
}

// Thresholds are powers of 1024: 1536 gives "1.5 KB", 1048576 gives "1.0 MB", and gigabytes get
// two decimals.
std::string format_byte_size(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.2f} GB", b / 1073741824.0);
}

}  // namespace snapshot_command

// ---------------------------------------------------------------- trace views

namespace trace_command {
namespace {

// Closes the descriptor on every return path of read_trace_lines; copying is deleted so it cannot
// be closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string read_failed(std::string_view why) { return fmt::format("failed to read trace file: {}", why); }

// Splits the bytes into lines: a line feed ends a line and takes a carriage
// return before it along; a final line feed opens no empty line.
void split_into(std::string_view text, std::vector<std::string>& lines) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only a carriage return right before a line feed is removed; a last line with no feed keeps
    // its trailing CR.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Walks back from the end in blocks until `limit` lines are covered, then
// splits only that tail: the cost follows the lines kept, not the file.
tl::expected<std::vector<std::string>, std::string> tail_of_regular_file(int fd, std::uint64_t size,
                                                                         std::uint64_t limit) {
  constexpr std::size_t BLOCK = 64 * 1024;
  std::vector<std::string> blocks;  // newest first
  std::uint64_t pos = size;
  std::uint64_t content_end = size;  // a final line feed ends the last line, it opens none
  std::uint64_t start = 0;
  std::uint64_t feeds = 0;
  bool found = false;
  // Reads whole blocks backward from the end with pread, retrying on EINTR. A zero-byte read means
  // the file got shorter than fstat reported.
  while (pos > 0 && !found) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, pos));
    std::string block(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, block.data() + got, want - got, static_cast<off_t>(pos - want + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(read_failed(base::os_error(errno)));
      }
      if (n == 0) return tl::unexpected(read_failed("file shrank while it was read"));
      got += static_cast<std::size_t>(n);
    }
    std::uint64_t block_start = pos - want;
    // Only the file's very last byte can be the ignored final feed, and it lies in the first block
    // read, the one ending at size.
    if (pos == size && block.back() == '\n') content_end = size - 1;
    for (std::size_t i = want; i-- > 0;) {
      std::uint64_t off = block_start + i;
      // The limit-th feed before content_end marks where the tail begins. Worked: "a\nb\nc\n" with
      // limit 2 skips the feed at 5, counts 3 then 1, so the tail starts at offset 2 and gives b
      // and c. With fewer feeds, start stays 0 and the whole file is split.
      if (block[i] == '\n' && off < content_end && ++feeds == limit) {
        start = off + 1;
        found = true;
        break;
      }
    }
    blocks.push_back(std::move(block));
    pos = block_start;
  }
  std::string tail;
  // pos is where the earliest kept block begins, so start minus pos is the offset into the joined
  // tail.
  std::uint64_t first_block_start = pos;
  // Blocks were pushed newest first, so iterating in reverse puts them back in file order.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) tail += *it;
  std::vector<std::string> lines;
  split_into(std::string_view(tail).substr(static_cast<std::size_t>(start - first_block_start)), lines);
  return lines;
}

// Pipes and other files without a size: read through once, keeping a ring
// of the most recent lines.
tl::expected<std::vector<std::string>, std::string> tail_of_stream(int fd, std::uint64_t limit) {
  std::deque<std::string> ring;
  std::string partial;
  char buf[8192];
  // The ring is capped at limit by dropping the oldest line; limit is at least 1 here because
  // read_trace_lines returns early for 0.
  auto keep = [&](std::string line) {
    ring.push_back(std::move(line));
    if (ring.size() > limit) ring.pop_front();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(read_failed(base::os_error(errno)));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      partial.append(chunk.substr(0, nl));
      // A line that spans several reads builds up in partial, and a carriage return before its
      // feed is dropped, as in split_into.
      if (!partial.empty() && partial.back() == '\r') partial.pop_back();
      keep(std::move(partial));
      partial.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a feed is kept unless it is empty, matching the rule that a closing feed
  // opens no line.
  if (!partial.empty()) keep(std::move(partial));
  return std::vector<std::string>(std::make_move_iterator(ring.begin()), std::make_move_iterator(ring.end()));
}

// A record's span name passes a name filter by substring.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

Path default_trace_file(const std::optional<Path>& file) {
  // The explicit path comes first, then VAKRI_OTEL_FILE if it is valid UTF-8 and not only
  // whitespace, else .vakri/traces.jsonl relative to the working directory.
  if (file) return *file;
  if (const char* env = std::getenv("VAKRI_OTEL_FILE")) {
    std::string_view v(env);
    if (base::is_valid_utf8(v) && v.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) return Path(v);
  }
  return Path(".vakri/traces.jsonl");
}

tl::expected<std::vector<std::string>, std::string> read_trace_lines(const Path& path, std::uint64_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(fmt::format("failed to open trace file {}: {}", path.string(), base::os_error(errno)));
  // A limit of 0 returns no lines, but the file must still open.
  if (limit == 0) return std::vector<std::string>{};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(read_failed(base::os_error(errno)));
  // Regular files are read from the end; pipes and other non-regular files, whose size cannot be
  // used, are read through once.
  auto lines = S_ISREG(st.st_mode) ? tail_of_regular_file(fd.get(), static_cast<std::uint64_t>(st.st_size), limit)
                                   : tail_of_stream(fd.get(), limit);
  if (!lines) return lines;
  // Only kept lines are checked, so invalid bytes earlier in the file do not matter, while one
  // invalid kept line fails the whole read.
  for (const auto& l : *lines) {
    if (!base::is_valid_utf8(l)) return tl::unexpected(read_failed(INVALID_UTF8));
  }
  return lines;
}

// A span object's name comes first; otherwise the first object in spans that has a string name.
std::optional<std::string> span_name(const Value& record) {
  if (!record.is_object()) return std::nullopt;
  if (const Value* span = record.find("span"); span && span->is_object()) {
    if (const Value* n = span->find("name"); n && n->is_string()) return n->as_string();
  }
  if (const Value* spans = record.find("spans"); spans && spans->is_array()) {
    for (const auto& s : spans->as_array()) {
      if (!s.is_object()) continue;
      if (const Value* n = s.find("name"); n && n->is_string()) return n->as_string();
    }
  }
  return std::nullopt;
}

tl::expected<void, std::string> read_trace_entries(const Path& path, std::uint64_t limit,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& command,
                                                   std::optional<std::int32_t> exit_code) {
  return read_trace_entries(path, limit, name, command, exit_code, std::cout);
}

tl::expected<void, std::string> read_trace_entries(const Path& path, std::uint64_t limit,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& command,
                                                   std::optional<std::int32_t> exit_code, std::ostream& out) {
  auto lines = read_trace_lines(path, limit);
  if (!lines) return tl::unexpected(lines.error());
  for (const auto& line : *lines) {
    auto record = base::json::parse(line);
    // Lines that do not parse as JSON skip every filter and are printed as read.
    if (record) {
      if (name) {
        auto n = span_name(*record);
        if (!n || !contains(*n, *name)) continue;
      }
      const Value* fields = record->is_object() ? record->find("fields") : nullptr;
      // A fields member that is not an object counts as absent, so a command or exit-code filter
      // then drops the record.
      if (fields && !fields->is_object()) fields = nullptr;
      if (command) {
        const Value* c = fields ? fields->find("command") : nullptr;
        if (!c || !c->is_string() || !contains(c->as_string(), *command)) continue;
      }
      if (exit_code) {
        const Value* e = fields ? fields->find("exit.code") : nullptr;
        // "exit.code" is one member name containing a dot, not a nested path; it must be an
        // integer equal to the filter value.
        if (!e || !e->is_integer() || e->as_i64() != std::optional<std::int64_t>(*exit_code)) continue;
      }
    }
    // Kept lines are printed in file order, without the carriage returns that were removed.
    out << line << '\n';
  }
  out.flush();
  return {};
}

tl::expected<void, std::string> summarize_traces(const Path& path, std::uint64_t limit) {
  return summarize_traces(path, limit, std::cout);
}

tl::expected<void, std::string> summarize_traces(const Path& path, std::uint64_t limit, std::ostream& out) {
  auto lines = read_trace_lines(path, limit);
  if (!lines) return tl::unexpected(lines.error());
  std::map<std::string, std::uint64_t> counts;  // std::less on std::string is byte order
  for (const auto& line : *lines) {
    auto record = base::json::parse(line);
    // Unparseable lines and records without a span name are not counted.
    if (!record) continue;
    if (auto n = span_name(*record)) ++counts[*n];
  }
  // One line per name, count then a tab then the name, in byte order of the names.
  for (const auto& [n, count] : counts) out << count << '\t' << n << '\n';
  out.flush();
  return {};
}

bool run_trace_command(TraceCli cli) {
  const Path file = default_trace_file(cli.file);
  tl::expected<void, std::string> r;
  // Any command other than a TraceListArgs is read as TraceSummaryArgs.
  if (const auto* list = std::get_if<TraceListArgs>(&cli.command)) {
    r = read_trace_entries(file, list->limit, list->name, list->command, list->exit_code);
  } else {
    r = summarize_traces(file, std::get<TraceSummaryArgs>(cli.command).limit);
  }
  if (!r) {
    // Standard output is flushed first so earlier output comes before the error; true signals
    // failure to the caller.
    std::cout.flush();
    std::cerr << r.error() << '\n';
    return true;
  }
  return false;
}

}  // namespace trace_command
}  // namespace vakrictl

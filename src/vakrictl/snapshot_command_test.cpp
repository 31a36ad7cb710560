/*
 * Exercises the snapshot and trace views through their stream overloads, so every printed byte on
 * standard output and error can be compared exactly. Each test builds its own files in a fresh
 * temporary directory that is removed afterwards. The snapshot tests write artifact JSON under
 * runs/<id>/snapshot.json and check the table, the detail view and the small formatters. The trace
 * tests check the tail reader against a plain whole-file split, a FIFO read, span-name lookup, the
 * filters and the summary. The final test changes the environment and puts the old value back.
 */
#include "vakrictl/snapshot_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"

namespace vakrictl {
namespace {

namespace fs = std::filesystem;

// Owns one unique directory under the system temporary directory for the life of a test;
// destruction deletes it with everything written inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place inside the buffer, so after the call tmpl
    // holds the created directory's name.
    std::string tmpl = (fs::temp_directory_path() / "snapview-test-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Parent directories are made first, so nested paths like runs/<id>/snapshot.json need no setup;
// binary mode keeps "\r\n" exactly as given, and the temporary stream is closed by the end of the
// statement.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// An artifact under runs/<id>/snapshot.json with the given members.
void write_artifact(const fs::path& dir, const std::string& id, const std::string& members) {
  // members is spliced in as raw JSON member text; the comma is added only when it is non-empty,
  // so "" yields {"artifact_id":"d"}.
  write(dir / "runs" / id / "snapshot.json", "{\"artifact_id\":\"" + id + "\"" + (members.empty() ? "" : ",") + members + "}");
}

// What one call wrote to its output stream and to its error stream, kept apart.
struct Printed {
  std::string out, err;
};

Printed list(const fs::path& dir) {
  std::ostringstream out, err;
  snapshot_command::list_snapshots(dir, out, err);
  return {out.str(), err.str()};
}

Printed show(const std::string& id, const fs::path& dir) {
  std::ostringstream out, err;
  snapshot_command::show_snapshot(id, dir, out, err);
  return {out.str(), err.str()};
}

// ---------------------------------------------------------------- artifact table

TEST(SnapshotList, MissingAndEmptyDirectories) {
  TempDir t;
  // A missing directory is reported on the error stream, naming its runs subdirectory.
  auto none = list(t.path() / "nowhere");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "no snapshots found (" + (t.path() / "nowhere" / "runs").string() + ")\n");

  // Unparsable JSON, a run directory without snapshot.json and a stray file under runs are all
  // skipped; unlike the missing-directory case, the empty result goes to standard output.
  fs::create_directories(t.path() / "runs" / "broken");
  write(t.path() / "runs" / "broken" / "snapshot.json", "{not json");
  fs::create_directories(t.path() / "runs" / "empty");
  write(t.path() / "runs" / "stray-file", "x");
  auto empty = list(t.path());
  EXPECT_EQ(empty.out, "no snapshots found\n");
  EXPECT_EQ(empty.err, "");
}

TEST(SnapshotList, NewestFirstWithPlaceholders) {
  TempDir t;
  // Rows sort by started_at_ms descending: b 3000, c 2000, a 1000, the long id 500, the id-less
  // run 400, then d, which has no start time. The non-string 3 in a's command is dropped, and a
  // command that is not a list prints as empty.
  write_artifact(t.path(), "a", R"("timestamps":{"started_at_ms":1000},"outcome":{"exit_code":0},"command":["echo","hi",3])");
  write_artifact(t.path(), "b", R"("timestamps":{"started_at_ms":3000},"outcome":{"error":"boom"},"git":{"any_repo_changed":true})");
  write_artifact(t.path(), "c", R"("timestamps":{"started_at_ms":2000},"outcome":{"exit_code":-9},"command":"not a list")");
  write_artifact(t.path(), "d", "");
  const std::string long_id(55, 'x');
  // A 55-character id and an eight-digit exit code overflow their columns without truncation,
  // pushing the rest of the row right.
  write_artifact(t.path(), long_id, R"("timestamps":{"started_at_ms":500},"outcome":{"exit_code":12345678})");
  // No identifier at all.
  write(t.path() / "runs" / "e" / "snapshot.json", R"({"timestamps":{"started_at_ms":400}})");

  auto p = list(t.path());
  EXPECT_EQ(p.err, "");
  // The ID column is 50 wide: "ARTIFACT ID" plus 39 spaces, or one letter plus 49.
  const std::string pad50 = "                                                 ";  // 49 after one letter
  EXPECT_EQ(p.out,
            "ARTIFACT ID" + std::string(39, ' ') + " CHANGED   EXIT   COMMAND\n"
            "b" + pad50 + " yes       -      \n"
            "c" + pad50 + " no        -9     \n"
            "a" + pad50 + " no        0      echo hi\n" +
            long_id + " no        12345678 \n"
            "?" + pad50 + " no        -      \n"
            "d" + pad50 + " no        -      \n"
            "\n6 snapshot(s)\n");
}

// ---------------------------------------------------------------- one artifact

TEST(SnapshotShow, DetailOfChangedRepositories) {
  // The first repository shows how a HEAD is cut to 7 characters while "abc" stays whole, and that
  // zero kinds and "copied" are not printed. The second shows "?" for a missing or non-string
  // head, "." for a missing relative_path and "(unchanged)" when overall_changed is false.
  TempDir t;
  write_artifact(t.path(), "run-1", R"(
    "command": ["sh", "-c", "make"],
    "outcome": {"exit_code": 2},
    "timestamps": {"started_at_ms": 1, "duration_ms": 1500},
    "git": {
      "any_repo_changed": true,
      "changed_repositories": 1,
      "diff_summary": {"added": 9},
      "repositories": [
        {"relative_path": ".", "comparison": {"overall_changed": true, "head_changed": true},
         "before": {"head": "0123456789abcdef"}, "after": {"head": "abc"},
         "diff_summary": {"added": 1, "modified": 2, "deleted": 0, "renamed": 0, "copied": 4, "untracked": 3}},
        {"comparison": {"overall_changed": false, "head_changed": true}, "after": {"head": 5}}
      ]
    },
    "layout": {"snapshot_file": "/s/runs/run-1/snapshot.json"})");
  auto p = show("run-1", t.path());
  EXPECT_EQ(p.err, "");
  // The top-level diff_summary (added 9) is absent from the expected output, while 1500 ms prints
  // as 1.5s.
  EXPECT_EQ(p.out,
            "Snapshot: run-1\n"
            "Command:  sh -c make\n"
            "Exit:     2\n"
            "Duration: 1.5s\n"
            "\n"
            "Git changes detected (1 repository/ies changed):\n"
            "  . (changed)\n"
            "    HEAD: 0123456 \u2192 abc\n"
            "    Added        1\n"
            "    Modified     2\n"
            "    Untracked    3\n"
            "  . (unchanged)\n"
            "    HEAD: ? \u2192 ?\n"
            "\n"
            "Artifact: /s/runs/run-1/snapshot.json\n");
}

// "latest" reads latest.json from the directory rather than runs/latest. An empty command list
// prints "?", the error replaces the exit line, and with no repositories the top-level change
// kinds print under a two-space indent. The missing changed_repositories prints as 0.
TEST(SnapshotShow, FailedRunAndSectionSummary) {
  TempDir t;
  write(t.path() / "latest.json", R"({"artifact_id":"L","outcome":{"error":"failed to start sandboxed command: x"},
    "git":{"any_repo_changed":true,"diff_summary":{"renamed":2}}})");
  // A run directory called "latest" is not what the word means.
  write_artifact(t.path(), "latest", R"("command":[])");
  auto p = show("latest", t.path());
  EXPECT_EQ(p.out,
            "Snapshot: L\n"
            "Command:  ?\n"
            "Error:    failed to start sandboxed command: x\n"
            "\n"
            "Git changes detected (0 repository/ies changed):\n"
            "  Renamed      2\n");
}

// When any_repo_changed is false, the repositories' kinds are never printed; the non-string 1 in
// the command is dropped.
TEST(SnapshotShow, UnchangedIgnoresRepositoryChangeKinds) {
  TempDir t;
  write_artifact(t.path(), "r", R"("command":["a",1,"b"],"git":{"any_repo_changed":false,
    "repositories":[{"diff_summary":{"added":5}}]})");
  EXPECT_EQ(show("r", t.path()).out, "Snapshot: r\nCommand:  a b\n\nNo git changes detected\n");
}

// Below 1000 ms the value is printed in ms; below a minute, seconds with one decimal; from then
// on, minutes and two-digit seconds, never hours (3600000 gives 60m 00s).
TEST(SnapshotShow, Durations) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 ms"},      {999, "999 ms"},     {1000, "1.0s"},        {1500, "1.5s"},
      {61000, "1m 01s"}, {125000, "2m 05s"}, {3600000, "60m 00s"},
  };
  TempDir t;
  for (const auto& [ms, want] : cases) {
    // Every case overwrites the same artifact "d", because write truncates the file.
    write_artifact(t.path(), "d", "\"timestamps\":{\"duration_ms\":" + std::to_string(ms) + "}");
    auto out = show("d", t.path()).out;
    EXPECT_NE(out.find("\nDuration: " + want + "\n"), std::string::npos) << ms << ": " << out;
  }
  write_artifact(t.path(), "d", "\"timestamps\":{\"duration_ms\":-5}");
  // A negative duration leaves out the Duration line entirely.
  EXPECT_EQ(show("d", t.path()).out.find("Duration"), std::string::npos);
}

TEST(SnapshotShow, Problems) {
  TempDir t;
  auto missing = show("nope", t.path());
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "snapshot not found: " + (t.path() / "runs" / "nope" / "snapshot.json").string() + "\n");

  // The parse error keeps the JSON parser's position text after the fixed prefix.
  write(t.path() / "runs" / "bad" / "snapshot.json", "{\"a\": }");
  auto bad = show("bad", t.path());
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("invalid snapshot data: ")) << bad.err;
  EXPECT_NE(bad.err.find("line 1 column"), std::string::npos) << bad.err;

  // A directory where snapshot.json should be fails at the read, with the OS message and error
  // number.
  fs::create_directories(t.path() / "runs" / "dir" / "snapshot.json");
  auto unreadable = show("dir", t.path());
  EXPECT_EQ(unreadable.err, "failed to read snapshot: Is a directory (os error 21)\n");
}

TEST(SnapshotShow, ChangeKindsAndByteSizes) {
  auto kinds = [](const std::string& json, const std::string& indent) {
    auto v = base::json::parse(json);
    EXPECT_TRUE(v.has_value());
    std::ostringstream out;
    snapshot_command::print_change_kinds(*v, indent, out);
    return out.str();
  };
  // Only added, modified, deleted, renamed and untracked are printed; copied, unmerged and unknown
  // keys are not.
  EXPECT_EQ(kinds(R"({"copied":4,"unmerged":1,"other":2})", "  "), "");
  EXPECT_EQ(kinds(R"({"untracked":0})", "    "), "");
  EXPECT_EQ(kinds(R"({"untracked":3})", "    "), "    Untracked    3\n");
  // Negative and string counts are skipped; labels are padded to 13 columns after the indent, as
  // in "Deleted" plus six spaces.
  EXPECT_EQ(kinds(R"({"deleted":1,"added":-1,"renamed":"2"})", ""), "Deleted      1\n");

  // Below 1024 the exact count; KB and MB take one decimal (1536 / 1024 = 1.5); GB takes two.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},         {1023, "1023 B"},          {1024, "1.0 KB"},     {1536, "1.5 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
  };
  for (const auto& [n, want] : sizes) EXPECT_EQ(snapshot_command::format_byte_size(n), want) << n;
}

// ---------------------------------------------------------------- trace file

std::vector<std::string> naive_tail(const std::string& content, std::size_t n) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(content[i]);
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

TEST(TraceLines, TailMatchesAFullReadAcrossBlockBoundaries) {
  TempDir t;
  // Lines of every length up to well past one read block, some empty, some
  // ending in CR LF, so the tail search crosses many block edges.
  std::string content;
  for (int i = 0; i < 400; ++i) {
    // Line lengths (i * 7919) % 3000 range from 0 to 2999, so i = 0 gives an empty line; every
    // fifth line ends in CR LF.
    content += std::string(static_cast<std::size_t>((i * 7919) % 3000), static_cast<char>('a' + i % 26));
    content += (i % 5 == 0) ? "\r\n" : "\n";
    if (i % 37 == 0) content += "\n";
    // One 70000-byte line checks a single line that spans several read blocks.
    if (i == 200) content += std::string(70000, 'z') + "\n";
  }
  // The same content is tried ending in a newline, in an unterminated line and in an extra empty
  // line.
  for (const std::string& ending : {std::string(), std::string("last-without-newline"), std::string("\n")}) {
    write(t.path() / "trace.jsonl", content + ending);
    // The content has 412 lines (400, 11 extra empty ones, one long line), 413 with either added
    // ending, so 411 stops just short of the start and 1000000 returns everything.
    for (std::size_t n : {0, 1, 2, 3, 50, 137, 200, 210, 411, 1000000}) {
      auto got = trace_command::read_trace_lines(t.path() / "trace.jsonl", n);
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, naive_tail(content + ending, n)) << "limit " << n << " ending '" << ending << "'";
    }
  }
}

TEST(TraceLines, SmallFilesAndFailures) {
  TempDir t;
  const fs::path f = t.path() / "t";
  // An empty file gives no lines, a lone "\n" one empty line, and blank lines in the middle are
  // kept.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& [content, want] : cases) {
    write(f, content);
    auto got = trace_command::read_trace_lines(f, 10);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want) << content;
  }

  auto missing = trace_command::read_trace_lines(t.path() / "none", 5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "failed to open trace file " + (t.path() / "none").string() + ": No such file or directory (os error 2)");

  // The 0xFF byte sits in the second of the last two lines, which are exactly the lines the limit
  // keeps, so the read fails.
  write(f, "ok\nbad \xFF line\nok\n");
  auto bad = trace_command::read_trace_lines(f, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "failed to read trace file: stream did not contain valid UTF-8");

  auto dir = trace_command::read_trace_lines(t.path(), 2);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "failed to read trace file: Is a directory (os error 21)");
}

// A FIFO is not a regular file, so it is read through from start to end.
TEST(TraceLines, PipeIsReadThrough) {
  TempDir t;
  const fs::path fifo = t.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + (i % 3 ? "\n" : "\r\n");
  content += "tail";
  // Opening a FIFO blocks until the other end is opened too, so the writer runs on its own thread
  // and is joined once the reader is done.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  auto got = trace_command::read_trace_lines(fifo, 3);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"line 4998", "line 4999", "tail"}));
}

TEST(TraceRecords, SpanNames) {
  // span.name wins over spans. Without it, the first entry of spans with a string name is used, so
  // 7 is skipped. A non-object span, a non-array spans and a non-object record give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"span":{"name":"inner"},"spans":[{"name":"outer"}]})", "inner"},
      {R"({"span":{"x":1},"spans":[{"x":1},{"name":7},{"name":"second"}]})", "second"},
      {R"({"span":"text","spans":{"name":"no"}})", std::nullopt},
      {R"({"fields":{}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& [json, want] : cases) {
    auto v = base::json::parse(json);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(trace_command::span_name(*v), want) << json;
  }
}

class TraceViews : public testing::Test {
 protected:
  void SetUp() override {
    write(file(), R"({"span":{"name":"vakri.sandbox.run"},"fields":{"command":"bash -c x","exit.code":3}}
plain text line
{"spans":[{"name":"vakri.policy.load"}],"fields":{"command":"ls"}}
{"span":{"name":"vakri.sandbox.run"},"fields":{"command":"make","exit.code":0}}
{"fields":{"exit.code":"3"}}
{"span":{"name":"Zeta"}}
)");
  }
  fs::path file() const { return t_.path() / "trace.jsonl"; }
  std::string entries(std::uint64_t limit, std::optional<std::string> name, std::optional<std::string> command,
                      std::optional<std::int32_t> exit) {
    std::ostringstream out;
    auto r = trace_command::read_trace_entries(file(), limit, name, command, exit, out);
    EXPECT_TRUE(r.has_value());
    return out.str();
  }
  TempDir t_;
};

TEST_F(TraceViews, ListFilters) {
  const std::string run1 = R"({"span":{"name":"vakri.sandbox.run"},"fields":{"command":"bash -c x","exit.code":3}})";
  const std::string load = R"({"spans":[{"name":"vakri.policy.load"}],"fields":{"command":"ls"}})";
  const std::string run2 = R"({"span":{"name":"vakri.sandbox.run"},"fields":{"command":"make","exit.code":0}})";
  const std::string plain = "plain text line";
  EXPECT_EQ(entries(50, std::nullopt, std::nullopt, std::nullopt),
            run1 + "\n" + plain + "\n" + load + "\n" + run2 + "\n" + R"({"fields":{"exit.code":"3"}})" + "\n" +
                R"({"span":{"name":"Zeta"}})" + "\n");
  EXPECT_EQ(entries(50, "sandbox", std::nullopt, std::nullopt), run1 + "\n" + plain + "\n" + run2 + "\n");
  // An empty name matches every named record but still drops the record that has no span name.
  EXPECT_EQ(entries(50, "", std::nullopt, std::nullopt),
            run1 + "\n" + plain + "\n" + load + "\n" + run2 + "\n" + R"({"span":{"name":"Zeta"}})" + "\n");
  // Name matching is case-sensitive: "zeta" does not find "Zeta".
  EXPECT_EQ(entries(50, "zeta", std::nullopt, std::nullopt), plain + "\n");
  // The command filter is a substring test ("a" is in "bash -c x" and "make"), and records with no
  // command fail it.
  EXPECT_EQ(entries(50, std::nullopt, "a", std::nullopt), run1 + "\n" + plain + "\n" + run2 + "\n");
  // Only the numeric exit code 3 matches; the string "3" does not.
  EXPECT_EQ(entries(50, std::nullopt, std::nullopt, 3), run1 + "\n" + plain + "\n");
  // Given filters must all hold; the plain line passes all of them.
  EXPECT_EQ(entries(50, "run", "make", 0), plain + "\n" + run2 + "\n");
  // The limit counts lines from the end, not matches.
  EXPECT_EQ(entries(3, "sandbox", std::nullopt, std::nullopt), run2 + "\n");
}

// Only named records are counted, and byte order puts uppercase "Zeta" before "vakri...".
TEST_F(TraceViews, SummaryCountsByName) {
  std::ostringstream out;
  ASSERT_TRUE(trace_command::summarize_traces(file(), 200, out).has_value());
  EXPECT_EQ(out.str(), "1\tZeta\n1\tvakri.policy.load\n2\tvakri.sandbox.run\n");
  std::ostringstream tail;
  ASSERT_TRUE(trace_command::summarize_traces(file(), 2, tail).has_value());
  // The last two lines are the unnamed exit record and Zeta, so one name remains.
  EXPECT_EQ(tail.str(), "1\tZeta\n");
}

// The only match is the first of 100 lines, outside the last 50 that are read, so nothing is
// printed.
TEST(TraceViewsLimit, OnlyTheFirstOfManyMatches) {
  TempDir t;
  std::string content = R"({"span":{"name":"wanted"}})" "\n";
  for (int i = 0; i < 99; ++i) content += R"({"span":{"name":"other"}})" "\n";
  write(t.path() / "t", content);
  std::ostringstream out;
  ASSERT_TRUE(trace_command::read_trace_entries(t.path() / "t", 50, "wanted", std::nullopt, std::nullopt, out));
  EXPECT_EQ(out.str(), "");
}

// A value of only white space or invalid UTF-8 falls back to the default; leading space is not
// trimmed; an explicit path always wins.
TEST(TraceFile, DefaultPath) {
  const char* old = std::getenv("VAKRI_OTEL_FILE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VAKRI_OTEL_FILE", "   ", 1);
  EXPECT_EQ(trace_command::default_trace_file(std::nullopt), fs::path(".vakri/traces.jsonl"));
  ::setenv("VAKRI_OTEL_FILE", " /x/t.jsonl", 1);
  EXPECT_EQ(trace_command::default_trace_file(std::nullopt), fs::path(" /x/t.jsonl"));
  EXPECT_EQ(trace_command::default_trace_file(fs::path("given")), fs::path("given"));
  ::setenv("VAKRI_OTEL_FILE", "bad\xFF", 1);
  EXPECT_EQ(trace_command::default_trace_file(std::nullopt), fs::path(".vakri/traces.jsonl"));
  ::unsetenv("VAKRI_OTEL_FILE");
  EXPECT_EQ(trace_command::default_trace_file(std::nullopt), fs::path(".vakri/traces.jsonl"));
  // The caller's value is put back; when there was none, the variable stays unset.
  if (saved) ::setenv("VAKRI_OTEL_FILE", saved->c_str(), 1);
}

}  // namespace
}  // namespace vakrictl

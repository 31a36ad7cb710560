// The facade end to end: each case sets the environment, runs init in a
// fresh child process (set-up happens once per process) and reads what the
// real exporters wrote.
#include "vakri_telemetry/lib.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "vakri_telemetry/testing_support.h"

namespace vakri_telemetry {
namespace {

using namespace testing_support;
// Target used by most cases; the console case expects it verbatim after the span part of the line.
const char* const TARGET = "vakri_telemetry::lib_test";

// "2024-05-01T12:34:56.789012Z"
bool is_timestamp(std::string_view t) {
  // Each 'd' stands for any ASCII digit and every other character must match exactly, so only
  // 27-character stamps with six fractional digits and a trailing Z pass.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  }
  return true;
}

// Removes "ESC [ ... m" colour sequences.
std::string strip_colour(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Jumps to the first 'm' after the escape, and the loop's increment then steps past it. An
      // escape with no 'm' after it drops the rest of the text.
      std::size_t m = s.find('m', i);
      if (m == std::string_view::npos) break;
      i = m;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

TEST(Telemetry, WithoutExportersNothingIsInstalledOrCreated) {
  TempDir dir;
  fs::path out = dir.path() / "stdout";
  // The child exits 3 or 4 to show which check failed; with no exporter variable set, enabled()
  // must be false and spans must not record.
  int code = run_child({.cwd = dir.path(), .stdout_file = out}, [] {
    if (enabled()) ::_exit(3);
    Span span(Level::Info, TARGET, "vakri.test");
    if (span.is_recording()) ::_exit(4);
    info(TARGET, "discarded");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(slurp(out), "");
  // The working directory holds only the redirected stdout, so no exporter created a file there.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Telemetry, TraceFileIsCreatedWithItsDirectoriesDuringInit) {
  TempDir dir;
  fs::path file = dir.path() / "a" / "b" / "t.jsonl";
  // The spaces around the path check that the value is trimmed; init itself must make the two
  // missing parent directories.
  int code = run_child({.env = {{"VAKRI_OTEL_FILE", " " + file.string() + " "}}}, [&] {
    // Before anything is emitted.
    if (!fs::exists(file) || fs::file_size(file) != 0) ::_exit(3);
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(file));
}

TEST(Telemetry, TraceFileLineFormat) {
  TempDir dir;
  fs::path file = dir.path() / "t.jsonl";
  int code = run_child({.env = {{"VAKRI_OTEL_FILE", file.string()}}}, [] {
    // Duplicate names: the explicit "message" and the second "ok" are expected to be dropped, so
    // the first occurrence wins and the event's own message leads the fields.
    info("vakrictl::sandbox_snapshot", "outside", {{"exit.code", 3}, {"ok", true}, {"ratio", 0.5},
                                                  {"name", "a\"b\n\xff"}, {"counter.n", 7u},
                                                  {"message", "not a second message"}, {"ok", false}});
    // The "name" field is expected to give way to the span's real name, which the span object puts
    // last.
    Span run(Level::Info, "vakrictl::sandbox_snapshot", "vakri.sandbox.run",
             {{"command", "echo"}, {"snapshot.enabled", false}, {"name", "not the span's name"}});
    {
      Span wait(Level::Info, "vakri_sandbox", "vakri.sandbox.wait", {{"pid", 42}});
      warn("vakri_sandbox", "inner");
    }
    run.record("exit.code", 0);
    run.record("command", "echo hi");  // replaced in place, not repeated
    error("vakrictl::sandbox_snapshot", "after record");
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> lines = lines_of(file);
  // Only the three events write lines; opening and closing spans add none to this file.
  ASSERT_EQ(lines.size(), 3u);

  // Outside every span: exactly four keys, in this order, no span keys.
  base::json::Value first = parse_line(lines[0]);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(is_timestamp(first.find("timestamp")->as_string()))
      << lines[0];
  EXPECT_EQ(first.find("level")->as_string(), "INFO");
  EXPECT_EQ(first.find("target")->as_string(), "vakrictl::sandbox_snapshot");
  const base::json::Value* fields = first.find("fields");
  EXPECT_EQ(keys_of(*fields),
            (std::vector<std::string>{"message", "exit.code", "ok", "ratio", "name", "counter.n"}));
  EXPECT_EQ(fields->find("message")->as_string(), "outside");
  EXPECT_EQ(fields->find("exit.code")->as_i64(), 3);
  EXPECT_TRUE(fields->find("ok")->as_bool());
  EXPECT_EQ(fields->find("ratio")->as_double(), 0.5);
  // The invalid byte 0xff is expected as U+FFFD in UTF-8, while the quote and the newline survive
  // through JSON escaping.
  EXPECT_EQ(fields->find("name")->as_string(), "a\"b\n\xEF\xBF\xBD");
  EXPECT_EQ(fields->find("counter.n")->as_u64(), 7u);

  // Nested: "span" is the innermost, "spans" outermost first.
  const std::string run_before = R"({"command":"echo","snapshot.enabled":false,"name":"vakri.sandbox.run"})";
  const std::string wait = R"({"pid":42,"name":"vakri.sandbox.wait"})";
  EXPECT_NE(lines[1].find(R"(,"level":"WARN",)"), std::string::npos);
  // Run's own fields come before its name key; wait is both the innermost span and the last entry
  // of the list.
  EXPECT_NE(lines[1].find(R"(,"target":"vakri_sandbox","span":)" + wait + R"(,"spans":[)" +
                          run_before + "," + wait + "]}"),
            std::string::npos)
      << lines[1];

  // A field recorded on the span shows in later events' span objects only.
  const std::string run_after =
      R"({"command":"echo hi","snapshot.enabled":false,"exit.code":0,"name":"vakri.sandbox.run"})";
  EXPECT_NE(lines[2].find(R"("fields":{"message":"after record"},)"), std::string::npos) << lines[2];
  // The record call replaces command where it stood and appends exit.code before the trailing
  // name; with wait closed, run is both the span and the only list entry.
  EXPECT_NE(lines[2].find(R"("span":)" + run_after + R"(,"spans":[)" + run_after + "]}"),
            std::string::npos)
      << lines[2];
}

TEST(Telemetry, TraceFileIsAppendedTo) {
  TempDir dir;
  fs::path file = dir.path() / "t.jsonl";
  { std::ofstream(file) << "{\"old\":1}\n"; }
  ChildOptions opts{.env = {{"VAKRI_OTEL_FILE", file.string()}}};
  // Two processes with the same settings must each append rather than truncate, so the
  // pre-existing line stays first.
  ASSERT_EQ(run_child(opts, [] { info(TARGET, "one"); }), 0);
  ASSERT_EQ(run_child(opts, [] { info(TARGET, "two"); }), 0);
  std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"old\":1}");
  EXPECT_NE(lines[1].find("\"one\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"two\""), std::string::npos);
}

TEST(Telemetry, LinesQueuedAtReleaseAreWritten) {
  // The child ends right after the guard's release; without the release
  // waiting for the writer most of these lines would still be queued.
  TempDir dir;
  fs::path file = dir.path() / "t.jsonl";
  // A burst of 50,000 events, all still being written when the child returns.
  constexpr int N = 50'000;
  int code = run_child({.env = {{"VAKRI_OTEL_FILE", file.string()}}}, [] {
    for (int i = 0; i < N; ++i) info(TARGET, "burst", {{"i", i}});
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(N));
  // The last line must hold i = 49999 followed by '}', so it is complete and i is its last field.
  EXPECT_NE(lines.back().find("\"i\":" + std::to_string(N - 1) + "}"), std::string::npos);
}

TEST(Telemetry, FileKeepsWorkingAfterAGuardIsReleased) {
  TempDir dir;
  fs::path file = dir.path() / "t.jsonl";
  int code = run_child({.env = {{"VAKRI_OTEL_FILE", file.string()}}}, [] {
    info(TARGET, "before");
    { TelemetryGuard again = init("another-name"); }  // a later init changes nothing
    // Releasing the inner guard must not close the file the first init opened, so "after" is still
    // the second of two lines.
    info(TARGET, "after");
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"after\""), std::string::npos);
}

TEST(Telemetry, SpanStacksArePerThread) {
  TempDir dir;
  fs::path file = dir.path() / "t.jsonl";
  int code = run_child({.env = {{"VAKRI_OTEL_FILE", file.string()}}}, [] {
    Span outer(Level::Info, TARGET, "vakri.main");
    std::vector<std::thread> threads;
    // 4 workers × 200 events plus main's "done" give the 801 lines expected below.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        Span s(Level::Info, TARGET, "vakri.worker", {{"t", t}});
        for (int i = 0; i < 200; ++i) info(TARGET, "work", {{"t", t}});
      });
    }
    for (auto& th : threads) th.join();
    info(TARGET, "done");
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 801u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    base::json::Value v = parse_line(lines[i]);
    // Each worker's events lie in its own span only, never in main's.
    std::int64_t t = *v.find("fields")->find("t")->as_i64();
    EXPECT_EQ(*v.find("span")->find("t")->as_i64(), t);
    // One entry means a worker's stack holds only its own span, even though main's span was open
    // when the thread started.
    EXPECT_EQ(v.find("spans")->as_array().size(), 1u);
  }
  // main's span has no fields, so its object holds only the name.
  EXPECT_NE(lines.back().find(R"("spans":[{"name":"vakri.main"}])"), std::string::npos);
}

TEST(Telemetry, ForkedChildEmitsNothing) {
  TempDir dir;
  fs::path file = dir.path() / "t.jsonl";
  int code = run_child({.env = {{"VAKRI_OTEL_FILE", file.string()}}}, [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Its copy of the queue has no writer thread; it must stay off.
      ::_exit(enabled() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child's exit status is logged, so the single line shows that the child saw enabled() as
    // false and wrote nothing itself.
    info(TARGET, "parent", {{"child", WEXITSTATUS(status)}});
  });
  ASSERT_EQ(code, 0);
  std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("child":0)"), std::string::npos);
}

TEST(Telemetry, ConsoleLinesAndColour) {
  // Each case lists the environment, whether a line is expected and whether it carries ESC colour
  // codes: a padded, upper-case "YES" is accepted, a non-empty NO_COLOR turns colour off, an empty
  // one does not, and "on" enables nothing.
  struct Case {
    std::map<std::string, std::string> env;
    bool lines;
    bool colour;
  } cases[] = {
      {{{"VAKRI_OTEL_CONSOLE", " YES "}}, true, true},
      {{{"VAKRI_OTEL_CONSOLE", "1"}, {"NO_COLOR", "1"}}, true, false},
      {{{"VAKRI_OTEL_CONSOLE", "true"}, {"NO_COLOR", ""}}, true, true},
      {{{"VAKRI_OTEL_CONSOLE", "on"}}, false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::path out = dir.path() / "stdout";
    ASSERT_EQ(run_child({.env = c.env, .stdout_file = out}, [] {
                Span s(Level::Info, TARGET, "vakri.policy.resolve", {{"policy.profile", "balanced"}});
                warn(TARGET, "hello", {{"exit.code", 2}});
              }),
              0);
    std::string text = slurp(out);
    // Colour is checked on the raw text, before any stripping.
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colour) << text;
    if (!c.lines) {
      EXPECT_EQ(text, "");
      continue;
    }
    // Strip colour to check the items of the line.
    std::string plain = strip_colour(text);
    // 27 is the timestamp's length; after it come two spaces, the padded level, the span with its
    // fields, the target, the message and the event's fields.
    EXPECT_TRUE(plain.size() > 27 && is_timestamp(plain.substr(0, 27)) &&
                plain.substr(27) ==
                    "  WARN vakri.policy.resolve{policy.profile=balanced}: vakri_telemetry::lib_test: hello "
                    "exit.code=2\n")
        << plain;
  }
}

}  // namespace
}  // namespace vakri_telemetry

// Telemetry of the real binary: the trace file set-up and OTLP export.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The collector stand-in (tests/fakes/otlp_collector) as a child process.
class Collector {
 public:
  // Starts the fake collector with a port file and an output file inside its own temporary
  // directory. It then checks for the port file up to 5000 times at 2 ms intervals, about 10
  // seconds. If the port file never appears, port_ stays 0 and a failure is recorded.
  explicit Collector(std::vector<std::string> extra = {}) {
    fs::path binary = fs::path(e2e::required_env("VAKRI_BUILD_DIR")) / "tests/fakes/otlp_collector/otlp_collector";
    std::vector<std::string> args = {binary.string(), "--port-file", (dir_ / "port").string(), "--out",
                                     out().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 5000 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(2ms);
    port_ = fs::exists(dir_ / "port") ? std::stoi(e2e::read_file(dir_ / "port")) : 0;
    EXPECT_GT(port_, 0) << "collector did not start: " << binary;
  }
  // Kills and reaps the collector. spans() must be read before this runs, because dir_ and its
  // files are removed right after.
  ~Collector() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path out() const { return dir_ / "spans.jsonl"; }
  // Parses one JSON object per line of the output file. Unparsable lines fail the test and are
  // skipped, and a missing file gives no spans.
  std::vector<base::json::Value> spans() const {
    std::vector<base::json::Value> result;
    if (!fs::exists(out())) return result;
    std::istringstream in(e2e::read_file(out()));
    for (std::string line; std::getline(in, line);) {
      auto v = base::json::parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) result.push_back(*v);
    }
    return result;
  }

 private:
  // Members are destroyed after the destructor body has killed the collector, so these files are
  // removed only once nothing writes to them.
  e2e::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Telemetry, TraceFileAndItsDirectoriesExistEvenForHelp) {
  e2e::TempDir d;
  fs::path file = d / "a/b/t.jsonl";
  // The nested a/b directories do not exist beforehand, so the binary must create them as well as
  // the file, even for a run that only prints help.
  auto r = e2e::run_vakrictl({"--help"}, {.env = {{"VAKRI_OTEL_FILE", file.string()}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Telemetry, WithoutExportersNothingIsWritten) {
  e2e::TempDir d;
  // With every exporter variable removed, the run must leave its empty working directory
  // untouched.
  auto r = e2e::run_vakrictl({"--help"}, {.unset_env = {"VAKRI_OTEL_FILE", "VAKRI_OTEL_CONSOLE",
                                                        "OTEL_EXPORTER_OTLP_ENDPOINT"},
                                          .cwd = d.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(fs::is_empty(d.path()));
}

TEST(Telemetry, UnreachableOrHangingCollectorLeavesExitCodesAlone) {
  // This collector delays its replies by 60000 ms, longer than the exporter timeout set below.
  Collector hanging({"--delay-ms", "60000"});
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--help"}, 0},
      {{"--no-such-option"}, 2},
      {{"--print-policy"}, 0},
  };
  // The first endpoint is port 1 on loopback; the second accepts connections but does not reply
  // within the timeout.
  for (const std::string& endpoint : {std::string("http://127.0.0.1:1"), hanging.endpoint()}) {
    for (const Case& c : cases) {
      // OTEL_EXPORTER_OTLP_TIMEOUT is in milliseconds, so export gives up after 300 ms. The
      // 30-second run limit turns a hang into a failed test instead of a stuck suite.
      auto r = e2e::run_vakrictl(c.args, {.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint},
                                                  {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"}},
                                          .timeout_seconds = 30});
      // Exit code 0 for help and print-policy, and 2 for an unknown option, must hold whichever
      // endpoint is set.
      EXPECT_EQ(r.exit_code, c.code) << endpoint << " " << c.args[0] << "\n" << r.err;
    }
  }
}

// Returns the first span whose name matches, or null.
const base::json::Value* find_span(const std::vector<base::json::Value>& spans, std::string_view name) {
  for (const auto& s : spans)
    if (s.find("name") && s.find("name")->as_string() == name) return &s;
  return nullptr;
}

// Yields a visible placeholder instead of failing when v is null or the key is absent or not a
// string, so a mismatch shows which key was missing.
std::string text(const base::json::Value* v, std::string_view key) {
  const base::json::Value* m = v ? v->find(key) : nullptr;
  return m != nullptr && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

TEST(Telemetry, PrintPolicyExportsTheResolveSpan) {
  Collector collector;
  e2e::TempDir d;
  // Unsetting the service variables means the resource attributes checked below come from the
  // binary itself.
  auto r = e2e::run_vakrictl({"--print-policy"}, {.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}},
                                                  .unset_env = {"OTEL_SERVICE_NAME", "OTEL_RESOURCE_ATTRIBUTES"},
                                                  .cwd = d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<base::json::Value> spans = collector.spans();
  const base::json::Value* resolve = find_span(spans, "vakri.policy.resolve");
  ASSERT_NE(resolve, nullptr) << e2e::read_file(collector.out());
  // No --profile is given, so the span records the profile the run resolved to.
  EXPECT_EQ(text(resolve->find("attributes"), "policy.profile"), "balanced");
  // The collector stores the request path and content type alongside each span.
  EXPECT_EQ(text(resolve, "path"), "/v1/traces");
  EXPECT_EQ(text(resolve, "content_type"), "application/x-protobuf");
  const base::json::Value* resource = resolve->find("resource");
  EXPECT_EQ(text(resource, "service.name"), "vakri-core");
  EXPECT_EQ(text(resource, "service.namespace"), "vakri");
  EXPECT_EQ(text(resource, "service.version"), "0.2.0");
}

// The one event every exporting run can be made to emit: the shutdown
// failure, with the collector gone. Its line shows the file format.
TEST(Telemetry, TraceFileLineOfAFailedShutdown) {
  e2e::TempDir d;
  fs::path file = d / "t.jsonl";
  e2e::write_file(file, "{\"earlier\":true}\n");
  auto r = e2e::run_vakrictl({"--print-policy"}, {.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:1"},
                                                          {"VAKRI_OTEL_FILE", file.string()}},
                                                  .cwd = d.path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream in(e2e::read_file(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");  // appended, never truncated
  const std::string& last = lines.back();
  auto v = base::json::parse(last);
  ASSERT_TRUE(v.has_value()) << last;
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.key);
  // Key order is checked, not just presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"})) << last;
  EXPECT_EQ(last.rfind(R"({"timestamp":")", 0), 0u);
  const std::string ts = v->find("timestamp")->as_string();
  // 27 characters fit the form YYYY-MM-DDTHH:MM:SS.ffffffZ: 19 for date and time, a dot, six
  // fraction digits and Z. The separators sit at offsets 4, 7, 10, 13, 16, 19 and 26.
  EXPECT_EQ(ts.size(), 27u);
  EXPECT_EQ(ts.substr(4, 1) + ts.substr(7, 1) + ts.substr(10, 1) + ts.substr(13, 1) + ts.substr(16, 1) +
                ts.substr(19, 1) + ts.substr(26, 1),
            "--T::.Z");
  // The error text itself varies, so the match stops where the err value begins.
  EXPECT_NE(last.find(R"(","level":"DEBUG","fields":{"message":"telemetry shutdown failed","err":")"),
            std::string::npos)
      << last;
  EXPECT_TRUE(last.ends_with(R"(},"target":"vakri_telemetry"})")) << last;
}

TEST(Telemetry, ARunExportsItsSpanWithTheChildSpansBeneath) {
  Collector collector;
  e2e::TempDir d;
  // The command's status 3 must come back unchanged while spans are being exported.
  auto r = e2e::run_vakrictl({"--", "/bin/sh", "-c", "exit 3"},
                             {.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}}, .cwd = d.path()});
  ASSERT_EQ(r.exit_code, 3) << r.err;
  std::vector<base::json::Value> spans = collector.spans();
  const base::json::Value* run = find_span(spans, "vakri.sandbox.run");
  const base::json::Value* spawn = find_span(spans, "vakri.sandbox.spawn");
  ASSERT_TRUE(run && spawn) << e2e::read_file(collector.out());
  // The run span is the root, so its parent id is empty.
  EXPECT_EQ(text(run, "parent_span_id"), "");
  // spawn must be a direct child of run within the same trace.
  EXPECT_EQ(text(spawn, "parent_span_id"), text(run, "span_id"));
  EXPECT_EQ(text(spawn, "trace_id"), text(run, "trace_id"));
  EXPECT_EQ(run->find("attributes")->find("exit.code")->as_i64(), 3);  // recorded after the child ended
  EXPECT_EQ(text(run->find("attributes"), "command"), "/bin/sh");
  // Every other span of the run hangs below the run span too.
  for (const auto& s : spans) {
    std::string name = text(&s, "name");
    if (name.rfind("vakri.sandbox.", 0) == 0 && name != "vakri.sandbox.run") {
      EXPECT_EQ(text(&s, "trace_id"), text(run, "trace_id")) << name;
    }
  }
}

}  // namespace

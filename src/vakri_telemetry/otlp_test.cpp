// OTLP export against the collector stand-in (tests/fakes/otlp_collector),
// a separate process that decodes the requests with the protobuf runtime.
#include "vakri_telemetry/otlp.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vakri_telemetry/testing_support.h"

namespace vakri_telemetry {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs the fake collector as a child process on a port it picks itself, and reads back what it
// received as JSON lines in a temporary directory.
class Collector {
 public:
  explicit Collector(std::vector<std::string> extra = {}) {
    // Without the build directory no binary can be found: the failure is recorded, pid_ stays -1
    // and port_ stays 0.
    const char* build = std::getenv("VAKRI_BUILD_DIR");
    if (build == nullptr) {
      ADD_FAILURE() << "VAKRI_BUILD_DIR is not set; run through ctest";
      return;
    }
    std::string binary = (fs::path(build) / "tests/fakes/otlp_collector/otlp_collector").string();
    std::vector<std::string> args = {binary, "--port-file", (dir_.path() / "port").string(), "--out",
                                     out().string()};
    // Extra flags go after the fixed ones, e.g. --status 503 or --delay-ms 60000.
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    // In the child: replace the process with the collector; _exit(127) ends a failed execv without
    // running atexit handlers or destructors in the copy.
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Polls up to 5000 × 2 ms = 10 s for the collector to write its port file.
    for (int i = 0; i < 5000 && !fs::exists(dir_.path() / "port"); ++i) std::this_thread::sleep_for(2ms);
    // atoi yields 0 for a missing or empty file, which the check below reports.
    port_ = std::atoi(slurp(dir_.path() / "port").c_str());
    EXPECT_GT(port_, 0) << "collector did not start: " << binary;
  }
  // SIGKILL then waitpid reaps the child; nothing is signalled when no child was started.
  ~Collector() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path out() const { return dir_.path() / "spans.jsonl"; }
  // Each line of the output file is one received span, parsed into one JSON value.
  std::vector<base::json::Value> spans() const {
    std::vector<base::json::Value> out_spans;
    for (const std::string& line : lines_of(out())) out_spans.push_back(parse_line(line));
    return out_spans;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// First span with that name, or null; every span is expected to carry a name member.
const base::json::Value* find_span(const std::vector<base::json::Value>& spans, std::string_view name) {
  for (const auto& s : spans)
    if (s.find("name")->as_string() == name) return &s;
  return nullptr;
}

// A missing or non-string member becomes a placeholder text, so comparisons fail with a readable
// value instead of crashing.
std::string text(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<missing " + std::string(key) + ">";
}

TEST(OtlpExport, SpansArriveParentedWithResourceAndEvents) {
  Collector collector;
  // Two extra slashes on the endpoint; each span must still arrive on /v1/traces. The child ends
  // with 3 after releasing the guard.
  int code = run_child({.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint() + "//"}}, .exit_code = 3}, [] {
    // A second set-up with another name changes nothing; its guard lives on.
    TelemetryGuard again = init("another-name");
    // Emitted outside any span, so it belongs to none of the three exported spans.
    info("vakri_telemetry::otlp_test", "outside every span: nowhere to go");
    {
      Span resolve(Level::Info, "vakri_sandbox::resolve", "vakri.policy.resolve",
                   {{"policy.profile", "balanced"}, {"policy.allowed_paths", 2}});
    }
    // Opened after resolve has closed, so it starts a new root rather than a child of resolve.
    Span run(Level::Info, "vakrictl::sandbox_snapshot", "vakri.sandbox.run", {{"command", "echo"}});
    {
      Span spawn(Level::Info, "vakri_sandbox", "vakri.sandbox.spawn", {{"args", "hello"}});
      warn("vakri_sandbox", "spawned", {{"pid", 77}, {"ok", true}});
    }
    info("vakrictl::sandbox_snapshot", "child done");
    run.record("exit.code", 0);
  });
  EXPECT_EQ(code, 3);  // exporting leaves the exit code alone

  std::vector<base::json::Value> spans = collector.spans();
  // Exactly three: resolve, run and spawn; the log events do not become spans of their own.
  ASSERT_EQ(spans.size(), 3u);
  for (const auto& s : spans) {
    EXPECT_EQ(text(s, "path"), "/v1/traces");
    EXPECT_EQ(text(s, "content_type"), "application/x-protobuf");
    EXPECT_EQ(text(s, "scope"), "vakri.telemetry");
    const base::json::Value* r = s.find("resource");
    EXPECT_EQ(text(*r, "service.name"), "vakri-core");
    EXPECT_EQ(text(*r, "service.namespace"), "vakri");
    EXPECT_EQ(text(*r, "service.version"), "0.2.0");
    EXPECT_EQ(text(*r, "telemetry.sdk.language"), "cpp");
    // Two characters per byte of the 16-byte trace id and the 8-byte span id.
    EXPECT_EQ(s.find("trace_id")->as_string().size(), 32u);
    EXPECT_EQ(s.find("span_id")->as_string().size(), 16u);
    EXPECT_LE(*s.find("start")->as_u64(), *s.find("end")->as_u64());
  }
  const auto* resolve = find_span(spans, "vakri.policy.resolve");
  const auto* run = find_span(spans, "vakri.sandbox.run");
  const auto* spawn = find_span(spans, "vakri.sandbox.spawn");
  ASSERT_TRUE(resolve && run && spawn);

  EXPECT_EQ(text(*resolve->find("attributes"), "policy.profile"), "balanced");
  EXPECT_EQ(resolve->find("attributes")->find("policy.allowed_paths")->as_i64(), 2);
  // For a root the collector reports an empty parent id, not the placeholder.
  EXPECT_EQ(text(*resolve, "parent_span_id"), "");
  EXPECT_EQ(text(*run, "parent_span_id"), "");
  // Each root starts its own trace.
  EXPECT_NE(text(*resolve, "trace_id"), text(*run, "trace_id"));
  // spawn was opened while run was entered, so run is its parent and they share a trace.
  EXPECT_EQ(text(*spawn, "parent_span_id"), text(*run, "span_id"));
  EXPECT_EQ(text(*spawn, "trace_id"), text(*run, "trace_id"));

  const base::json::Value* attrs = run->find("attributes");
  EXPECT_EQ(attrs->find("exit.code")->as_i64(), 0);  // recorded after opening
  EXPECT_EQ(text(*attrs, "command"), "echo");
  // Besides the fields given at opening, the span carries its target and source location as
  // attributes.
  EXPECT_EQ(text(*attrs, "target"), "vakrictl::sandbox_snapshot");
  EXPECT_EQ(text(*attrs, "code.module.name"), "vakrictl::sandbox_snapshot");
  EXPECT_NE(text(*attrs, "code.file.path").find("otlp_test.cpp"), std::string::npos);
  for (const char* key : {"code.line.number", "thread.id", "busy_ns", "idle_ns"})
    EXPECT_TRUE(attrs->find(key) && attrs->find(key)->is_integer()) << key;
  ASSERT_EQ(run->find("events")->as_array().size(), 1u);  // its own event, not its child's
  EXPECT_EQ(text(run->find("events")->as_array()[0], "name"), "child done");
  EXPECT_EQ(resolve->find("events")->as_array().size(), 0u);

  const auto& events = spawn->find("events")->as_array();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0], "name"), "spawned");
  const base::json::Value* ea = events[0].find("attributes");
  EXPECT_EQ(ea->find("pid")->as_i64(), 77);
  EXPECT_TRUE(ea->find("ok")->as_bool());
  // Event attributes also carry the event's level and target.
  EXPECT_EQ(text(*ea, "level"), "WARN");
  EXPECT_EQ(text(*ea, "target"), "vakri_sandbox");
}

TEST(OtlpExport, LargeVolumesGoOutInBatchesAndAllArrive) {
  Collector collector;
  // With the default batch size of 512, 1300 spans need at least three requests: 512 + 512 + 276.
  constexpr int N = 1300;  // more than two requests' worth
  ASSERT_EQ(run_child({.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                               {"OTEL_SERVICE_NAME", "batch-test"}}},
                      [] {
                        // Each span opens and closes within one iteration.
                        for (int i = 0; i < N; ++i) Span s(Level::Info, "t", "vakri.test.span", {{"i", i}});
                      }),
            0);
  std::vector<base::json::Value> spans = collector.spans();
  ASSERT_EQ(spans.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(text(*spans[0].find("resource"), "service.name"), "batch-test");
  std::vector<bool> seen(N);
  // Marks each index by its i attribute; with exactly N spans, N marks mean no index is missing or
  // repeated.
  for (const auto& s : spans) seen[static_cast<std::size_t>(*s.find("attributes")->find("i")->as_i64())] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), N);
}

// A port on which nothing listens.
int closed_port() {
  // With sin_port left zero, bind lets the kernel choose a free loopback port; after close nothing
  // listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(OtlpExport, GzipCompressionAndHeadersFromTheEnvironment) {
  Collector collector;
  // Compression and headers come only from the environment, and the header value is
  // percent-encoded.
  ASSERT_EQ(run_child({.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                               {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                               {"OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=a%20b"}}},
                      [] { Span s(Level::Info, "t", "vakri.test.gzip", {{"pad", std::string(4000, 'x')}}); }),
            0);
  std::vector<base::json::Value> spans = collector.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(text(spans[0], "content_encoding"), "gzip");
  // %20 is decoded to a space before the header is sent.
  EXPECT_EQ(text(*spans[0].find("headers"), "x-tenant"), "a b");
  // The 4000-character value survives compression and decompression intact.
  EXPECT_EQ(text(*spans[0].find("attributes"), "pad"), std::string(4000, 'x'));
}

TEST(OtlpExport, UnreachableOrFailingCollectorOnlyEmitsADebugEvent) {
  // Answers every request with HTTP 503.
  Collector refusing({"--status", "503"});
  struct Case {
    std::string endpoint;
    const char* err_part;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port()), "ExportFailed"},
      {refusing.endpoint(), "HTTP status 503"},
  };
  // The first case has its connection refused and the second gets an error status; both must keep
  // exit code 5 and leave a single DEBUG line in the trace file naming the cause.
  for (const Case& c : cases) {
    TempDir dir;
    fs::path file = dir.path() / "t.jsonl";
    int code = run_child({.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint}, {"VAKRI_OTEL_FILE", file.string()}},
                          .exit_code = 5},
                         [] { Span s(Level::Info, "t", "vakri.test"); });
    EXPECT_EQ(code, 5);
    std::vector<std::string> lines = lines_of(file);
    // The file holds only the shutdown failure event.
    ASSERT_EQ(lines.size(), 1u) << c.endpoint;
    base::json::Value v = parse_line(lines[0]);
    EXPECT_EQ(text(v, "level"), "DEBUG");
    EXPECT_EQ(text(v, "target"), "vakri_telemetry");
    EXPECT_EQ(text(*v.find("fields"), "message"), "telemetry shutdown failed");
    EXPECT_NE(text(*v.find("fields"), "err").find(c.err_part), std::string::npos) << lines[0];
  }
}

TEST(OtlpExport, HangingCollectorDelaysExitOnlyByTheExportTimeout) {
  Collector hanging({"--delay-ms", "60000"});
  auto start = std::chrono::steady_clock::now();
  // A 300 ms export time-out against a collector that stalls for a minute.
  int code = run_child({.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", hanging.endpoint()},
                                {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"}},
                        .exit_code = 4},
                       [] { Span s(Level::Info, "t", "vakri.test"); });
  EXPECT_EQ(code, 4);
  // Far below the collector's one-minute stall: the bound held.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(hanging.spans().size(), 1u);  // it did get there
}

TEST(OtlpProvider, RefusesEndpointsNoExporterCanUse) {
  // Refused: slashes only, empty, a non-http scheme, no scheme, no host, an empty host before a
  // path, and a space in the host.
  for (const char* endpoint : {"///", "", "ftp://h:1", "127.0.0.1:4318", "http://", "http:///v1/traces",
                               "http://bad host"}) {
    EXPECT_EQ(otlp::otlp_provider(endpoint, {}), nullptr) << endpoint;
  }
  auto p = otlp::otlp_provider("HTTPS://collector.example:4318/", {});
  ASSERT_NE(p, nullptr);
  // The scheme keeps its case and the trailing slash is not doubled before /v1/traces.
  EXPECT_EQ(p->url(), "HTTPS://collector.example:4318/v1/traces");
}

TEST(OtlpResource, OwnAttributesOverrideTheEnvironment) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=ci,service.namespace=other,note=a%2Cb", 1);
  // build_resource reads the variable during the call, so it is set just before and removed right
  // after.
  otlp::Attributes r = otlp::build_resource("vakri-core");
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  auto get = [&](std::string_view k) -> std::string {
    for (const auto& kv : r)
      if (kv.key == k) return kv.value.s;
    return "<missing>";
  };
  EXPECT_EQ(get("deployment.environment"), "ci");
  // %2C decodes to a comma, so the escaped comma does not split the list.
  EXPECT_EQ(get("note"), "a,b");
  // The environment's service.namespace=other loses to the resource's own value.
  EXPECT_EQ(get("service.namespace"), "vakri");
  EXPECT_EQ(get("service.name"), "vakri-core");
  EXPECT_EQ(get("telemetry.sdk.language"), "cpp");
  // The resource's own service.name replaces the default rather than adding a second entry.
  std::size_t names = std::count_if(r.begin(), r.end(), [](const auto& kv) { return kv.key == "service.name"; });
  EXPECT_EQ(names, 1u);
}

}  // namespace
}  // namespace vakri_telemetry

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
  ~Collector() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path out() const { return dir_ / "spans.jsonl"; }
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
  e2e::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Telemetry, TraceFileAndItsDirectoriesExistEvenForHelp) {
  e2e::TempDir d;
  fs::path file = d / "a/b/t.jsonl";
  auto r = e2e::run_vakrictl({"--help"}, {.env = {{"VAKRI_OTEL_FILE", file.string()}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(Telemetry, WithoutExportersNothingIsWritten) {
  e2e::TempDir d;
  auto r = e2e::run_vakrictl({"--help"}, {.unset_env = {"VAKRI_OTEL_FILE", "VAKRI_OTEL_CONSOLE",
                                                        "OTEL_EXPORTER_OTLP_ENDPOINT"},
                                          .cwd = d.path()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(fs::is_empty(d.path()));
}

TEST(Telemetry, UnreachableOrHangingCollectorLeavesExitCodesAlone) {
  Collector hanging({"--delay-ms", "60000"});
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"--help"}, 0},
      {{"--no-such-option"}, 2},
      {{"--print-policy"}, 0},
  };
  for (const std::string& endpoint : {std::string("http://127.0.0.1:1"), hanging.endpoint()}) {
    for (const Case& c : cases) {
      auto r = e2e::run_vakrictl(c.args, {.env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint},
                                                  {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"}},
                                          .timeout_seconds = 30});
      EXPECT_EQ(r.exit_code, c.code) << endpoint << " " << c.args[0] << "\n" << r.err;
    }
  }
}

}  // namespace

// Launch overhead of a confined command: vakrictl's strict run and the bare
// launcher against an unconfined /bin/true and against bubblewrap's
// read-only bind of the root. Prints the ratios at the end of the run; the
// target is the strict run within 2x of bubblewrap.
//
// The vakrictl binary is taken from VAKRI_BINARY, else build/vakrictl next to
// this program's directory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vakri_sandbox/sandboxed_child.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path vakrictl_binary() {
  if (const char* env = std::getenv("VAKRI_BINARY")) return env;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "vakrictl";
}

// Runs argv to completion with its output discarded; false on any failure.
bool run(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void bench_command(benchmark::State& state, const std::vector<std::string>& argv) {
  if (!run(argv)) {
    state.SkipWithError(("cannot run " + argv[0]).c_str());
    return;
  }
  for (auto _ : state) {
    if (!run(argv)) state.SkipWithError("run failed");
  }
}

void BM_BinTrue(benchmark::State& state) { bench_command(state, {"/bin/true"}); }
void BM_Bwrap(benchmark::State& state) { bench_command(state, {"bwrap", "--ro-bind", "/", "/", "true"}); }
void BM_VakrictlStrict(benchmark::State& state) {
  bench_command(state, {vakrictl_binary().string(), "--profile", "strict", "--", "true"});
}

// The launcher alone, without the program's start-up and policy resolution.
void BM_SpawnSandboxed(benchmark::State& state) {
  vakri_sandbox::SandboxPolicy policy;
  policy.write_paths = {fs::current_path()};
  policy.net_block = true;
  for (auto _ : state) {
    vakri_sandbox::ChildCommand command;
    command.program = "/bin/true";
    auto child = vakri_sandbox::spawn_sandboxed(command, policy);
    if (!child || child->wait().value_or(-1) != 0) {
      state.SkipWithError("launch failed");
      return;
    }
  }
}

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bwrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VakrictlStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnSandboxed)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean time per iteration so the ratios can be
// printed after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto get = [&](const char* name) {
      auto it = times_.find(name);
      return it == times_.end() ? 0.0 : it->second;
    };
    double t = get("BM_BinTrue"), b = get("BM_Bwrap"), v = get("BM_VakrictlStrict"), s = get("BM_SpawnSandboxed");
    if (t > 0 && v > 0) std::printf("vakrictl strict / /bin/true: %.2fx\n", v / t);
    if (b > 0 && v > 0) std::printf("vakrictl strict / bwrap:     %.2fx (target <= 2x)\n", v / b);
    if (b > 0 && s > 0) std::printf("spawn_sandboxed / bwrap:     %.2fx\n", s / b);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

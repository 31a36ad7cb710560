// Round-trip latency of the control socket: one query_policy per connection
// against a live server, as `policy query` and the shell make them. Reports
// the p50 and p99 of 10,000 queries besides Google Benchmark's mean.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "vakri_sandbox/control_client.h"
#include "vakri_sandbox/control_server.h"

namespace {

namespace control = vakri_sandbox::control;

// Starts one control server on a socket in a fresh temporary directory, then times each
// query_policy call on the wall clock, so the percentiles below come from these samples and not
// from the library's own timing.
void BM_ControlQueryRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/vakri-ctl-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  vakri_sandbox::SandboxPolicy policy;
  policy.read_paths = {"/", dir};
  policy.write_paths = {dir};
  policy.blocked_commands = {"rm", "dd", "sudo"};
  auto shared = control::ControlState::create(policy, std::make_shared<vakri_sandbox::SharedNetAllow>());
  const auto socket = dir / "vakri-ctl-bench.sock";
  auto server = control::start_control_socket(socket, shared);
  // If the server cannot start, the benchmark is skipped before any iteration runs and nothing is
  // timed.
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  std::vector<double> micros;
  micros.reserve(10000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = control::query_policy(socket);
    auto t1 = std::chrono::steady_clock::now();
    // A failed query ends the loop, and the samples already taken still feed the percentiles.
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    // For 10,000 sorted samples, p50 is index 5,000 and p99 is min(9,999, 9,900) = 9,900. The min
    // keeps a single sample at index 0.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  // Releases the server before the directory that holds its socket is removed.
  server->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ControlQueryRoundTrip)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

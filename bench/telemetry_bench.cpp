// Cost of one traced event for the emitting thread with the trace-file
// exporter on. The file is /dev/null so that the numbers show the emitter's
// side (formatting and queueing) rather than the disk; the writer thread
// still runs and drains the queue. With eight emitters the writer may fall
// behind: lines are then dropped, never waited for ("dropped" counter).
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "vakri_telemetry/lib.h"

namespace {

namespace tel = vakri_telemetry;
constexpr const char* TARGET = "vakri_sandbox::net_proxy";

void BM_TracedEvent(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    tel::info(TARGET, "connection accepted", {{"peer.port", 443}, {"counter.connections", ++i}, {"host", "example.test"}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedEvent)->Threads(1)->Threads(8)->UseRealTime();

void BM_TracedEventInsideSpans(benchmark::State& state) {
  tel::Span run(tel::Level::Info, "vakrictl::sandbox_snapshot", "vakri.sandbox.run",
                {{"command", "cargo"}, {"cwd", "/work/project"}, {"network.mode", "proxy"}});
  tel::Span wait(tel::Level::Info, "vakri_sandbox", "vakri.sandbox.wait", {{"pid", 4242}});
  for (auto _ : state) {
    tel::debug("vakri_sandbox", "child still running", {{"elapsed_ms", 12}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedEventInsideSpans)->Threads(1)->Threads(8)->UseRealTime();

void BM_SpanOpenClose(benchmark::State& state) {
  for (auto _ : state) {
    tel::Span s(tel::Level::Info, "vakri_sandbox", "vakri.sandbox.kill", {{"pid", 4242}});
    benchmark::DoNotOptimize(&s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpanOpenClose)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VAKRI_OTEL_FILE", "/dev/null", 1);
  ::unsetenv("VAKRI_OTEL_CONSOLE");
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  tel::TelemetryGuard guard = tel::init("vakri-bench");
  if (!tel::enabled()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

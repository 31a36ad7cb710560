// Cost of a traced span for the emitting thread: telemetry off, then with the
// OTLP exporter on. Both phases run in one process, "off" before init, since
// set-up happens once. The collector is a minimal HTTP sink on 127.0.0.1 that
// accepts every export; the batches leave from the export thread, so the
// numbers show what the program's own threads pay. When the sink falls behind,
// finished spans beyond the queue are dropped, never waited for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "vakri_telemetry/lib.h"

namespace {

namespace tel = vakri_telemetry;

void BM_Span(benchmark::State& state) {
  for (auto _ : state) {
    tel::Span run(tel::Level::Info, "vakrictl::sandbox_snapshot", "vakri.sandbox.run",
                  {{"command", "cargo"}, {"cwd", "/work/project"}, {"network.mode", "proxy"}});
    tel::debug("vakri_sandbox", "child still running", {{"elapsed_ms", 12}});
    run.record("exit.code", 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Span)->Name("Off/BM_Span")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Span)->Name("Otlp/BM_Span")->Threads(1)->Threads(8)->UseRealTime();

// Reads each request (headers, then Content-Length bytes) and answers 200.
int start_sink() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) return -1;
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([fd] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      for (;;) {
        std::size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t cl = 0;
          std::size_t p = in.find("Content-Length:");
          if (p == std::string::npos) p = in.find("content-length:");
          if (p != std::string::npos && p < end) cl = std::strtoul(in.c_str() + p + 15, nullptr, 10);
          if (in.size() >= end + 4 + cl) {
            in.erase(0, end + 4 + cl);
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n";
            if (::write(c, reply, sizeof reply - 1) < 0) break;
            continue;
          }
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("VAKRI_OTEL_FILE");
  ::unsetenv("VAKRI_OTEL_CONSOLE");
  ::unsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  benchmark::Initialize(&argc, argv);
  // One reporter for both phases: the library's default one does not
  // survive a second run.
  benchmark::BenchmarkReporter* reporter = benchmark::CreateDefaultDisplayReporter();
  benchmark::RunSpecifiedBenchmarks(reporter, "^Off/");

  int port = start_sink();
  if (port <= 0) return 1;
  std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", endpoint.c_str(), 1);
  tel::TelemetryGuard guard = tel::init("vakri-bench");
  if (!tel::enabled()) return 1;
  benchmark::RunSpecifiedBenchmarks(reporter, "^Otlp/");
  benchmark::Shutdown();
  return 0;
}

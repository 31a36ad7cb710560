// Cost of git snapshots on a large workspace, and of the trace tail.
//
// The repository fixture has 100,000 committed files, 20,000 of them
// rewritten afterwards so that `git diff --binary` produces about 100 MB.
// (git maps every changed file at once, so rewriting all 100,000 would hit
// the kernel's default limit of 65,530 mappings.)
// Building it takes a while; set VAKRI_BENCH_SNAPSHOT_REPO to a directory to
// keep it between runs (it is built there when missing).
//
// Counters: peak_rss_mb is this process's peak resident size (the captured
// texts live here), git_peak_rss_mb the largest git child's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/process.h"
#include "vakrictl/sandbox_snapshot.h"
#include "vakrictl/snapshot_command.h"

namespace {

namespace fs = std::filesystem;
namespace snap = vakrictl::sandbox_snapshot;

constexpr int FILES = 100000;
constexpr int PER_DIR = 100;
constexpr int CHANGED = 20000;
constexpr std::size_t FILE_BYTES = 480;
constexpr std::size_t CHANGED_BYTES = 4480;

bool git(const fs::path& dir, std::vector<std::string> args) {
  base::process::Command cmd;
  cmd.argv = {"git", "-C", dir.string(), "-c", "user.name=b", "-c", "user.email=b@example.com"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.set["GIT_CONFIG_NOSYSTEM"] = "1";
  cmd.set["GIT_CONFIG_GLOBAL"] = "/dev/null";
  auto r = base::process::run(cmd);
  if (!r || !r->success()) {
    std::cerr << "git " << args[0] << " failed: " << (r ? r->stderr_data : r.error().message) << "\n";
    return false;
  }
  return true;
}

void write_files(const fs::path& repo, char fill, int count, std::size_t bytes) {
  for (int i = 0; i < count; ++i) {
    fs::path dir = repo / ("d" + std::to_string(i / PER_DIR));
    if (i % PER_DIR == 0) fs::create_directories(dir);
    std::string line(79, fill);
    line.push_back('\n');
    std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
    for (std::size_t n = 0; n < bytes; n += line.size()) out << line;
  }
}

fs::path fixture() {
  static fs::path repo = [] {
    fs::path p;
    if (const char* keep = std::getenv("VAKRI_BENCH_SNAPSHOT_REPO")) p = keep;
    else p = fs::temp_directory_path() / ("snapshot-bench-" + std::to_string(::getpid()));
    if (fs::exists(p / ".git")) return p;
    std::cerr << "building the fixture repository in " << p << " ...\n";
    fs::create_directories(p);
    if (!git(p, {"init", "-q"})) std::abort();
    write_files(p, 'a', FILES, FILE_BYTES);
    if (!git(p, {"add", "-A"}) || !git(p, {"commit", "-q", "-m", "fixture"})) std::abort();
    write_files(p, 'b', CHANGED, CHANGED_BYTES);
    if (!std::getenv("VAKRI_BENCH_SNAPSHOT_REPO")) std::atexit([] {
        std::error_code ec;
        fs::remove_all(fs::temp_directory_path() / ("snapshot-bench-" + std::to_string(::getpid())), ec);
      });
    return p;
  }();
  return repo;
}

void report_memory(benchmark::State& state) {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  state.counters["peak_rss_mb"] = static_cast<double>(self.ru_maxrss) / 1024.0;
  state.counters["git_peak_rss_mb"] = static_cast<double>(children.ru_maxrss) / 1024.0;
}

void BM_CaptureLargeRepository(benchmark::State& state) {
  const fs::path repo = fixture();
  std::size_t diff_bytes = 0;
  for (auto _ : state) {
    auto s = snap::capture_git_state(repo, true);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    diff_bytes = s->diff_binary.size();
    benchmark::DoNotOptimize(s->hashes.state_sha256);
  }
  state.counters["diff_mb"] = static_cast<double>(diff_bytes) / (1024.0 * 1024.0);
  report_memory(state);
}
BENCHMARK(BM_CaptureLargeRepository)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DiscoverLargeWorkspace(benchmark::State& state) {
  const fs::path repo = fixture();
  for (auto _ : state) {
    auto r = snap::discover_git_repositories(repo);
    if (!r || r->size() != 1) {
      state.SkipWithError("discovery failed");
      return;
    }
  }
  report_memory(state);
}
BENCHMARK(BM_DiscoverLargeWorkspace)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WriteLargeArtifact(benchmark::State& state) {
  const fs::path repo = fixture();
  const fs::path out = fs::temp_directory_path() / ("snapshot-bench-out-" + std::to_string(::getpid()));
  snap::SnapshotStart start;
  start.snapshot_dir_option = out;
  start.command = {"true"};
  start.cwd = repo;
  const snap::SnapshotArtifact started = snap::start_snapshot_artifact(start);
  for (auto _ : state) {
    std::optional<snap::SnapshotArtifact> a = started;
    if (!snap::write_snapshot_artifact(a, 0, std::nullopt)) {
      state.SkipWithError("writing failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  report_memory(state);
}
BENCHMARK(BM_WriteLargeArtifact)->Unit(benchmark::kMillisecond)->Iterations(2);

// The last lines of a 256 MB trace file: the cost must not grow with the
// file, only with the lines kept.
void BM_TraceTail(benchmark::State& state) {
  static const fs::path file = [] {
    fs::path p = fs::temp_directory_path() / ("trace-bench-" + std::to_string(::getpid()) + ".jsonl");
    std::ofstream out(p, std::ios::binary);
    const std::string line =
        R"({"timestamp":"2026-01-01T00:00:00.000000Z","level":"INFO","fields":{"message":"x"},"target":"t","span":{"name":"vakri.sandbox.run"}})"
        "\n";
    for (std::size_t n = 0; n < (256u << 20); n += line.size()) out << line;
    std::atexit([] {
      std::error_code ec;
      fs::remove(fs::temp_directory_path() / ("trace-bench-" + std::to_string(::getpid()) + ".jsonl"), ec);
    });
    return p;
  }();
  for (auto _ : state) {
    auto lines = vakrictl::trace_command::read_trace_lines(file, static_cast<std::uint64_t>(state.range(0)));
    if (!lines) {
      state.SkipWithError(lines.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(lines->size());
  }
  report_memory(state);
}
BENCHMARK(BM_TraceTail)->Arg(50)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

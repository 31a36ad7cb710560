// Fuzz target for the readers behind the `trace` command and the snapshot
// views: trace files (JSON lines, read backwards from the end) and snapshot
// artifacts. Both are files that sandboxed commands could have written.
//
// The input is one file's content. It is read as a regular file and as a
// pipe, and the two ways of collecting the last lines must agree for every
// limit; the views over it must not fail on any content.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "vakrictl/snapshot_command.h"

namespace {

namespace fs = std::filesystem;
using namespace vakrictl;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "snapshot_view_fuzz: %s\n", what);
  std::abort();
}

const fs::path& work_dir() {
  // Never destroyed, so the exit hook that removes the directory can still
  // use it after static destructors have run.
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "snapshot-view-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("no temporary directory");
    fs::create_directories(fs::path(tmpl) / "runs" / "r");
    auto* path = new fs::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return path;
  }();
  return *dir;
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) fail("cannot write the input file");
}

// The same content through a pipe, which the reader cannot seek in.
tl::expected<std::vector<std::string>, std::string> lines_through_pipe(std::string_view content, std::uint64_t limit) {
  int fds[2];
  if (::pipe(fds) != 0) fail("no pipe");
  // Inputs stay below the pipe's buffer (libFuzzer's default length limit),
  // so writing everything before reading cannot block.
  if (::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < 0 && content.size() > 65536) fail("input longer than the pipe");
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fds[1], content.data() + done, content.size() - done);
    if (n <= 0) fail("pipe write failed");
    done += static_cast<std::size_t>(n);
  }
  ::close(fds[1]);
  auto lines = trace_command::read_trace_lines("/dev/fd/" + std::to_string(fds[0]), limit);
  ::close(fds[0]);
  return lines;
}

void check_trace(std::string_view content) {
  const fs::path file = work_dir() / "trace.jsonl";
  write_file(file, content);
  for (std::uint64_t limit : {1u, 2u, 7u, 100000u}) {
    auto regular = trace_command::read_trace_lines(file, limit);
    auto piped = lines_through_pipe(content, limit);
    if (regular.has_value() != piped.has_value()) fail("file and pipe disagree on success");
    if (!regular) continue;
    if (*regular != *piped) fail("file and pipe give different lines");
    if (regular->size() > limit) fail("more lines than the limit");
    for (const auto& l : *regular)
      if (l.find('\n') != std::string::npos) fail("a line holds a line end");
  }
  std::ostringstream out;
  (void)trace_command::read_trace_entries(file, 1000, std::nullopt, std::nullopt, std::nullopt, out);
  (void)trace_command::read_trace_entries(file, 1000, std::string("sandbox"), std::string("a"), 0, out);
  (void)trace_command::summarize_traces(file, 1000, out);
}

void check_snapshot(std::string_view content) {
  const fs::path& dir = work_dir();
  write_file(dir / "latest.json", content);
  write_file(dir / "runs" / "r" / "snapshot.json", content);
  std::ostringstream out, err;
  snapshot_command::show_snapshot("latest", dir, out, err);
  snapshot_command::show_snapshot("r", dir, out, err);
  snapshot_command::list_snapshots(dir, out, err);
  if (auto doc = base::json::parse(content)) snapshot_command::print_change_kinds(*doc, "  ", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  check_trace(content);
  check_snapshot(content);
  return 0;
}

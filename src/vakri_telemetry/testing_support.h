// Helpers of the telemetry tests: set-up happens once per process, so each
// case runs init in a forked child with its own environment.
#pragma once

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
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "vakri_telemetry/lib.h"

namespace vakri_telemetry::testing_support {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "telemetry-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ChildOptions {
  std::map<std::string, std::string> env;
  fs::path cwd;
  fs::path stdout_file;  // where the child's standard output goes
  int exit_code = 0;     // what the child ends with after releasing the guard
};

// Runs init and then `body` in a child process and returns its exit code.
// The guard is released as main releases it, then the child ends at once
// with _exit, as a process does when it leaves main without waiting for
// anything else.
inline int run_child(const ChildOptions& options, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const char* v : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_SERVICE_NAME", "VAKRI_OTEL_CONSOLE",
                          "VAKRI_OTEL_FILE", "NO_COLOR"})
      ::unsetenv(v);
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(90);
    if (!options.stdout_file.empty()) {
      int fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(91);
    }
    {
      TelemetryGuard guard = init("vakri-core");
      body();
    }
    std::fflush(stdout);
    ::_exit(options.exit_code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline base::json::Value parse_line(const std::string& line) {
  auto v = base::json::parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  return v ? *v : base::json::Value();
}

inline std::vector<std::string> keys_of(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.push_back(m.key);
  return keys;
}

}  // namespace vakri_telemetry::testing_support

// Helpers for tests that run the built vakrictl binary.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct RunResult {
  int exit_code = -1;  // 128 + signal when the process was killed by one
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) our environment
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> stdin_data;
  int timeout_seconds = 60;
};

// Path of the binary under test (VAKRI_BINARY).
std::filesystem::path vakrictl_path();
// Runs vakrictl with the given arguments.
RunResult run_vakrictl(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs any program (argv[0] looked up in PATH).
RunResult run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A fresh directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// Required environment variable; the test fails with a clear message without it.
std::string required_env(const char* name);

}  // namespace e2e

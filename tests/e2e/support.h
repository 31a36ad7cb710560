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

// A program running beside the test (a fake server, say). Its standard input
// stays open until the object is destroyed, so servers that exit when their
// input closes stop with the test; it is killed as well.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // The next line of its standard output, without the newline; empty on EOF
  // or after timeout_seconds.
  std::string read_line(int timeout_seconds = 30);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
};

// Path of a built test helper program (under the build tree's tests/fakes).
std::filesystem::path fake_program(const std::string& name);

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl:
// cert.pem (also the trust anchor to give SSL_CERT_FILE) and key.pem in dir.
void make_test_certificate(const std::filesystem::path& dir);

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// Required environment variable; the test fails with a clear message without it.
std::string required_env(const char* name);

}  // namespace e2e

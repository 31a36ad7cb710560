// The one way the program runs another program: an argv vector (never a
// shell string), an explicit environment, and pipes read concurrently so a
// child that fills one stream never deadlocks against us.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace base::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  // Child environment. With inherit_environment the parent's environment is
  // taken and then changed by `set` and `unset`; without it only `set` is used.
  bool inherit_environment = true;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::optional<std::string> working_directory;
  std::optional<std::string> stdin_data;  // written then closed; none: /dev/null
  bool inherit_stdin = false;             // without stdin_data: share our standard input
  bool capture_stdout = true;             // else inherited
  bool capture_stderr = true;             // else inherited
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed when it expires
};

struct Result {
  int exit_code = -1;          // valid when !signaled
  bool signaled = false;
  int signal = 0;
  bool timed_out = false;
  std::string stdout_data;
  std::string stderr_data;
  bool success() const { return !signaled && !timed_out && exit_code == 0; }
};

struct Error {
  enum class Kind { NotFound, Spawn, Io };
  Kind kind;
  int errnum = 0;
  std::string message;  // e.g. "failed to run git: No such file or directory (os error 2)"
  std::string to_string() const { return message; }
};

tl::expected<Result, Error> run(const Command& command);

// Resolves a program name through PATH the way run() does.
std::optional<std::string> find_in_path(const std::string& program);

}  // namespace base::process

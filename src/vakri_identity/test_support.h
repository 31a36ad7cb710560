// Helpers shared by the identity library's tests: temporary directories and
// running the real ssh-keygen and gpg.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vakri_identity/keys.h"

namespace vakri_identity::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs argv; the test fails (with the tool's output) when it exits non-zero.
std::string run_ok(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::string& stdin_data = "");
Bytes read_bytes(const std::filesystem::path& p);
Bytes hex(std::string_view text);

}  // namespace vakri_identity::testing

// Implementation of test_support.h (kept in a *_test.cpp file so that it is
// linked into the test binary only).
#include "vakri_identity/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"

namespace vakri_identity::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vakri-identity-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string run_ok(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& stdin_data) {
  base::process::Command cmd;
  cmd.argv = argv;
  cmd.set = env;
  if (!stdin_data.empty()) cmd.stdin_data = stdin_data;
  cmd.timeout = std::chrono::seconds(60);
  auto r = base::process::run(cmd);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().message;
    return {};
  }
  if (!r->success()) ADD_FAILURE() << argv[0] << " failed (" << r->exit_code << "): " << r->stderr_data;
  return r->stdout_data;
}

Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes hex(std::string_view text) { return base::encoding::hex_decode(text).value(); }

}  // namespace vakri_identity::testing

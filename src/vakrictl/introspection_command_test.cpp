/*
 * Tests the policy patch, query and explain commands end to end against a real control socket
 * served in-process from a temporary directory. The fixture creates a session state whose read
 * paths are {"/r"} and a shared live network allow list, starts the server on s.sock, and tears
 * both down after each test. Commands run through run_policy_command inside capture, which points
 * descriptors 1 and 2 at files so the exact printed bytes and exit codes can be compared.
 */
#include "vakrictl/introspection_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vakri_sandbox/control_server.h"

namespace vakrictl::introspection_command {
namespace {

namespace fs = std::filesystem;
namespace control = vakri_sandbox::control;

// Runs f with standard output and error sent to files, and returns
// (exit code, out, err).
struct Captured {
  int code;
  std::string out, err;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
Captured capture(const fs::path& dir, F f) {
  // The stdio buffers are flushed before and after the swap so earlier output does not land in the
  // capture files and captured output does not reach the real streams.
  std::fflush(stdout);
  std::fflush(stderr);
  // The original descriptors are duplicated first so they can be restored; the capture files are
  // truncated on every call, so each capture starts empty.
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  int code = f();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(out);
  ::close(err);
  ::close(saved_out);
  ::close(saved_err);
  // The files are read only after the descriptors are restored and closed, so all captured output
  // is on disk.
  return {code, slurp(dir / "out"), slurp(dir / "err")};
}

class PolicyPatchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vakri-introspect-XXXXXX";
    // mkdtemp replaces the XXXXXX in place; canonical resolves symbolic links, so every path built
    // from dir_, including those in expected error text, is canonical.
    dir_ = fs::canonical(::mkdtemp(tmpl));
    vakri_sandbox::SandboxPolicy p;
    p.read_paths = {"/r"};
    live_ = std::make_shared<vakri_sandbox::SharedNetAllow>();
    state_ = control::ControlState::create(p, live_);
    socket_ = dir_ / "s.sock";
    auto s = control::start_control_socket(socket_, state_);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // The server is reset first so it stops before the directory holding its socket is removed.
    server_.reset();
    fs::remove_all(dir_);
  }
  Captured patch(PolicyPatchArgs args) {
    // The lambda captures args by reference; capture calls it synchronously, so args outlives the
    // call.
    return capture(dir_, [&] { return run_policy_command(PolicyCli{args}); });
  }

  fs::path dir_, socket_;
  vakri_sandbox::SharedNetAllowRef live_;
  control::ControlStateRef state_;
  std::unique_ptr<control::ControlSocketServer> server_;
};

TEST_F(PolicyPatchCommand, FileThenCommandLineEntriesReachTheSession) {
  // The blank line after the object checks that trailing whitespace in a patch file is accepted.
  std::ofstream(dir_ / "patch.json") << "{\"add_read\":[\"/a\"],\"add_net_allow\":[\"x.org\"]}\n\n";
  PolicyPatchArgs args;
  args.socket = socket_;
  args.patch_file = dir_ / "patch.json";
  args.add_read = {"/b", "/a"};
  args.add_net_allow = {"HTTPS://Example.COM:8443/x"};
  args.format = OutputFormat::Text;
  auto r = patch(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // Text format prints compact JSON with sorted keys; the filesystem axis is only staged for
  // restart while the network axis applies at once.
  EXPECT_EQ(r.out,
            R"({"accepted":true,"commands":"unchanged","filesystem":"pending_restart",)"
            R"("message":"patch accepted; staged axes (filesystem) require manual process restart",)"
            R"("network":"applied","pending_restart":["filesystem"]})"
            "\n");
  // File entries come first and nothing is deduplicated: /a from the file, then /b and /a from the
  // command line.
  EXPECT_EQ(state_->staged_read, (std::vector<std::string>{"/a", "/b", "/a"}));
  // The file's x.org comes first; the command-line URL arrives lowered to host and port, without
  // scheme or path.
  EXPECT_EQ(live_->snapshot(), (std::vector<std::string>{"x.org", "example.com:8443"}));

  PolicyQueryArgs q;
  q.socket = socket_;
  auto shown = capture(dir_, [&] { return run_policy_command(PolicyCli{q}); });
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto j = nlohmann::json::parse(shown.out);
  EXPECT_EQ(j["staged_read"], nlohmann::json::array({"/a", "/b", "/a"}));
  EXPECT_EQ(j["restart_requested"], true);
  // With no format set, the output equals the parsed value re-dumped with a two-space indent plus
  // a line feed.
  EXPECT_EQ(shown.out, j.dump(2) + "\n");
}

TEST_F(PolicyPatchCommand, Failures) {
  std::ofstream(dir_ / "bad.json") << "{} x";
  std::ofstream(dir_ / "list.json") << R"({"add_read":"a"})";
  struct Case {
    PolicyPatchArgs args;
    int code;
    std::string err;
  };
  PolicyPatchArgs base;
  base.socket = socket_;
  auto with = [&](auto f) {
    PolicyPatchArgs a = base;
    f(a);
    return a;
  };
  // Each case must print exactly one stderr line and nothing on stdout; patch-file problems give 2
  // and an unreachable socket gives 1.
  const Case cases[] = {
      {with([&](PolicyPatchArgs& a) { a.patch_file = dir_ / "missing.json"; }), 2,
       "failed to read patch file " + (dir_ / "missing.json").string() + ": No such file or directory (os error 2)\n"},
      {with([&](PolicyPatchArgs& a) { a.patch_file = dir_ / "bad.json"; }), 2,
       "invalid patch file: trailing characters at line 1 column 4\n"},
      {with([&](PolicyPatchArgs& a) { a.patch_file = dir_ / "list.json"; }), 2,
       "invalid patch file: invalid type: string \"a\", expected a sequence at line 1 column 15\n"},
      {with([&](PolicyPatchArgs& a) { a.socket = dir_ / "none.sock"; }), 1,
       "patch failed: failed to connect: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto r = patch(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing of a bad file reached the session.
  EXPECT_TRUE(state_->staged_read.empty());

  // The empty patch is sent as such and answered.
  auto empty = patch(base);
  ASSERT_EQ(empty.code, 0) << empty.err;
  // An empty patch is answered with "patch applied" rather than a notice about staged axes.
  EXPECT_EQ(nlohmann::json::parse(empty.out)["message"], "patch applied");
}

TEST_F(PolicyPatchCommand, ExplainIncludesLiveState) {
  PolicyExplainArgs args;
  args.socket = socket_;
  auto r = capture(dir_, [&] { return run_policy_command(PolicyCli{args}); });
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // The live state shows the fixture's read path and an empty live network list, since this test
  // sends no patch.
  EXPECT_EQ(j["live_state"]["allow_read"], nlohmann::json::array({"/r"}));
  EXPECT_EQ(j["live_state"]["net_allow_live"], nlohmann::json::array());
}

}  // namespace
}  // namespace vakrictl::introspection_command

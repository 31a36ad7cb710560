/*
 * Tests for the control channel: JSON encoding and strict decoding of requests, replies and patch
 * documents, how a patch lands on each policy axis, session-name cleaning and private socket
 * directories, and a real server on a temporary socket. The server is driven both with raw bytes
 * and through the client functions. Server tests share a fixture whose SetUp builds a ControlState
 * from a small policy with no live allow list and starts a server, so each test gets a fresh
 * socket and state. The peer tests start real processes, and the foreign-user case needs root.
 */
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "vakri_sandbox/control_client.h"
#include "vakri_sandbox/control_message.h"
#include "vakri_sandbox/control_patch.h"
#include "vakri_sandbox/control_server.h"

namespace vakri_sandbox::control {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- messages

TEST(ControlMessages, EncodeTypeFirstCompactly) {
  // The type tag comes first and the output is compact with no spaces; query_policy carries no
  // other field.
  EXPECT_EQ(ControlMessage{QueryPolicyRequest{}}.to_json(), R"({"type":"query_policy"})");
  PolicyPatch p;
  p.add_net_allow = {"example.org"};
  // The non-ASCII bytes must come out raw while the tab is escaped as \t, as the expected string
  // below spells out.
  p.add_read = {"/tmp/\xc3\xa9\t"};
  // Every patch list is written, even when empty, in a fixed field order rather than sorted.
  EXPECT_EQ(ControlMessage{PatchRequest{p}}.to_json(),
            R"({"type":"patch","add_allow":[],"add_read":["/tmp/)"
            "\xc3\xa9"
            R"(\t"],"add_write":[],"add_allow_command":[],"remove_allow_command":[],)"
            R"("add_block_command":[],"remove_block_command":[],"add_net_allow":["example.org"],"remove_net_allow":[]})");
  // Fields left empty are omitted instead of written as null: of {812, {}, {}, 250, {}, 9} only
  // pid 812, cpu_user_ms 250 and thread_count 9 appear.
  EXPECT_EQ((ControlResponse{ResourcesReply{{812, {}, {}, 250, {}, 9}}}.to_json()),
            R"({"type":"resources","pid":812,"cpu_user_ms":250,"thread_count":9})");
  EXPECT_EQ((ControlResponse{PatchResultReply{{true, PatchAxisStatus::PendingRestart, PatchAxisStatus::Unchanged,
                                               PatchAxisStatus::Unchanged, "m", {"filesystem"}}}}
                 .to_json()),
            R"({"type":"patch_result","accepted":true,"filesystem":"pending_restart","commands":"unchanged",)"
            R"("network":"unchanged","message":"m","pending_restart":["filesystem"]})");
  // The free-form policy JSON is written with keys sorted at every depth, so a comes before z and
  // b before y.
  EXPECT_EQ((ControlResponse{PolicyReply{nlohmann::json{{"z", 1}, {"a", {{"y", 1}, {"b", 2}}}}}}.to_json()),
            R"({"type":"policy","policy":{"a":{"b":2,"y":1},"z":1}})");
}

// Each case either reads cleanly and must equal `want`, or fails with exactly the given error
// text.
TEST(ControlMessages, RequestReading) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as `want`
    ControlMessage want;
  };
  // Field order is free, unknown fields such as reason are ignored and trailing whitespace passes.
  // Duplicate fields, wrong types, null lists and trailing JSON are refused, and some errors carry
  // a line and column.
  const Case cases[] = {
      {R"({"type":"patch"})", "", {PatchRequest{}}},
      {R"({"add_read":["a"],"type":"patch"})", "", {PatchRequest{PolicyPatch{{}, {"a"}, {}, {}, {}, {}, {}, {}, {}}}}},
      {R"({"type":"terminate","reason":"x"})", "", {TerminateRequest{}}},
      {"{\"type\":\"query_policy\"} \r\n", "", {QueryPolicyRequest{}}},
      {"{}", "missing field `type` at line 1 column 2", {}},
      {R"({"type":"patch","type":"patch"})", "duplicate field `type` at line 1 column 22", {}},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9", {}},
      {R"({"type":"restart"})",
       "unknown variant `restart`, expected one of `query_policy`, `patch`, `terminate`, `query_resources` at line 1 "
       "column 17",
       {}},
      {R"({"type":"patch","add_read":[],"add_read":[]})", "duplicate field `add_read`", {}},
      {R"({"type":"patch","add_read":"a"})", "invalid type: string \"a\", expected a sequence", {}},
      {R"({"type":"patch","add_read":null})", "invalid type: null, expected a sequence", {}},
      {R"({"type":"patch","add_read":[5]})", "invalid type: integer `5`, expected a string", {}},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum ControlMessage at line 1 column 3", {}},
      {"{\"type\":\"terminate\"}{}", "trailing characters at line 1 column 21", {}},
  };
  for (const auto& c : cases) {
    auto r = ControlMessage::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// Replies are read strictly too: a missing required field, an unknown status name or a negative
// pid fails, and both ack and error need a message.
TEST(ControlMessages, ReplyReading) {
  const std::pair<std::string, std::string> errors[] = {
      {R"({"type":"patch_result","accepted":true,"filesystem":"applied","commands":"applied"})",
       "missing field `network`"},
      {R"({"type":"patch_result","accepted":true,"filesystem":"partial","commands":"applied","network":"applied"})",
       "unknown variant `partial`, expected one of `applied`, `pending_restart`, `unchanged`, `rejected`"},
      {R"({"type":"resources"})", "missing field `pid`"},
      {R"({"type":"resources","pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"ack"})", "missing field `message`"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"policy"})", "missing field `policy`"},
  };
  for (const auto& [text, error] : errors) {
    auto r = ControlResponse::from_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // The unknown field x is ignored, and an absent message and pending_restart read as empty.
  auto pr = ControlResponse::from_json(
      R"({"type":"patch_result","accepted":false,"filesystem":"unchanged","commands":"applied","network":"rejected","x":1})");
  ASSERT_TRUE(pr) << pr.error();
  EXPECT_EQ(std::get<PatchResultReply>(pr->kind).result,
            (PolicyPatchResponse{false, PatchAxisStatus::Unchanged, PatchAxisStatus::Applied, PatchAxisStatus::Rejected,
                                 "", {}}));
  // A null optional reads the same as an absent one.
  auto res = ControlResponse::from_json(R"({"type":"resources","pid":7,"rss_bytes":null,"thread_count":3})");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(std::get<ResourcesReply>(res->kind).resources, (ProcessResources{7, {}, {}, {}, {}, 3}));
  // The policy stays plain JSON: it dumps with sorted keys, and integer, float and null entries
  // are kept apart.
  auto policy = ControlResponse::from_json(R"({"policy":{"b":[1,2.5,null],"a":true},"type":"policy"})");
  ASSERT_TRUE(policy);
  EXPECT_EQ(std::get<PolicyReply>(policy->kind).policy.dump(), R"({"a":true,"b":[1,2.5,null]})");
}

// Patch documents read on their own: extra fields such as type are ignored and trailing blank
// lines pass. A second document or a non-object is refused.
TEST(ControlMessages, PatchDocuments) {
  auto ok = PolicyPatch::from_json("{\"type\":\"x\",\"add_read\":[\"a\"],\"remove_net_allow\":[\"h\"]}\n\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->add_read, std::vector<std::string>{"a"});
  EXPECT_EQ(ok->remove_net_allow, std::vector<std::string>{"h"});
  EXPECT_EQ(PolicyPatch::from_json("{} {}").error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(PolicyPatch::from_json("[]").error(), "invalid type: sequence, expected struct PolicyPatch at line 1 column 0");
  // The outer object plus 126 arrays is 127 levels and is read. One more array makes 128 levels,
  // and the 127th bracket then sits at column 5 + 127 = 132.
  const std::string deep127 = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep128 = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(PolicyPatch::from_json(deep127));
  EXPECT_EQ(PolicyPatch::from_json(deep128).error(), "recursion limit exceeded at line 1 column 132");
  PolicyPatch one;
  one.add_read = {"a"};
  EXPECT_TRUE(one.to_pretty_json().starts_with("{\n  \"add_allow\": [],\n  \"add_read\": [\n    \"a\"\n  ],"));
  EXPECT_TRUE(PolicyPatchResponse{}.to_pretty_json().starts_with("{\n  \"accepted\": true,\n  \"filesystem\": "));
  // The JSON value form dumps keys alphabetically, unlike to_json's field order. The default
  // response is accepted, with every axis unchanged and an empty message.
  EXPECT_EQ(PolicyPatchResponse{}.to_json_value().dump(),
            R"({"accepted":true,"commands":"unchanged","filesystem":"unchanged","message":"","network":"unchanged","pending_restart":[]})");
}

// ---------------------------------------------------------------- patching

struct PatchFixture {
  // Plain containers stand in for the live state; the blocked set starts with rm so that removal
  // can be checked.
  std::vector<std::string> staged_read, staged_write, staged_allow, net;
  std::unordered_set<std::string> allowed, blocked{"rm"};
  // `proxy` tells apply_patch whether a network proxy runs; without one, network changes are
  // rejected.
  PolicyPatchResponse apply(const PolicyPatch& p, bool proxy) {
    return apply_patch(p, PatchTarget{staged_read, staged_write, staged_allow, net, allowed, blocked, proxy});
  }
};

// One fixture serves every step, so each patch sees what the earlier ones left.
TEST(LivePatch, AxesAndMessages) {
  PatchFixture f;
  auto empty = f.apply(PolicyPatch{}, false);
  EXPECT_EQ(empty, (PolicyPatchResponse{true, PatchAxisStatus::Unchanged, PatchAxisStatus::Unchanged,
                                        PatchAxisStatus::Unchanged, "patch applied", {}}));

  PolicyPatch fs_patch;
  // Staged paths keep duplicates as given. Any filesystem addition marks that axis
  // pending_restart.
  fs_patch.add_read = {"/a", "/a"};
  fs_patch.add_allow = {"/b"};
  auto staged = f.apply(fs_patch, false);
  EXPECT_EQ(staged.filesystem, PatchAxisStatus::PendingRestart);
  EXPECT_EQ(staged.message, "patch accepted; staged axes (filesystem) require manual process restart");
  EXPECT_EQ(staged.pending_restart, std::vector<std::string>{"filesystem"});
  EXPECT_EQ(f.staged_read, (std::vector<std::string>{"/a", "/a"}));

  // rm moves from blocked to allowed. x is added and then removed in the same patch, so only rm
  // stays, and removing an absent name is no error.
  PolicyPatch cmds;
  cmds.add_allow_command = {"rm", "x"};
  cmds.remove_allow_command = {"x", "absent"};
  cmds.remove_block_command = {"rm"};
  EXPECT_EQ(f.apply(cmds, false).commands, PatchAxisStatus::Applied);
  EXPECT_EQ(f.allowed, (std::unordered_set<std::string>{"rm"}));
  EXPECT_TRUE(f.blocked.empty());

  PolicyPatch net;
  // Entries are normalised: the scheme and path are dropped, the host is lowercased and the port
  // is kept, so the first two entries collapse to example.com:8443. Removal ignores case, so
  // GONE.org drops gone.org.
  net.add_net_allow = {"HTTPS://Example.COM:8443/x", "example.com:8443", "keep.org", "gone.org"};
  net.remove_net_allow = {"GONE.org"};
  // Without a proxy the whole patch is not accepted and the net list stays untouched.
  auto rejected = f.apply(net, false);
  EXPECT_FALSE(rejected.accepted);
  EXPECT_EQ(rejected.network, PatchAxisStatus::Rejected);
  EXPECT_EQ(rejected.message, "network changes rejected: no network proxy is running");
  EXPECT_TRUE(f.net.empty());
  auto applied = f.apply(net, true);
  EXPECT_TRUE(applied.accepted);
  EXPECT_EQ(applied.message, "patch applied");
  EXPECT_EQ(f.net, (std::vector<std::string>{"example.com:8443", "keep.org"}));

  // The filesystem staging note and the network refusal join into one message, in that order.
  PolicyPatch both = net;
  both.add_write = {"/w"};
  EXPECT_EQ(f.apply(both, false).message,
            "patch accepted; staged axes (filesystem) require manual process restart; network changes rejected: no "
            "network proxy is running");
}

// Folding strips trailing slashes and drops repeats and paths already present. Allow paths join
// both read and write, and the staged vectors are emptied.
TEST(LivePatch, FoldAndNetAllowReplacement) {
  SandboxPolicy p;
  p.read_paths = {"/r"};
  p.write_paths = {"/w"};
  std::vector<std::string> r{"/r/", "/x", "/x"}, w{"/w//"}, a{"/y"};
  fold_staged_paths(p, r, w, a);
  EXPECT_EQ(p.read_paths, (std::vector<fs::path>{"/r", "/x", "/y"}));
  EXPECT_EQ(p.write_paths, (std::vector<fs::path>{"/w", "/y"}));
  EXPECT_TRUE(r.empty() && w.empty() && a.empty());
  // Repeated hosts keep only their first occurrence, in order.
  EXPECT_EQ(with_net_allow(p, {"a", "b", "a"}).net_allow, (std::vector<std::string>{"a", "b"}));
}

// ---------------------------------------------------------------- naming

TEST(ControlNaming, SanitizeSessionName) {
  // Runs of other characters become one dash, leading and trailing dashes are trimmed, and
  // underscores stay. The result is cut to 48 characters after trimming, so a cut can leave a
  // trailing dash (47 a plus -b gives 47 a plus -). Non-ASCII bytes act as separators.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"___", "___"},
      {"-x-", "x"},
      {std::string(100, 'a'), std::string(48, 'a')},
      {"a/b c", "a-b-c"},
      {"my session", "my-session"},
      {"--agent.one--", "agent-one"},
      {"\xc3\xbc" "n" "\xc3\xaf" "code", "n-code"},
      {"\xc3\xa9", ""},
      {"...", ""},
      {std::string(47, 'a') + "-b", std::string(47, 'a') + "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_session_name(in), want) << in;
  // ".." cleans to an empty name, which still yields a file name.
  EXPECT_EQ(socket_file_name(sanitize_session_name("..")), "vakri-ctl-.sock");
}

// Sets or unsets a variable for one scope, then restores its old value or its absence; a null
// value unsets.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vakri-ctl-test-XXXXXX";
    // The path is canonicalised so that comparisons match the resolved paths the code under test
    // returns.
    path = fs::canonical(::mkdtemp(tmpl));
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(ControlNaming, SocketDirIsPrivate) {
  TempDir t;
  ::chmod(t.path.c_str(), 0700);
  {
    ScopedEnv temp("TEMP", t.path.c_str());
    // With a private TEMP, the socket sits directly in it, named after the pid.
    EXPECT_EQ(*socket_path_for_pid(4312), t.path / "vakri-ctl-4312.sock");
  }
  // A shared TEMP gets a private subdirectory; a planted one is refused.
  fs::create_directories(t.path / "shared");
  ::chmod((t.path / "shared").c_str(), 01777);
  // A sticky, world-writable TEMP gets a vakri-<euid> subdirectory with mode 0700. Once that
  // directory is loosened to 0755, socket_dir refuses it.
  ScopedEnv temp("TEMP", (t.path / "shared").c_str());
  const fs::path priv = t.path / "shared" / ("vakri-" + std::to_string(::geteuid()));
  EXPECT_EQ(*socket_path_for_name("s"), priv / "vakri-ctl-s.sock");
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(priv.c_str(), 0755);
  EXPECT_FALSE(socket_dir());
}

// ---------------------------------------------------------------- client and server

class ControlServerTest : public ::testing::Test {
 protected:
  // The temp directory is made 0700 so it counts as private. The null live allow list means no
  // network proxy runs.
  void SetUp() override {
    ::chmod(dir_.path.c_str(), 0700);
    SandboxPolicy p;
    p.read_paths = {"/r"};
    p.write_paths = {"/w"};
    p.net_allow = {"a.example"};
    p.blocked_commands = {"rm"};
    state_ = ControlState::create(p, nullptr);
    path_ = dir_.path / "vakri-ctl-t.sock";
    auto s = start_control_socket(path_, state_);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }

  // Sends raw bytes on one connection and returns everything the server
  // writes back before it closes (or the client shuts down).
  std::string raw_exchange(const std::string& bytes) {
    // Shutting the write side lets the server see end of input after the last line, so the read
    // loop ends when the server closes.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The server may stop reading early (over-long line); ignore EPIPE.
    (void)write_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  TempDir dir_;
  fs::path path_;
  ControlStateRef state_;
  std::unique_ptr<ControlSocketServer> server_;
};

// Each non-empty line gets one reply, in order, and blank or whitespace-only lines are skipped.
// Bad JSON and unknown types get an error reply without ending the connection. The final line has
// no line feed and is still answered.
TEST_F(ControlServerTest, AnswersEachLineInOrder) {
  EXPECT_EQ(raw_exchange("{\"type\":\"terminate\"}\n\n  \n{\"type\":\"query_resources\"}\nnot json\n"
                         "{\"type\":\"restart\"}\n{\"type\":\"patch\"}"),
            "{\"type\":\"ack\",\"message\":\"termination requested\"}\n"
            "{\"type\":\"error\",\"message\":\"no child process is running\"}\n"
            "{\"type\":\"error\",\"message\":\"invalid message: expected ident at line 1 column 2\"}\n"
            "{\"type\":\"error\",\"message\":\"invalid message: unknown variant `restart`, expected one of "
            "`query_policy`, `patch`, `terminate`, `query_resources` at line 1 column 17\"}\n"
            "{\"type\":\"patch_result\",\"accepted\":true,\"filesystem\":\"unchanged\",\"commands\":\"unchanged\","
            "\"network\":\"unchanged\",\"message\":\"patch applied\",\"pending_restart\":[]}\n");
  EXPECT_TRUE(state_->terminate_requested->load());
  // Once a pid is set, the reply is a failed lookup for that pid instead of no-child, and the
  // client passes that error text through.
  state_->child_pid->store(4242);
  EXPECT_EQ(query_resources(path_).error(), "failed to query resources for pid 4242");
}

TEST_F(ControlServerTest, LineLimit) {
  // 65,536 bytes with the line feed are read; one more is refused.
  std::string at_limit = "{\"type\":\"terminate\",\"pad\":\"";
  // The padding makes the total exactly MAX_LINE_BYTES; the 3 covers the closing quote, the brace
  // and the line feed.
  at_limit += std::string(MAX_LINE_BYTES - at_limit.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(at_limit.size(), MAX_LINE_BYTES);
  EXPECT_EQ(raw_exchange(at_limit), "{\"type\":\"ack\",\"message\":\"termination requested\"}\n");
  std::string over = at_limit;
  // One more x makes 65,537 bytes. The server replies with the over-long error and stops, so the
  // following terminate line gets no reply.
  over.insert(over.size() - 3, "x");
  EXPECT_EQ(raw_exchange(over + "{\"type\":\"terminate\"}\n"),
            "{\"type\":\"error\",\"message\":\"control line exceeds 65536 bytes\"}\n");
}

// The command change applies and the filesystem change stages, but the rejected network change
// makes the whole patch unaccepted. Staging sets restart_requested.
TEST_F(ControlServerTest, QueryPatchAndStagedUpdate) {
  PolicyPatch p;
  p.add_read = {"/staged"};
  p.add_block_command = {"curl"};
  p.add_net_allow = {"b.example"};
  auto r = send_patch(path_, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->accepted);  // no proxy runs
  EXPECT_EQ(r->filesystem, PatchAxisStatus::PendingRestart);
  EXPECT_TRUE(state_->restart_requested->load());

  auto q = query_policy(path_);
  ASSERT_TRUE(q) << q.error();
  // Staged paths are listed apart from allow_read, the block list is sorted, and net_allow_live is
  // null because no proxy runs.
  EXPECT_EQ(q->dump(),
            R"({"allow_command":[],"allow_read":["/r"],"allow_write":["/w"],"block_command":["curl","rm"],)"
            R"("net_allow":["a.example"],"net_allow_live":null,"net_blocked":true,"process_secret_policy":[],)"
            R"("restart_requested":true,"staged_allow":[],"staged_read":["/staged"],"staged_write":[],)"
            R"("trusted_secret":[],"trusted_secret_exec":[],"trusted_secret_fd_env":[]})");

  // Folding clears restart_requested and moves /staged into the read paths. A second call finds
  // nothing staged and returns false.
  EXPECT_TRUE(apply_staged_update(*state_));
  EXPECT_FALSE(state_->restart_requested->load());
  EXPECT_EQ(current_policy(*state_).read_paths, (std::vector<fs::path>{"/r", "/staged"}));
  EXPECT_FALSE(apply_staged_update(*state_));
}

// Installing a live list enables the network axis. The change reaches the proxy's entries and
// current_policy's net_allow, and A.example removes a.example regardless of case.
TEST_F(ControlServerTest, NetworkPatchReachesTheProxyList) {
  auto live = std::make_shared<SharedNetAllow>();
  live->entries = {"a.example"};
  state_->live_allow_list = live;
  PolicyPatch p;
  p.add_net_allow = {"HTTPS://Example.COM:8443/x"};
  p.remove_net_allow = {"A.example"};
  auto r = send_patch(path_, p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->network, PatchAxisStatus::Applied);
  EXPECT_EQ(live->snapshot(), std::vector<std::string>{"example.com:8443"});
  EXPECT_EQ(current_policy(*state_).net_allow, std::vector<std::string>{"example.com:8443"});
  EXPECT_EQ((*query_policy(path_))["net_allow_live"], nlohmann::json::array({"example.com:8443"}));
}

TEST_F(ControlServerTest, ClientErrors) {
  // A connection failure reports the OS error text and code.
  EXPECT_EQ(query_policy(dir_.path / "none.sock").error(), "failed to connect: No such file or directory (os error 2)");
  EXPECT_EQ(terminate(path_).value(), "termination requested");
  EXPECT_EQ(send_patch(path_, PolicyPatch{}).value().message, "patch applied");

  // A peer that answers with the wrong kind, too much or nothing at all.
  const fs::path fake = dir_.path / "fake.sock";
  // A one-shot fake server reads the request until the client shuts down its write side, then
  // writes the canned reply and closes.
  auto serve_once = [&](std::string reply) {
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, fake.c_str());
    ::unlink(fake.c_str());
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(l, 1);
    return std::thread([l, reply] {
      int c = ::accept(l, nullptr, nullptr);
      char buf[256];
      while (::read(c, buf, sizeof buf) > 0) {
      }
      (void)write_all(c, reply);
      ::close(c);
      ::close(l);
    });
  };
  // The cases are: the wrong reply kind, no bytes, an error reply (only its message is returned
  // and later lines are ignored), unparsable text, and MAX_LINE_BYTES spaces plus a line feed, one
  // byte over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"type\":\"ack\",\"message\":\"m\"}\n", "unexpected response type"},
      {"", "empty response"},
      {"{\"type\":\"error\",\"message\":\"no\"}\nmore\n", "no"},
      {"nonsense\n", "invalid response: expected ident at line 1 column 2"},
      {std::string(MAX_LINE_BYTES, ' ') + "\n", "control line exceeds 65536 bytes"},
  };
  for (const auto& [reply, error] : cases) {
    auto t = serve_once(reply);
    EXPECT_EQ(query_policy(fake).error(), error);
    t.join();
  }
  // Exactly at the limit, the line feed counted, a reply is decoded.
  std::string at_limit = R"({"type":"policy","policy":")";
  // The same padding arithmetic, landing exactly on MAX_LINE_BYTES.
  at_limit += std::string(MAX_LINE_BYTES - at_limit.size() - 3, 'p') + "\"}\n";
  auto t = serve_once(at_limit);
  EXPECT_TRUE(query_policy(fake));
  t.join();
}

// A second start at the same path is refused while the first server still answers.
TEST_F(ControlServerTest, SecondSessionWithTheSameNameIsRefused) {
  auto second = start_control_socket(path_, state_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "control socket " + path_.string() + " is in use by a running session");
  EXPECT_TRUE(query_policy(path_));

  // Once the first session is gone, a stale file is replaced.
  server_.reset();
  EXPECT_FALSE(fs::exists(path_));
  // Binding and then closing leaves a socket file that nobody listens on, which the next start
  // replaces.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  auto third = start_control_socket(path_, state_);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(query_policy(path_));
}

// Peers are real processes: one in a nested pid namespace (as a sandboxed
// child is), one of another user.
std::string python_client(const fs::path& socket) {
  // Sends one terminate line and prints the first reply line.
  return "import socket,sys\n"
         "s=socket.socket(socket.AF_UNIX)\n"
         "s.connect('" + socket.string() + "')\n"
         // A refused peer may find the connection closed before it has
         // written; the refusal is still waiting to be read.
         "try:\n"
         "  s.sendall(b'{\"type\":\"terminate\"}\\n')\n"
         "  s.shutdown(socket.SHUT_WR)\n"
         "except OSError:\n"
         "  pass\n"
         "sys.stdout.write(s.makefile().readline())\n";
}

// The test's own process gets an ack. A peer in a nested user and pid namespace is refused, and so
// is a different uid. The directory and socket are opened up so that the other user can connect at
// all.
TEST_F(ControlServerTest, RefusesSandboxedAndForeignPeers) {
  const std::string refused = R"({"type":"error","message":"permission denied: this peer may not control the session"})"
                              "\n";
  base::process::Command direct{.argv = {"/usr/bin/python3", "-c", python_client(path_)}};
  auto own = base::process::run(direct);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->stdout_data, "{\"type\":\"ack\",\"message\":\"termination requested\"}\n") << own->stderr_data;

  base::process::Command nested{.argv = {"unshare", "--user", "--map-root-user", "--pid", "--fork", "/usr/bin/python3",
                                         "-c", python_client(path_)}};
  auto in_ns = base::process::run(nested);
  ASSERT_TRUE(in_ns);
  ASSERT_EQ(in_ns->exit_code, 0) << in_ns->stderr_data;
  EXPECT_EQ(in_ns->stdout_data, refused);

  ASSERT_EQ(::geteuid(), 0u) << "the foreign-user case needs root to switch users";
  ::chmod(dir_.path.c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  base::process::Command foreign{.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          "/usr/bin/python3", "-c", python_client(path_)}};
  auto other = base::process::run(foreign);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->exit_code, 0) << other->stderr_data;
  EXPECT_EQ(other->stdout_data, refused);
}

// The name now belongs to a new server. Dropping the old one finds a different file, so it leaves
// that file alone, and the new server still answers.
TEST_F(ControlServerTest, ServerEndsWhenItsSocketIsTakenOver) {
  // Another session replacing the file must not be unlinked by our drop.
  ::unlink(path_.c_str());
  auto other = start_control_socket(path_, state_);
  ASSERT_TRUE(other) << other.error();
  server_.reset();
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_TRUE(query_policy(path_));
}

}  // namespace
}  // namespace vakri_sandbox::control

// Live-policy runs: the loopback proxy enforcing the allow list, patches
// applied in place or by relaunch, and termination through the control socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/support.h"

namespace {

// A local HTTP server on 127.0.0.1 answering every GET with its port.
struct HttpServer {
  e2e::BackgroundProcess process;
  int port = 0;
  explicit HttpServer(const std::filesystem::path& root)
      : process({"python3", "-u", "-c",
                 "import http.server,socketserver,sys\n"
                 "class H(http.server.BaseHTTPRequestHandler):\n"
                 "  def do_GET(self):\n"
                 "    b=('port %d' % self.server.server_address[1]).encode()\n"
                 "    self.send_response(200); self.send_header('Content-Length',str(len(b))); self.end_headers(); self.wfile.write(b)\n"
                 "  def log_message(self,*a): pass\n"
                 "s=socketserver.TCPServer(('127.0.0.1',0),H)\n"
                 "print(s.server_address[1]); sys.stdout.flush()\n"
                 "import threading; threading.Thread(target=s.serve_forever,daemon=True).start()\n"
                 "sys.stdin.read()\n"},
                {.cwd = root}) {
    port = std::stoi(process.read_line());
  }
};

std::string control_request(const std::filesystem::path& socket, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  // The control socket is always a Unix-domain stream socket. It is sent exactly one
  // newline-terminated request and gives a one-line reply. If connect fails, this returns the
  // literal "connect failed", so a test comparing the reply fails with a readable value.
  addr.sun_family = AF_UNIX;
  // snprintf copies the path with a terminating NUL and cuts it to fit sun_path.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string msg = line + "\n";
  (void)!::write(fd, msg.data(), msg.size());
  std::string reply;
  char buf[4096];
  ssize_t n;
  // Reading stops at the first chunk that contains a newline, or at EOF or a read error. Bytes
  // that arrive in the same chunk after the newline stay in the reply.
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  return reply;
}

// Each test calls start() once, then drives the run by reading its merged output and by talking to
// its control socket.
class LivePolicy : public ::testing::Test {
 protected:
  // Starts a live run in the background; returns after the session line.
  void start(std::vector<std::string> args) {
    // The counter lives across all tests in the process. With the pid it makes each session name
    // unique: for pid 4242, the second call gives "e2e4242n2".
    static int counter = 0;
    name_ = "e2e" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
    std::vector<std::string> argv{e2e::vakrictl_path().string(), "--watch-policy", "--name", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    // stderr carries the session lines; merge it into what we read.
    std::string joined;
    // Each argument is wrapped in single quotes, so sh -c keeps arguments that contain spaces as
    // single words.
    for (const auto& a : argv) joined += "'" + a + "' ";
    // The trailing echo makes "exit=<status>" the last line. read_until stops on that line, and
    // the tests use it to check vakrictl's exit status.
    run_.emplace(std::vector<std::string>{"sh", "-c", joined + " 2>&1; echo \"exit=$?\""},
                 e2e::RunOptions{.cwd = dir_.path()});
    // The proxy line, when printed, comes before the session line and is captured on the way. An
    // empty line means the output ended, and ASSERT_FALSE then returns from start.
    while (true) {
      std::string line = run_->read_line();
      ASSERT_FALSE(line.empty()) << "the run ended before its session started";
      if (line.rfind("network proxy (DNS-name enforcement gate): 127.0.0.1:", 0) == 0)
        proxy_port_ = std::stoi(line.substr(line.rfind(':') + 1));
      if (line == "session name: " + name_) break;
    }
    // The socket is looked up only after the session line has appeared. socket_path records a
    // failure if no candidate exists yet.
    socket_ = socket_path();
  }
  // Lines printed by the run until `want` appears (or the run ends).
  std::string read_until(const std::string& want) {
    std::string seen;
    while (true) {
      // An empty line, which start also treats as end of output, stops the loop. This prevents
      // spinning once the run is gone.
      std::string line = run_->read_line(30);
      seen += line + "\n";
      if (line.find(want) != std::string::npos || line.rfind("exit=", 0) == 0 || line.empty()) return seen;
    }
  }
  // Where the run put its socket: one of the private directories the
  // program uses.
  std::filesystem::path socket_path() {
    // Candidates are checked in order: $TEMP, then $TEMP/vakri-<uid>, then the same two under
    // XDG_RUNTIME_DIR, then /tmp/vakri-<uid>. The first path that exists wins.
    std::string file = "vakri-ctl-" + name_ + ".sock";
    std::string uid_dir = "vakri-" + std::to_string(::getuid());
    std::vector<std::filesystem::path> candidates;
    for (const char* var : {"TEMP", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(var)) {
        candidates.push_back(std::filesystem::path(v) / file);
        candidates.push_back(std::filesystem::path(v) / uid_dir / file);
      }
    }
    candidates.push_back(std::filesystem::path("/tmp") / uid_dir / file);
    for (const auto& c : candidates)
      if (std::filesystem::exists(c)) return c;
    // ADD_FAILURE does not return, so callers receive an empty path and their socket requests
    // fail.
    ADD_FAILURE() << "no control socket " << file;
    return {};
  }

  e2e::TempDir dir_;
  std::string name_;
  int proxy_port_ = 0;
  std::filesystem::path socket_;
  // This is optional because the command line is known only in start, which emplaces it.
  std::optional<e2e::BackgroundProcess> run_;
};

}  // namespace

TEST_F(LivePolicy, ProxyRefusesWhatTheListLacksAndPatchesApplyInPlace) {
  // Only `allowed` is on the initial allow list. `later` is added by the live patch further down.
  HttpServer allowed(dir_.path()), later(dir_.path());
  std::string a = "127.0.0.1:" + std::to_string(allowed.port), b = "127.0.0.1:" + std::to_string(later.port);
  // The child fetches through the proxy each time a file appears.
  e2e::write_file(dir_ / "go.sh",
                  "for round in 1 2; do\n"
                  "  while [ ! -e go$round ]; do sleep 0.1; done\n"
                  "  echo \"direct: $(curl -s --max-time 3 --noproxy '*' http://" + a + "/ || echo refused)\"\n"
                  "  echo \"a: $(curl -s --max-time 5 http://" + a + "/)\"\n"
                  "  echo \"b: $(curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://" + b + "/)\"\n"
                  "done\n");
  // The script waits for go1 and then go2, so each round runs only when the test creates its file.
  start({"--profile", "connected", "--net-allow", a, "--", "sh", "go.sh"});
  ASSERT_GT(proxy_port_, 0);

  // From outside, a host not on the list gets the refusal without any
  // upstream connection being made.
  auto outside = e2e::run_program({"curl", "-si", "--max-time", "5", "-x",
                                   "http://127.0.0.1:" + std::to_string(proxy_port_), "http://example.com/"});
  // This request comes from the test process itself, outside the sandbox, straight to the proxy
  // port.
  EXPECT_NE(outside.out.find("HTTP/1.1 403 Forbidden"), std::string::npos) << outside.out;
  EXPECT_NE(outside.out.find("example.com:80 is not in the sandbox's net_allow list"), std::string::npos);

  e2e::write_file(dir_ / "go1", "");
  // "b: " is the third and last line of a round, so this reads exactly round one.
  std::string first = read_until("b: ");
  // The direct curl skips any proxy with --noproxy '*'. When it fails, the `|| echo refused`
  // inside $() turns its output into "refused".
  EXPECT_NE(first.find("direct: refused"), std::string::npos) << first;
  EXPECT_NE(first.find("a: port " + std::to_string(allowed.port)), std::string::npos) << first;
  EXPECT_NE(first.find("b: 403"), std::string::npos) << first;

  auto patch = e2e::run_vakrictl({"policy", "patch", "--socket", socket_.string(), "--add-net-allow", b});
  EXPECT_EQ(patch.exit_code, 0) << patch.err;
  EXPECT_NE(patch.out.find("\"network\": \"applied\""), std::string::npos) << patch.out;
  e2e::write_file(dir_ / "go2", "");
  std::string second = read_until("b: ");
  // The script itself is unchanged, so this 200 comes from the patched allow list taking effect in
  // the running child.
  EXPECT_NE(second.find("b: 200"), std::string::npos) << second;
  // "restarting process" is the relaunch message checked in the next test.
  EXPECT_EQ(second.find("restarting process"), std::string::npos) << second;  // no relaunch
  EXPECT_NE(read_until("exit=").find("exit=0"), std::string::npos);
}

TEST_F(LivePolicy, ReadPatchRelaunchesAndTerminateKills) {
  e2e::TempDir outside;
  e2e::write_file(outside / "note.txt", "behind the wall\n");
  std::string note = (outside / "note.txt").string();
  // Under the strict profile the child keeps retrying cat until the file becomes readable. That
  // happens only after the read grant and the relaunch.
  start({"--profile", "strict", "--", "sh", "-c",
         "until cat '" + note + "' 2>/dev/null; do sleep 0.1; done; echo relaunched-and-read; sleep 60"});

  auto patch = e2e::run_vakrictl({"policy", "patch", "--socket", socket_.string(), "--add-read", note});
  // A read grant is reported as pending_restart rather than applied, unlike the network patch
  // above.
  EXPECT_NE(patch.out.find("\"filesystem\": \"pending_restart\""), std::string::npos) << patch.out;
  std::string lines = read_until("relaunched-and-read");
  EXPECT_NE(lines.find("policy update requires sandbox relaunch; restarting process"), std::string::npos) << lines;
  EXPECT_NE(lines.find("behind the wall"), std::string::npos) << lines;

  EXPECT_EQ(control_request(socket_, R"({"type":"terminate"})"),
            "{\"type\":\"ack\",\"message\":\"termination requested\"}\n");
  // The child would otherwise sleep 60 seconds. Termination ends it early, and vakrictl exits with
  // status 1.
  EXPECT_NE(read_until("exit=").find("exit=1"), std::string::npos);
}

/*
 * Runs a fake GitHub over real HTTPS on loopback. The constructor has openssl make a self-signed
 * certificate and key, then starts an httplib TLS server with one route per key listing plus a 404
 * handler, and runs its listen loop on a separate thread. Per-user answers and the log of seen
 * requests are guarded by one mutex, because handlers run on server threads while the test thread
 * calls the setters and requests(). The destructor stops the server and joins that thread.
 */
#include "fakes/github/fake_github.h"

#include <httplib.h>

#include <cstdlib>
#include <stdexcept>

#include "base/process.h"

namespace fakes {

FakeGitHub::FakeGitHub(const std::filesystem::path& dir) : cert_(dir / "github-cert.pem"), key_(dir / "github-key.pem") {
  base::process::Command cmd;
  cmd.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
              "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"};
  cmd.timeout = std::chrono::seconds(30);
  auto r = base::process::run(cmd);
  // A failed launch or a non-zero openssl exit throws before any server exists.
  if (!r || !r->success()) throw std::runtime_error("openssl could not make the fake GitHub certificate");

  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  if (!server_->is_valid()) throw std::runtime_error("fake GitHub TLS server did not start");
  // Authorization stays optional so tests can tell a missing header from an empty one; the other
  // headers read as empty strings when absent. The mutex is held only for the push.
  auto record = [this](const httplib::Request& req) {
    Seen s;
    s.path = req.path;
    if (req.has_header("Authorization")) s.authorization = req.get_header_value("Authorization");
    s.user_agent = req.get_header_value("User-Agent");
    s.accept = req.get_header_value("Accept");
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
  };
  // record is called before this handler takes mu_, because record locks mu_ itself and std::mutex
  // is not recursive.
  server_->Get(R"(/users/([^/]+)/gpg_keys)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard<std::mutex> lock(mu_);
    // matches[1] is the user captured by the route pattern; an unknown user gets the JSON 404
    // body.
    auto it = gpg_.find(req.matches[1]);
    if (it == gpg_.end()) {
      res.status = 404;
      res.set_content(R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})",
                      "application/json");
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "application/json; charset=utf-8");
  });
  // Same lookup for the plain-text SSH listing; an unknown user gets a text 404.
  server_->Get(R"(/([^/]+)\.keys)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = ssh_.find(req.matches[1]);
    if (it == ssh_.end()) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, "text/plain; charset=utf-8");
  });
  // Only unmatched paths are recorded and given a body, because they reach here as a 404 with an
  // empty body. The route handlers' own 404s already carry a body, so they are not recorded twice.
  server_->set_error_handler([record](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      record(req);
      res.set_content("Not Found", "text/plain");
    }
  });
  // Binding before listening gives the chosen free port up front for url(); a result of 0 or less
  // means binding failed.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake GitHub could not bind");
  // The constructor waits until the server reports running, so a test can send requests as soon as
  // construction returns.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// stop() must come first; otherwise listen_after_bind never returns and join would block forever.
FakeGitHub::~FakeGitHub() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeGitHub::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FakeGitHub::set_ssh_keys(const std::string& user, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  ssh_[user] = std::move(answer);
}

void FakeGitHub::set_gpg_keys(const std::string& user, Answer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  gpg_[user] = std::move(answer);
}

// Returns a copy taken under the lock, so the caller can inspect it while handlers keep appending.
std::vector<FakeGitHub::Seen> FakeGitHub::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

}  // namespace fakes

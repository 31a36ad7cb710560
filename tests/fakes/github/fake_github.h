// A stand-in for GitHub's two key listings over real HTTPS on 127.0.0.1:
//   GET /<user>.keys              (web host: plain-text SSH keys)
//   GET /users/<user>/gpg_keys    (REST API: JSON array of GPG keys)
// Answers are set per user; unknown users get GitHub's 404 bodies. Every
// request is recorded so tests can see what was (or was not) sent.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace fakes {

class FakeGitHub {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  struct Seen {
    std::string path;
    std::optional<std::string> authorization;
    std::string user_agent;
    std::string accept;
  };

  // Makes a self-signed certificate for 127.0.0.1 in `dir` and starts
  // serving on a free port.
  explicit FakeGitHub(const std::filesystem::path& dir);
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  std::string url() const;  // https://127.0.0.1:<port>
  // The certificate, to be trusted through SSL_CERT_FILE.
  const std::filesystem::path& ca_file() const { return cert_; }

  void set_ssh_keys(const std::string& user, Answer answer);
  void set_gpg_keys(const std::string& user, Answer answer);
  std::vector<Seen> requests() const;

 private:
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Answer> ssh_;
  std::map<std::string, Answer> gpg_;
  std::vector<Seen> seen_;
};

}  // namespace fakes

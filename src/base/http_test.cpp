/*
 * Runs the HTTP client against an in-process httplib server on a loopback port, checking a plain
 * GET, case-insensitive header lookup, an unfollowed redirect, a POST carrying a header and body,
 * the body size limit and a refused connection.
 */
#include "base/http.h"

#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

namespace http = base::http;

// Binds any free loopback port and serves from a background thread; SetUp waits until the server
// runs so the first request cannot race its start.
class LocalServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "yes");
      res.set_content("hi", "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body + "|" + req.get_header_value("Authorization"), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(LocalServer, GetPostHeadersAndNoRedirects) {
  auto r = http::send({.url = url("/hello")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  // Header names match regardless of case.
  EXPECT_EQ(r->header("x-thing"), "yes");

  auto moved = http::send({.url = url("/moved")});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);  // not followed

  auto post = http::send({.method = "POST", .url = url("/echo"), .headers = {{"Authorization", "Bearer t"}}, .body = "b"});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "b|Bearer t");
}

TEST_F(LocalServer, BodyLimitAndConnectFailure) {
  auto big = http::send({.url = url("/big"), .max_response_bytes = 100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, http::Error::Kind::TooLarge);

  server_.stop();
  thread_.join();
  // The old thread is already joined, so an empty thread replaces it to leave TearDown a joinable
  // thread.
  thread_ = std::thread([] {});
  // Nothing listens on the port any more, so the connection is refused and reported as Connect.
  auto down = http::send({.url = url("/hello"), .connect_timeout = std::chrono::milliseconds(2000)});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, http::Error::Kind::Connect);
}

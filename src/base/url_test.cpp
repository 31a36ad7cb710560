#include "base/url.h"

#include <gtest/gtest.h>

namespace url = base::url;

TEST(Url, ParsesAndNormalisesLikeBrowsers) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: must fail
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
      {"http://example.com", "http://example.com/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"  http://a.b/ \n", "http://a.b/"},
      {"http:\\\\a.b\\x\\y", "http://a.b/x/y"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://user:p@ss@host/", "http://user:p%40ss@host/"},
      {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/"},
      {"http://a.b/%2e%2E/x/%2e/y", "http://a.b/x/y"},
      {"http://a.b/sp ace?q=\"'", "http://a.b/sp%20ace?q=%22%27"},
      {"wss://h/", "wss://h/"},
      {"http://256.0.0.1/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://[::1/", nullptr},
      {"http:///", nullptr},
      {"http://a b/", nullptr},
      {"http://h:65536/", nullptr},
      {"http://h:8a/", nullptr},
      {"/relative", nullptr},
      {"no-scheme", nullptr},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(u.has_value()) << c.input << " -> " << (u ? u->href() : "");
    } else {
      ASSERT_TRUE(u.has_value()) << c.input << ": " << u.error();
      EXPECT_EQ(u->href(), c.href) << c.input;
    }
  }
}

TEST(Url, OriginsAndLoopback) {
  auto a = *url::parse("https://example.com/x");
  auto b = *url::parse("https://EXAMPLE.com:443/y");
  auto c = *url::parse("https://example.com:8443/");
  auto d = *url::parse("http://example.com/");
  EXPECT_TRUE(a.same_origin(b));
  EXPECT_FALSE(a.same_origin(c));
  EXPECT_FALSE(a.same_origin(d));
  EXPECT_EQ(c.origin_ascii(), "https://example.com:8443");
  EXPECT_EQ(a.origin_ascii(), "https://example.com");

  struct L {
    const char* input;
    bool loopback;
  };
  const L cases[] = {{"http://localhost:1/", true},   {"http://LOCALHOST/", true}, {"http://127.9.9.9/", true},
                     {"http://[::1]:5/", true},       {"http://a.localhost/", false},
                     {"http://[::ffff:127.0.0.1]/", false}, {"http://128.0.0.1/", false}};
  for (const auto& l : cases) EXPECT_EQ(url::parse(l.input)->is_loopback_host(), l.loopback) << l.input;
}

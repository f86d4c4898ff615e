#include <gtest/gtest.h>

#include "core/url.hpp"

namespace {

TEST(UrlHostname, TakesTheHostOfAnAuthority) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://www.Example.COM/path?q=1", "www.example.com"},
      {"http://user:pw@host.org:8080/x", "host.org"},
      {"https://a@b@c.net/", "c.net"},
      {"https://[2001:DB8::1]:443/", "2001:db8::1"},
      {"//cdn.site.io/lib.js", "cdn.site.io"},
      {"https://host.org?x=//other.com", "host.org"},
      {"https://host.org#frag@evil.com", "host.org"},
      {"HTTPS://MiXeD.Case", "mixed.case"},
      {"https://Zelvane.APP./x", "zelvane.app"},  // one trailing dot: the same host
      {"https://api.zelvane.app.:443/", "api.zelvane.app"},
      {"https://./", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"example.com/path", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://user@:80/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(zv::core::url_hostname(c.url), c.host) << c.url;
}

TEST(UrlWithoutQuery, DropsQueryAndFragment) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://a.test/x?token=1#f", "https://a.test/x"},
      {"https://a.test#f?x", "https://a.test"},
      {"https://a.test/plain", "https://a.test/plain"},
      {"data:text/html,<p>?x</p>", "data:text/html,<p>"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(zv::core::url_without_query(c.url), c.shown) << c.url;
}

}  // namespace

namespace {

TEST(ParseUrl, PartsAsWritten) {
  using zv::core::UrlParts;
  auto p = zv::core::parse_url("HTTPS://me:pw@Docs.Example.COM:8443/a/../b?q=1&r=/x#frag");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->user, "me");
  EXPECT_EQ(p->password, "pw");
  EXPECT_EQ(p->host, "Docs.Example.COM");
  EXPECT_EQ(p->port, "8443");
  EXPECT_EQ(p->path, "/a/../b");
  EXPECT_EQ(p->query, "q=1&r=/x");
  EXPECT_EQ(p->fragment, "frag");

  struct Case {
    const char* url;
    bool parses;
    bool user = false;
    bool port = false;
    const char* host = "";
    const char* path = "/";
  } cases[] = {
      {"https://host.test", true, false, false, "host.test", "/"},
      {"https://@host.test/x", true, true, false, "host.test", "/x"},
      {"https://host.test:/x", true, false, false, "host.test", "/x"},
      {"https://host.test:443/", true, false, true, "host.test", "/"},
      {"https://[::1]/v", true, false, false, "[::1]", "/v"},
      {"https://host.test/a b", false},
      {"https://a@b@c.test/", false},
      {"host.test/path", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = zv::core::parse_url(c.url);
    ASSERT_EQ(got.has_value(), c.parses);
    if (!got) continue;
    EXPECT_EQ(got->user.has_value(), c.user);
    EXPECT_EQ(got->port.has_value(), c.port);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->path, c.path);
  }
}

TEST(HostIsOrUnder, DotBoundaryOnly) {
  struct Case {
    const char* host;
    const char* domain;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},     {"a.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true}, {".example.com", "example.com", true},
      {"badexample.com", "example.com", false}, {"example.com.evil", "example.com", false},
      {"com", "example.com", false},            {"example.com", "", false},
      {"", "example.com", false},               {"Example.com", "example.com", false},
      // One trailing dot, on either side, names the same host.
      {"example.com.", "example.com", true},    {"a.example.com.", "example.com", true},
      {"example.com", "example.com.", true},    {"badexample.com.", "example.com", false},
      {".", "example.com", false},              {"example.com.", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.domain);
    EXPECT_EQ(zv::core::host_is_or_under(c.host, c.domain), c.want);
  }
}

}  // namespace

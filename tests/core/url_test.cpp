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

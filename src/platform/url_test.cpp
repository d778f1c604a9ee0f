#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::platform {
namespace {

TEST(UrlTest, RedactCutsUserInfoAndQueryOnly) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://api.example.com/ingest", "https://api.example.com/ingest"},
      {"https://user:secret@api.example.com:8443/x", "https://api.example.com:8443/x"},
      {"http://a:b@c@host/p?apikey=1&x=2#frag", "http://host/p#frag"},
      {"http://host?token=abc", "http://host"},
      {"http://host/p#a?b", "http://host/p#a?b"},
      {"tcp://user:pw@broker:1883", "tcp://broker:1883"},
      {"not a url?key=1", "not a url"},
      // Forms the HTTP client still reads as an authority with user-info.
      {"user:pw@host:80/p?k=1", "host:80/p"},
      {"http:/user:pw@host/p", "http:/host/p"},
      {"HTTP:///user:pw@host/p", "HTTP:///host/p"},
      {"http:user:pw@host/p", "host/p"},
      {"https://", "https://"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

TEST(UrlTest, ParseGivesSchemeHostAndPort) {
  auto p = ParseUrl("HTTP://[::1]:8080/x?y=1");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "8080");

  p = ParseUrl("ftp://LocalHost/file");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->scheme, "ftp");
  EXPECT_EQ(p->host, "LocalHost");
  EXPECT_EQ(p->port, "");

  for (const char* bad : {"", "example.com/path", "http://", "http:///path", "://x",
                          "https:/h/path", "localhost:8080/x"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarveloquin::platform

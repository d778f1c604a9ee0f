#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_peer.hpp"

namespace tarveloquin::platform {
namespace {

TEST(HttpClientTest, HeadersAndABodySink) {
  testing::HttpPeer peer;
  const std::string big(300000, 'b');
  peer.Script(
      {{.status = 200, .headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}}, .body = big},
       {.status = 200, .body = big}});
  HttpClient client({.maxBody = 10});
  std::string collected;
  int pieces = 0;
  auto all = client.Do(base::Context::Background(),
                       {.method = "GET", .url = peer.Url("/a"), .sink = [&](std::string_view p) {
                          collected += p;
                          pieces++;
                          return true;
                        }});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(collected, big);  // the sink is not held to maxBody
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(all->body, "");
  EXPECT_EQ(all->Header("x-one"), "1");
  EXPECT_EQ(all->Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(all->Header("missing"), "");

  // A sink that has enough ends the transfer; it still counts as answered.
  std::size_t got = 0;
  auto first = client.Do(base::Context::Background(),
                         {.method = "GET", .url = peer.Url("/b"), .sink = [&](std::string_view p) {
                            got += p.size();
                            return false;
                          }});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status, 200);
  EXPECT_LT(got, big.size());
  EXPECT_EQ(first->bodyError, "");  // ended by the sink, not broken off
}

// The sink's status question comes before the first piece; a body that breaks off is answered
// with why, one the limit ends is not.
TEST(HttpClientTest, SinkStatusAndABodyThatBreaksOff) {
  testing::HttpPeer peer;
  const std::string big(300000, 'b');
  peer.Script({{.status = 401, .body = "refused"},
               {.status = 200, .body = big, .cutBody = true},
               {.status = 200, .body = big}});
  HttpClient client({.maxBody = 10});
  std::vector<int> asked;
  std::string collected;
  auto onlyOk = [&](std::string_view path) {
    return HttpRequest{.method = "GET",
                       .url = peer.Url(path),
                       .sink =
                           [&](std::string_view p) {
                             collected += p;
                             return true;
                           },
                       .sinkStatus =
                           [&](int status) {
                             asked.push_back(status);
                             return status == 200;
                           }};
  };
  auto refused = client.Do(base::Context::Background(), onlyOk("/a"));
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(collected, "");
  EXPECT_EQ(refused->bodyError, "");

  auto cut = client.Do(base::Context::Background(), onlyOk("/b"));
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_LT(collected.size(), big.size());
  EXPECT_NE(cut->bodyError, "");
  EXPECT_EQ(asked, (std::vector<int>{401, 200}));

  auto limited = client.Do(base::Context::Background(), {.method = "GET", .url = peer.Url("/c")});
  ASSERT_TRUE(limited) << limited.error().Message();
  EXPECT_EQ(limited->body.size(), 10u);
  EXPECT_EQ(limited->bodyError, "");
}

TEST(HttpClientTest, CookiesAreKeptSentAndCleared) {
  testing::HttpPeer peer;
  peer.Script({{.headers = {{"Set-Cookie", "s=1; Path=/; HttpOnly"}, {"Set-Cookie", "t=x"}}},
               {.headers = {{"Set-Cookie", "s=2"}}},
               {.headers = {{"Set-Cookie", "t=gone; Max-Age=0"}}},
               {}});
  HttpClient client({.cookies = true});
  HttpClient plain({});
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(client.Do(base::Context::Background(), {.method = "GET", .url = peer.Url("/")}));
  }
  peer.SetFallback({.headers = {{"Set-Cookie", "u=1"}}});
  ASSERT_TRUE(plain.Do(base::Context::Background(), {.method = "GET", .url = peer.Url("/")}));
  ASSERT_TRUE(plain.Do(base::Context::Background(), {.method = "GET", .url = peer.Url("/")}));
  auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].header.count("cookie"), 0u);
  EXPECT_EQ(requests[1].header["cookie"], "s=1; t=x");
  EXPECT_EQ(requests[2].header["cookie"], "s=2; t=x");
  EXPECT_EQ(requests[3].header["cookie"], "s=2");
  EXPECT_EQ(requests[5].header.count("cookie"), 0u);  // a client without a jar keeps none
}

// A cookie goes back only to the scheme, host and port that set it.
TEST(HttpClientTest, CookiesStayWithTheirOrigin) {
  testing::HttpPeer setter;
  testing::HttpPeer other;
  setter.SetFallback({.headers = {{"Set-Cookie", "s=secret"}}});
  HttpClient client({.cookies = true});
  const std::string port = setter.Url("/").substr(setter.Url("/").rfind(':') + 1);
  const std::string otherHost = "http://localhost:" + port;
  for (const std::string& url : {setter.Url("/"), other.Url("/"), otherHost, setter.Url("/")}) {
    ASSERT_TRUE(client.Do(base::Context::Background(), {.method = "GET", .url = url})) << url;
  }
  auto mine = setter.Requests();
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].header.count("cookie"), 0u);
  EXPECT_EQ(mine[1].header.count("cookie"), 0u) << "sent to localhost, set by 127.0.0.1";
  EXPECT_EQ(mine[2].header["cookie"], "s=secret");
  auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].header.count("cookie"), 0u) << "sent to another port";
}

}  // namespace
}  // namespace tarveloquin::platform

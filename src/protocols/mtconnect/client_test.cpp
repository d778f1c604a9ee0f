#include "protocols/mtconnect/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocols/mtconnect/fixtures_test.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

using ::tarveloquin::testing::HttpPeer;
using ::tarveloquin::testing::PeerReply;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(MtconnectConfig, WithDefaultsAndValidate) {
  const struct {
    Config in;
    std::string url;
    std::int64_t timeoutSec;
  } kCases[] = {
      {{.host = "cnc1"}, "http://cnc1:5000", 15},
      {{.host = "cnc1", .port = 7878, .timeoutSec = 3}, "http://cnc1:7878", 3},
      {{.url = "http://agent:5000///", .host = "ignored"}, "http://agent:5000", 15},
      {{}, "", 15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    Config out = c.in.WithDefaults();
    EXPECT_EQ(out.url, c.url);
    EXPECT_EQ(out.timeoutSec, c.timeoutSec);
    EXPECT_EQ(out.port, c.in.port);  // the port itself stays as configured
  }

  EXPECT_TRUE(Config{.host = "cnc1"}.WithDefaults().Validate());
  auto empty = Config{}.WithDefaults().Validate();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), R"(mtconnect: device needs a "url" or a "host")");
  auto bad = Config{.url = "agent:5000"}.WithDefaults().Validate();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              StartsWith(R"(mtconnect: "agent:5000" is not a valid agent URL: )"));
}

TEST(MtconnectConfig, Endpoints) {
  const struct {
    Config cfg;
    std::string request;
    std::map<std::string, std::string> query;
    std::string want;
  } kCases[] = {
      {{.host = "a"}, "probe", {}, "http://a:5000/probe"},
      {{.host = "a"}, "current", {}, "http://a:5000/current"},
      {{.host = "a"},
       "sample",
       {{"from", "1200"}, {"count", "500"}},
       "http://a:5000/sample?count=500&from=1200"},
      {{.host = "a", .device = "Mill 2"}, "current", {}, "http://a:5000/Mill%202/current"},
      {{.host = "a", .device = "a/b?c"}, "probe", {}, "http://a:5000/a%2Fb%3Fc/probe"},
      {{.host = "a", .path = R"(//DataItem[@type="POSITION"])"},
       "current",
       {},
       "http://a:5000/current?path=%2F%2FDataItem%5B%40type%3D%22POSITION%22%5D"},
      {{.host = "a", .path = "//Axes"},
       "sample",
       {{"from", "7"}, {"count", "500"}},
       "http://a:5000/sample?count=500&from=7&path=%2F%2FAxes"},
      {{.host = "a"}, "sample", {{"x y", "a&b=c"}}, "http://a:5000/sample?x%20y=a%26b%3Dc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Client(c.cfg).Endpoint(c.request, c.query), c.want);
  }
}

class MtconnectClientTest : public ::testing::Test {
 protected:
  HttpPeer peer_;
  Client client_{Config{.url = peer_.Url(""), .timeoutSec = 5}};
  base::Context ctx_;

  std::string Target(std::size_t i) { return peer_.Requests().at(i).target; }
};

// Current first, then samples from the document's next sequence; without a sequence in the
// header the caller's position stays.
TEST_F(MtconnectClientTest, PollFollowsTheStream) {
  peer_.Script({{.body = fixtures::Document("current.xml")},
                {.body = fixtures::Document("sample.xml")},
                {.body = R"(<MTConnectStreams><Header sender="a"/><Streams/></MTConnectStreams>)"},
                {.body = fixtures::Document("probe.xml")}});
  std::vector<std::string> seen;
  auto handler = [&](const Observation& o) { seen.push_back(o.dataItemId + "=" + o.value); };

  auto next = client_.Poll(ctx_, 0, 500, handler);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(*next, 1203);
  EXPECT_EQ(seen.size(), 10u);
  seen.clear();

  next = client_.Poll(ctx_, *next, 500, handler);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(*next, 1206);
  EXPECT_THAT(seen, ElementsAre("Xabs=13.25", "Xabs=-1e-3", "execution=READY"));

  next = client_.Poll(ctx_, 1206, 500, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(*next, 1206);

  auto probe = client_.Probe(ctx_);
  ASSERT_TRUE(probe.has_value()) << probe.error().Message();
  EXPECT_EQ(probe->DataItems().size(), 10u);

  EXPECT_EQ(Target(0), "/current");
  EXPECT_EQ(Target(1), "/sample?count=500&from=1203");
  EXPECT_EQ(Target(2), "/sample?count=500&from=1206");
  EXPECT_EQ(Target(3), "/probe");
  // Plain GETs: no body, and nothing that announces one.
  for (const auto& r : peer_.Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.header.contains("content-type"));
    EXPECT_FALSE(r.header.contains("content-length"));
  }

  // Current with "at", sample without figures.
  peer_.SetFallback({.body = fixtures::Document("current.xml")});
  ASSERT_TRUE(client_.Current(ctx_, 99));
  ASSERT_TRUE(client_.Sample(ctx_, 0, 0));
  EXPECT_EQ(Target(4), "/current?at=99");
  EXPECT_EQ(Target(5), "/sample");
}

// The agent's error document is its error whatever the status; other failures name the URL.
TEST_F(MtconnectClientTest, FailedAnswers) {
  const std::string errorDoc = fixtures::Document("error.xml");
  const std::string agentText =
      "mtconnect: agent error: OUT_OF_RANGE: 'from' must be greater than 1205; INVALID_REQUEST: "
      "The request was not understood";
  const std::string url = peer_.Url("/current");
  const struct {
    const char* name;
    PeerReply reply;
    std::string want;  // the whole error, or its start when it ends with "…"
  } kCases[] = {
      {"error document with 404", {.status = 404, .body = errorDoc}, agentText},
      {"error document with 200", {.status = 200, .body = errorDoc}, agentText},
      {"HTML with 500",
       {.status = 500, .body = "<html><body>Internal error</body></html>"},
       "mtconnect: " + url + " returned HTTP 500"},
      {"redirect",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "mtconnect: " + url + " returned HTTP 302"},
      {"not a streams document",
       {.body = fixtures::Document("probe.xml")},
       "mtconnect: parsing streams document: expected element <MTConnectStreams> but have "
       "<MTConnectDevices>"},
      {"broken body",
       {.body = "<MTConnectStreams><Header", .cutBody = false},
       "mtconnect: parsing streams document: …"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.Script({c.reply});
    auto doc = client_.Current(ctx_, 0);
    ASSERT_FALSE(doc.has_value());
    if (c.want.ends_with("…")) {
      EXPECT_THAT(doc.error().Message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(doc.error().Message(), c.want);
    }
  }
}

// An answer is read up to 32 MiB and no further: what lies beyond is never seen.
TEST_F(MtconnectClientTest, BodyIsCutAt32MiB) {
  std::string body = "<MTConnectStreams>";
  body.resize(kMaxBody, ' ');
  body += "</MTConnectStreams><MTConnectError/>";
  peer_.Script({{.body = body}});
  // Time enough for 32 MiB on a slow build (a body the time limit cuts short is an error).
  const Client client(Config{.url = peer_.Url(""), .timeoutSec = 120});
  auto got = client.Get(ctx_, peer_.Url("/current"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxBody);
  EXPECT_EQ(*got, body.substr(0, kMaxBody));
}

// An answer whose connection ends halfway through its body is a failure, never the half that came.
TEST_F(MtconnectClientTest, BodyThatBreaksOffIsAnError) {
  peer_.Script({{.body = fixtures::Document("probe.xml"), .cutBody = true}});
  const std::string url = peer_.Url("/probe");
  auto got = client_.Get(ctx_, url);
  ASSERT_FALSE(got.has_value()) << got->size() << " bytes returned";
  EXPECT_THAT(got.error().Message(), StartsWith("mtconnect: reading the answer of " + url + ": "));
}

TEST(MtconnectClient, UnreachableAndSlowAgents) {
  std::string url;
  {
    HttpPeer gone;
    url = gone.Url("");
  }
  Client client(Config{.url = url, .timeoutSec = 5});
  auto doc = client.Current(base::Context(), 0);
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().Message(), StartsWith("mtconnect: requesting " + url + "/current: "));
  EXPECT_TRUE(base::IsLostConnection(doc.error()));

  // The time-out covers the whole request.
  HttpPeer slow;
  slow.Script({{.body = "<MTConnectStreams/>", .hold = true}});
  Client impatient(Config{.url = slow.Url(""), .timeoutSec = 1});
  auto late = impatient.Current(base::Context(), 0);
  slow.Release();
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().Message(), StartsWith("mtconnect: requesting " + slow.Url("/current")));
  EXPECT_TRUE(base::IsTimeout(late.error()));
}

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect

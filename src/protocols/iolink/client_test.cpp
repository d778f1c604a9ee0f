#include "protocols/iolink/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_peer.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

using testing::HttpPeer;
using testing::PeerReply;

const base::Context kNoDeadline;

Config PeerConfig(const HttpPeer& peer, std::string alias = "sensor") {
  return Config{.host = "127.0.0.1", .port = peer.Port(), .deviceAlias = std::move(alias)};
}

TEST(IolinkClient, Defaults) {
  struct Case {
    std::string host;
    int port;
    std::string url;
  };
  const Case cases[] = {{"10.0.0.5", 80, "http://10.0.0.5"},
                        {"10.0.0.5", 8080, "http://10.0.0.5:8080"},
                        {"", 0, "http://127.0.0.1"}};
  for (const Case& c : cases) {
    Config cfg = Config{.host = c.host, .port = c.port}.WithDefaults();
    EXPECT_EQ(cfg.url, c.url);
    EXPECT_EQ(cfg.master, 1);
    EXPECT_EQ(cfg.portNumber, 1);
    EXPECT_EQ(cfg.deviceAlias, "master1port1");
    EXPECT_EQ(cfg.timeout, std::chrono::seconds(5));
  }
  EXPECT_EQ(Config{.url = "http://m//"}.WithDefaults().url, "http://m");
  EXPECT_EQ((Config{.master = 2, .portNumber = 3}.WithDefaults().deviceAlias), "master2port3");
}

TEST(IolinkClient, RequestsAndAnswers) {
  HttpPeer peer;
  peer.SetFallback({.status = 200, .body = ""});
  Client client(PeerConfig(peer, "a b/c"));

  peer.Script({{.body = R"({"getData":{"iolink":{"valid":true,"value":[1,258]}},)"
                        R"("setData":{"iolink":{"valid":false,"value":[9]}}})"}});
  auto pd = client.ProcessData(kNoDeadline);
  ASSERT_TRUE(pd.has_value()) << pd.error().Message();
  EXPECT_EQ(pd->input, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(pd->output, (std::vector<std::uint8_t>{9}));
  EXPECT_TRUE(pd->inputValid);
  EXPECT_FALSE(pd->outputValid);

  // An empty 200 answer: empty images, neither side valid.
  pd = client.ProcessData(kNoDeadline);
  ASSERT_TRUE(pd.has_value()) << pd.error().Message();
  EXPECT_TRUE(pd->input.empty() && pd->output.empty());
  EXPECT_FALSE(pd->inputValid || pd->outputValid);

  ASSERT_TRUE(client.WriteProcessData(kNoDeadline, {1, 2}).has_value());
  ASSERT_TRUE(client.Parameter(kNoDeadline, 16, 0).has_value());
  ASSERT_TRUE(client.WriteParameter(kNoDeadline, 16, 3, {7}).has_value());
  ASSERT_TRUE(client.PortStatus(kNoDeadline).has_value());
  ASSERT_TRUE(client.Masters(kNoDeadline).has_value());
  ASSERT_TRUE(client.Ports(kNoDeadline).has_value());

  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 8U);
  struct Want {
    std::string method, target, body;
  };
  const Want want[] = {
      {"GET", "/iolink/v1/devices/a%20b%2Fc/processdata/value", ""},
      {"GET", "/iolink/v1/devices/a%20b%2Fc/processdata/value", ""},
      {"POST", "/iolink/v1/devices/a%20b%2Fc/processdata/setdata/value",
       R"({"iolink":{"valid":true,"value":[1,2]}})"},
      {"GET", "/iolink/v1/devices/a%20b%2Fc/parameters/16/value", ""},
      {"POST", "/iolink/v1/devices/a%20b%2Fc/parameters/16/value?subindex=3", R"({"value":[7]})"},
      {"GET", "/iolink/v1/masters/1/ports/1/status", ""},
      {"GET", "/iolink/v1/masters", ""},
      {"GET", "/iolink/v1/masters/1/ports", ""},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].header.count("authorization"), 0U);
    EXPECT_EQ(got[i].header.at("accept"), "application/json");
    EXPECT_EQ(got[i].header.count("content-type"), want[i].body.empty() ? 0U : 1U);
  }
}

TEST(IolinkClient, AuthenticationAndHolding) {
  HttpPeer peer;
  Config cfg = PeerConfig(peer);
  cfg.username = "admin";
  cfg.password = "s3cret";
  Client client(cfg);
  peer.Script({{.body = R"({"vendorId":310,"productName":"Sensor"})"}, {.status = 404}});
  EXPECT_FALSE(client.Holding(kNoDeadline));
  ASSERT_TRUE(client.Connect(kNoDeadline).has_value());
  EXPECT_FALSE(client.Holding(kNoDeadline));  // the second read is refused: let go
  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].target, "/iolink/v1/devices/sensor/identification");
  EXPECT_EQ(got[0].header.at("authorization"), "Basic YWRtaW46czNjcmV0");

  for (const char* alias : {".", ".."}) {
    Client bad(PeerConfig(peer, alias));
    auto st = bad.Connect(kNoDeadline);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(),
              std::string("iolink: device alias \"") + alias + "\" is not allowed");
  }
  EXPECT_EQ(peer.Requests().size(), 2U);
}

TEST(IolinkClient, Refusals) {
  HttpPeer peer;
  Client client(PeerConfig(peer));
  peer.Script({
      {.status = 404, .body = R"({"code":404,"message":"no such\r\ndevice"})"},
      {.status = 500, .body = "<html><body>oops</body></html>"},
      {.status = 200, .body = "[" + std::string(kMaxBody, ' ') + "1]"},
      {.status = 200, .body = "{not json"},
      {.status = 200,
       .body = R"({"getData":{"iolink":{"valid":true,"value":)" + std::string(2000, '[') +
               std::string(2000, ']') + "}}}"},
  });
  auto first = client.Identification(kNoDeadline);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "iolink: the master answered 404: no suchdevice");
  EXPECT_FALSE(base::Is(first.error(), kTransport));

  auto second = client.Parameter(kNoDeadline, 5, 2);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "iolink: the master answered HTTP 500 for GET /devices/sensor/parameters/5/value"
            "?subindex=2");

  auto big = client.Masters(kNoDeadline);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(
      big.error().Message().starts_with("iolink: the master's answer is not the JSON expected: "))
      << big.error().Message();

  auto broken = client.PortStatus(kNoDeadline);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Message().starts_with(
      "iolink: the master's answer is not the JSON expected: "));

  // Nested deeper than any answer: refused before it is read.
  auto deep = client.ProcessData(kNoDeadline);
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(
      deep.error().Message().starts_with("iolink: the master's answer is not the JSON expected: "))
      << deep.error().Message();

  // Nobody listens: a transport failure.
  const int port = peer.Port();
  Client gone(Config{.host = "127.0.0.1", .port = port == 1 ? 2 : 1});
  auto st = gone.Connect(kNoDeadline);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("iolink: connecting to the master: "))
      << st.error().Message();
  EXPECT_TRUE(base::Is(st.error(), kTransport));
}

// A read whose answer's connection ends halfway through its body is a transport failure, never
// the half that came; a write was answered once its status came, body or not.
TEST(IolinkClient, AnswerThatBreaksOff) {
  HttpPeer peer;
  Client client(PeerConfig(peer));
  peer.Script({{.body = R"({"vendorId":310,"productName":"Sensor","serialNumber":"0001"})",
                .cutBody = true},
               {.body = R"({"code":0,"message":"parameter written"})", .cutBody = true}});
  auto got = client.Identification(kNoDeadline);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("iolink: reading the master's answer: "))
      << got.error().Message();
  EXPECT_TRUE(base::Is(got.error(), kTransport));

  auto written = client.WriteParameter(kNoDeadline, 5, 0, {1, 2});
  EXPECT_TRUE(written.has_value()) << written.error().Message();
}

// A reply that is not HTTP is no answer either: a transport failure, as a lost connection is.
TEST(IolinkClient, ReplyThatIsNotHttpIsATransportFailure) {
  testing::ScriptedPeer peer([](testing::PeerSession& s) {
    std::string request;
    while (!request.ends_with("\r\n\r\n")) {
      auto byte = s.Read(1);
      if (!byte) return;
      request += static_cast<char>((*byte)[0]);
    }
    const std::string junk = "garbage\r\n\r\n";
    s.Send(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()));
    s.Close();
  });
  Client client(Config{.host = "127.0.0.1", .port = peer.Port()});
  auto st = client.ProcessData(kNoDeadline);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("iolink: connecting to the master: "))
      << st.error().Message();
  EXPECT_TRUE(base::Is(st.error(), kTransport));
}

}  // namespace
}  // namespace tarveloquin::protocols::iolink

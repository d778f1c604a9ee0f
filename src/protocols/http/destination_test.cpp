#include "protocols/http/destination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "routing/delivery.hpp"
#include "routing/emitter.hpp"
#include "routing/timers.hpp"
#include "storeforward/queue.hpp"
#include "support/http_peer.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::http {
namespace {

using ::tarveloquin::testing::HttpPeer;
using ::tarveloquin::testing::PeerRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// ---- configuration ----

std::string Show(const std::vector<adapter::Issue>& issues) {
  std::string out;
  for (const auto& i : issues) out += i.level + " " + i.field + ": " + i.message + "\n";
  return out;
}

adapter::Issue Err(std::string field, std::string message) {
  return {.level = "error",
          .scope = "destination",
          .field = std::move(field),
          .message = std::move(message)};
}
adapter::Issue Warn(std::string field, std::string message) {
  return {.level = "warning",
          .scope = "destination",
          .field = std::move(field),
          .message = std::move(message)};
}

TEST(HttpConfigTest, ValidationFindings) {
  const adapter::Issue plainHttp = Warn("url", "credentials are sent over plain http; use https");
  struct Case {
    base::Json config;
    std::vector<adapter::Issue> issues;
  };
  const std::vector<Case> cases = {
      {{{"url", "https://api.example.com/ingest"}}, {}},
      {{{"url", "https://api.example.com/ingest"}, {"method", " patch "}, {"timeoutMs", 100}}, {}},
      {{{"url", "http://api.example.com/x"}}, {}},  // no credentials, no warning
      {{{"url", "http://localhost:8080/x"}, {"auth", "basic"}}, {}},
      {{{"url", "http://127.0.0.1/x"}, {"auth", "bearer"}}, {}},
      {{{"url", "http://[::1]:90/x"}, {"auth", "api-key"}}, {}},
      {{{"url", "http://LOCALHOST/x"}, {"auth", "basic"}}, {}},
      {{{"url", "http://127.0.0.2/x"}, {"auth", "basic"}}, {}},
      {{{"url", "http://127.0.0.1.example.com/x"}, {"auth", "basic"}}, {plainHttp}},
      {{{"url", "http://api.example.com/x"}, {"auth", "basic"}}, {plainHttp}},
      {{{"url", "HTTPS://api.example.com/x"}, {"auth", "basic"}}, {}},
      {{{"url", ""}}, {Err("url", "URL must start with http:// or https://")}},
      {{{"url", "ftp://api.example.com/x"}},
       {Err("url", "URL must start with http:// or https://")}},
      {{{"url", "http:///x"}}, {Err("url", "URL must start with http:// or https://")}},
      {{{"url", "https:/a/x"}}, {Err("url", "URL must start with http:// or https://")}},
      {{{"url", "https://a/x"}, {"method", "GET"}},
       {Err("method", "method must be POST, PUT or PATCH")}},
      {{{"url", "https://a/x"}, {"auth", "Bearer"}},
       {Err("auth", "authentication must be none, api-key, bearer or basic")}},
      {{{"url", "https://a/x"}, {"timeoutMs", 99}},
       {Err("timeoutMs", "timeout must be 100-120000 ms")}},
      {{{"url", "https://a/x"}, {"timeoutMs", 120001}},
       {Err("timeoutMs", "timeout must be 100-120000 ms")}},
      {{{"url", "https://a/x"}, {"batchSize", 0}}, {Err("batchSize", "batch size must be 1-1000")}},
      {{{"url", "https://a/x"}, {"batchSize", 1001}},
       {Err("batchSize", "batch size must be 1-1000")}},
      {{{"url", "https://a/x"}, {"retries", -5}, {"batchWaitMs", -1}, {"apiKeyHeader", ""}}, {}},
      {{{"url", "https://a/x"}, {"tlsInsecureSkipVerify", true}},
       {Warn("tlsInsecureSkipVerify",
             "certificate validation is switched off; do not use this in production")}},
      // Every finding at once, in the form's order.
      {{{"url", "http://a/x"},
        {"auth", "x"},
        {"method", "DELETE"},
        {"timeoutMs", 0},
        {"batchSize", 0}},
       {plainHttp, Err("method", "method must be POST, PUT or PATCH"),
        Err("auth", "authentication must be none, api-key, bearer or basic"),
        Err("timeoutMs", "timeout must be 100-120000 ms"),
        Err("batchSize", "batch size must be 1-1000")}},
      // A configuration that does not decode is the one finding.
      {{{"url", "ftp://x"}, {"timeoutMs", "5000"}},
       {Err("config",
            "configuration is not valid JSON: field \"config.timeoutMs\" must be a number, not "
            "string")}},
      {{{"url", "https://a/x"}, {"retries", 1.5}},
       {Err("config",
            "configuration is not valid JSON: field \"config.retries\" must be a whole number "
            "from -9223372036854775808 to 9223372036854775807")}},
      {base::Json::array({1}),
       {Err("config", "configuration is not valid JSON: \"config\" must be an object, not array")}},
  };
  for (const Case& c : cases) {
    auto got = adapter::ValidateDestination("http", c.config);
    EXPECT_EQ(got, c.issues) << c.config.dump() << "\n" << Show(got);
  }
}

TEST(HttpConfigTest, ParseAppliesDefaultsAndNormalisesTheMethod) {
  auto c = Parse(base::Json{{"url", "https://a/x"}, {"method", " put\t"}, {"token", "ignored"}});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->method, "PUT");
  EXPECT_EQ(c->contentType, "application/json");
  EXPECT_EQ(c->auth, "none");
  EXPECT_EQ(c->apiKeyHeader, "X-API-Key");
  EXPECT_EQ(c->timeoutMs, 5000);
  EXPECT_EQ(c->retries, 2);
  EXPECT_EQ(c->batchSize, 1);
  EXPECT_EQ(c->batchWaitMs, 1000);
  EXPECT_FALSE(c->tlsInsecureSkipVerify);
  EXPECT_TRUE(Parse(base::Json()));  // no configuration: the defaults

  // A factory refuses only what does not decode; a bad URL fails later, per request.
  EXPECT_TRUE(adapter::NewDestination("http", base::Json{{"url", "nonsense"}}, {}));
  auto bad = adapter::NewDestination("http", base::Json{{"headers", {{"a", 1}}}}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("configuration is not valid JSON: "))
      << bad.error().Message();
}

TEST(HttpConfigTest, Descriptor) {
  auto d = adapter::Lookup("http");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "REST / HTTP");
  EXPECT_EQ(d->kind, "destination");
  EXPECT_EQ(d->model, "message");
  EXPECT_EQ(d->capabilities, (adapter::Capabilities{.connect = true, .publish = true}));
  std::vector<std::string> keys;
  for (const auto& f : d->configSchema) keys.push_back(f.key);
  EXPECT_THAT(keys, ElementsAre("url", "method", "contentType", "headers", "auth", "apiKeyHeader",
                                "apiKey", "token", "username", "password", "timeoutMs", "retries",
                                "batchSize", "batchWaitMs", "tlsInsecureSkipVerify"));
  EXPECT_THAT(adapter::SecretKeys(*d), ElementsAre("apiKey", "token", "password"));
}

TEST(HttpEndpointTest, TopicsJoinTheUrlOneEscapedSegmentEach) {
  struct Case {
    std::string url;
    std::string topic;
    std::map<std::string, std::string> meta;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://h/ingest/", "/line1/temp", {}, "https://h/ingest/line1/temp"},
      {"https://h/ingest//", "//line1", {}, "https://h/ingest/line1"},
      {"https://h/ingest", "line1/temp", {{"defaultTopic", "true"}}, "https://h/ingest"},
      {"https://h/ingest", "line1/temp", {{"defaultTopic", "TRUE"}}, "https://h/ingest/line1/temp"},
      {"https://h/ingest/", "", {}, "https://h/ingest/"},
      {"https://h/in", "a b/../?q=1#f", {}, "https://h/in/a%20b/%2E%2E/%3Fq%3D1%23f"},
      {"https://h/in", "./x.y/~z_-", {}, "https://h/in/%2E/x.y/~z_-"},
      {"https://h/in", "température/€", {}, "https://h/in/temp%C3%A9rature/%E2%82%AC"},
  };
  for (const Case& c : cases) {
    Config cfg{.url = c.url};
    EXPECT_EQ(Endpoint(cfg, {.topic = c.topic, .meta = c.meta}), c.want) << c.topic;
  }
}

TEST(HttpEndpointTest, TestMessageShape) {
  EXPECT_EQ(
      TestMessage(base::Time::FromUnix(1'767'225'600, 120'000'000, base::Time::Zone::kLocal)),
      R"({"source":"tarveloquin-gateway","test":true,"timestamp":"2026-01-01T00:00:00.12Z"})");
  EXPECT_EQ(TestMessage(base::Time::FromUnix(1'767'225'600, 0)),
            R"({"source":"tarveloquin-gateway","test":true,"timestamp":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(CanonicalHeader("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeader("content-type"), "Content-Type");
}

// ---- against a server ----

class HttpDestinationTest : public ::testing::Test {
 protected:
  std::unique_ptr<adapter::Destination> Make(base::Json config,
                                             std::map<std::string, std::string> secrets = {}) {
    adapter::Deps deps;
    deps.name = "north";
    deps.clock = &clock_;
    deps.secret = [secrets](std::string_view field) {
      auto it = secrets.find(std::string(field));
      return it == secrets.end() ? std::string() : it->second;
    };
    deps.traffic = [this](const adapter::TrafficEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    deps.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(level) + " " + std::string(message));
    };
    if (!config.contains("url")) config["url"] = peer_.Url("/ingest");
    auto d = adapter::NewDestination("http", config, deps);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? std::move(*d) : nullptr;
  }

  std::vector<adapter::TrafficEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Sends on a task of its own, stepping the fake clock through the expected waits: each wait
  // begins only after the attempt before it reached the server.
  base::Status SendThroughWaits(adapter::Destination& d, const adapter::Message& m,
                                const std::vector<base::Duration>& waits) {
    std::size_t seen = Events().size();
    auto fut = std::async(std::launch::async, [&] { return d.Send(ctx_.Get(), m); });
    for (base::Duration w : waits) {
      ++seen;
      EXPECT_TRUE(testing::WaitUntil([&] { return Events().size() >= seen; }));
      EXPECT_TRUE(clock_.WaitForSleepers(1));
      clock_.Advance(w);
    }
    if (fut.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "send still running after the expected waits";
      ctx_.Cancel();
    }
    return fut.get();
  }

  static adapter::Message Msg(std::string topic = "", const base::Json& payload = {{"v", 1}}) {
    return {.routeId = "r1",
            .topic = std::move(topic),
            .payload = base::WriteJson(payload),
            .contentType = "application/json"};
  }

  HttpPeer peer_;
  base::FakeClock clock_;
  base::CancelSource ctx_;
  std::mutex mu_;
  std::vector<adapter::TrafficEvent> events_;
  std::vector<std::string> logs_;
};

TEST_F(HttpDestinationTest, UnavailableIsRetriedWithGrowingWaitsThenFails) {
  peer_.SetFallback({.status = 503});
  auto d = Make({});
  const base::Time t0 = clock_.Now();
  auto st = SendThroughWaits(*d, Msg(), {300ms, 600ms, 900ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint answered HTTP 503 Service Unavailable");
  EXPECT_EQ(peer_.Requests().size(), 3u);

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);
  const base::Time starts[] = {t0, t0.Add(300ms), t0.Add(900ms)};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.time, starts[i]) << i;
    EXPECT_EQ(e.protocol, "http");
    EXPECT_EQ(e.destination, "north");
    EXPECT_EQ(e.action, "POST");
    EXPECT_EQ(e.target, peer_.Url("/ingest"));
    EXPECT_EQ(e.bytes, 7);  // {"v":1}
    EXPECT_EQ(e.httpStatus, 503);
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.note, "endpoint answered HTTP 503 Service Unavailable");
  }
  auto status = d->Status();
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.lastError, "endpoint answered HTTP 503 Service Unavailable");
  EXPECT_EQ(status.since, t0.Add(1800ms));
}

TEST_F(HttpDestinationTest, ClientErrorsEndAtOnceButTimeoutAndTooManyAreRetried) {
  auto d = Make({{"retries", 1}});
  peer_.Script({{.status = 404}});
  auto st = d->Send(ctx_.Get(), Msg());  // no wait: the fake clock never moves
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint answered HTTP 404 Not Found");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].httpStatus, 404);
  const base::Time firstFailure = d->Status().since;

  // A second failure keeps the state's start; a success moves it.
  clock_.Advance(5s);
  peer_.Script({{.status = 400}});
  EXPECT_FALSE(d->Send(ctx_.Get(), Msg()));
  EXPECT_EQ(d->Status().lastError, "endpoint answered HTTP 400 Bad Request");
  EXPECT_EQ(d->Status().since, firstFailure);

  for (int code : {408, 429, 500}) {
    peer_.Script({{.status = code}, {.status = 204}});
    EXPECT_TRUE(SendThroughWaits(*d, Msg(), {300ms})) << code;
    EXPECT_EQ(d->Status().state, "connected") << code;
    EXPECT_EQ(d->Status().lastError, "") << code;
  }
  EXPECT_EQ(peer_.Requests().size(), 8u);
}

TEST_F(HttpDestinationTest, RetryCountsBelowOneMakeOneAttemptAndStillWait) {
  peer_.SetFallback({.status = 502});
  for (int retries : {0, -1, -100}) {
    auto d = Make({{"retries", retries}});
    std::size_t before = peer_.Requests().size();
    auto st = SendThroughWaits(*d, Msg(), {300ms});
    ASSERT_FALSE(st) << retries;
    EXPECT_EQ(st.error().Message(), "endpoint answered HTTP 502 Bad Gateway");
    EXPECT_EQ(peer_.Requests().size(), before + 1) << retries;
  }
}

TEST_F(HttpDestinationTest, HugeNumbersThatValidationLetsThroughStayInRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  peer_.SetFallback({.status = 404});
  auto d = Make({{"retries", kMax}, {"batchWaitMs", kMax}, {"timeoutMs", kMax}});
  auto st = d->Send(ctx_.Get(), Msg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint answered HTTP 404 Not Found");
  EXPECT_EQ(peer_.Requests().size(), 1u);
  auto settings = dynamic_cast<routing::Batcher&>(*d).BatchSize();
  EXPECT_GT(settings.wait, base::Duration(std::chrono::hours(24 * 365 * 100)));
}

TEST_F(HttpDestinationTest, RedirectIsNotFollowed) {
  HttpPeer elsewhere;
  peer_.SetFallback({.status = 301, .headers = {{"Location", elsewhere.Url("/stolen")}}});
  auto d = Make({{"auth", "bearer"}, {"retries", 0}}, {{"token", "t0k"}});
  auto st = SendThroughWaits(*d, Msg(), {300ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint answered HTTP 301 Moved Permanently");
  EXPECT_EQ(peer_.Requests().size(), 1u);
  EXPECT_THAT(elsewhere.Requests(), IsEmpty());
  EXPECT_EQ(d->Status().state, "error");
}

TEST_F(HttpDestinationTest, HeadersAndAuthentication) {
  struct Case {
    std::string name;
    base::Json config;
    std::map<std::string, std::string> secrets;
    std::map<std::string, std::string> want;  // lower-case name -> value; "" must be absent
  };
  const std::string basic = "Basic " + crypto::Base64Encode("anna:p@ss:w0rd");
  const std::vector<Case> cases = {
      {"none",
       {},
       {{"token", "unused"}},
       {{"content-type", "application/json"},
        {"user-agent", "Tarveloquin-Gateway"},
        {"authorization", ""}}},
      {"bearer replaces a configured Authorization",
       {{"auth", "bearer"}, {"headers", {{"authorization", "Basic xyz"}}}},
       {{"token", "t0k"}},
       {{"authorization", "Bearer t0k"}}},
      {"bearer without a token", {{"auth", "bearer"}}, {}, {{"authorization", "Bearer"}}},
      {"api key under its own header",
       {{"auth", "api-key"}, {"apiKeyHeader", "x-token"}, {"headers", {{"X-TOKEN", "mine"}}}},
       {{"apiKey", "k3y"}},
       {{"x-token", "k3y"}, {"x-api-key", ""}}},
      {"api key default header",
       {{"auth", "api-key"}},
       {{"apiKey", "k3y"}},
       {{"x-api-key", "k3y"}}},
      {"basic",
       {{"auth", "basic"}, {"username", "anna"}},
       {{"password", "p@ss:w0rd"}},
       {{"authorization", basic}}},
      {"configured headers",
       {{"contentType", "text/csv"},
        {"headers",
         {{"content-type", "application/x-ndjson"},
          {"  ", "blank"},
          {" x-line-id ", "7"},
          {"user-agent", "mine/1"}}}},
       {},
       {{"content-type", "application/x-ndjson"}, {"x-line-id", "7"}, {"user-agent", "mine/1"}}},
      // The body's framing is the client's: a configured length would cut the body short.
      {"framing headers",
       {{"headers", {{"content-length", "3"}, {"Transfer-Encoding", "chunked"}}}},
       {},
       {{"content-length", "7"}, {"transfer-encoding", ""}}},
  };
  for (const Case& c : cases) {
    auto d = Make(c.config, c.secrets);
    ASSERT_TRUE(d->Send(ctx_.Get(), Msg())) << c.name;
    auto req = peer_.Requests().back();
    for (const auto& [name, value] : c.want) {
      auto it = req.header.find(name);
      if (value.empty()) {
        EXPECT_EQ(it, req.header.end()) << c.name << ": " << name;
      } else {
        ASSERT_NE(it, req.header.end()) << c.name << ": " << name;
        EXPECT_EQ(it->second, value) << c.name << ": " << name;
      }
    }
    EXPECT_EQ(req.header.count(""), 0u) << c.name;
    EXPECT_EQ(req.body, R"({"v":1})") << c.name;
  }
}

TEST_F(HttpDestinationTest, HeadersThatWouldBreakTheRequestAreRefusedBeforeSending) {
  struct Case {
    base::Json config;
    std::map<std::string, std::string> secrets;
  };
  const std::vector<Case> cases = {
      {{{"headers", {{"X-Line", "1\r\nX-Evil: 1"}}}}, {}},
      {{{"headers", {{"X Line", "1"}}}}, {}},
      {{{"auth", "api-key"}, {"apiKeyHeader", "X-Key:"}}, {{"apiKey", "k"}}},
      {{{"auth", "bearer"}}, {{"token", "t\nHost: elsewhere"}}},
  };
  for (const Case& c : cases) {
    base::Json config = c.config;
    config["retries"] = 0;
    auto d = Make(config, c.secrets);
    auto st = SendThroughWaits(*d, Msg(), {300ms});
    ASSERT_FALSE(st) << c.config.dump();
    EXPECT_THAT(st.error().Message(), HasSubstr("invalid header field")) << c.config.dump();
  }
  EXPECT_THAT(peer_.Requests(), IsEmpty());
}

TEST_F(HttpDestinationTest, MethodTopicAndBody) {
  auto d = Make({{"url", peer_.Url("/ingest/")}, {"method", "patch"}});
  ASSERT_TRUE(d->Send(ctx_.Get(), Msg("/line1/temp")));
  adapter::Message routeDefault = Msg("plant/x");
  routeDefault.meta["defaultTopic"] = "true";
  ASSERT_TRUE(d->Send(ctx_.Get(), routeDefault));
  ASSERT_TRUE(d->Send(ctx_.Get(), Msg("../admin?x=1")));
  // A batch: the worker's array of payloads, no topic.
  ASSERT_TRUE(d->Send(ctx_.Get(), Msg("", base::Json::array({{{"v", 1}}, {{"v", 2}}}))));
  adapter::Message text{.topic = "", .payload = "21.5 C", .contentType = "text/plain"};
  ASSERT_TRUE(d->Send(ctx_.Get(), text));

  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/ingest/line1/temp");
  EXPECT_EQ(reqs[0].body, R"({"v":1})");
  EXPECT_EQ(reqs[1].target, "/ingest/");
  EXPECT_EQ(reqs[2].target, "/ingest/%2E%2E/admin%3Fx%3D1");
  EXPECT_EQ(reqs[3].target, "/ingest/");
  EXPECT_EQ(reqs[3].body, R"([{"v":1},{"v":2}])");
  EXPECT_EQ(reqs[4].body, "21.5 C");
  // One connection carries them all.
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
  EXPECT_EQ(d->Status().state, "connected");

  auto* batcher = dynamic_cast<routing::Batcher*>(d.get());
  ASSERT_NE(batcher, nullptr);
  EXPECT_EQ(batcher->BatchSize().size, 1);
  auto b = Make({{"batchSize", 50}, {"batchWaitMs", 250}});
  auto settings = dynamic_cast<routing::Batcher&>(*b).BatchSize();
  EXPECT_EQ(settings.size, 50);
  EXPECT_EQ(settings.wait, base::Duration(250ms));
}

TEST_F(HttpDestinationTest, CredentialsInTheUrlStayOutOfRecordsAndErrors) {
  peer_.SetFallback({.status = 418});
  const std::string port = std::to_string(peer_.Port());
  auto d = Make({{"url", "http://user:secret@127.0.0.1:" + port + "/in?key=abc"}});
  ASSERT_FALSE(d->Send(ctx_.Get(), Msg()));
  EXPECT_EQ(peer_.Requests().at(0).target, "/in?key=abc");  // sent as configured
  EXPECT_EQ(Events().at(0).target, "http://127.0.0.1:" + port + "/in");

  // A connection test builds its instance from a configuration nobody validated: URLs that the
  // client reads with a guessed scheme or a short "//" keep their user-info out as well.
  const std::string hostPort = "127.0.0.1:" + port;
  for (const std::string& url :
       {"user:secret@" + hostPort + "/in", "http:/user:secret@" + hostPort + "/in",
        "http:user:secret@" + hostPort + "/in", "HTTP:///user:secret@" + hostPort + "/in"}) {
    auto t = Make({{"url", url}});
    auto r = t->Test(ctx_.Get());
    EXPECT_THAT(r.message, Not(HasSubstr("secret"))) << url;
    EXPECT_THAT(Events().back().target, Not(HasSubstr("secret"))) << url;
    EXPECT_THAT(Events().back().note, Not(HasSubstr("secret"))) << url;
  }
}

TEST_F(HttpDestinationTest, NoAnswerIsRetried) {
  int deadPort;
  {
    HttpPeer gone;
    deadPort = gone.Port();
  }
  const std::string shown = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";
  auto d = Make({{"url", "http://u:pw@127.0.0.1:" + std::to_string(deadPort) + "/x?token=t"},
                 {"retries", 1}});
  auto st = SendThroughWaits(*d, Msg(), {300ms, 600ms});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsLostConnection(st.error())) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("POST " + shown + ": ")) << st.error().Message();
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("pw")));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("token")));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.httpStatus, 0);
    EXPECT_EQ(e.status, "error");
    EXPECT_EQ(e.target, shown);
    EXPECT_TRUE(e.note.starts_with("POST " + shown + ": ")) << e.note;
  }
  EXPECT_EQ(events.back().note, st.error().Message());
  EXPECT_EQ(d->Status().state, "error");
}

TEST_F(HttpDestinationTest, TimeOutAndStop) {
  peer_.SetFallback({.hold = true});
  auto slow = Make({{"timeoutMs", 100}, {"retries", 0}});
  auto st = SendThroughWaits(*slow, Msg(), {300ms});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
  EXPECT_EQ(Events().at(0).httpStatus, 0);

  // A stop during a request ends it at once and leaves the state as it was.
  auto d = Make({{"timeoutMs", 120000}});
  base::CancelSource stop;
  auto fut = std::async(std::launch::async, [&] { return d->Send(stop.Get(), Msg()); });
  ASSERT_TRUE(peer_.WaitRequests(2));
  stop.Cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Message();
  EXPECT_EQ(d->Status().state, "disconnected");

  // So does a stop during the wait between attempts.
  peer_.SetFallback({.status = 503});
  auto waiting = Make({});
  base::CancelSource stop2;
  std::size_t before = Events().size();
  fut = std::async(std::launch::async, [&] { return waiting->Send(stop2.Get(), Msg()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return Events().size() > before; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop2.Cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Message();
  EXPECT_EQ(waiting->Status().state, "disconnected");
}

TEST_F(HttpDestinationTest, LongAnswerBodyIsCutAndTheStatusCounts) {
  peer_.Script({{.status = 200, .body = std::string(3 << 20, 'x')}, {.status = 201}});
  auto d = Make({});
  EXPECT_TRUE(d->Send(ctx_.Get(), Msg()));
  EXPECT_TRUE(d->Send(ctx_.Get(), Msg()));
  EXPECT_EQ(peer_.Requests().size(), 2u);
}

TEST_F(HttpDestinationTest, AnswerWhoseBodyBreaksOffCountsByItsStatus) {
  // The endpoint took the message; only the rest of its answer was lost. Sending it again would
  // deliver it twice.
  peer_.Script({{.status = 200, .body = std::string(64, 'x'), .cutBody = true},
                {.status = 404, .body = std::string(64, 'x'), .cutBody = true}});
  auto d = Make({{"retries", 0}});
  EXPECT_TRUE(SendThroughWaits(*d, Msg(), {}));
  EXPECT_EQ(d->Status().state, "connected");
  auto st = SendThroughWaits(*d, Msg(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "endpoint answered HTTP 404 Not Found");
  EXPECT_EQ(peer_.Requests().size(), 2u);
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0].httpStatus, 200);
  EXPECT_EQ(Events()[1].httpStatus, 404);
}

TEST_F(HttpDestinationTest, ConnectionTestPostsTheTestMessageAndLeavesTheState) {
  auto d = Make({{"url", peer_.Url("/ingest/")}});
  auto r = d->Test(ctx_.Get());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Endpoint answered HTTP 200");
  auto req = peer_.Requests().at(0);
  EXPECT_EQ(req.target, "/ingest/");
  EXPECT_EQ(req.body, TestMessage(clock_.Now()));
  auto e = Events().at(0);
  EXPECT_EQ(e.note, "test endpoint");
  EXPECT_EQ(e.status, "ok");
  EXPECT_EQ(e.httpStatus, 200);
  EXPECT_EQ(e.bytes, static_cast<std::int64_t>(req.body.size()));
  EXPECT_EQ(d->Status().state, "disconnected");

  peer_.Script({{.status = 401}});
  r = d->Test(ctx_.Get());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "endpoint answered HTTP 401 Unauthorized");
  EXPECT_EQ(Events().at(1).note, "test endpoint");
  EXPECT_EQ(Events().at(1).status, "error");
  EXPECT_EQ(peer_.Requests().size(), 2u);  // no retries
  EXPECT_EQ(d->Status().state, "disconnected");
}

TEST_F(HttpDestinationTest, SwitchedOffCertificateChecksAreLoggedAtStart) {
  Make({})->Start(ctx_.Get());
  EXPECT_THAT(logs_, IsEmpty());
  Make({{"tlsInsecureSkipVerify", true}})->Start(ctx_.Get());
  EXPECT_THAT(logs_, ElementsAre("warning destination north: certificate validation is switched "
                                 "off; do not use this in production"));
}

TEST_F(HttpDestinationTest, DeliveryWorkerSendsABatchAsOneArray) {
  routing::Delivery worker("north", Make({{"url", peer_.Url("/ingest")}, {"batchSize", 3}}),
                           nullptr, "", 0, {}, clock_);
  for (int i = 1; i <= 3; ++i) worker.Enqueue(Msg("line/" + std::to_string(i), {{"v", i}}));
  worker.Start(ctx_.Get());
  ASSERT_TRUE(peer_.WaitRequests(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return worker.Stats().sent == 3; }));  // messages
  worker.Stop();
  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/ingest");
  EXPECT_EQ(reqs[0].body, R"([{"v":1},{"v":2},{"v":3}])");
}

// An outage of a batching destination under "drop-oldest": the batch that failed is stored whole,
// and when the buffer discards it to make room, its every member counts as dropped, so what the
// server misses is exactly what the worker says it dropped, and what it got is what it says it
// sent.
TEST_F(HttpDestinationTest, OutageUnderDropOldestCountsEveryLostValue) {
  testing::TempDir dir;
  auto q =
      storeforward::Queue::Open(dir / "buffer", {.maxBytes = 16384, .overflow = "drop-oldest"});
  ASSERT_TRUE(q.has_value());
  peer_.SetFallback({.status = 400});  // down: every request refused at once
  routing::Delivery worker(
      "north", Make({{"url", peer_.Url("/ingest")}, {"batchSize", 50}, {"batchWaitMs", 20}}),
      std::move(*q), "drop-oldest", 20000, {}, base::SystemClock());
  worker.Start(ctx_.Get());
  constexpr int kValues = 1500;
  for (int i = 0; i < 50; ++i) worker.Enqueue(Msg("line", {{"v", i}}));
  // The first batch fails and goes to disk as one record; what follows goes behind it, and the
  // buffer soon discards its oldest file, the batch with it.
  ASSERT_TRUE(testing::WaitUntil([&] { return worker.Stats().buffer.records > 0; }));
  for (int i = 50; i < kValues; ++i) worker.Enqueue(Msg("line", {{"v", i}}));
  ASSERT_GT(worker.Stats().buffer.dropped, 0);
  peer_.SetFallback({.status = 204});  // back

  std::set<int> received;
  auto gather = [&] {
    received.clear();
    for (const PeerRequest& r : peer_.Requests()) {
      if (r.status != 204) continue;  // refused: not received
      auto body = base::Json::parse(r.body, nullptr, false);
      auto add = [&](const base::Json& v) {
        if (v.is_object() && v.contains("v")) received.insert(v["v"].get<int>());
      };
      if (body.is_array()) {
        for (const auto& v : body) add(v);
      } else {
        add(body);
      }
    }
  };
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const auto s = worker.Stats();
        return s.buffer.records == 0 && s.sent + s.dropped == kValues;
      },
      30s))
      << "sent " << worker.Stats().sent << ", dropped " << worker.Stats().dropped;
  worker.Stop();
  gather();
  const auto s = worker.Stats();
  EXPECT_EQ(s.dropped, kValues - received.size());
  EXPECT_EQ(s.sent, received.size());
  EXPECT_FALSE(received.contains(0));  // the stored batch was among the discarded
}

// The payload a route's template step writes reaches the peer byte for byte: no number is rounded,
// no repeated key merged, no tiny number turned into 0, whether the message goes straight through
// the worker, in a batch, or through the disk buffer.
TEST_F(HttpDestinationTest, TemplatePayloadBytesReachThePeerUnchanged) {
  const std::vector<std::string> payloads = {
      R"({"serial": 123456789012345678901234567890})",
      R"({"a":1,"a":2})",
      "1e-400",
  };
  routing::Timers timers(clock_);
  // Emits each payload through a route whose template step writes it, into `worker`.
  auto emitAll = [&](routing::Delivery& worker) {
    for (const std::string& p : payloads) {
      project::Route route;
      route.id = "r1";
      route.name = "Route";
      project::Step step;
      step.type = "template";
      step.templateText = p;
      route.steps = {step};
      routing::Emitter emitter(
          route, "Plant", clock_, timers,
          [&worker](adapter::Message m) { worker.Enqueue(std::move(m)); }, [] { return 0; });
      routing::Outbound out;
      out.topic = "line";
      out.device = "Press";
      out.at = clock_.Now();
      emitter.Send(std::move(out), base::Json{{"v", 1}});
    }
  };

  {
    routing::Delivery worker("north", Make({{"url", peer_.Url("/one")}}), nullptr, "", 0, {},
                             clock_);
    emitAll(worker);
    worker.Start(ctx_.Get());
    ASSERT_TRUE(testing::WaitUntil([&] { return worker.Stats().sent == 3; }));
    worker.Stop();
  }
  {
    routing::Delivery worker("north", Make({{"url", peer_.Url("/batch")}, {"batchSize", 3}}),
                             nullptr, "", 0, {}, clock_);
    emitAll(worker);
    worker.Start(ctx_.Get());
    ASSERT_TRUE(testing::WaitUntil([&] { return worker.Stats().sent == 3; }));  // one request
    worker.Stop();
  }
  testing::TempDir dir;
  auto openBuffer = [&] {
    auto q = storeforward::Queue::Open(dir.Path() / "buffer", {}, clock_);
    EXPECT_TRUE(q.has_value());
    return q ? std::move(*q) : nullptr;
  };
  {
    // Never started: its stop moves the messages to disk.
    routing::Delivery spilling("north", Make({{"url", peer_.Url("/disk")}}), openBuffer(), "", 0,
                               {}, clock_);
    emitAll(spilling);
    spilling.Stop();
  }
  {
    routing::Delivery replaying("north", Make({{"url", peer_.Url("/disk")}}), openBuffer(), "", 0,
                                {}, clock_);
    replaying.Start(ctx_.Get());
    for (std::size_t n = 1; n <= payloads.size(); ++n) {
      ASSERT_TRUE(peer_.WaitRequests(3 + 1 + n));
      clock_.Advance(1s);  // the replay pace
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return replaying.Stats().replayed == 3; }));
    replaying.Stop();
  }

  std::map<std::string, std::vector<std::string>> bodies;
  for (const PeerRequest& r : peer_.Requests()) bodies[r.target].push_back(r.body);
  EXPECT_THAT(bodies["/one"], ElementsAre(payloads[0], payloads[1], payloads[2]));
  EXPECT_THAT(bodies["/batch"],
              ElementsAre("[" + payloads[0] + "," + payloads[1] + "," + payloads[2] + "]"));
  EXPECT_THAT(bodies["/disk"], ElementsAre(payloads[0], payloads[1], payloads[2]));
}

TEST_F(HttpDestinationTest, CertificateChecks) {
  testing::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  auto made = testing::RunProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                   cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string script =
      (testing::SourceDir() / "src/protocols/http/testdata/https_peer.py").string();
  testing::PeerProcess server({testing::kPython, script, cert, key});
  auto port = server.ReadLine();
  ASSERT_TRUE(port) << server.Stderr();
  const std::string url = "https://127.0.0.1:" + *port + "/in";

  // A certificate no trusted authority signed: no answer, retried like any other.
  auto strict = Make({{"url", url}, {"retries", 0}});
  auto st = SendThroughWaits(*strict, Msg(), {300ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(Events().back().httpStatus, 0);
  // With the check switched off the same endpoint answers, and only for that instance.
  auto lax = Make({{"url", url}, {"tlsInsecureSkipVerify", true}});
  EXPECT_TRUE(lax->Send(ctx_.Get(), Msg()));
  EXPECT_FALSE(SendThroughWaits(*strict, Msg(), {300ms}));

  // The check itself passes with the authority trusted.
  platform::HttpClient trusting({.caFile = cert});
  auto answer = trusting.Do(ctx_.Get(), {.method = "POST", .url = url, .body = "{}"});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->status, 200);
}

}  // namespace
}  // namespace tarveloquin::protocols::http

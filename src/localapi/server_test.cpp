// The local API over the socket, spoken to with curl, on a real engine; and the server's life:
// its start checks, its time-outs and its close.
#include "localapi/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "localapi/localapi_rig.hpp"
#include "platform/http_server.hpp"
#include "support/log_lines.hpp"

namespace tarveloquin::localapi {
namespace {

using base::Json;
using rig::Answer;
using rig::Rig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kWriteSpeed = R"({"device":"plc","tag":"speed","value":12.5})";

TEST(LocalApiOverHttp, InfoAndReadsWithTheirHeaders) {
  Rig rig;
  rig.Start();
  ASSERT_NE(rig.Api(), nullptr);

  Answer info = rig.Curl("GET", "/v1/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(info.Header("Content-Type"), "application/json");
  EXPECT_EQ(info.Header("Cache-Control"), "no-store");
  EXPECT_EQ(
      info.body,
      R"({"devices":[)"
      R"({"id":"plc","name":"Press 1","protocol":"rig","write":true,"tags":[)"
      R"({"id":"plc-speed","name":"Speed","dataType":"float64","unit":"rpm","read":true,"write":true},)"
      R"({"id":"plc-temp","name":"Temp","dataType":"float64","read":true,"write":false},)"
      R"({"id":"plc-jam","name":"Jam","dataType":"float64","read":true,"write":true}]},)"
      R"({"id":"aux","name":"Aux","protocol":"rig","write":false,"tags":[)"
      R"({"id":"aux-level","name":"Level","dataType":"float64","read":true,"write":false}]},)"
      R"({"id":"d1","name":"HTTP in","protocol":"local-api","write":false,"tags":[)"
      R"({"id":"lvl","name":"Level","dataType":"float64","read":true,"write":false}]}],)"
      R"("ok":true,"publish":true,"reads":true})"
      "\n");

  tags::Value v;
  v.tagId = "plc-speed";
  v.value = 1480.5;
  v.quality = tags::kGood;
  v.sourceTimestamp = *base::ParseRfc3339("2026-03-01T10:00:00.25+01:00");
  rig.Engine().Tags().Update(v);
  Answer read =
      rig.Curl("POST", "/v1/read", R"({"device":" PRESS 1 ","tags":["speed","plc-temp"]})");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(read.body,
            R"({"ok":true,"results":[)"
            R"({"device":"Press 1","tag":"Speed","ok":true,"value":1480.5,"quality":"GOOD",)"
            R"("unit":"rpm","timestamp":"2026-03-01T09:00:00.25Z"},)"
            R"({"device":"Press 1","tag":"Temp","ok":true,"quality":"NONE"}]})"
            "\n");

  // The run's end closes the server, once.
  const std::string address = rig.Api()->Address();
  rig.Engine().Stop();
  EXPECT_THAT(rig.Lines("closed"), ElementsAre("local API on " + address + " closed"));
}

// Each failure answers its status with {"error": …, "ok": false}.
TEST(LocalApiOverHttp, StatusesAndBodies) {
  Rig rig;
  rig.Start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // "" for a success; a prefix of the error otherwise
  };
  const Case cases[] = {
      {"POST", "/v1/read", R"({"device":"plc","foo":1})", 400, "body: unknown field \"foo\""},
      {"POST", "/v1/read", "", 400, "body: the body is empty"},
      {"POST", "/v1/read", "{\"device\":", 400, "body: "},
      {"POST", "/v1/read", R"({"device":7})", 400,
       "body: field \"device\" must be a string, not number"},
      {"POST", "/v1/read", R"({"device":""})", 400, "\"device\" is required"},
      {"POST", "/v1/read", R"({"device":"nope"})", 404, "no device \"nope\" in the running design"},
      {"POST", "/v1/read", R"({"device":"plc","tag":" "})", 400, "\"tag\" is required"},
      {"POST", "/v1/read", R"({"device":"plc","tag":"calc"})", 404,
       "device \"Press 1\" has no tag \"calc\""},
      {"POST", "/v1/write", R"({"device":"aux","tag":"level","value":1})", 403,
       "writes[0]: device \"Aux\" is not enabled for writes in the design: wire the HTTP in node "
       "into it and turn on Accept writes"},
      {"POST", "/v1/write", R"({"device":"plc","tag":"speed"})", 400,
       "writes[0]: \"value\" is required"},
      {"POST", "/v1/write", R"({"device":"plc","tag":"speed","value":null})", 400,
       "writes[0]: \"value\" must be a number, true/false or text"},
      // The engine refuses a text for a number tag.
      {"POST", "/v1/write", R"({"device":"plc","tag":"speed","value":"fast"})", 403,
       "write refused: bad value: "},
      {"POST", "/v1/publish", R"({"values":{"a":1,"b":{"x":1}}})", 400,
       "\"b\": the value must be a number, true/false or text, not an object or a list"},
      {"POST", "/v1/publish", R"({"tag":"only"})", 400,
       "\"only\": the value must be a number, true/false or text"},
      {"POST", "/v1/publish", "{}", 400,
       R"(send {"tag": "name", "value": ...} or {"values": {"name": value, ...}})"},
      {"POST", "/v1/publish", R"({"tag":"t1","value":5})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = rig.Curl(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    Json j = a.Json();
    if (c.status == 200) {
      EXPECT_EQ(j["ok"], true);
    } else {
      EXPECT_EQ(j["ok"], false);
      // A write the engine refused answers with its results; every other failure with "error".
      std::string error = j.contains("error") ? j["error"].get<std::string>()
                                              : j["results"][0]["error"].get<std::string>();
      EXPECT_THAT(error, StartsWith(c.error));
    }
  }
  // The writes refused above reached no device, and the publish refused for "b" published no "a".
  EXPECT_THAT(rig.Writes().Taken(), IsEmpty());
  EXPECT_EQ(rig.Engine().Tags().Get("d1:a"), std::nullopt);
  EXPECT_NE(rig.Engine().Tags().Get("d1:t1"), std::nullopt);

  // Paths and methods the API does not have are the server's own plain answers.
  Answer missing = rig.Curl("GET", "/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  Answer method = rig.Curl("GET", "/v1/write");
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.Header("Allow"), "POST");
}

// A body is read up to 1 MiB: one of exactly that size is decoded (its first value only), one
// byte more is refused whole.
TEST(LocalApiOverHttp, BodiesAreBoundedAt1MiB) {
  Rig rig;
  rig.Start();
  std::string body = R"({"device":"plc","tag":"speed"})";
  body.resize(kBodyLimit, ' ');
  EXPECT_EQ(rig.Curl("POST", "/v1/read", body).status, 200);
  body.back() = '{';  // not JSON, but after the first value
  EXPECT_EQ(rig.Curl("POST", "/v1/read", body).status, 200);
  body.push_back(' ');
  Answer cut = rig.Curl("POST", "/v1/read", body);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.Json()["error"], "body: the body is longer than 1048576 bytes");
}

TEST(LocalApiOverHttp, TheTokenIsCheckedWhenRequired) {
  Rig rig;
  rig.token = "s3cret-token";
  project::Project design = rig::RigDesign();
  design.localApi->http.requireToken = true;
  rig.Start(design);
  ASSERT_NE(rig.Api(), nullptr);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{"Authorization: Bearer s3cret-token"}, 200},
      {{"Authorization: Bearer    s3cret-token   "}, 200},
      {{"Authorization: bearer s3cret-token"}, 401},
      {{"Authorization: Bearer s3cret-tokeN"}, 401},
      {{"Authorization: Bearer s3cret"}, 401},
      {{"Authorization: Bearer s3cret-token-and-more"}, 401},
      {{"Authorization: Basic czNjcmV0LXRva2Vu"}, 401},
      {{}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no header" : c.headers[0]);
    Answer a = rig.Curl("POST", "/v1/write", kWriteSpeed, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    if (c.status == 401) {
      EXPECT_EQ(a.Json()["error"], "token missing or wrong: send Authorization: Bearer <token>");
    }
  }
  EXPECT_EQ(rig.Writes().Taken().size(), 2u);
}

// Every write is checked before any is made; a failure in the device stops the rest unless the
// request says to go on; a numeric `id` travels as the write's request identifier.
TEST(LocalApiOverHttp, WritesAreCheckedFirstThenMadeInOrder) {
  Rig rig;
  rig.Start();
  Answer readOnly = rig.Curl(
      "POST", "/v1/write",
      R"({"writes":[{"device":"plc","tag":"speed","value":1},{"device":"plc","tag":"temp","value":2},)"
      R"({"device":"plc","tag":"speed","value":3}]})");
  EXPECT_EQ(readOnly.status, 403);
  EXPECT_EQ(readOnly.body,
            R"({"error":"writes[1]: tag \"Temp\" of \"Press 1\" is read-only: set its access to )"
            R"(read/write in the editor","ok":false})"
            "\n");
  EXPECT_THAT(rig.Writes().Taken(), IsEmpty());

  Answer stopped = rig.Curl(
      "POST", "/v1/write",
      R"({"writes":[{"device":"plc","tag":"jam","value":1},{"device":"plc","tag":"speed","value":2}]})");
  EXPECT_EQ(stopped.status, 502);
  Json results = stopped.Json()["results"];
  EXPECT_EQ(stopped.Json()["ok"], false);
  EXPECT_EQ(results[0]["error"], "the device did not answer");
  EXPECT_EQ(results[1]["error"], "not attempted");
  EXPECT_THAT(rig.Writes().Taken(), IsEmpty());

  Answer onward =
      rig.Curl("POST", "/v1/write",
               R"({"continueOnError":true,"writes":[{"device":"plc","tag":"jam","value":1},)"
               R"({"device":"Press 1","tag":"Speed","value":2,"id":42}]})");
  EXPECT_EQ(onward.status, 502);
  EXPECT_EQ(onward.Json()["results"][1],
            Json::parse(R"({"device":"Press 1","tag":"Speed","ok":true,"value":2,"id":"42"})"));
  EXPECT_THAT(rig.Writes().Taken(), ElementsAre("plc-speed 2 42"));

  Answer single =
      rig.Curl("POST", "/v1/write", R"({"device":"plc","tag":"plc-speed","value":7,"id":true})");
  EXPECT_EQ(single.status, 200);
  EXPECT_EQ(single.body,
            R"({"ok":true,"results":[{"device":"Press 1","tag":"Speed","ok":true,"value":7}]})"
            "\n");
  EXPECT_THAT(rig.Writes().Taken(), ElementsAre("plc-speed 2 42", "plc-speed 7 "));

  std::vector<std::string> lines = rig.Lines("write: Press 1.Speed = 7");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("by local-api (local API 127.0.0.1:"));
}

TEST(LocalApiOverHttp, WebPagesAreRefused) {
  Rig rig;
  rig.Start();
  const std::string refused = R"({"error":"the local API does not serve web pages","ok":false})"
                              "\n";
  Answer origin = rig.Curl("POST", "/v1/write", kWriteSpeed, {"Origin: http://evil.example"});
  EXPECT_EQ(origin.status, 403);
  EXPECT_EQ(origin.body, refused);
  Answer host = rig.Curl("GET", "/v1/info", {}, {"Host: evil.example:8090"});
  EXPECT_EQ(host.status, 403);
  EXPECT_EQ(host.body, refused);
  EXPECT_THAT(rig.Writes().Taken(), IsEmpty());
  for (const char* ok :
       {"Host: localhost:8090", "Host: LOCALHOST", "Host: 127.0.0.1", "Host: [::1]:8090"}) {
    EXPECT_EQ(rig.Curl("GET", "/v1/info", {}, {ok}).status, 200) << ok;
  }
}

TEST(LocalApiStart, RefusesBadSettingsAndLeavesNothingListening) {
  engine::LocalApiDeps deps;
  project::LocalAPIHTTP http;
  http.listen = "8090";
  auto bare = Start(base::Context(), http, deps);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(),
            "the listen address \"8090\" must be host:port, for example 127.0.0.1:8090");

  http.listen = "127.0.0.1:0";
  http.requireToken = true;
  deps.token = [] { return std::string(); };
  auto tokenless = Start(base::Context(), http, deps);
  ASSERT_FALSE(tokenless);
  EXPECT_EQ(tokenless.error().Message(),
            "the design requires an access token and this device holds none: enter it in the HTTP "
            "in node on " +
                std::string(base::kDesignPortalUrl) + " and install the new bundle");

  http.requireToken = false;
  auto first = Start(base::Context(), http, deps);
  ASSERT_TRUE(first) << first.error().Message();
  http.listen = (*first)->Address();
  auto taken = Start(base::Context(), http, deps);
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().Message(), StartsWith("cannot listen on " + http.listen + ": "));
}

using tarveloquin::testing::LogLines;

TEST(LocalApiStart, LogsWhatItOffersAndWarnsOffLoopback) {
  struct Case {
    std::string listen;
    bool requireToken;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"  127.0.0.1:0 ", false, ""},
      {"0.0.0.0:0", true,
       "warning local API listens on 0.0.0.0, not on 127.0.0.1: device writes are reachable from "
       "the network"},
      {"[::1]:0", false, ""},
      {"0.0.0.0:0", false,
       "warning local API listens on 0.0.0.0, not on 127.0.0.1: without requireToken it refuses "
       "writes and published values from the network; turn it on in the HTTP in node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    LogLines log;
    engine::LocalApiDeps deps;
    deps.logf = log.Fn();
    deps.token = [] { return std::string("t"); };
    project::LocalAPIHTTP http;
    http.listen = c.listen;
    http.requireToken = c.requireToken;
    http.writeDevices = project::List<std::string>{"a", "b"};
    auto server = Start(base::Context(), http, deps);
    if (!server && c.listen.starts_with("[::1]") &&
        server.error().Message().starts_with("cannot listen on")) {
      continue;  // no IPv6 loopback on this machine
    }
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_THAT(log.With("listening"),
                ElementsAre("info local API listening on " + (*server)->Address() +
                            ": reads off, writes to 2 device(s)"));
    std::vector<std::string> warnings = log.With("warning");
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(c.warning));
    }
  }
}

// The server closes with the run's context, or when told; either way once.
TEST(LocalApiStart, ClosesOnceWithTheRunOrWhenTold) {
  for (bool byRun : {true, false}) {
    SCOPED_TRACE(byRun ? "the run ends" : "Close");
    LogLines log;
    engine::LocalApiDeps deps;
    deps.logf = log.Fn();
    project::LocalAPIHTTP http;
    http.listen = "127.0.0.1:0";
    base::CancelSource run;
    auto server = Start(run.Get(), http, deps);
    ASSERT_TRUE(server) << server.error().Message();
    const std::string closed = "info local API on " + (*server)->Address() + " closed";
    if (byRun) {
      run.Cancel();
      ASSERT_TRUE(testing::WaitUntil([&] { return !log.With("closed").empty(); }));
    } else {
      (*server)->Close();
      run.Cancel();
    }
    (*server)->Close();
    (*server)->Close();
    server->reset();
    EXPECT_THAT(log.With("closed"), ElementsAre(closed));
  }
}

// A client that sends half a head is cut off once the head time-out passes.
TEST(LocalApiStart, AHalfHeadIsCutAtTheHeadTimeOut) {
  engine::LocalApiDeps deps;
  project::LocalAPIHTTP http;
  http.listen = "127.0.0.1:0";
  auto server = Start(base::Context(), http, deps,
                      ServerOptions{.headerTimeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string& address = (*server)->Address();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string half = "GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  auto started = std::chrono::steady_clock::now();
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  EXPECT_LE(n, 0) << "the server answered a half head";
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tarveloquin::localapi

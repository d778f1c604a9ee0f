// The hub link against a scripted hub in Go (tests/hub_peer, gorilla/websocket from Debian's
// packages), over TLS with a test CA, on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "hublink/agent.hpp"
#include "hublink/agent_fixture.hpp"
#include "hublink/hub_fixture.hpp"
#include "platform/websocket.hpp"
#include "support/go_peer.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::hublink {
namespace {

using namespace std::chrono_literals;
using fixture::Answers;
using fixture::DialHub;
using fixture::Eventually;
using fixture::Hub;
using fixture::Rig;
namespace fs = std::filesystem;

TEST(HubLink, HandshakeAndEveryFrame) {
  testing::TempDir dir;
  Hub hub(dir.Path());
  ASSERT_TRUE(hub.Start());
  Rig r;
  DialHub(r, hub);
  std::mutex nudgeMu;
  std::vector<std::string> nudges;
  r.cfg.onNudge = [&](const std::string& what) {
    std::lock_guard lock(nudgeMu);
    nudges.push_back(what);
  };
  r.Start();

  auto head = hub.Next("handshake");
  ASSERT_TRUE(head);
  auto h = base::ParseJson(*head).value();
  EXPECT_EQ(h["path"], "/v1/link");
  EXPECT_EQ(h["authorization"], "Bearer tok");
  EXPECT_EQ(h["userAgent"], "Tarveloquin-Gateway/1.2.3");
  EXPECT_EQ(h["compression"], "");

  auto hello = hub.NextFrame("hello", true);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->id, 0);
  EXPECT_EQ(hello->d["protocol"], 1);
  EXPECT_EQ(hello->d["runtimeVersion"], "1.2.3");
  EXPECT_EQ(hello->d["installedVersion"], 7);
  EXPECT_EQ(hello->d["autoAccept"], true);
  EXPECT_EQ(hello->d["platform"], "linux/amd64");
  EXPECT_EQ(hello->d["hostname"], "gw1");
  EXPECT_EQ(base::WriteJson(hello->d["features"]), R"(["metrics","history","logs","nudge"])");
  EXPECT_EQ(hello->d["health"]["disk"], 40);
  EXPECT_EQ(hello->d["health"]["mem"], 50);
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  EXPECT_EQ(r.agent->Status().url, hub.Url());
  EXPECT_EQ(r.agent->Status().since, base::FormatRfc3339(r.clock.Now().Utc()));

  // "logs" with a tail: the newest 500 at or above the level, oldest first.
  for (int i = 1; i <= 600; i++) {
    r.log->Log("warning", fmt::format("tail {}", i));
    r.log->Log("info", "not at the level");
  }
  hub.Tell(R"(send {"t":"logs","id":2,"d":{"level":"warning","forSec":0,"tail":2000}})");
  auto tail = hub.NextFrame("logtail", true);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->id, 2);
  const auto& lines = tail->d["lines"];
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[0]["m"], "tail 101");
  EXPECT_EQ(lines[499]["m"], "tail 600");
  EXPECT_LT(lines[0]["id"].get<std::uint64_t>(), lines[499]["id"].get<std::uint64_t>());
  EXPECT_EQ(lines[0]["level"], "warning");

  // "watch" at 200 ms samples once a second.
  hub.Tell(R"(send {"t":"watch","d":{"everyMs":200,"forSec":120}})");
  hub.Tell(R"(send {"t":"history","id":3,"d":{"sinceSec":1}})");
  ASSERT_TRUE(hub.NextFrame("history", true));
  std::vector<std::int64_t> sampleTimes;
  for (int i = 0; i < 20 && sampleTimes.size() < 4; i++) {
    ASSERT_TRUE(r.clock.WaitForSleepers(4));
    r.clock.Advance(1s);
    if (auto s = hub.NextFrame("sample")) sampleTimes.push_back(s->d["t"].get<std::int64_t>());
  }
  ASSERT_EQ(sampleTimes.size(), 4u);
  for (std::size_t i = 2; i < sampleTimes.size(); i++) {
    EXPECT_EQ(sampleTimes[i] - sampleTimes[i - 1], 1000);
  }

  // "history": one sample per step; a span beyond a day, 0 or negative gives the whole day.
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(r.clock.WaitForSleepers(4));
    r.clock.Advance(10s);
    hub.NextFrame("sample");
  }
  hub.Tell(R"(send {"t":"history","id":4,"d":{"sinceSec":0}})");
  auto whole = hub.NextFrame("history");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->id, 4);
  EXPECT_EQ(whole->d["stepSec"], 10);
  const auto& all = whole->d["samples"];
  ASSERT_GE(all.size(), 6u);
  for (std::size_t i = 1; i < all.size(); i++) {
    EXPECT_GE(all[i]["t"].get<std::int64_t>() - all[i - 1]["t"].get<std::int64_t>(), 9000);
  }
  const std::int64_t now = r.clock.Now().UnixMilli();
  std::size_t recent = 0;
  for (const auto& s : all) recent += s["t"].get<std::int64_t>() >= now - 25000 ? 1 : 0;
  hub.Tell(R"(send {"t":"history","id":5,"d":{"sinceSec":25}})");
  auto part = hub.NextFrame("history");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->d["samples"].size(), recent);
  EXPECT_EQ(part->d["samples"].back(), all.back());
  for (const char* since : {"-5", "86401"}) {
    hub.Tell(fmt::format(R"(send {{"t":"history","id":6,"d":{{"sinceSec":{}}}}})", since));
    auto h6 = hub.NextFrame("history");
    ASSERT_TRUE(h6);
    EXPECT_EQ(h6->d["samples"], all) << since;
  }

  // Unknown types: an "error" with an id, nothing without one; tunnels are not offered.
  hub.Tell(R"(send {"t":"bogus","id":8})");
  auto err = hub.NextFrame("error", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->id, 8);
  EXPECT_EQ(err->d["error"], "this gateway does not know bogus");
  hub.Tell(R"(send {"t":"bogus"})");
  hub.Tell(R"(send not json at all)");
  hub.Tell(R"(send {"t":"tunnel","id":10,"d":{"tunnel":"t1"}})");
  auto tunnel = hub.NextFrame("error", true);
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->id, 10);
  EXPECT_EQ(tunnel->d["error"], "this gateway has nothing to open remotely");

  hub.Tell(R"(send {"t":"nudge","d":{"what":"design"}})");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(nudgeMu);
    return nudges.size() == 1 && nudges[0] == "design";
  }));

  // A message of 256 KiB is read (and ignored: it is no frame); one byte more ends the session.
  hub.Tell("big 262144");
  hub.Tell(R"(send {"t":"history","id":11})");
  auto after = hub.NextFrame("history");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, 11);
  hub.Tell("big 262145");
  ASSERT_TRUE(hub.Next("ended"));
  ASSERT_TRUE(Eventually([&] { return !r.agent->Status().connected; }));
  EXPECT_TRUE(r.agent->Status().lastError.starts_with("the link to the hub ended: websocket: "))
      << r.agent->Status().lastError;
}

TEST(HubLink, RefusedAndUnreachableHubs) {
  testing::TempDir dir;
  Hub hub(dir.Path());
  ASSERT_TRUE(hub.Start());
  struct Case {
    int status;         // the hub's answer; -1: an address nobody listens on, -2: the hub by name
    bool trustTestCa;   // false: the system's roots, which do not know the test CA
    std::string error;  // lastError, or its start
  } cases[] = {
      {401, true,
       "the hub does not know this gateway (its link to the design was ended on the site)"},
      {403, true,
       "the hub does not know this gateway (its link to the design was ended on the site)"},
      {404, true, "the hub answered 404 Not Found"},
      {503, true, "the hub answered 503 Service Unavailable"},
      {0, false, "cannot reach the hub: websocket: TLS handshake: "},
      {-1, true, "cannot reach the hub: websocket: connect: "},
      // The certificate names 127.0.0.1 only.
      {-2, true, "cannot reach the hub: websocket: TLS handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status >= 0) {
      hub.Tell(fmt::format("status {}", c.status));
      ASSERT_TRUE(hub.Next("ok"));
    }
    Rig r;
    DialHub(r, hub, c.trustTestCa);
    if (c.status == -1) r.url = fmt::format("wss://127.0.0.1:{}/v1/link", testing::FreePort());
    if (c.status == -2) r.url = hub.Url().replace(6, 9, "localhost");
    r.Start();
    ASSERT_TRUE(Eventually([&] { return !r.agent->Status().lastError.empty(); }));
    EXPECT_TRUE(r.agent->Status().lastError.starts_with(c.error)) << r.agent->Status().lastError;
    EXPECT_FALSE(r.agent->Status().connected);
    // The line follows the status.
    EXPECT_TRUE(Eventually([&] { return r.LinesStartingWith("fleet hub: " + c.error) == 1; }));
  }
}

// Answers with what the request carried: method, target, the identity headers, body size; at
// "/ws" a WebSocket that answers each message with "echo: " and it.
platform::HttpServerResponse EchoRemote(const platform::HttpServerRequest& req) {
  if (req.target == "/ws") {
    return platform::UpgradeWebSocket(req, {}, [](platform::WebSocket& ws) {
      while (auto m = ws.Read()) {
        if (!ws.WriteText("echo: " + m->data)) return;
      }
    });
  }
  base::Json j = base::Json::object();
  j["method"] = req.method;
  j["target"] = req.target;
  j["user"] = platform::HeaderValue(req.headers, "X-Remote-User").value_or("<none>");
  j["role"] = platform::HeaderValue(req.headers, "X-Remote-Role").value_or("<none>");
  j["bytes"] = req.body.size();
  platform::HttpServerResponse resp;
  resp.status = 200;
  resp.body = base::WriteJson(j);
  return resp;
}

// A hub and an agent with the echoing remote handler, linked (the hello seen).
struct TunnelRig {
  testing::TempDir dir;
  Hub hub{dir.Path()};
  Rig r;

  bool Start() {
    if (!hub.Start()) return false;
    DialHub(r, hub);
    r.cfg.remote = EchoRemote;
    r.Start();
    return hub.NextFrame("hello", true).has_value();
  }
};

TEST(HubTunnel, ConcurrentRequestsOutliveTheLink) {
  TunnelRig t;
  ASSERT_TRUE(t.Start());
  Hub& hub = t.hub;
  Rig& r = t.r;

  const std::string name(128, 'n');
  hub.Tell(fmt::format(R"(send {{"t":"tunnel","id":21,"d":{{"tunnel":"{}"}}}})", name));
  auto ok = hub.NextFrame("tunnel", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 21);
  EXPECT_EQ(ok->d, (base::Json{{"ok", true}}));
  auto head = hub.Next("tunnel");
  ASSERT_TRUE(head);
  auto h = base::ParseJson(*head).value();
  EXPECT_EQ(h["path"], "/v1/tunnel");
  EXPECT_EQ(h["authorization"], "Bearer tok");
  EXPECT_EQ(h["userAgent"], "Tarveloquin-Gateway/1.2.3");
  EXPECT_EQ(h["tunnel"], name);
  ASSERT_TRUE(hub.Next("topen"));
  ASSERT_TRUE(Eventually([&] {
    return r.LinesStartingWith("remote access: a session from the site was opened") == 1;
  }));

  // Many requests at once, each on a stream (and several on one stream as the client reuses it).
  hub.Tell("get a GET /api/x?y=1 ann%20b admin 40");
  auto answers = Answers(hub, 40);
  ASSERT_EQ(answers.size(), 40u);
  for (const auto& a : answers) {
    ASSERT_EQ(a["status"], 200) << a.dump();
    auto body = base::ParseJson(a["body"].get<std::string>()).value_or(base::Json());
    EXPECT_EQ(body["target"], "/api/x?y=1");
    EXPECT_EQ(body["user"], "ann%20b");
    EXPECT_EQ(body["role"], "admin");
  }
  // A body beyond a stream's window (256 KiB) goes through the flow control.
  hub.Tell("body big 700000");
  auto big = Answers(hub, 1);
  ASSERT_EQ(big.size(), 1u);
  ASSERT_EQ(big[0]["status"], 200) << big[0].dump();
  EXPECT_EQ(base::ParseJson(big[0]["body"].get<std::string>()).value()["bytes"], 700000);

  // A WebSocket through the tunnel (the remote shell and screen are served this way).
  hub.Tell("ws w /ws hello there");
  auto ws = Answers(hub, 1);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]["status"], 101) << ws[0].dump();
  EXPECT_EQ(ws[0]["body"], "echo: hello there");

  // The link ends; the tunnel goes on serving.
  hub.Tell("close");
  ASSERT_TRUE(hub.Next("ended"));
  hub.Tell("get c GET /after - - 3");
  for (const auto& a : Answers(hub, 3)) {
    ASSERT_EQ(a["status"], 200) << a.dump();
    auto body = base::ParseJson(a["body"].get<std::string>()).value_or(base::Json());
    EXPECT_EQ(body["user"], "<none>");
  }

  // The tunnel's connection breaks: the session ends with one line (a broken connection says
  // "closed", so no warning).
  hub.Tell("tclose");
  ASSERT_TRUE(hub.Next("tended"));
  ASSERT_TRUE(Eventually(
      [&] { return r.LinesStartingWith("remote access: the session from the site ended") == 1; }));
}

// Open descriptors of this process.
std::size_t OpenFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Every stream takes a socket pair; a thousand streams one after another leave none behind,
// neither while the tunnel serves nor once it has ended.
TEST(HubTunnel, StreamsLeaveNoDescriptorsBehind) {
  TunnelRig t;
  ASSERT_TRUE(t.Start());
  Hub& hub = t.hub;
  Rig& r = t.r;
  const std::size_t before = OpenFds();

  hub.Tell(R"(send {"t":"tunnel","id":4,"d":{"tunnel":"fds"}})");
  ASSERT_TRUE(hub.NextFrame("tunnel", true));
  ASSERT_TRUE(hub.Next("topen"));
  // In rounds, so that a slow (sanitised) build answers each within the hub's line time-out.
  for (int round = 0; round < 10; round++) {
    hub.Tell("fresh f /api/x 100");
    auto done = Answers(hub, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["ok"], 100) << done[0].dump();
  }
  // The tunnel's own connection, the last streams' pairs still closing, and the few the process
  // opens itself meanwhile; a leak per stream would show a thousand.
  EXPECT_LE(OpenFds(), before + 32);

  hub.Tell("tclose");
  ASSERT_TRUE(hub.Next("tended"));
  ASSERT_TRUE(Eventually(
      [&] { return r.LinesStartingWith("remote access: the session from the site ended") == 1; }));
  // A few descriptors of the process's own may open meanwhile (a resolver, a random source, the
  // I/O scheduler of a library started lazily); a leak per stream would show a thousand.
  EXPECT_TRUE(Eventually([&] { return OpenFds() <= before + 4; }))
      << OpenFds() << " > " << before << " + 4";
}

TEST(HubTunnel, ARefusedDialIsOneWarning) {
  TunnelRig t;
  ASSERT_TRUE(t.Start());
  Hub& hub = t.hub;
  Rig& r = t.r;
  hub.Tell("tstatus 403");
  ASSERT_TRUE(hub.Next("ok"));
  hub.Tell(R"(send {"t":"tunnel","id":3,"d":{"tunnel":"t1"}})");
  auto ok = hub.NextFrame("tunnel", true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->d["ok"], true);
  ASSERT_TRUE(hub.Next("trefused"));
  ASSERT_TRUE(Eventually([&] { return r.LinesStartingWith("remote access: ") >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.LinesStartingWith("remote access: "), 1);
  EXPECT_EQ(r.LinesStartingWith("remote access: the hub answered 403 Forbidden to the tunnel"), 1);
  EXPECT_TRUE(r.agent->Status().connected);
}

}  // namespace
}  // namespace tarveloquin::hublink

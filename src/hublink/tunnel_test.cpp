// The tunnel's pieces without a hub: its address, the byte stream over a WebSocket, and the
// answers to "tunnel" frames on a fake link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hublink/agent.hpp"
#include "hublink/agent_fixture.hpp"
#include "hublink/ws_conn.hpp"
#include "platform/wait.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::hublink {
namespace {

using namespace std::chrono_literals;
using fixture::Eventually;
using fixture::FakeSocket;
using fixture::Rig;

TEST(HubTunnelUrl, TableOfAddresses) {
  struct Case {
    std::string hub;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"wss://hub.example/v1/link", "wss://hub.example/v1/tunnel"},
      {"wss://hub.example:8443/a/b?token=x#f", "wss://hub.example:8443/v1/tunnel"},
      {"wss://user:pw@hub.example", "wss://user:pw@hub.example/v1/tunnel"},
      {"ws://127.0.0.1:9000/v1/link?x", "ws://127.0.0.1:9000/v1/tunnel"},
      {"wss://[::1]:9000/", "wss://[::1]:9000/v1/tunnel"},
      {"", ""},
      {"not a url", ""},
      {"wss:///path", ""},
  };
  for (const Case& c : cases) {
    auto got = TunnelURL(c.hub);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.hub;
      EXPECT_TRUE(got.error().Message().starts_with("the hub's address \""))
          << got.error().Message();
      EXPECT_TRUE(got.error().Message().ends_with("\" is not a URL")) << got.error().Message();
    } else {
      ASSERT_TRUE(got) << c.hub << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A test-owned fake behind the WSConn, which owns its own handle.
class Handle final : public platform::WebSocket {
 public:
  explicit Handle(std::shared_ptr<FakeSocket> s) : s_(std::move(s)) {}
  base::Result<platform::WebSocketMessage> Read() override { return s_->Read(); }
  base::Status WriteText(std::string_view t) override { return s_->WriteText(t); }
  base::Status WriteBinary(std::string_view d) override { return s_->WriteBinary(d); }
  base::Status Ping() override { return {}; }
  void OnPong(std::function<void()>) override {}
  void OnPing(std::function<void(std::string_view)>) override {}
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void Close() override { s_->Close(); }
  const std::string& PeerAddress() const override { return s_->PeerAddress(); }

 private:
  std::shared_ptr<FakeSocket> s_;
};

std::string ReadSome(WSConn& c, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  auto got = c.Read(base::Context(), buf, platform::kNoWaitDeadline);
  if (!got) return "<" + got.error().Message() + ">";
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
}

TEST(HubWsConn, ReadsBinaryMessagesAsOneStream) {
  auto fake = std::make_shared<FakeSocket>();
  WSConn conn(std::make_unique<Handle>(fake));
  fake->SendMessage({true, "ab"});
  fake->SendMessage({false, "text is passed over"});
  fake->SendMessage({true, ""});
  fake->SendMessage({true, "cdefgh"});
  // A read takes from one message at most; an empty or text message between is skipped.
  EXPECT_EQ(ReadSome(conn, 12), "ab");
  EXPECT_EQ(ReadSome(conn, 4), "cdef");
  EXPECT_EQ(ReadSome(conn, 12), "gh");

  // A header of 12 bytes split over two messages reads whole through a reader that fills.
  fake->SendMessage({true, "0123456"});
  fake->SendMessage({true, "789ab"});
  std::string whole;
  while (whole.size() < 12) whole += ReadSome(conn, 12 - whole.size());
  EXPECT_EQ(whole, "0123456789ab");

  // Each write is one binary message.
  const std::string out = "hello";
  ASSERT_TRUE(conn.Write(base::Context(),
                         std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                         platform::kNoWaitDeadline));
  fake->Close();
  EXPECT_EQ(ReadSome(conn, 4), "<fake: connection closed>");
}

TEST(HubWsConn, AStoppedContextEndsAWaitingRead) {
  auto fake = std::make_shared<FakeSocket>();
  WSConn conn(std::make_unique<Handle>(fake));
  base::CancelSource stop;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(8);
    auto got = conn.Read(stop.Get(), buf, platform::kNoWaitDeadline);
    EXPECT_FALSE(got);
    returned.store(true);
  });
  // Stopped once the read waits on the socket, however slowly the reader starts.
  ASSERT_TRUE(testing::WaitUntil([&] { return fake->Reads() > 0; }, 10s));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  stop.Cancel();
  reader.join();
  EXPECT_TRUE(fake->Closed());
}

// "tunnel" frames on a fake link: each refusal, and the 128-byte name accepted.
TEST(HubAgentTunnel, RefusalsAndTheAnswer) {
  Rig r;
  std::atomic<bool> allowed{true};
  r.cfg.remote = [](const platform::HttpServerRequest&) { return platform::HttpServerResponse{}; };
  r.cfg.remoteAllowed = [&] { return allowed.load(); };
  // Tunnel dials fail at once: only the link's first dial gets a connection.
  r.answer = [&r](platform::WebSocketRefused* refused) {
    if (r.Attempts() > 1) {
      refused->status = 403;
      refused->statusLine = "403 Forbidden";
      return base::Result<std::unique_ptr<platform::WebSocket>>(
          base::Fail(base::Error("refused", &platform::kHandshakeRefused)));
    }
    return r.Connect();
  };
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  auto s = r.Socket(0);
  auto tunnel = [&](int id, const std::string& name) {
    s->Send(fmt::format(R"({{"t":"tunnel","id":{},"d":{{"tunnel":"{}"}}}})", id, name));
  };
  auto answerTo = [&](int id) -> std::optional<Frame> {
    std::optional<Frame> found;
    Eventually([&] {
      for (auto& f : s->Frames()) {
        if (f.id == id && (f.t == "tunnel" || f.t == "error")) found = f;
      }
      return found.has_value();
    });
    return found;
  };
  tunnel(1, std::string(129, 'n'));
  tunnel(2, "");
  auto a1 = answerTo(1);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->t, "error");
  EXPECT_EQ(a1->d["error"], "the tunnel was not named");
  ASSERT_TRUE(answerTo(2));
  EXPECT_EQ(answerTo(2)->d["error"], "the tunnel was not named");

  allowed.store(false);
  tunnel(3, "t3");
  auto a3 = answerTo(3);
  ASSERT_TRUE(a3);
  EXPECT_EQ(a3->d["error"],
            "remote access from the site is turned off at this gateway (its Settings page turns "
            "it on)");
  allowed.store(true);

  auto setUrl = [&r](std::string url) {
    std::lock_guard lock(r.mu);
    r.url = std::move(url);
  };
  setUrl("ws://hub.example/v1/link");  // ws only to this host
  tunnel(4, "t4");
  auto a4 = answerTo(4);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->d["error"],
            "the hub's address \"ws://hub.example/v1/tunnel\" is not encrypted (ws); only wss is "
            "dialled");
  setUrl("wss://hub.test/v1/link");

  // Accepted: the answer goes out before the dial; the refused dial is one warning.
  tunnel(5, std::string(128, 'n'));
  auto a5 = answerTo(5);
  ASSERT_TRUE(a5);
  EXPECT_EQ(a5->t, "tunnel");
  EXPECT_EQ(a5->d, (base::Json{{"ok", true}}));
  ASSERT_TRUE(Eventually([&] { return r.LinesStartingWith("remote access: ") == 1; }));
  EXPECT_EQ(r.LinesStartingWith("remote access: the hub answered 403 Forbidden to the tunnel"), 1);
  EXPECT_TRUE(r.agent->Status().connected);
}

TEST(HubAgentTunnel, NoRemoteHandlerNothingToOpen) {
  Rig r;
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  auto s = r.Socket(0);
  s->Send(R"({"t":"tunnel","id":7,"d":{"tunnel":"t"}})");
  ASSERT_TRUE(Eventually([&] { return !s->FramesOf("error").empty(); }));
  EXPECT_EQ(s->FramesOf("error")[0].d["error"], "this gateway has nothing to open remotely");
}

}  // namespace
}  // namespace tarveloquin::hublink

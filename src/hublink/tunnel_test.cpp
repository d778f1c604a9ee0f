// The tunnel's pieces without a hub: its address, the byte stream over a WebSocket, and the
// answers to "tunnel" frames on a fake link.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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

// The hub's end of a tunnel, speaking the multiplexer in frames written by hand from its format
// (12-byte header: version 0, type, flags, stream id, length; big-endian): it opens streams and
// keeps the answer to each.
class HubTunnelEnd final : public platform::WebSocket {
 public:
  // Opens streams `first` .. `first + count - 1` (the n-th with id 2n+1: the client's ids are
  // odd) in one message, each with a whole request that asks the gateway to close; none is ever
  // closed from this end, as dials the hub holds.
  void OpenStreams(std::uint32_t first, std::uint32_t count) {
    const std::string request = "GET /x HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n";
    std::string msg;
    for (std::uint32_t i = first; i < first + count; i++) {
      msg += Header(1, 0x1, 2 * i + 1, 0);  // window update with SYN
      msg += Header(0, 0, 2 * i + 1, static_cast<std::uint32_t>(request.size())) + request;
    }
    Queue(std::move(msg));
  }
  // Streams the gateway answered: acknowledged and not reset (served), and reset (refused).
  std::pair<std::size_t, std::size_t> Answers() {
    std::lock_guard lock(mu_);
    std::size_t served = 0, refused = 0;
    for (const auto& [id, flags] : answers_) {
      if (flags & 0x8) {
        refused++;
      } else if (flags & 0x2) {
        served++;
      }
    }
    return {served, refused};
  }

  base::Result<platform::WebSocketMessage> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return base::Fail(base::Error("hub: closed", &base::kLostConnection));
    platform::WebSocketMessage m{true, std::move(in_.front())};
    in_.pop_front();
    return m;
  }
  base::Status WriteText(std::string_view) override { return {}; }
  base::Status WriteBinary(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("hub: closed", &base::kLostConnection));
    out_.append(data);
    while (out_.size() >= 12) {
      auto u = [&](std::size_t at) { return static_cast<std::uint8_t>(out_[at]); };
      const std::uint8_t type = u(1);
      const std::uint16_t flags = static_cast<std::uint16_t>(u(2) << 8 | u(3));
      const std::uint32_t id =
          std::uint32_t{u(4)} << 24 | std::uint32_t{u(5)} << 16 | std::uint32_t{u(6)} << 8 | u(7);
      const std::uint32_t length =
          std::uint32_t{u(8)} << 24 | std::uint32_t{u(9)} << 16 | std::uint32_t{u(10)} << 8 | u(11);
      const std::size_t size = 12 + (type == 0 ? length : 0);
      if (out_.size() < size) break;
      if (id != 0) answers_[id] |= flags;
      out_.erase(0, size);
    }
    return {};
  }
  base::Status Ping() override { return {}; }
  void OnPong(std::function<void()>) override {}
  void OnPing(std::function<void(std::string_view)>) override {}
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  const std::string& PeerAddress() const override { return peer_; }

 private:
  static std::string Header(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                            std::uint32_t length) {
    std::string h(12, '\0');
    h[1] = static_cast<char>(type);
    h[2] = static_cast<char>(flags >> 8);
    h[3] = static_cast<char>(flags);
    for (int i = 0; i < 4; i++) {
      h[4 + i] = static_cast<char>(id >> (24 - 8 * i));
      h[8 + i] = static_cast<char>(length >> (24 - 8 * i));
    }
    return h;
  }
  void Queue(std::string msg) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(msg));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::string out_;
  std::map<std::uint32_t, std::uint16_t> answers_;
  bool closed_ = false;
  const std::string peer_ = "hub";
};

// The tunnel owns its WebSocket; the test keeps the hub's end.
class HubTunnelHandle final : public platform::WebSocket {
 public:
  explicit HubTunnelHandle(std::shared_ptr<HubTunnelEnd> e) : e_(std::move(e)) {}
  base::Result<platform::WebSocketMessage> Read() override { return e_->Read(); }
  base::Status WriteText(std::string_view t) override { return e_->WriteText(t); }
  base::Status WriteBinary(std::string_view d) override { return e_->WriteBinary(d); }
  base::Status Ping() override { return {}; }
  void OnPong(std::function<void()>) override {}
  void OnPing(std::function<void(std::string_view)>) override {}
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void Close() override { e_->Close(); }
  const std::string& PeerAddress() const override { return e_->PeerAddress(); }

 private:
  std::shared_ptr<HubTunnelEnd> e_;
};

std::size_t Entries(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    n++;
  }
  return n;
}

// 6,000 streams opened and held: each asks for one reply and never closes its end, so that its
// copying tasks outlive its HTTP connection. As many as the tunnel serves are served, every other
// one is reset at once, and the threads and descriptors they hold stay bounded.
TEST(HubAgentTunnel, HeldStreamsAreCappedAndTheRestResetAtOnce) {
  constexpr std::uint32_t kStreams = 6000;
  constexpr std::size_t kCap = 256;
  Rig r;
  r.cfg.remote = [](const platform::HttpServerRequest&) { return platform::HttpServerResponse{}; };
  auto hub = std::make_shared<HubTunnelEnd>();
  r.answer = [&r, hub](platform::WebSocketRefused*) {
    if (r.Attempts() > 1) {
      return base::Result<std::unique_ptr<platform::WebSocket>>(
          std::make_unique<HubTunnelHandle>(hub));
    }
    return r.Connect();
  };
  const std::size_t threadsBefore = Entries("/proc/self/task");
  const std::size_t fdsBefore = Entries("/proc/self/fd");
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  r.Socket(0)->Send(R"({"t":"tunnel","id":1,"d":{"tunnel":"t1"}})");
  ASSERT_TRUE(Eventually([&] { return r.Attempts() == 2; }));

  std::atomic<bool> done{false};
  std::atomic<std::size_t> peakThreads{0}, peakFds{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peakThreads.store(std::max(peakThreads.load(), Entries("/proc/self/task")));
      peakFds.store(std::max(peakFds.load(), Entries("/proc/self/fd")));
      std::this_thread::yield();
    }
  });
  // A hundred at a time, each hundred answered before the next: none waits long enough to be
  // refused for want of being taken, so every refusal is the tunnel's.
  bool answered = true;
  for (std::uint32_t first = 0; first < kStreams && answered; first += 100) {
    hub->OpenStreams(first, 100);
    answered = Eventually([&] {
      auto [served, refused] = hub->Answers();
      return served + refused == first + 100;
    });
  }
  done.store(true);
  sampler.join();
  ASSERT_TRUE(answered);
  auto [served, refused] = hub->Answers();
  EXPECT_LE(served, kCap);
  EXPECT_GE(refused, kStreams - kCap);
  // Per served stream: two copying tasks, and the HTTP connection's task while it lasts; a
  // socket pair and what the HTTP connection holds while it lasts.
  EXPECT_LT(peakThreads.load() - threadsBefore, 3 * kCap + 64);
  EXPECT_LT(peakFds.load() - fdsBefore, 5 * kCap + 64);
}

// A flood of "tunnel" frames whose tunnels the hub holds open: as many as the cap are answered
// and served, every further one gets an "error" frame; once the hub lets them go, the gateway is
// back to the threads and descriptors it had and takes a tunnel again.
TEST(HubAgentTunnel, OpenTunnelsAreCappedAndTheirThreadsReturn) {
  constexpr std::size_t kFlood = kMaxOpenTunnels + 8;
  Rig r;
  r.cfg.remote = [](const platform::HttpServerRequest&) { return platform::HttpServerResponse{}; };
  std::mutex mu;
  std::vector<std::shared_ptr<HubTunnelEnd>> ends;  // guarded by mu
  r.answer = [&](platform::WebSocketRefused*) {
    if (r.Attempts() == 1) return r.Connect();
    auto end = std::make_shared<HubTunnelEnd>();
    std::lock_guard lock(mu);
    ends.push_back(end);
    return base::Result<std::unique_ptr<platform::WebSocket>>(
        std::make_unique<HubTunnelHandle>(end));
  };
  r.Start();
  ASSERT_TRUE(Eventually([&] { return r.agent->Status().connected; }));
  const std::size_t threadsBefore = Entries("/proc/self/task");
  const std::size_t fdsBefore = Entries("/proc/self/fd");
  auto s = r.Socket(0);
  auto send = [&](std::size_t id) {
    s->Send(fmt::format(R"({{"t":"tunnel","id":{},"d":{{"tunnel":"t{}"}}}})", id, id));
  };
  for (std::size_t id = 1; id <= kFlood; id++) send(id);
  ASSERT_TRUE(Eventually(
      [&] { return s->FramesOf("tunnel").size() + s->FramesOf("error").size() == kFlood; }));
  EXPECT_EQ(s->FramesOf("tunnel").size(), kMaxOpenTunnels);
  const auto errors = s->FramesOf("error");
  ASSERT_EQ(errors.size(), kFlood - kMaxOpenTunnels);
  EXPECT_EQ(errors[0].d["error"],
            fmt::format("{} remote sessions are open at this gateway already; one must end first",
                        kMaxOpenTunnels));
  ASSERT_TRUE(Eventually([&] {
    return r.LinesStartingWith("remote access: a session from the site was opened") ==
           static_cast<int>(kMaxOpenTunnels);
  }));

  {
    std::lock_guard lock(mu);
    for (auto& e : ends) e->Close();
  }
  ASSERT_TRUE(Eventually([&] {
    return r.LinesStartingWith("remote access: the session from the site ended") ==
           static_cast<int>(kMaxOpenTunnels);
  }));
  // The next frame is taken, and the ended tunnels are let go with it.
  send(kFlood + 1);
  ASSERT_TRUE(Eventually([&] { return s->FramesOf("tunnel").size() == kMaxOpenTunnels + 1; }));
  ASSERT_TRUE(Eventually([&] {
    return r.LinesStartingWith("remote access: a session from the site was opened") ==
           static_cast<int>(kMaxOpenTunnels) + 1;
  }));
  // One tunnel's tasks and descriptors are left, not the flood's.
  EXPECT_TRUE(Eventually([&] { return Entries("/proc/self/task") < threadsBefore + 16; }))
      << Entries("/proc/self/task") - threadsBefore;
  EXPECT_LT(Entries("/proc/self/fd"), fdsBefore + 16);
  std::lock_guard lock(mu);
  for (auto& e : ends) e->Close();
}

}  // namespace
}  // namespace tarveloquin::hublink

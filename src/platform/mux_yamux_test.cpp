// The multiplexer's server side against hashicorp/yamux as the client (tests/yamux_peer, Go from
// Debian's packages) over TCP on 127.0.0.1.
#include "platform/mux.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "platform/tcp.hpp"
#include "support/go_peer.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kYamuxChunk = 64 * 1024;

std::uint8_t YamuxPattern(std::uint8_t seed, std::size_t at) {
  return static_cast<std::uint8_t>(seed + static_cast<std::uint8_t>(at * 7));
}

// The gateway's side: a session over the accepted connection and, when serving, one thread per
// stream that checks the peer's bytes and answers with as many of the next pattern.
class YamuxRig {
 public:
  ~YamuxRig() {
    // A peer stopped with SIGSTOP is continued whatever the test did, so that it ends at once.
    if (frozen_ > 0) ::kill(frozen_, SIGCONT);
    stop_.Cancel();
    if (session_) session_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : handlers_) t.join();
  }

  bool Start(bool serve, MuxSettings settings = {}) {
    std::string error;
    auto program = testing::BuildGoPeer("yamux_peer", error);
    if (program.empty()) {
      ADD_FAILURE() << error;
      return false;
    }
    auto listener = TcpListener::Listen("127.0.0.1:0");
    if (!listener) {
      ADD_FAILURE() << listener.error().Message();
      return false;
    }
    peer_.emplace(std::vector<std::string>{program.string(), "-addr", listener->LocalAddress()});
    auto conn = listener->Accept(base::Context().WithTimeout(30s));
    if (!conn) {
      ADD_FAILURE() << conn.error().Message() << peer_->Stderr();
      return false;
    }
    auto session = MuxSession::Server(TcpByteConn(std::move(*conn)), settings);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      return false;
    }
    session_ = std::move(*session);
    if (Line() != "ready") return false;
    if (serve) acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  MuxSession& Session() { return *session_; }
  std::string Line(std::chrono::milliseconds timeout = 120s) {
    auto line = peer_->ReadLine(timeout);
    if (!line) {
      ADD_FAILURE() << "no answer from the yamux peer: " << peer_->Stderr();
      return {};
    }
    return *line;
  }
  std::string Command(const std::string& command) {
    EXPECT_TRUE(peer_->WriteLine(command));
    return Line();
  }
  // Stops the peer's process (it answers nothing from now on) until the rig ends; its pid.
  pid_t Freeze() {
    const std::string frozen = Command("freeze");
    if (!frozen.starts_with("frozen ")) {
      ADD_FAILURE() << "the yamux peer did not stop: " << frozen;
      return -1;
    }
    frozen_ = std::stoi(frozen.substr(7));
    return frozen_;
  }
  int Failures() const { return failures_.load(); }
  std::string PeerErrors() const { return peer_ ? peer_->Stderr() : std::string(); }

 private:
  void AcceptLoop() {
    for (;;) {
      auto st = session_->Accept(stop_.Get());
      if (!st) return;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, s = std::shared_ptr<MuxStream>(std::move(*st))] { Serve(*s); });
    }
  }

  void Serve(MuxStream& s) {
    const base::Context ctx = stop_.Get().WithTimeout(120s);
    std::vector<std::uint8_t> buf(kYamuxChunk);
    auto fail = [&](const std::string& what) {
      ADD_FAILURE() << "stream " << s.Id() << ": " << what;
      ++failures_;
    };
    // The head: 'R' asks for a reset; else the seed and the size that follows.
    std::uint8_t head[5];
    std::size_t got = 0;
    while (got < sizeof head) {
      auto n = s.Read(ctx, std::span(head).subspan(got, got == 0 ? 1 : sizeof head - got),
                      kNoWaitDeadline);
      if (!n) return fail(n.error().Message());
      got += *n;
      if (head[0] == 'R') {
        s.Reset();
        return;
      }
    }
    const std::uint8_t seed = head[0];
    const std::size_t size = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                             (std::size_t{head[3]} << 8) | head[4];
    for (std::size_t total = 0; total < size;) {
      auto n =
          s.Read(ctx, std::span(buf).first(std::min(buf.size(), size - total)), kNoWaitDeadline);
      if (!n) return fail(n.error().Message());
      for (std::size_t i = 0; i < *n; ++i) {
        if (buf[i] != YamuxPattern(seed, total + i)) {
          return fail("byte " + std::to_string(total + i) + " differs");
        }
      }
      total += *n;
    }
    const std::uint8_t back = seed + 1;
    for (std::size_t at = 0; at < size; at += kYamuxChunk) {
      std::size_t n = std::min(kYamuxChunk, size - at);
      for (std::size_t i = 0; i < n; ++i) buf[i] = YamuxPattern(back, at + i);
      if (auto w = s.Write(ctx, std::span(buf).first(n), kNoWaitDeadline); !w) {
        return fail(w.error().Message());
      }
    }
    // Our FIN first; the peer's FIN then ends our reading.
    if (auto c = s.CloseWrite(); !c) return fail(c.error().Message());
    auto end = s.Read(ctx, buf, kNoWaitDeadline);
    if (end || !base::Is(end.error(), kConnectionClosed)) fail("no end of stream after the FIN");
  }

  base::CancelSource stop_;
  std::optional<testing::PeerProcess> peer_;
  pid_t frozen_ = -1;
  std::unique_ptr<MuxSession> session_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> handlers_;  // guarded by mu_
  std::atomic<int> failures_{0};
};

TEST(YamuxClient, TwoHundredStreamsAtOnceWithOneMebibyteEachWay) {
  YamuxRig rig;
  ASSERT_TRUE(rig.Start(true));
  EXPECT_EQ(rig.Command("streams 200 1048576"), "streams ok");
  EXPECT_EQ(rig.Failures(), 0);
  EXPECT_FALSE(rig.Session().Err().has_value());
  // Both sides finished every stream: nothing is left open.
  EXPECT_TRUE(testing::WaitUntil([&] { return rig.Session().NumStreams() == 0; }));
}

TEST(YamuxClient, PingsBothWaysResetAndANormalGoAway) {
  YamuxRig rig;
  ASSERT_TRUE(rig.Start(true));
  EXPECT_EQ(rig.Command("ping"), "ping ok");
  auto rtt = rig.Session().Ping(base::Context().WithTimeout(30s));
  EXPECT_TRUE(rtt.has_value()) << rtt.error().Message();
  EXPECT_EQ(rig.Command("reset"), "reset seen");
  // A go away with reason 0 changes nothing for a server: streams still open and carry data.
  EXPECT_EQ(rig.Command("streams 4 300000"), "streams ok") << rig.PeerErrors();
  EXPECT_EQ(rig.Command("goaway"), "goaway sent");
  EXPECT_TRUE(testing::WaitUntil([&] { return rig.Session().PeerGoAway().has_value(); }));
  EXPECT_EQ(rig.Session().PeerGoAway(), kMuxGoAwayNormal);
  EXPECT_EQ(rig.Command("streams 4 300000"), "streams ok") << rig.PeerErrors();
  EXPECT_EQ(rig.Command("ping"), "ping ok");
  EXPECT_FALSE(rig.Session().Err().has_value());
  // The peer closing its session ends ours.
  EXPECT_EQ(rig.Command("close"), "closed");
  EXPECT_TRUE(rig.Session().Wait(base::Context().WithTimeout(30s)));
  EXPECT_EQ(rig.Failures(), 0);
}

TEST(YamuxClient, TheStreamBeyondTwoHundredFiftySixWaitingIsReset) {
  YamuxRig rig;
  ASSERT_TRUE(rig.Start(false));
  ASSERT_TRUE(rig.Session().Ping(base::Context().WithTimeout(30s)).has_value());
  // "opened 257" and "reset 257" come in either order; no other stream is reset.
  std::set<std::string> lines = {rig.Command("open 257"), rig.Line(30s)};
  EXPECT_EQ(lines, (std::set<std::string>{"opened 257", "reset 257"}));
  ASSERT_TRUE(testing::WaitUntil([&] { return rig.Session().NumStreams() == 256; }));
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto st = rig.Session().Accept(base::Context().WithTimeout(30s));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ((*st)->Id(), 2 * i + 1);
    std::vector<std::uint8_t> buf(4);
    auto n = (*st)->Read(base::Context().WithTimeout(30s), buf, kNoWaitDeadline);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf[0], 'w');
  }
  EXPECT_FALSE(rig.Session().Err().has_value());
}

TEST(YamuxClient, AnUnansweredKeepAliveEndsTheSessionOnTheFakeClock) {
  base::FakeClock clock;
  MuxSettings settings;
  settings.clock = &clock;
  YamuxRig rig;
  ASSERT_TRUE(rig.Start(true, settings));
  EXPECT_EQ(rig.Command("ping"), "ping ok");
  // The peer stops answering anything: its process is stopped until the end of the test.
  const pid_t pid = rig.Freeze();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'T';
  }));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(20s);  // the keep-alive ping goes out
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(19s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_FALSE(rig.Session().Err().has_value());
  clock.Advance(1s);
  EXPECT_TRUE(rig.Session().Wait(base::Context().WithTimeout(30s)));
  ASSERT_TRUE(rig.Session().Err().has_value());
  EXPECT_EQ(rig.Session().Err()->Message(), "the peer did not answer a keep-alive ping within 20s");
}

}  // namespace
}  // namespace tarveloquin::platform

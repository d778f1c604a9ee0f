#include "timesync/query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::timesync {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t Get(const Bytes& p, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[at + i];
  return v;
}
void Put(Bytes& p, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; i++) p[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// A UDP server on 127.0.0.1 that answers each request with what its script makes of it
// (nothing when the script gives nothing).
class ScriptedServer {
 public:
  using Script = std::function<std::optional<Bytes>(const Bytes& request)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    auto s = platform::UdpSocket::Listen(base::Context(), "127.0.0.1:0");
    if (!s) throw std::runtime_error(s.error().Message());
    socket_ = std::move(*s);
    address_ = socket_.LocalAddress();
    task_.emplace("scripted server", [this](const base::Context& ctx) { Serve(ctx); });
  }
  ~ScriptedServer() { task_->Stop(); }
  const std::string& Address() const { return address_; }
  int Requests() const { return requests_; }
  Bytes LastRequest() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve(const base::Context& ctx) {
    for (;;) {
      Bytes buf(512);
      platform::UdpPeer from;
      auto n = socket_.ReceiveFrom(ctx, buf, std::chrono::steady_clock::now() + 1h, from);
      if (!n) return;
      buf.resize(*n);
      {
        std::lock_guard lock(mu_);
        last_ = buf;
      }
      requests_++;
      if (auto answer = script_(buf)) (void)socket_.SendTo(*answer, from);
    }
  }

  Script script_;
  platform::UdpSocket socket_;
  std::string address_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  Bytes last_;
  std::optional<base::Task> task_;
};

// A server answer to `request` whose clock reads `serverTime` (T2 = T3).
Bytes ServerAnswer(const Bytes& request, std::uint64_t serverTime) {
  Bytes p(48, 0);
  p[0] = 0x24;
  p[1] = 3;
  Put(p, 24, Get(request, 40));
  Put(p, 32, serverTime);
  Put(p, 40, serverTime);
  return p;
}

// The answer of a healthy server 2 s ahead of the request's send time, then `edit` applied.
ScriptedServer::Script Edited(std::function<void(Bytes&)> edit) {
  return [edit](const Bytes& request) -> std::optional<Bytes> {
    Bytes p = ServerAnswer(request, Get(request, 40) + (2ull << 32));
    edit(p);
    return p;
  };
}

TEST(Query, AnswersFromScriptedServer) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    std::string wantError;  // empty: a sample
  };
  const Case cases[] = {
      {"healthy", Edited([](Bytes&) {}), ""},
      {"short", Edited([](Bytes& p) { p.resize(20); }),
       "the answer is 20 bytes, too short for NTP"},
      {"wrong mode", Edited([](Bytes& p) { p[0] = 0x23; }),
       "the answer is not a server's (mode 3)"},
      {"RATE", Edited([](Bytes& p) {
         p[1] = 0;
         p[12] = 'R', p[13] = 'A', p[14] = 'T', p[15] = 'E';
       }),
       "the server refused the request (RATE)"},
      {"stratum 16", Edited([](Bytes& p) { p[1] = 16; }), "the server's own clock is not set"},
      {"originate mismatch", Edited([](Bytes& p) { p[31] ^= 0x10; }),
       "the answer is not to this request"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.script);
    auto got = Query(base::Context(), server.Address());
    Bytes request = server.LastRequest();
    ASSERT_EQ(request.size(), 48u) << c.name;
    EXPECT_EQ(request[0], 0x23) << c.name;
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->server, server.Address());
      EXPECT_EQ(got->stratum, 3);
      // 2 s ahead, less half the (loopback) round trip.
      EXPECT_GT(got->offset, 1900ms) << c.name;
      EXPECT_LE(got->offset, 2s) << c.name;
      EXPECT_LT(got->delay, 1s) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantError) << c.name;
    }
  }
}

TEST(Query, RollOverOf2036) {
  // The machine's clock is 30 days past the roll-over; the server answers 5 s ahead, in the
  // raw seconds of the new era.
  base::FakeClock clock(base::Time::FromUnix(2'085'978'496 + 30 * 86400));
  ScriptedServer server([](const Bytes& request) -> std::optional<Bytes> {
    return ServerAnswer(request, (30ull * 86400 + 5) << 32);
  });
  auto got = Query(base::Context(), server.Address(), clock);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Get(server.LastRequest(), 40), (30ull * 86400) << 32);
  EXPECT_EQ(got->offset, 5s);
}

TEST(Query, SilentServerTimesOutByContextDeadline) {
  ScriptedServer server([](const Bytes&) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  auto got = Query(base::Context().WithTimeout(200ms), server.Address());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kQueryTimeout);

  // An ended context asks nobody.
  base::CancelSource cancel;
  cancel.Cancel();
  int before = server.Requests();
  EXPECT_FALSE(Query(cancel.Get(), server.Address()));
  EXPECT_EQ(server.Requests(), before);
}

// Best with scripted query results per server: each call takes the next result of its list.
struct FakeQueries {
  std::map<std::string, std::vector<base::Result<Sample>>> results;
  std::map<std::string, int> calls;

  QueryFn Fn() {
    return [this](const base::Context&, const std::string& server) -> base::Result<Sample> {
      int i = calls[server]++;
      auto& list = results[server];
      if (i >= static_cast<int>(list.size())) return base::Fail("no more scripted answers");
      return list[i];
    };
  }
};

Sample WithDelay(const std::string& server, base::Duration delay, base::Duration offset = 0s) {
  Sample s;
  s.server = server;
  s.delay = delay;
  s.offset = offset;
  s.stratum = 2;
  return s;
}

TEST(Best, AskingRules) {
  const base::Error timeout("read udp: i/o timeout");
  FakeQueries q;
  // "dead" never answers: two queries. "late" fails once, then answers: three queries, and the
  // smaller delay wins; an equal delay later does not replace it.
  q.results["dead"] = {base::Fail(timeout), base::Fail(timeout), WithDelay("dead", 1ms)};
  q.results["late"] = {base::Fail(timeout), WithDelay("late", 30ms, 1s),
                       WithDelay("late", 20ms, 2s)};
  q.results["never"] = {WithDelay("never", 1ms)};
  auto got = Best(base::Context(), {"dead", "late", "never"}, q.Fn());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->server, "late");
  EXPECT_EQ(got->delay, 20ms);
  EXPECT_EQ(got->offset, 2s);
  EXPECT_EQ(q.calls["dead"], 2);
  EXPECT_EQ(q.calls["late"], 3);
  EXPECT_EQ(q.calls["never"], 0);  // the first server with a sample decides

  FakeQueries ties;
  ties.results["a"] = {WithDelay("a", 5ms, 1s), WithDelay("a", 5ms, 2s), base::Fail(timeout)};
  got = Best(base::Context(), {"a"}, ties.Fn());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->offset, 1s);
  EXPECT_EQ(ties.calls["a"], 3);
}

TEST(Best, FailureNotes) {
  FakeQueries q;
  q.results["a"] = {base::Fail("first"), base::Fail("second")};
  q.results["b"] = {base::Fail("refused"), base::Fail("the server refused the request (RATE)")};
  auto got = Best(base::Context(), {"a", "b"}, q.Fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "a: second; b: the server refused the request (RATE)");

  got = Best(base::Context(), {}, q.Fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no time server is named");

  // Once the context has ended, the remaining servers are not asked.
  base::CancelSource cancel;
  FakeQueries stopped;
  auto fn = stopped.Fn();
  auto cancelling = [&](const base::Context& c, const std::string& s) {
    cancel.Cancel();
    return fn(c, s);
  };
  got = Best(cancel.Get(), {"a", "b"}, cancelling);
  ASSERT_FALSE(got);
  EXPECT_EQ(stopped.calls.count("b"), 0u);
  EXPECT_EQ(got.error().Message(), "a: no more scripted answers");
}

TEST(Best, RealQueriesAgainstScriptedServers) {
  ScriptedServer silent([](const Bytes&) { return std::nullopt; });
  ScriptedServer good([](const Bytes& request) -> std::optional<Bytes> {
    return ServerAnswer(request, Get(request, 40) - (1ull << 32));  // 1 s behind the machine
  });
  auto got = Best(
      base::Context().WithTimeout(10s), {silent.Address(), good.Address()},
      [](const base::Context& c, const std::string& s) { return Query(c.WithTimeout(100ms), s); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->server, good.Address());
  EXPECT_LE(got->offset, -900ms);
  EXPECT_EQ(silent.Requests(), 2);
  EXPECT_EQ(good.Requests(), 3);
}

}  // namespace
}  // namespace tarveloquin::timesync

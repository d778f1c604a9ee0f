// Updates per second through the WebSocket destination's Update, fanned out to 1, 20 and 1000
// registered clients, against a baseline measured in the same run: the same message encoded once
// and its pointer pushed onto as many plain queues behind one mutex. The clients are real client
// sessions (snapshot, writer task, queue of 512) on sockets that take every write at once, so
// the figure is the routing path's and the writers' cost, not the network's. Every 256 updates
// the run waits until every client has written them, so no queue overflows and the rate is the
// one the writers sustain; "clients" reports how many were still registered at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/websocket/destination.hpp"
#include "protocols/websocket/wire.hpp"
#include "tag_infos.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

constexpr int kTags = 1000;

std::vector<adapter::TagInfo> Tags() { return bench::TagInfos(kTags); }

// A connection that takes every write at once and waits in Read until it is closed.
class NullSocket final : public platform::WebSocket {
 public:
  base::Result<platform::WebSocketMessage> Read() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail(base::Error("closed"));
  }
  base::Status WriteText(std::string_view) override {
    auto st = Ok();
    written_.fetch_add(1, std::memory_order_release);
    return st;
  }
  std::int64_t Written() const { return written_.load(std::memory_order_acquire); }
  base::Status WriteBinary(std::string_view) override { return Ok(); }
  base::Status Ping() override { return Ok(); }
  void OnPong(std::function<void()>) override {}
  void OnPing(std::function<void(std::string_view)>) override {}
  // Nothing arrives: Read waits for Close whatever the deadline.
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  const std::string& PeerAddress() const override { return peer_; }

 private:
  base::Status Ok() {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("closed"));
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  const std::string peer_ = "127.0.0.1:1";
  std::atomic<std::int64_t> written_{0};
};

void UpdateFannedOut(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  Destination dest(Config{}, {.name = "bench"});
  dest.Configure(Tags());
  std::vector<std::unique_ptr<NullSocket>> sockets;
  std::vector<std::thread> sessions;
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(std::make_unique<NullSocket>());
    sessions.emplace_back([&dest, s = sockets.back().get()] { dest.ServeClient(*s); });
  }
  while (dest.Clients() < clients) std::this_thread::sleep_for(std::chrono::microseconds(20));
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::vector<std::string> ids;
  for (const auto& t : Tags()) ids.push_back(t.id);
  auto drained = [&](std::int64_t want) {
    for (const auto& s : sockets) {
      while (s->Written() < want) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };
  drained(1);  // the snapshots
  std::int64_t i = 0;
  for (auto _ : state) {
    u.tagId = ids[static_cast<std::size_t>(i++) % ids.size()];
    u.value = static_cast<double>(i);
    dest.Update(u);
    if (i % 256 == 0) drained(i + 1);
  }
  drained(i + 1);
  state.SetItemsProcessed(state.iterations());
  state.counters["clients"] = dest.Clients();
  state.counters["messages_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * clients, benchmark::Counter::kIsRate);
  for (auto& s : sockets) s->Close();
  for (auto& t : sessions) t.join();
}
BENCHMARK(UpdateFannedOut)->Arg(1)->Arg(20)->Arg(1000)->UseRealTime();

void BaselineQueues(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  std::mutex mu;
  std::vector<std::deque<std::shared_ptr<const std::string>>> queues(clients);
  const auto tags = Tags();
  adapter::TagUpdate u{.value = 0.0, .quality = "GOOD", .sourceTimestamp = base::Time::FromUnix(1)};
  std::size_t i = 0;
  for (auto _ : state) {
    const adapter::TagInfo& info = tags[i++ % tags.size()];
    u.value = static_cast<double>(i);
    auto message = std::make_shared<const std::string>(EncodeUpdate(info, u));
    std::lock_guard lock(mu);
    for (auto& q : queues) {
      q.push_back(message);
      if (q.size() > 64) q.pop_front();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BaselineQueues)->Arg(1)->Arg(20)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace tarveloquin::protocols::websocket

BENCHMARK_MAIN();

// For the hub link's tests only: an agent on a fake clock with a logger of its own, fixed
// resource figures, and a dialer the test scripts (a fake connection, or the real dial).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "hublink/agent.hpp"

namespace tarveloquin::hublink::fixture {

using namespace std::chrono_literals;

// Polls `condition` briefly and often: the tests step a fake clock many times.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

// Machine figures that never change: processor 25 %, memory 50 %, disk 40 %.
class FixedProbe final : public health::SystemProbe {
 public:
  base::Duration ProcessTime() override { return {}; }
  std::optional<health::HostTimes> ReadHostTimes() override {
    calls_ += 1;
    return health::HostTimes{.idle = 75 * calls_, .total = 100 * calls_};
  }
  std::optional<health::HostMemory> ReadHostMemory() override {
    return health::HostMemory{.total = 1000, .available = 500};
  }
  health::DiskSpace ReadDisk(const std::filesystem::path&) override {
    return {.available = 600'000'000, .total = 1'000'000'000};
  }
  health::ProcessMemory ReadProcessMemory() override { return {}; }
  int Threads() override { return 1; }
  int LogicalProcessors() override { return 1; }

 private:
  std::uint64_t calls_ = 0;
};

// A connection the test plays the hub on: what the agent writes is kept, what the test queues
// is read.
class FakeSocket final : public platform::WebSocket {
 public:
  base::Result<platform::WebSocketMessage> Read() override {
    reads_.fetch_add(1);
    auto m = in_.Receive(base::Context());
    if (!m) return base::Fail(base::Error("fake: connection closed", &base::kLostConnection));
    return *m;
  }
  base::Status WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::Error("fake: closed", &base::kLostConnection));
    if (failWrites) return base::Fail(base::Error("fake: write timed out", &base::kTimeout));
    written_.emplace_back(text);
    return {};
  }
  base::Status WriteBinary(std::string_view data) override { return WriteText(data); }
  base::Status Ping() override { return {}; }
  void OnPong(std::function<void()>) override {}
  void OnPing(std::function<void(std::string_view)> handler) override {
    std::lock_guard lock(mu_);
    onPing_ = std::move(handler);
  }
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    in_.Close();
  }
  const std::string& PeerAddress() const override { return peer_; }

  // Set before the agent dials: every write fails.
  bool failWrites = false;

  // The hub's side.
  void Send(std::string text) { in_.TrySend(platform::WebSocketMessage{false, std::move(text)}); }
  void SendMessage(platform::WebSocketMessage m) { in_.TrySend(std::move(m)); }
  void PingFromHub() {
    std::function<void(std::string_view)> handler;
    {
      std::lock_guard lock(mu_);
      handler = onPing_;
    }
    if (handler) handler("p");
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // How many reads have begun (a read waits until a message is queued or the socket closes).
  int Reads() const { return reads_.load(); }
  // Every frame written so far, decoded.
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    std::vector<Frame> out;
    for (const auto& w : written_) {
      if (auto f = DecodeFrame(w)) out.push_back(*f);
    }
    return out;
  }
  std::vector<Frame> FramesOf(const std::string& type) {
    std::vector<Frame> out;
    for (auto& f : Frames()) {
      if (f.t == type) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  base::Channel<platform::WebSocketMessage> in_{4096};
  std::mutex mu_;
  std::vector<std::string> written_;              // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  std::function<void(std::string_view)> onPing_;  // guarded by mu_
  std::string peer_ = "127.0.0.1:1";
  std::atomic<int> reads_{0};
};

// An agent on a fake clock. Set `cfg` fields and `dial` before Start.
struct Rig {
  base::FakeClock clock;
  std::shared_ptr<diag::Logger> log = std::make_shared<diag::Logger>("", false, clock);
  std::mutex mu;
  std::string url = "wss://hub.test/v1/link";        // guarded by mu
  std::string token = "tok";                         // guarded by mu
  std::vector<base::Time> attempts;                  // guarded by mu: the clock at each dial
  std::vector<std::shared_ptr<FakeSocket>> sockets;  // guarded by mu
  // What a dial gives; by default a new FakeSocket.
  std::function<base::Result<std::unique_ptr<platform::WebSocket>>(platform::WebSocketRefused*)>
      answer;
  Config cfg;
  std::unique_ptr<Agent> agent;
  std::optional<base::Task> run;

  Rig() {
    cfg.url = [this] {
      std::lock_guard lock(mu);
      return url;
    };
    cfg.token = [this] {
      std::lock_guard lock(mu);
      return token;
    };
    cfg.info = [] { return std::tuple<std::string, std::int64_t, bool>{"1.2.3", 7, true}; };
    cfg.platform = "linux/amd64";
    cfg.hostname = "gw1";
    cfg.log = log;
    cfg.clock = &clock;
    cfg.seed = 112;
    cfg.sampler = std::make_shared<health::Sampler>("/data", clock, std::make_unique<FixedProbe>());
    cfg.dial = [this](const base::Context&, std::string_view, const platform::WebSocketDialOptions&,
                      platform::WebSocketRefused* refused)
        -> base::Result<std::unique_ptr<platform::WebSocket>> {
      {
        std::lock_guard lock(mu);
        attempts.push_back(clock.Now());
      }
      if (answer) return answer(refused);
      return Connect();
    };
  }

  // A new fake connection, kept in `sockets`.
  base::Result<std::unique_ptr<platform::WebSocket>> Connect() {
    auto s = std::make_shared<FakeSocket>();
    {
      std::lock_guard lock(mu);
      sockets.push_back(s);
    }
    return std::unique_ptr<platform::WebSocket>(new Shared(s));
  }

  ~Rig() {
    if (run) run->Stop();
  }

  void Start() {
    agent = Agent::New(cfg);
    run.emplace("agent", [this](const base::Context& ctx) { agent->Run(ctx); });
  }

  std::size_t Attempts() {
    std::lock_guard lock(mu);
    return attempts.size();
  }
  std::shared_ptr<FakeSocket> Socket(std::size_t i) {
    std::lock_guard lock(mu);
    return i < sockets.size() ? sockets[i] : nullptr;
  }
  // Log lines whose message starts with `prefix`.
  int LinesStartingWith(std::string_view prefix) {
    int n = 0;
    for (const auto& e : log->Recent("", 2000)) {
      if (e.message.starts_with(prefix)) n++;
    }
    return n;
  }

 private:
  // The agent owns its connection; the test keeps a handle on the same fake.
  class Shared final : public platform::WebSocket {
   public:
    explicit Shared(std::shared_ptr<FakeSocket> s) : s_(std::move(s)) {}
    base::Result<platform::WebSocketMessage> Read() override { return s_->Read(); }
    base::Status WriteText(std::string_view t) override { return s_->WriteText(t); }
    base::Status WriteBinary(std::string_view d) override { return s_->WriteBinary(d); }
    base::Status Ping() override { return s_->Ping(); }
    void OnPong(std::function<void()> h) override { s_->OnPong(std::move(h)); }
    void OnPing(std::function<void(std::string_view)> h) override { s_->OnPing(std::move(h)); }
    void SetReadDeadline(std::optional<base::SteadyTime> d) override { s_->SetReadDeadline(d); }
    void Close() override { s_->Close(); }
    const std::string& PeerAddress() const override { return s_->PeerAddress(); }

   private:
    std::shared_ptr<FakeSocket> s_;
  };
};

}  // namespace tarveloquin::hublink::fixture

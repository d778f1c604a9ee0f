// Publishing to mosquitto measured: messages per second through a delivery worker and the "mqtt"
// destination, pipelined (runs of messages on their way at once) against the baseline of one
// publish at a time waiting for each to complete, at QoS 0 and 1; against the MQTT library's C
// client alone (the same window of publications on their way, no wrapper, no worker) and against
// mosquitto_pub publishing lines; then a stream of changes at a fixed rate, counting what is lost.
// A subscriber on the broker counts what arrives.
//
//   mqtt_publish_bench [--messages 100000] [--rate 10000] [--seconds 5] [--qos 0,1]
//
// A driver program, not a Google Benchmark: it starts its own mosquitto on a free port of
// 127.0.0.1 and prints its figures.
#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/mqtt/destination.hpp"
#include "routing/delivery.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using BenchClock = std::chrono::steady_clock;
using BenchSeconds = std::chrono::duration<double>;

struct BenchOptions {
  int messages = 100000;
  int rate = 10000;
  double seconds = 5;
  std::vector<int> qos = {0, 1};
};

// Forwards everything but SendRun, so the worker sends one message at a time and waits for each.
class OneAtATime final : public adapter::Destination {
 public:
  explicit OneAtATime(std::unique_ptr<adapter::Destination> inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  base::Status Send(const base::Context& ctx, const adapter::Message& m) override {
    return inner_->Send(ctx, m);
  }
  void Start(const base::Context& ctx) override { inner_->Start(ctx); }
  adapter::Status Status() override { return inner_->Status(); }
  adapter::TestResult Test(const base::Context& ctx) override { return inner_->Test(ctx); }

 private:
  std::unique_ptr<adapter::Destination> inner_;
};

// Counts the messages arriving on "bench/#": mosquitto_sub in a process of its own, so its
// receiving shares nothing with the publishing client (the MQTT library runs one receiving thread
// for every client of a process).
class Counter {
 public:
  explicit Counter(int port)
      : proc_({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
               "-q", "1", "-t", "bench/#", "-F", "m", "-d"},
              false) {
    for (;;) {
      auto line = proc_.ReadLine(std::chrono::seconds(10));
      if (!line) return;
      if (line->find("SUBACK") != std::string::npos) break;
    }
    ready_ = true;
    reader_ = std::thread([this] {
      while (!stop_) {
        auto line = proc_.ReadLine(std::chrono::milliseconds(100));
        if (line && *line == "m") ++count_;
      }
    });
  }
  ~Counter() {
    // The reader lets go of the subscriber's output before it is closed.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    proc_.Stop();
  }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  bool Ready() const { return ready_; }
  std::uint64_t Count() const { return count_.load(); }
  // Starts counting again once the messages of an earlier run have stopped coming: a subscriber
  // behind a fast publisher still takes them for a while, and they would count for the next run.
  void Reset() {
    std::uint64_t seen = count_.load();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      seen = count_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (count_.load() != seen && std::chrono::steady_clock::now() < giveUp);
    count_ = 0;
  }

 private:
  testing::PeerProcess proc_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<bool> stop_{false};
  bool ready_ = false;
  std::thread reader_;
};

std::unique_ptr<routing::Delivery> MakeWorker(int port, int qos, bool pipelined) {
  Config cfg{.brokerUrl = fmt::format("mqtt://127.0.0.1:{}", port),
             .clientId = "bench-gateway",
             .qos = qos,
             .commands = false};
  auto d = Destination::Make(std::move(cfg), {.name = "bench"});
  if (!d) {
    fmt::print(stderr, "cannot make the destination: {}\n", d.error().Message());
    std::exit(1);
  }
  std::unique_ptr<adapter::Destination> dest = std::move(*d);
  if (!pipelined) dest = std::make_unique<OneAtATime>(std::move(dest));
  return std::make_unique<routing::Delivery>("bench", std::move(dest), nullptr, "", 0,
                                             diag::LogFn());
}

adapter::Message BenchMessage(int i) {
  return {.topic = fmt::format("bench/t{}", i % 100),
          .payload = fmt::format(R"({{"n":{},"v":12.5}})", i),
          .contentType = "application/json"};
}

struct Throughput {
  double perSecond = 0;  // delivered by the worker
  std::uint64_t arrived = 0;
  std::uint64_t dropped = 0;
  std::uint64_t failed = 0;  // failed sends
  double longestPause = 0;   // seconds: the longest time nothing was delivered while some waited
};

// Hands `n` messages over as fast as the memory queue takes them (never overflowing it) and
// waits until the worker has delivered them all.
Throughput Flood(int port, Counter& counter, int qos, bool pipelined, int n) {
  auto worker = MakeWorker(port, qos, pipelined);
  base::CancelSource run;
  worker->Start(run.Get());
  testing::WaitUntil([&] { return worker->Destination().Status().state == "connected"; },
                     std::chrono::seconds(10));
  counter.Reset();
  const auto start = BenchClock::now();
  for (int i = 0; i < n; ++i) {
    while (worker->Pending() >= routing::kMemoryQueueSize - 1) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    worker->Enqueue(BenchMessage(i));
  }
  testing::WaitUntil([&] { return worker->Stats().sent >= static_cast<std::uint64_t>(n); },
                     std::chrono::seconds(600));
  const double took = BenchSeconds(BenchClock::now() - start).count();
  testing::WaitUntil([&] { return counter.Count() >= static_cast<std::uint64_t>(n); },
                     std::chrono::seconds(10));
  Throughput t{.perSecond = static_cast<double>(worker->Stats().sent) / took,
               .arrived = counter.Count(),
               .dropped = worker->Stats().dropped};
  worker->Stop();
  return t;
}

// The MQTT library's C client alone: `n` publications of the same messages with at most `window`
// on their way (0: no limit), counted complete in its own callback. Messages per second.
class PahoAlone {
 public:
  double Flood(int port, int qos, int n, int window) {
    MQTTAsync client = nullptr;
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.maxBufferedMessages = n + 1;
    const std::string uri = fmt::format("tcp://127.0.0.1:{}", port);
    if (MQTTAsync_createWithOptions(&client, uri.c_str(), "bench-paho-c",
                                    MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &create) != MQTTASYNC_SUCCESS) {
      return 0;
    }
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.cleansession = 1;
    conn.context = this;
    conn.onSuccess = [](void* self, MQTTAsync_successData*) {
      static_cast<PahoAlone*>(self)->Count(true);
    };
    conn.onFailure = [](void* self, MQTTAsync_failureData*) {
      static_cast<PahoAlone*>(self)->Count(false);
    };
    double rate = 0;
    if (MQTTAsync_connect(client, &conn) == MQTTASYNC_SUCCESS && WaitDone(1)) {
      done_ = 0;
      const std::size_t limit = window > 0 ? static_cast<std::size_t>(window) : n;
      const auto start = BenchClock::now();
      for (int i = 0; i < n && !failed_; ++i) {
        {
          std::unique_lock lock(mu_);
          room_.wait(lock, [&] { return i - done_ < limit || failed_; });
        }
        adapter::Message m = BenchMessage(i);
        MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
        ro.context = this;
        ro.onSuccess = [](void* self, MQTTAsync_successData*) {
          static_cast<PahoAlone*>(self)->Count(true);
        };
        ro.onFailure = [](void* self, MQTTAsync_failureData*) {
          static_cast<PahoAlone*>(self)->Count(false);
        };
        if (MQTTAsync_send(client, m.topic.c_str(), static_cast<int>(m.payload.size()),
                           m.payload.data(), qos, 0, &ro) != MQTTASYNC_SUCCESS) {
          failed_ = true;
        }
      }
      if (WaitDone(static_cast<std::size_t>(n))) {
        rate = n / BenchSeconds(BenchClock::now() - start).count();
      }
      MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
      MQTTAsync_disconnect(client, &disc);
    }
    MQTTAsync_destroy(&client);
    return rate;
  }

 private:
  void Count(bool ok) {
    {
      std::lock_guard lock(mu_);
      if (ok) {
        ++done_;
      } else {
        failed_ = true;
      }
    }
    room_.notify_all();
  }
  bool WaitDone(std::size_t n) {
    std::unique_lock lock(mu_);
    room_.wait_for(lock, std::chrono::seconds(120), [&] { return done_ >= n || failed_; });
    return done_ >= n && !failed_;
  }

  std::mutex mu_;
  std::condition_variable room_;
  std::size_t done_ = 0;
  bool failed_ = false;
};

// mosquitto_pub publishing `n` lines read from a file, one message each. Messages per second.
double MosquittoPub(int port, int qos, int n, const std::filesystem::path& dir) {
  const std::filesystem::path lines = dir / "lines.txt";
  {
    std::ofstream out(lines);
    for (int i = 0; i < n; ++i) out << BenchMessage(i).payload << "\n";
  }
  std::vector<std::string> args = {"mosquitto_pub",      "-h", "127.0.0.1",         "-p",
                                   std::to_string(port), "-q", std::to_string(qos), "-t",
                                   "bench/pub",          "-l"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, lines.c_str(), O_RDONLY, 0);
  const auto start = BenchClock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "mosquitto_pub", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return n / BenchSeconds(BenchClock::now() - start).count();
}

// Changes at a fixed rate for a while, without a disk buffer: what the memory queue cannot hold
// is lost and counted.
Throughput Paced(int port, Counter& counter, int qos, int rate, double seconds) {
  auto worker = MakeWorker(port, qos, true);
  base::CancelSource run;
  worker->Start(run.Get());
  testing::WaitUntil([&] { return worker->Destination().Status().state == "connected"; },
                     std::chrono::seconds(10));
  counter.Reset();
  const int n = static_cast<int>(rate * seconds);
  // Looks at the worker's progress every millisecond.
  std::atomic<bool> watching{true};
  double longestPause = 0;
  std::thread watcher([&] {
    std::uint64_t last = worker->Stats().sent;
    auto since = BenchClock::now();
    while (watching) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::uint64_t sent = worker->Stats().sent;
      const auto now = BenchClock::now();
      if (sent != last || worker->Pending() == 0) {
        last = sent;
        since = now;
      }
      longestPause = std::max(longestPause, BenchSeconds(now - since).count());
    }
  });
  const auto start = BenchClock::now();
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 0) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<BenchClock::duration>(BenchSeconds(1.0 * i / rate)));
    }
    worker->Enqueue(BenchMessage(i));
  }
  testing::WaitUntil(
      [&] {
        auto s = worker->Stats();
        return s.sent + s.dropped >= static_cast<std::uint64_t>(n);
      },
      std::chrono::seconds(60));
  watching = false;
  watcher.join();
  testing::WaitUntil([&] { return counter.Count() >= worker->Stats().sent; },
                     std::chrono::seconds(10));
  Throughput t{.perSecond = static_cast<double>(n) / seconds,
               .arrived = counter.Count(),
               .dropped = worker->Stats().dropped,
               .failed = worker->Stats().failed,
               .longestPause = longestPause};
  worker->Stop();
  return t;
}

int Main(int argc, char** argv) {
  BenchOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--messages") {
      o.messages = std::atoi(argv[i + 1]);
    } else if (flag == "--rate") {
      o.rate = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      o.seconds = std::atof(argv[i + 1]);
    } else if (flag == "--qos") {
      o.qos.clear();
      for (char c : std::string(argv[i + 1])) {
        if (c >= '0' && c <= '2') o.qos.push_back(c - '0');
      }
    } else {
      fmt::print(stderr,
                 "usage: mqtt_publish_bench [--messages N] [--rate N] [--seconds S] [--qos 0,1]\n");
      return 2;
    }
  }
  testing::TempDir dir;
  const int port = testing::FreePort();
  {
    std::ofstream conf(dir.Path() / "mosquitto.conf");
    conf << "user root\nallow_anonymous true\npersistence false\nmax_queued_messages 0\n"
         << "set_tcp_nodelay true\nlistener " << port << " 127.0.0.1\n";
  }
  testing::PeerProcess broker(
      {"/usr/sbin/mosquitto", "-c", (dir.Path() / "mosquitto.conf").string()}, false);
  if (!broker.Started()) {
    fmt::print(stderr, "mosquitto did not start\n");
    return 1;
  }
  // Up once it takes a connection.
  testing::WaitUntil([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
  Counter counter(port);
  if (!counter.Ready()) {
    fmt::print(stderr, "the subscriber did not connect: {}\n", broker.Stderr());
    return 1;
  }
  fmt::print("messages/s reaching mosquitto, {} messages of 100 topics\n", o.messages);
  fmt::print(
      "| QoS | one at a time | pipelined | ratio | arrived (pipelined) | dropped | library's C "
      "client alone | pipelined / C alone | mosquitto_pub | pipelined / mosquitto_pub |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int qos : o.qos) {
    // The baseline is slow: a tenth of the messages is enough to measure it.
    Throughput one = Flood(port, counter, qos, false, std::max(1, o.messages / 10));
    Throughput many = Flood(port, counter, qos, true, o.messages);
    const double alone =
        PahoAlone().Flood(port, qos, o.messages, qos == 0 ? 0 : Destination::InflightFor(qos));
    const double pub = MosquittoPub(port, qos, o.messages, dir.Path());
    fmt::print("| {} | {:.0f} | {:.0f} | {:.1f} | {} | {} | {:.0f} | {:.2f} | {:.0f} | {:.2f} |\n",
               qos, one.perSecond, many.perSecond, many.perSecond / one.perSecond, many.arrived,
               many.dropped, alone, alone > 0 ? many.perSecond / alone : 0, pub,
               pub > 0 ? many.perSecond / pub : 0);
  }
  fmt::print("\n{} changes/s for {} s, memory queue only\n", o.rate, o.seconds);
  fmt::print(
      "| QoS | changes | arrived | dropped | failed sends | longest pause in delivery |\n"
      "|---|---|---|---|---|---|\n");
  for (int qos : o.qos) {
    Throughput t = Paced(port, counter, qos, o.rate, o.seconds);
    fmt::print("| {} | {} | {} | {} | {} | {:.0f} ms |\n", qos,
               static_cast<int>(o.rate * o.seconds), t.arrived, t.dropped, t.failed,
               t.longestPause * 1000);
  }
  return 0;
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt

int main(int argc, char** argv) { return tarveloquin::protocols::mqtt::Main(argc, argv); }

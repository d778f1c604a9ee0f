// The HTTP server core's bounds: connection and stream caps, the head check before the body, the
// body budget, and an accept loop that outlives a failure to serve one connection.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "platform/http_server.hpp"
#include "platform/test_http.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

// Thread starts can be made to fail here, as they fail when the process is out of threads. The
// real pthread_create comes next in the search order (the sanitizer's, or the C library's).
namespace {
std::atomic<int> gThreadStartsToFail{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using RealCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto kRealPthreadCreate =
      reinterpret_cast<RealCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = gThreadStartsToFail.load();
  while (left > 0) {
    if (gThreadStartsToFail.compare_exchange_weak(left, left - 1)) return EAGAIN;
  }
  return kRealPthreadCreate(thread, attr, start, arg);
}

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;
using testing::RunProcess;
using testing::WaitUntil;

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    n++;
  }
  return n;
}

// Resident memory of this process in KiB.
std::size_t ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

using CapClient = testhttp::LoopbackClient;

// A server on a free loopback port.
struct CapServer : testhttp::LoopbackServer {
  using LoopbackServer::LoopbackServer;
  // One GET on a fresh connection: the status line and whatever followed.
  std::string Get(std::string_view path = "/", const char* source = "127.0.0.1") const {
    CapClient c(port, source);
    if (!c.Connected()) return "not connected";
    c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
    return c.ReadToEnd();
  }
};

// What the server reports, collected.
struct ReportLog : testing::LogLines {
  ReportLog() : LogLines(": ") {}
};

HttpService OkService() {
  return {{}, [](const HttpServerRequest&) { return HttpServerResponse{200, {}, "ok\n", {}}; }};
}

void RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

TEST(HttpServerLimitsTest, AConnectionFloodStaysWithinTheCapAndTheServerAnswersAfterwards) {
  RaiseDescriptorLimit(8192);
  ReportLog log;
  HttpServerOptions options;
  options.maxConnections = 40;
  options.headerTimeout = 30s;  // the flood idles; only the cap ends it
  options.log = log.Fn();
  CapServer s(options, OkService());
  const std::size_t threadsBefore = ThreadCount();
  const std::size_t rssBefore = ResidentKib();

  std::vector<std::unique_ptr<CapClient>> flood;
  for (int i = 0; i < 2000; i++) {
    flood.push_back(std::make_unique<CapClient>(s.port));
    ASSERT_TRUE(flood.back()->Connected()) << i;
  }
  // Connections are accepted in order: once one sent after the flood is answered, the flood
  // has been dealt with.
  const std::string refused = s.Get("/after");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  const std::size_t threadsDuring = ThreadCount();
  const std::size_t rssDuring = ResidentKib();
  EXPECT_LE(threadsDuring, threadsBefore + 40 + 2);
  // A refused member of the flood reads the answer too.
  std::string got;
  EXPECT_TRUE(flood.back()->ReadUntil("503 Service Unavailable", got)) << got;
  // Refusals are reported once, not once per connection.
  EXPECT_EQ(log.Count("connections over the limit"), 1u);

  flood.clear();
  std::string after;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = s.Get("/after");
        return after.starts_with("HTTP/1.1 200 OK\r\n");
      },
      10s))
      << after;
  std::cout << "flood of 2000 idle connections, cap 40: threads " << threadsBefore << " -> "
            << threadsDuring << ", resident " << rssBefore / 1024 << " -> " << rssDuring / 1024
            << " MiB\n";
}

TEST(HttpServerLimitsTest, TheCapPerAddressLeavesOtherAddressesServed) {
  HttpServerOptions options;
  options.maxConnectionsPerAddress = 3;
  options.headerTimeout = 30s;
  CapServer s(options, OkService());
  std::vector<std::unique_ptr<CapClient>> held;
  for (int i = 0; i < 3; i++) held.push_back(std::make_unique<CapClient>(s.port, "127.0.0.2"));
  EXPECT_TRUE(s.Get("/", "127.0.0.2").starts_with("HTTP/1.1 503 ")) << s.Get("/", "127.0.0.2");
  EXPECT_TRUE(s.Get("/", "127.0.0.3").starts_with("HTTP/1.1 200 OK\r\n"));
  held.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return s.Get("/", "127.0.0.2").starts_with("HTTP/1.1 200 "); }, 10s));
}

TEST(HttpServerLimitsTest, FailuresToServeAConnectionNeverStopTheAcceptLoop) {
  ReportLog log;
  HttpServerOptions options;
  options.log = log.Fn();
  CapServer s(options, {{}, [](const HttpServerRequest& r) -> HttpServerResponse {
                          // Not an std::exception: nothing may count on the kind of what is thrown.
                          if (r.target == "/odd") throw 42;
                          return {200, {}, "ok\n", {}};
                        }});
  ASSERT_TRUE(s.Get("/").starts_with("HTTP/1.1 200 OK\r\n"));

  // No task can be started for the next connections, as when the process is out of threads.
  gThreadStartsToFail.store(3);
  for (int i = 0; i < 3; i++) {
    const std::string refused = s.Get("/");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  }
  EXPECT_EQ(gThreadStartsToFail.load(), 0);
  EXPECT_TRUE(s.Get("/").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(log.Count("cannot serve a connection"), 1u);

  EXPECT_TRUE(s.Get("/odd").starts_with("HTTP/1.1 500 "));
  EXPECT_TRUE(s.Get("/").starts_with("HTTP/1.1 200 OK\r\n"));
}

// A head check that refuses requests without the header "X-Key: open", and counts the bodies
// that reached the handler.
struct KeyedService {
  std::atomic<int> handled{0};
  HttpService Service() {
    return {[](const HttpServerRequest& head) {
              HttpHeadDecision d;
              if (HeaderValue(head.headers, "X-Key") != "open") {
                d.reply = HttpServerResponse{401, {}, "sign in required\n", {}};
              }
              if (head.target == "/small") d.bodyLimit = 16;
              return d;
            },
            [this](const HttpServerRequest& r) {
              handled++;
              return HttpServerResponse{
                  200, {}, fmt::format("{} {}\n", r.body.size(), r.bodyTruncated), {}};
            }};
  }
};

TEST(HttpServerLimitsTest, TheHeadCheckRefusesBeforeTheBodyIsReadOrContinued) {
  KeyedService keyed;
  CapServer s(HttpServerOptions{}, keyed.Service());

  // curl waits for "100 Continue" before a large body; a refusal must come instead.
  auto r = RunProcess({"curl", "-sS", "-i", "-X", "POST", "-H", "Expect: 100-continue", "-H",
                       "Content-Length: 1073741824", "--data-binary", "x", s.Url("/upload")});
  EXPECT_EQ(r.out.find("100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << r.out << r.err;

  // Sixteen callers that send their bodies without waiting: the server reads at most a little of
  // each before it closes, and memory stays where it was.
  const std::size_t rssBefore = ResidentKib();
  std::vector<std::thread> callers;
  std::atomic<std::size_t> mostSent{0};
  std::atomic<int> refused{0};
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 16; i++) {
    callers.emplace_back([&] {
      CapClient c(s.port);
      c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n");
      std::size_t sent = 0;
      for (int k = 0; k < 64; k++) {
        std::size_t n = c.Send(chunk);
        sent += n;
        if (n < chunk.size()) break;
      }
      std::size_t prev = mostSent.load();
      while (prev < sent && !mostSent.compare_exchange_weak(prev, sent)) {
      }
      std::string got;
      if (c.ReadUntil("\r\n", got) && got.starts_with("HTTP/1.1 401 ")) refused++;
    });
  }
  for (auto& t : callers) t.join();
  const std::size_t rssAfter = ResidentKib();
  EXPECT_EQ(refused.load(), 16);
  EXPECT_LT(mostSent.load(), std::size_t{16} << 20);
  EXPECT_LT(rssAfter, rssBefore + (64u << 10)) << rssBefore << " -> " << rssAfter << " KiB";
  EXPECT_EQ(keyed.handled.load(), 0);
  std::cout << "16 refused 64 MiB bodies: most bytes sent by one caller " << mostSent.load()
            << ", resident " << rssBefore / 1024 << " -> " << rssAfter / 1024 << " MiB\n";

  // Admitted, the same request is continued and read; a body over its own limit is cut.
  r = RunProcess({"curl", "-sS", "-i", "-H", "X-Key: open", "-H", "Expect: 100-continue",
                  "--data-binary", "hello", s.Url("/upload")});
  EXPECT_NE(r.out.find("100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\n5 false\n"), std::string::npos) << r.out;
  r = RunProcess({"curl", "-sS", "-i", "-H", "X-Key: open", "--data-binary", std::string(100, 'y'),
                  s.Url("/small")});
  EXPECT_NE(r.out.find("\r\n\r\n16 true\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Connection: close\r\n"), std::string::npos) << r.out;
}

TEST(HttpServerLimitsTest, BodiesBeyondTheBudgetAreRefusedUntilItIsFree) {
  ReportLog log;
  HttpServerOptions options;
  options.bodyBudget = 1 << 20;
  options.log = log.Fn();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  CapServer s(options, {{}, [&](const HttpServerRequest& r) {
                          std::unique_lock lock(mu);
                          if (r.target == "/hold") {
                            holding++;
                            cv.notify_all();
                            cv.wait(lock, [&] { return release; });
                          }
                          return HttpServerResponse{200, {}, std::to_string(r.body.size()), {}};
                        }});
  const std::string big(800 << 10, 'b');
  testing::TempDir dir;
  const std::string bigFile = "@" + (dir / "big").string();
  {
    std::ofstream out(dir / "big", std::ios::binary);
    out << big;
  }
  std::thread holder([&] {
    RunProcess({"curl", "-sS", "--data-binary", bigFile, s.Url("/hold")});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return holding == 1; }));
  }
  // A second large body does not fit while the first is held: refused before it is continued.
  auto r = RunProcess({"curl", "-sS", "-i", "-H", "Expect: 100-continue", "--data-binary", bigFile,
                       s.Url("/other")});
  EXPECT_EQ(r.out.find("100 Continue"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(log.Count("over the budget"), 1u);
  // A chunked body is counted as it arrives.
  r = RunProcess({"curl", "-sS", "-i", "-H", "Transfer-Encoding: chunked", "--data-binary", bigFile,
                  s.Url("/other")});
  EXPECT_NE(r.out.find("HTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << r.out;
  // A small one still fits.
  r = RunProcess({"curl", "-sS", "--data-binary", "small", s.Url("/other")});
  EXPECT_EQ(r.out, "5");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  r = RunProcess({"curl", "-sS", "--data-binary", bigFile, s.Url("/other")});
  EXPECT_EQ(r.out, std::to_string(big.size()));
}

// A stream that runs until the client leaves or the server stops it.
HttpService EndlessStreams(std::atomic<int>& running) {
  return {{}, [&running](const HttpServerRequest&) {
            HttpServerResponse res{200, {{"Content-Type", "text/event-stream"}}, {}, {}};
            res.stream = [&running](HttpStreamWriter& w) {
              running++;
              w.Write("event: hello\n\n");
              while (!w.Context().Done()) base::SystemClock().Sleep(w.Context(), 50ms);
              running--;
            };
            return res;
          }};
}

TEST(HttpServerLimitsTest, StreamsAreCappedInTotalAndPerAddress) {
  struct Case {
    std::size_t total;
    std::size_t perAddress;
    const char* secondAddress;  // of a client beyond the first address's share
    bool secondServed;
  };
  for (const Case& c : {Case{3, 0, "127.0.0.3", false}, Case{0, 3, "127.0.0.3", true}}) {
    SCOPED_TRACE(fmt::format("total {} per address {}", c.total, c.perAddress));
    std::atomic<int> running{0};
    HttpServerOptions options;
    options.maxStreams = c.total;
    options.maxStreamsPerAddress = c.perAddress;
    CapServer s(options, EndlessStreams(running));
    // Opens a stream; `got` holds what came until its first event, or until the server closed.
    auto openStream = [&](const char* source, std::string& got) {
      auto client = std::make_unique<CapClient>(s.port, source);
      client->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
      client->ReadUntil("event: hello", got);
      return client;
    };
    const std::size_t threadsBefore = ThreadCount();
    std::vector<std::unique_ptr<CapClient>> open;
    for (int i = 0; i < 3; i++) {
      std::string got;
      open.push_back(openStream("127.0.0.2", got));
      ASSERT_NE(got.find("event: hello"), std::string::npos) << got;
    }
    EXPECT_EQ(running.load(), 3);
    // Two tasks per stream: the connection's and the writer's.
    EXPECT_LE(ThreadCount(), threadsBefore + 6);
    std::string beyond;
    openStream("127.0.0.2", beyond);
    EXPECT_TRUE(beyond.starts_with("HTTP/1.1 503 ")) << beyond;
    std::string other;
    auto otherClient = openStream(c.secondAddress, other);
    EXPECT_EQ(other.starts_with("HTTP/1.1 200 "), c.secondServed) << other;
    EXPECT_EQ(running.load(), c.secondServed ? 4 : 3);
    // A stream that ends gives its place back. Its writer returns a moment before its
    // connection lets the place go, so a stream opened in between may still be refused.
    open.pop_back();
    std::string again;
    std::unique_ptr<CapClient> againClient;
    EXPECT_TRUE(WaitUntil(
        [&] {
          again.clear();
          againClient = openStream("127.0.0.2", again);
          return again.find("event: hello") != std::string::npos;
        },
        10s))
        << again;
  }
}

}  // namespace
}  // namespace tarveloquin::platform

// Test fixture of the runtime, event and health routes: a management API with a real engine, a
// configuration database, a resource sampler over set disk figures and a fake clock, served on
// 127.0.0.1 and a free port. The engine runs projects of the protocol "fake", whose drivers only
// count how many of them are started.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/test_client.hpp"
#include "base/json.hpp"
#include "diag/logger.hpp"
#include "engine/engine.hpp"
#include "health/sampler.hpp"
#include "project/project.hpp"
#include "sources/registry.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api::fixture {

using namespace std::chrono_literals;

// The disk of the data directory as the sampler sees it; the rest reads as nothing.
class DiskProbe final : public health::SystemProbe {
 public:
  std::atomic<std::uint64_t> total{1'000'000'000};
  std::atomic<std::uint64_t> available{500'000'000};

  base::Duration ProcessTime() override { return {}; }
  std::optional<health::HostTimes> ReadHostTimes() override { return std::nullopt; }
  std::optional<health::HostMemory> ReadHostMemory() override { return std::nullopt; }
  health::DiskSpace ReadDisk(const std::filesystem::path&) override {
    return {available.load(), total.load()};
  }
  health::ProcessMemory ReadProcessMemory() override { return {}; }
  int Threads() override { return 1; }
  int LogicalProcessors() override { return 1; }
};

// Drivers of the protocol "fake": started, they count themselves as live until closed.
class CountingDriver final : public sources::Driver {
 public:
  explicit CountingDriver(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}
  ~CountingDriver() override { Close(); }
  void Start(const base::Context&, sources::Emit) override {
    if (!started_.exchange(true)) (*live_)++;
  }
  void Close() override {
    if (started_.exchange(false)) (*live_)--;
  }
  std::vector<device::Status> Status() override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> live_;
  std::atomic<bool> started_{false};
};

using RuntimeAnswer = httptest::HttpAnswer;

inline int Connect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void WriteAll(int fd, const std::string& out) {
  for (std::size_t sent = 0; sent < out.size();) {
    ssize_t n = write(fd, out.data() + sent, out.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what arrives within `timeout`; false when the peer closed or the time ran out.
inline bool ReadSome(int fd, std::string& in, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  in.append(buf, static_cast<std::size_t>(n));
  return true;
}

struct Frame {
  std::string event;
  std::string data;
  base::Json Json() const {
    auto j = base::ParseJson(data);
    return j ? *j : base::Json();
  }
};

// A client of the event stream over HTTP/1.0, so the body arrives as written (not chunked).
class EventClient {
 public:
  EventClient(std::uint16_t port, const std::string& cookie = "") : fd_(Connect(port)) {
    std::string head =
        "GET /api/events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
    WriteAll(fd_, head + "\r\n");
  }
  ~EventClient() { Close(); }
  EventClient(const EventClient&) = delete;
  EventClient& operator=(const EventClient&) = delete;

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // The response head, once it has arrived.
  std::string Head() {
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!ReadSome(fd_, in_, 10s)) return {};
    }
    return in_.substr(0, in_.find("\r\n\r\n") + 4);
  }

  // The next frame; nothing when the stream ends or none comes within `timeout`.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = 10s) {
    Head();
    for (;;) {
      std::size_t start = in_.find("\r\n\r\n") + 4 + used_;
      std::size_t end = in_.find("\n\n", start);
      if (end != std::string::npos) {
        std::string text = in_.substr(start, end - start);
        used_ += end + 2 - start;
        Frame f;
        std::size_t nl = text.find('\n');
        if (text.starts_with("event: ")) f.event = text.substr(7, nl - 7);
        if (nl != std::string::npos && text.compare(nl + 1, 6, "data: ") == 0) {
          f.data = text.substr(nl + 7);
        }
        raw_.push_back(text);
        return f;
      }
      if (!ReadSome(fd_, in_, timeout)) return std::nullopt;
    }
  }

  // True when the server ended the stream (end of file) within `timeout`.
  bool Ended(std::chrono::milliseconds timeout = 10s) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      in_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Every frame as written: "event: …\ndata: …".
  const std::vector<std::string>& Raw() const { return raw_; }

 private:
  int fd_;
  std::string in_;
  std::size_t used_ = 0;  // body bytes already taken as frames
  std::vector<std::string> raw_;
};

class RuntimeFixture {
 public:
  explicit RuntimeFixture(Options options = {}, bool withEngine = true)
      : logger(std::make_shared<diag::Logger>(std::filesystem::path(), false)),
        fake(
            [count = live](const project::Project&, const std::vector<project::Device>&,
                           const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
              return std::make_unique<CountingDriver>(count);
            },
            sources::Addressing::kText, {"fake"}, /*eventDriven=*/true) {
    auto opened = store::Store::Open(dir.Path(), clock);
    EXPECT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
    if (withEngine) {
      eng = std::make_unique<engine::Engine>(dir / "engine", logger, engine::SecretFn());
    }
    auto owned = std::make_unique<DiskProbe>();
    probe = owned.get();
    Deps deps;
    deps.store = db.get();
    deps.engine = eng.get();
    deps.clock = &clock;
    deps.log = logger->Fn();
    deps.sampler = std::make_shared<health::Sampler>(dir.Path(), clock, std::move(owned));
    if (options.version.empty()) options.version = "1.2.3";
    options.dataDir = dir.Path().string();
    auto s = Server::New(std::move(deps), std::move(options));
    EXPECT_TRUE(s) << s.error().Message();
    server = std::move(*s);
    auto listener = platform::HttpListener::Listen(base::Context(), "127.0.0.1:0");
    EXPECT_TRUE(listener);
    port = listener->Port();
    http = std::make_unique<platform::HttpServer>(platform::HttpServerOptions{}, server->Handler());
    EXPECT_TRUE(http->Start(std::move(*listener)));
  }
  ~RuntimeFixture() {
    http->Shutdown(0s);
    if (eng) eng->Stop();
  }
  RuntimeFixture(const RuntimeFixture&) = delete;
  RuntimeFixture& operator=(const RuntimeFixture&) = delete;

  RuntimeAnswer Send(const std::string& method, const std::string& path,
                     const std::string& cookie = "", const std::string& body = "") {
    return httptest::Send(port, {.method = method, .path = path, .cookie = cookie, .body = body});
  }

  // A project of fake devices with one tag each; device "d<i>" is named "Dev<i>".
  static project::Project MakeProject(const std::string& name, int devices = 1) {
    project::Project p = project::New(name);
    for (int i = 1; i <= devices; ++i) {
      project::Device d;
      d.id = "d" + std::to_string(i);
      d.name = "Dev" + std::to_string(i);
      d.protocol = "fake";
      d.enabled = true;
      p.devices.push_back(d);
      project::Tag t;
      t.tagId = "t" + std::to_string(i);
      t.name = "Tag" + std::to_string(i);
      t.source.deviceId = d.id;
      t.source.path = "x";
      t.dataType = "float64";
      t.enabled = true;
      p.tags.push_back(t);
    }
    return p;
  }

  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    auto log = db->AuditLog(100);
    EXPECT_TRUE(log);
    if (log) {
      for (const auto& e : *log) out.push_back(e.action);
    }
    return out;
  }

  testing::TempDir dir;
  base::FakeClock clock;
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<diag::Logger> logger;
  sources::TestEntry fake;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<engine::Engine> eng;
  DiskProbe* probe = nullptr;
  std::unique_ptr<Server> server;
  std::unique_ptr<platform::HttpServer> http;
  std::uint16_t port = 0;
};

}  // namespace tarveloquin::api::fixture

// The polled driver's test fixture: a device on 127.0.0.1 speaking a line framing of the tests'
// own, its client and spec, a recorder of what the driver emits and logs, and a driver built on a
// fake clock.
#pragma once

#include <arpa/inet.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/tcp.hpp"
#include "sources/polled.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::sources::polled_fixture {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::WaitUntil;

inline std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= line.size()) {
    auto sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    out.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}

// A device on 127.0.0.1 speaking a line framing of this test's own: the client sends
// "R <address>\n" or "W <address> <word>\n"; the server answers each address as told: "OK <hex
// words>", "ERR <text>", or "DROP" (closes the connection) and "HANG" (never answers). A read of
// several, "M <address> <address> ...", is answered by what "M" is told when it is, else by each
// address's answer, joined by "|".
class LineServer {
 public:
  LineServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LineServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int Port() const { return port_; }
  void Answer(const std::string& address, const std::string& reply) {
    std::lock_guard lock(mu_);
    replies_[address] = reply;
  }
  int Accepted() const { return accepted_; }
  // Closes the connection it serves now, as a firewall or the device does with an idle one, and
  // returns once it is closed.
  bool CutIdle() {
    const int before = cuts_;
    cut_ = true;
    if (WaitUntil([&] { return cuts_ > before; })) return true;
    cut_ = false;
    return false;
  }
  // From now on every answer to a read ends its connection.
  void EndAfterEveryAnswer(bool on) { endAfterAnswer_ = on; }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // How many requests of a kind ("R", "M", "W") came.
  int Requests(const std::string& kind) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::ranges::count(kinds_, kind));
  }

 private:
  // Waits for `fd` to become readable for at most 20 ms, so the loop sees stop_ in time.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  void Serve() {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::string buf;
      bool open = true;
      while (open && !stop_) {
        if (cut_.exchange(false)) {
          ++cuts_;
          break;
        }
        if (!Readable(c)) continue;
        char chunk[256];
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          auto parts = Words(line);
          std::string reply;
          {
            std::lock_guard lock(mu_);
            kinds_.push_back(parts[0]);
            if (parts.size() >= 2 && replies_.count(parts[1])) reply = replies_[parts[1]];
            if (parts[0] == "M") {
              reply = replies_.count("M") ? replies_["M"] : std::string();
              for (std::size_t i = 1; replies_["M"].empty() && i < parts.size(); ++i) {
                if (i > 1) reply += "|";
                reply += replies_[parts[i]];
              }
              // All answered alike for the whole request.
              if (reply.find("HANG") != std::string::npos) reply = "HANG";
              if (reply.find("DROP") != std::string::npos) reply = "DROP";
            }
            if (parts[0] == "W") {
              writes_.push_back(line);
              reply = replies_.count("W") ? replies_["W"] : "OK";
            }
          }
          if (reply == "DROP") {
            open = false;
            break;
          }
          if (reply == "HANG") continue;
          reply += "\n";
          (void)!::write(c, reply.data(), reply.size());
          if (endAfterAnswer_ && parts[0] != "W") {
            open = false;
            break;
          }
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> cut_{false};
  std::atomic<int> cuts_{0};
  std::atomic<bool> endAfterAnswer_{false};
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> writes_;
  std::vector<std::string> kinds_;
  std::thread thread_;
};

// The client of the line framing, the way a protocol client would do it: a time-out between
// frames keeps the connection, end of stream drops it.
class LineConn final : public Conn {
 public:
  LineConn(std::atomic<int>& port, std::atomic<int>& dials, milliseconds timeout)
      : port_(port), timeout_(timeout) {
    ++dials;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    tcp_.Close();
  }
  base::Status Connect(const base::Context& ctx) override {
    auto c = platform::TcpConn::Dial(ctx, "127.0.0.1", static_cast<std::uint16_t>(port_.load()),
                                     seconds(5));
    if (!c) return std::unexpected(c.error());
    std::lock_guard lock(mu_);
    tcp_ = std::move(*c);
    return {};
  }
  bool Connected() override {
    std::lock_guard lock(mu_);
    return tcp_.IsOpen();
  }
  base::Result<std::string> Exchange(const base::Context& ctx, const std::string& request) {
    std::lock_guard lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::string out = request + "\n";
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
    if (auto st = tcp_.Write(ctx, bytes, deadline); !st) return Lost(st.error());
    std::string line;
    while (line.find('\n') == std::string::npos) {
      std::uint8_t buf[128];
      auto n = tcp_.Read(ctx, buf, deadline);
      if (!n) return base::IsTimeout(n.error()) ? std::unexpected(n.error()) : Lost(n.error());
      line.append(reinterpret_cast<const char*>(buf), *n);
    }
    line.pop_back();
    if (line.starts_with("ERR ")) return base::Fail(line.substr(4));
    return line;
  }

 private:
  std::unexpected<base::Error> Lost(base::Error e) {
    tcp_.Close();
    return std::unexpected(std::move(e));
  }
  std::atomic<int>& port_;
  milliseconds timeout_;
  std::mutex mu_;
  platform::TcpConn tcp_;
};

// What a line device reads its settings into.
struct LineSettings {
  std::string host;
  milliseconds timeout{};
};

inline std::vector<Configured<LineSettings>> ConfigureLine(
    const std::vector<project::Device>& devices) {
  std::vector<Configured<LineSettings>> out;
  for (const auto& d : devices) {
    out.push_back({d, LineSettings{d.host, milliseconds(d.limits.timeoutMs)}});
  }
  return out;
}

// The words of an "OK <hex words>" answer.
inline std::vector<std::uint16_t> WordsOf(const std::string& line) {
  std::vector<std::uint16_t> words;
  auto parts = Words(line);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    words.push_back(static_cast<std::uint16_t>(std::stoul(parts[i], nullptr, 16)));
  }
  return words;
}

// The spec of the line protocol. The address is the tag's path; "bad" does not parse.
struct LineProtocol {
  std::atomic<int> port{0};
  std::atomic<int> dials{0};
  base::FakeClock* clock = nullptr;  // advanced by `rtt` during each read when set
  base::Duration rtt{};
  bool many = false;  // reads several tags in one "M" request; "ERR refused" refuses the form
  // What a connection test without a tag finds: "S" asks the device for its status.
  bool probes = false;
  bool connectAnswers = false;

  PolledSpec<LineSettings, std::string> Spec(bool writes = true) {
    PolledSpec<LineSettings, std::string> s;
    s.name = "line";
    s.dial = [this](const Configured<LineSettings>& d) -> base::Result<std::unique_ptr<Conn>> {
      return std::make_unique<LineConn>(port, dials, d.config.timeout);
    };
    s.parse = [](const project::Tag& t) -> base::Result<std::string> {
      if (t.source.path == "bad") return base::Fail("no such area");
      return t.source.path;
    };
    s.read = [this](const base::Context& ctx, Conn& c,
                    const std::string& a) -> base::Result<Reading> {
      if (clock) clock->Advance(rtt);
      auto line = static_cast<LineConn&>(c).Exchange(ctx, "R " + a);
      if (!line) return std::unexpected(line.error());
      return WordsOf(*line);
    };
    if (many) {
      s.readMany = [this](const base::Context& ctx, Conn& c,
                          std::span<const std::string* const> as) -> base::Result<Readings> {
        if (clock) clock->Advance(rtt);
        std::string request = "M";
        for (const std::string* a : as) request += " " + *a;
        auto line = static_cast<LineConn&>(c).Exchange(ctx, request);
        if (!line) {
          if (line.error().Message() == "refused") {
            return std::unexpected(line.error().WithKind(kManyRefused));
          }
          return std::unexpected(line.error());
        }
        Readings out;
        for (std::size_t at = 0; at <= line->size();) {
          std::size_t bar = std::min(line->find('|', at), line->size());
          std::string one = line->substr(at, bar - at);
          at = bar + 1;
          if (one.starts_with("ERR ")) {
            out.push_back(base::Fail(one.substr(4)));
          } else {
            out.push_back(Reading(WordsOf(one)));
          }
        }
        return out;
      };
    }
    s.link = [](const Configured<LineSettings>& d) { return "line " + d.config.host; };
    if (probes) {
      s.probe = [](const base::Context& ctx, Conn& c,
                   const project::Device& d) -> base::Result<std::string> {
        auto line = static_cast<LineConn&>(c).Exchange(ctx, "R S");
        if (!line) return std::unexpected(line.error());
        return "status of " + d.name;
      };
    }
    s.connectAnswers = connectAnswers;
    if (writes) {
      s.write = [](const base::Context& ctx, Conn& c, const std::string& a,
                   const WriteRequest& r) -> base::Status {
        auto line =
            static_cast<LineConn&>(c).Exchange(ctx, fmt::format("W {} {:04x}", a, r.words.at(0)));
        if (!line) return std::unexpected(line.error());
        return {};
      };
    }
    return s;
  }
};

// Everything the driver emits and logs, safe to read while it runs.
struct Recorder {
  std::mutex mu;
  std::vector<tags::Value> values;
  std::vector<std::string> lines;

  std::vector<std::pair<std::string, TagHandle>> byHandle;  // tag id and handle

  Emit EmitFn() {
    return Emit(
        [this](tags::Value v) {
          std::lock_guard lock(mu);
          values.push_back(std::move(v));
        },
        [this](TagHandle h, tags::Value v) {
          std::lock_guard lock(mu);
          byHandle.emplace_back(v.tagId, h);
          values.push_back(std::move(v));
        });
  }
  std::vector<std::pair<std::string, TagHandle>> ByHandle() {
    std::lock_guard lock(mu);
    return byHandle;
  }
  diag::LogFn Log() {
    return [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.push_back(fmt::format("{} {}", level, msg));
    };
  }
  std::vector<tags::Value> Of(const std::string& tagId) {
    std::lock_guard lock(mu);
    std::vector<tags::Value> out;
    for (const auto& v : values) {
      if (v.tagId == tagId) out.push_back(v);
    }
    return out;
  }
  std::size_t Count(std::string_view quality) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [&](auto& v) { return v.quality == quality; }));
  }
  int Logged(std::string_view line) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
};

inline project::Tag MakeTag(std::string id, std::string path, std::string type = "uint16",
                            std::string device = "d1") {
  project::Tag t;
  t.tagId = id;
  t.name = "T" + id;
  t.enabled = true;
  t.source.deviceId = std::move(device);
  t.source.path = std::move(path);
  t.dataType = std::move(type);
  t.pollIntervalMs = 1000;
  return t;
}

inline project::Device MakeDevice(std::string id = "d1") {
  project::Device d;
  d.id = id;
  d.name = "Dev" + id.substr(1);
  d.enabled = true;
  d.host = "127.0.0.1";
  d.limits.timeoutMs = 2000;
  return d;
}

class PolledTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  LineProtocol proto_;
  Recorder rec_;
  project::Project project_;
  std::vector<project::Device> devices_{MakeDevice()};
  std::unique_ptr<Driver> driver_;
  Resolver resolve_;

  void Build(bool writes = true) {
    Deps deps;
    deps.logf = rec_.Log();
    deps.clock = &clock_;
    deps.resolve = resolve_;
    auto d = NewPolled(proto_.Spec(writes), project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(d) << d.error().Message();
    driver_ = std::move(*d);
  }
  void Start() { driver_->Start(base::Context(), rec_.EmitFn()); }
  device::Status Status(std::size_t i = 0) { return driver_->Status().at(i); }
  // Waits until the poller rests in a sleep of the fake clock_ after `cycles` cycles.
  void RestAfter(std::uint64_t cycles) {
    ASSERT_TRUE(WaitUntil([&] { return Status().cycles >= cycles; }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    ASSERT_EQ(Status().cycles, cycles);
  }
  void TearDown() override {
    if (driver_) driver_->Close();
  }
};

// A port nothing listens on.
inline int ClosedPort() {
  LineServer s;
  return s.Port();
}

}  // namespace tarveloquin::sources::polled_fixture

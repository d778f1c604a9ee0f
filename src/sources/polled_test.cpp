#include "sources/polled.hpp"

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
#include "support/testsupport.hpp"

namespace tarveloquin::sources {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::WaitUntil;

std::vector<std::string> Words(const std::string& line) {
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
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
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

std::vector<Configured<LineSettings>> ConfigureLine(const std::vector<project::Device>& devices) {
  std::vector<Configured<LineSettings>> out;
  for (const auto& d : devices) {
    out.push_back({d, LineSettings{d.host, milliseconds(d.limits.timeoutMs)}});
  }
  return out;
}

// The words of an "OK <hex words>" answer.
std::vector<std::uint16_t> WordsOf(const std::string& line) {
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

project::Tag MakeTag(std::string id, std::string path, std::string type = "uint16",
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

project::Device MakeDevice(std::string id = "d1") {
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
int ClosedPort() {
  LineServer s;
  return s.Port();
}

TEST_F(PolledTest, UnreachableDeviceBacksOffAndMarksEveryTagDisconnected) {
  struct Case {
    std::int64_t reconnectMs, maxBackoffMs;
    std::vector<int> waitsS;
  };
  for (const Case& c : {Case{0, 0, {2, 4, 8, 16, 32, 60, 60}}, Case{10000, 5000, {10, 5, 5}}}) {
    SCOPED_TRACE(c.reconnectMs);
    Recorder local;
    devices_[0].limits.reconnectIntervalMs = c.reconnectMs;
    devices_[0].limits.maxBackoffMs = c.maxBackoffMs;
    project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
    proto_.port = ClosedPort();
    Deps deps;
    deps.logf = local.Log();
    deps.clock = &clock_;
    auto d = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
    ASSERT_TRUE(d);
    (*d)->Start(base::Context(), local.EmitFn());
    for (std::size_t i = 0; i < c.waitsS.size(); ++i) {
      ASSERT_TRUE(WaitUntil([&] { return (*d)->Status()[0].errors == i + 1; }));
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      auto s = (*d)->Status()[0];
      EXPECT_EQ(s.state, "error");
      EXPECT_NE(s.lastError, "");
      EXPECT_EQ(s.retryInMs, c.waitsS[i] * 1000) << "attempt " << i + 1;
      EXPECT_EQ(local.Count(tags::kDisconnected), 2 * (i + 1));
      if (i + 1 < c.waitsS.size()) clock_.Advance(seconds(c.waitsS[i]));
    }
    auto a = local.Of("a");
    EXPECT_EQ(a.back().quality, tags::kDisconnected);
    EXPECT_EQ(a.back().error, (*d)->Status()[0].lastError);
    EXPECT_TRUE(a.back().sourceTimestamp.IsZero());
    EXPECT_FALSE(a.back().gatewayTimestamp.IsZero());
    EXPECT_EQ(local.Logged("info line Dev1: connecting"), static_cast<int>(c.waitsS.size()));
    (*d)->Close();
  }
}

TEST_F(PolledTest, ReconnectAfterFailuresRestartsTheBackOff) {
  LineServer server;
  server.Answer("x", "OK 0007");
  project_.tags = {MakeTag("a", "x")};
  proto_.port = ClosedPort();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 4000);

  proto_.port = server.Port();
  clock_.Advance(seconds(4));
  RestAfter(1);
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().lastError, "");
  EXPECT_EQ(rec_.Of("a").back().quality, tags::kGood);

  // The server closes the link once it has held (answered, and up for the reconnect interval):
  // the tag is DISCONNECTED, the next attempt fails and waits the reconnect interval again, not
  // 8 s.
  clock_.Advance(seconds(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  proto_.port = ClosedPort();
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 4; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 2000);
  auto a = rec_.Of("a");
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[a.size() - 2].quality, tags::kDisconnected);  // the dropped read
  EXPECT_EQ(rec_.Logged("info line Dev1: connected"), 1);
}

// A link that has held starts the back-off over while it is up, not only when a read finds it
// lost: once a link lost otherwise (by a write) cannot be made again, the attempt waits the
// reconnect interval, not what an earlier failure had grown the wait to.
TEST_F(PolledTest, ALinkThatHeldStartsTheBackOffOverWhileItIsUp) {
  LineServer server;
  server.Answer("x", "OK 0007");
  project_.tags = {MakeTag("a", "x")};
  proto_.port = ClosedPort();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 2000);

  // Back, and answering every second for longer than the reconnect interval.
  proto_.port = server.Port();
  clock_.Advance(seconds(2));
  RestAfter(1);
  for (std::uint64_t round = 2; round <= 4; ++round) {
    clock_.Advance(seconds(1));
    RestAfter(round);
  }
  EXPECT_EQ(Status().state, "connected");

  // A write loses the link; the reconnect is refused.
  server.Answer("W", "DROP");
  proto_.port = ClosedPort();
  auto* writer = dynamic_cast<Writer*>(driver_.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->Write(base::Context(), WriteRequest{project_.tags[0], base::Json(5), {5}}));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().state, "error");
  EXPECT_EQ(Status().retryInMs, 2000);
}

// A device that accepts the connection but closes it at every request (it refuses what the
// client sends) is a failed attempt each time: connections follow the back-off, never one per
// tag. A link that held (answered, and up for the reconnect interval) reconnects at once and
// starts the back-off over; one that answers and drops sooner goes on backing off.
TEST_F(PolledTest, ALinkLostBeforeAnyAnswerBacksOff) {
  LineServer server;
  server.Answer("x", "DROP");
  server.Answer("y", "DROP");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(WaitUntil([&] { return Status().errors == static_cast<std::uint64_t>(attempt); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    EXPECT_EQ(server.Accepted(), attempt);
    EXPECT_EQ(Status().retryInMs, 2000 << (attempt - 1));
    EXPECT_EQ(rec_.Of("b").back().quality, tags::kDisconnected);
    if (attempt < 3) clock_.Advance(milliseconds(2000 << (attempt - 1)));
  }

  // The device answers again: the next attempt reads both tags and the back-off starts over.
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  clock_.Advance(seconds(8));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("b").back().quality == tags::kGood; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(server.Accepted(), 4);
  // Lost after good answers and the reconnect interval: the link comes back at once; lost again
  // before an answer, it waits the reconnect interval, not the 16 s the back-off had reached.
  clock_.Advance(seconds(2));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  server.Answer("x", "DROP");
  server.Answer("y", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 5 && Status().errors == 5; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 2000);
  EXPECT_EQ(server.Accepted(), 5);

  // Answers, then drops the link within the reconnect interval: a failed attempt, and the wait
  // grows (4 s after the 2 s just waited).
  server.Answer("y", "OK 0002");
  server.Answer("x", "OK 0001");
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil(
      [&] { return server.Accepted() == 6 && rec_.Of("b").back().quality == tags::kGood; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 6; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Status().retryInMs, 4000);
  EXPECT_EQ(server.Accepted(), 6);
}

// A read that drops the link ends the round. The tags after it are not read: they get the
// failed read's error as DISCONNECTED, stay due and are read first after the reconnect, even when
// the reconnect took so long that the failing tag is due again by then. Here every drop makes the
// next connection attempt fail, so the failing tag is due again at each reconnect.
TEST_F(PolledTest, TagsAfterOneThatDropsTheLinkAreReadFirstAfterTheReconnect) {
  LineServer server;
  server.Answer("x", "DROP");
  server.Answer("y", "OK 0007");
  const int closed = ClosedPort();
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  // Each time "a" is marked disconnected the next connection attempt fails.
  auto tap = [this, closed](const tags::Value& v) {
    if (v.tagId == "a" && v.quality == tags::kDisconnected) proto_.port = closed;
  };
  Emit inner = rec_.EmitFn();
  driver_->Start(base::Context(), Emit(
                                      [inner, tap](tags::Value v) {
                                        tap(v);
                                        inner(std::move(v));
                                      },
                                      [inner, tap](TagHandle h, tags::Value v) {
                                        tap(v);
                                        inner(h, std::move(v));
                                      }));
  // The dropped read (no answer came on that link, so the next attempt waits the reconnect
  // interval) and the failed connection attempt after it.
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 2; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto a = rec_.Of("a");
  auto b = rec_.Of("b");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].quality, tags::kDisconnected);
  EXPECT_FALSE(a.at(0).error.empty());
  EXPECT_EQ(b[0].error, a.at(0).error);

  proto_.port = server.Port();
  clock_.Advance(seconds(4));
  // "b" is read before "a" drops the link again (and the next attempt, after the back-off, marks
  // both disconnected).
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 3; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(milliseconds(Status().retryInMs));
  ASSERT_TRUE(WaitUntil([&] { return Status().errors == 4; }));
  b = rec_.Of("b");
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[2].quality, tags::kGood);
  EXPECT_EQ(b[2].Number(), 7.0);
  EXPECT_EQ(b[3].quality, tags::kDisconnected);
}

TEST_F(PolledTest, ReadsDecodeAndCountWithRoundTripTimes) {
  LineServer server;
  server.Answer("x", "OK 0102");
  server.Answer("f", "OK 4148 0000");  // 12.5 as float32
  server.Answer("bit", "OK ffff");
  project_.tags = {MakeTag("a", "x"), MakeTag("f", "f", "float32"), MakeTag("c", "bit", "bit")};
  project_.tags[2].bit = 16;
  proto_.port = server.Port();
  proto_.clock = &clock_;
  proto_.rtt = std::chrono::microseconds(2500);
  // Tags resolved when the driver is built are emitted by their handles, the others by name.
  resolve_ = [](std::string_view id) {
    return id == "a" ? TagHandle(4) : id == "f" ? TagHandle(0) : TagHandle();
  };
  Build();
  Start();
  RestAfter(1);
  EXPECT_THAT(rec_.ByHandle(), ::testing::UnorderedElementsAre(std::pair("a", TagHandle(4)),
                                                               std::pair("f", TagHandle(0))));

  auto a = rec_.Of("a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].quality, tags::kGood);
  EXPECT_EQ(a[0].value, tags::AnyValue(258.0));
  EXPECT_EQ(a[0].raw, (std::vector<std::uint16_t>{0x0102}));
  EXPECT_DOUBLE_EQ(a[0].responseMs, 2.5);
  EXPECT_TRUE(a[0].sourceTimestamp.Equal(a[0].gatewayTimestamp));
  EXPECT_EQ(rec_.Of("f").at(0).value, tags::AnyValue(12.5));
  // A bit beyond the word is the codec's error; the raw words stay and the read counts.
  auto c = rec_.Of("c").at(0);
  EXPECT_EQ(c.quality, tags::kConfigError);
  EXPECT_NE(c.error, "");
  EXPECT_EQ(c.raw, (std::vector<std::uint16_t>{0xffff}));

  clock_.Advance(seconds(1));
  RestAfter(2);
  auto s = Status();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.link, "line 127.0.0.1");
  EXPECT_EQ(s.requests, 6u);
  EXPECT_EQ(s.success, 6u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_EQ(s.cycles, 2u);
  EXPECT_EQ(s.tags, 3);
  EXPECT_DOUBLE_EQ(s.avgRttMs, 2.5);
  EXPECT_DOUBLE_EQ(s.lastRttMs, 2.5);
  EXPECT_DOUBLE_EQ(s.cycleMs, 7.5);
  EXPECT_FALSE(s.lastOkAt.IsZero());
  EXPECT_EQ(s.retryInMs, 0);
}

TEST_F(PolledTest, TagErrorIsLoggedOnceAndItsRecoveryOnce) {
  LineServer server;
  server.Answer("x", "ERR busy");
  server.Answer("y", "OK 0001");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  for (std::uint64_t n = 2; n <= 3; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: busy"), 1);
  auto a = rec_.Of("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].quality, tags::kBad);
  EXPECT_EQ(a[2].error, "busy");
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kGood);  // the other tag reads on
  EXPECT_EQ(Status().lastError, "tag Ta: busy");
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().errors, 3u);

  server.Answer("x", "ERR gone");  // another text is logged again
  clock_.Advance(seconds(1));
  RestAfter(4);
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: gone"), 1);

  server.Answer("x", "OK 0002");
  for (std::uint64_t n = 5; n <= 6; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Ta reads again"), 1);
  EXPECT_EQ(Status().lastError, "");
  EXPECT_EQ(rec_.Of("a").back().quality, tags::kGood);
}

// A device whose link is up but whose every read fails is in error with the last failure, not
// connected; its next good value makes it connected again.
TEST_F(PolledTest, ADeviceWhoseEveryReadFailsIsInError) {
  LineServer server;
  server.Answer("x", "ERR busy");
  server.Answer("y", "ERR gone");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(Status().state, "error");
  EXPECT_EQ(Status().lastError, "tag Tb: gone");
  EXPECT_EQ(server.Accepted(), 1);  // the link is kept

  server.Answer("y", "OK 0001");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(Status().state, "connected");
  EXPECT_EQ(Status().lastError, "tag Ta: busy");  // the tag that still fails
}

// A reading that does not decode is the tag's failure like a refused read: logged once while it
// lasts, not taken for a recovery on every read, and its recovery logged when it decodes.
TEST_F(PolledTest, ValueThatDoesNotDecodeIsLoggedOnce) {
  LineServer server;
  server.Answer("x", "ERR busy");
  project_.tags = {MakeTag("a", "x", "nonsense")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  server.Answer("x", "OK 0001");
  for (std::uint64_t n = 2; n <= 4; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(rec_.Of("a").back().quality, tags::kConfigError);
  const std::string undecoded = rec_.Of("a").back().error;
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: busy"), 1);
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Ta: " + undecoded), 1);
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Ta reads again"), 0);
  EXPECT_EQ(Status().lastError, "tag Ta: " + undecoded);
}

TEST_F(PolledTest, TimeoutKeepsTheLinkAndLostLinkSkipsTheRestOfTheCycle) {
  LineServer server;
  server.Answer("x", "HANG");
  server.Answer("y", "OK 0001");
  devices_[0].limits.timeoutMs = 50;
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(rec_.Of("a").at(0).quality, tags::kTimeout);
  EXPECT_EQ(rec_.Of("b").at(0).quality, tags::kGood);
  EXPECT_EQ(Status().timeouts, 1u);
  EXPECT_EQ(Status().state, "connected");

  // The link is lost on the first tag: the second is not read against a dead connection but
  // marked disconnected with the lost read's error. The link had not held (up for less than the
  // reconnect interval): the next pass connects again after that interval and reads it.
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(Status().retryInMs, 2000);
  clock_.Advance(seconds(2));
  RestAfter(3);
  auto a = rec_.Of("a");
  auto b = rec_.Of("b");
  EXPECT_EQ(a.back().quality, tags::kDisconnected);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].quality, tags::kDisconnected);
  EXPECT_EQ(b[1].error, a.back().error);
  EXPECT_EQ(b[2].quality, tags::kGood);
  EXPECT_EQ(Status().requests, 5u);  // "b" first, then "a", due again after the wait
  // "a" dropped a link that answered a second time: it is read apart from now on, and the link
  // it dropped is made again at once for the others.
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 3; }));
}

// A protocol that reads several tags at once: one request a round, each tag with its own result
// as a read of its own would give it (values, errors and their log lines, counts), in tag order.
TEST_F(PolledTest, ManyTagReadIsOneRequestWithEachTagsOwnResult) {
  LineServer server;
  server.Answer("x", "OK 0102");
  server.Answer("y", "ERR busy");
  server.Answer("z", "OK 4148 0000");
  project_.tags = {MakeTag("c", "z", "float32"), MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  proto_.clock = &clock_;
  proto_.rtt = std::chrono::microseconds(2500);
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(server.Requests("M"), 1);
  EXPECT_EQ(server.Requests("R"), 0);
  {
    std::lock_guard lock(rec_.mu);
    std::vector<std::string> order;
    for (const auto& v : rec_.values) order.push_back(v.tagId);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  }
  auto a = rec_.Of("a").at(0);
  EXPECT_EQ(a.quality, tags::kGood);
  EXPECT_EQ(a.value, tags::AnyValue(258.0));
  EXPECT_EQ(a.raw, (std::vector<std::uint16_t>{0x0102}));
  EXPECT_DOUBLE_EQ(a.responseMs, 2.5);
  EXPECT_EQ(rec_.Of("b").at(0).quality, tags::kBad);
  EXPECT_EQ(rec_.Of("b").at(0).error, "busy");
  EXPECT_EQ(rec_.Of("c").at(0).value, tags::AnyValue(12.5));
  EXPECT_EQ(rec_.Logged("warning line Dev1: tag Tb: busy"), 1);
  auto s = Status();
  EXPECT_EQ(s.requests, 3u);
  EXPECT_EQ(s.success, 2u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.lastError, "tag Tb: busy");

  server.Answer("y", "OK 0001");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(server.Requests("M"), 2);
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kGood);
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Tb reads again"), 1);
  EXPECT_EQ(Status().lastError, "");
}

// A device that refuses the form is read one tag per request from the round it refused on, with
// one log line; nothing of that round is lost.
TEST_F(PolledTest, ADeviceThatRefusesSeveralTagsIsReadOneTagPerRequest) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("M", "ERR refused");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(rec_.Of("a").at(0).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").at(0).value, tags::AnyValue(2.0));
  for (std::uint64_t n = 2; n <= 3; ++n) {
    clock_.Advance(seconds(1));
    RestAfter(n);
  }
  EXPECT_EQ(server.Requests("M"), 1);
  EXPECT_EQ(server.Requests("R"), 6);
  EXPECT_EQ(rec_.Logged("warning line Dev1: the device refuses reads of several tags (refused); "
                        "reading one tag per request"),
            1);
  EXPECT_EQ(rec_.Count(tags::kGood), 6u);
  EXPECT_EQ(Status().errors, 0u);
  EXPECT_EQ(Status().lastError, "");
}

// A many-tag read that fails as a request (a time-out with the link kept, an answer that does not
// match the request) has the round's tags read one by one at once, so a device silent to the form
// still reads. The form is tried again each round and given up only after three such rounds in a
// row while single reads answered; a round it answers resets the count.
TEST_F(PolledTest, AManyTagReadThatFailsIsReadTagByTagAndGivenUpOnlyAfterThreeInARow) {
  struct Case {
    std::string answer;  // what the device answers a read of several tags
    std::string error;   // the failed request's error's end, as logged when the form is given up
    std::uint64_t timeouts;
  };
  for (const Case& c :
       {Case{"HANG", "i/o timeout", 5}, Case{"OK 0009", "line answered 1 results for 2 tags", 0}}) {
    SCOPED_TRACE(c.answer);
    LineServer server;
    server.Answer("x", "OK 0001");
    server.Answer("y", "OK 0002");
    devices_[0].limits.timeoutMs = 50;
    project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
    proto_.port = server.Port();
    proto_.many = true;
    rec_.values.clear();
    rec_.lines.clear();
    Build();
    Start();
    // Rounds 1-2 fail, 3 is answered, 4-6 fail (the form is given up), 7 reads one by one.
    for (std::uint64_t round = 1; round <= 7; ++round) {
      server.Answer("M", round == 3 ? "" : c.answer);
      if (round > 1) clock_.Advance(seconds(1));
      RestAfter(round);
      EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0)) << "round " << round;
      EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0)) << "round " << round;
      EXPECT_EQ(server.Requests("M"), static_cast<int>(std::min<std::uint64_t>(round, 6)))
          << "round " << round;
    }
    EXPECT_EQ(server.Requests("R"), 2 * 6);
    EXPECT_EQ(rec_.Count(tags::kGood), 14u);
    {
      std::lock_guard lock(rec_.mu);
      const auto givenUp = std::ranges::count_if(rec_.lines, [&](const std::string& line) {
        return line.starts_with(
                   "warning line Dev1: reads of several tags failed 3 times in a row "
                   "while single reads answered (") &&
               line.ends_with(c.error + "); reading one tag per request");
      });
      EXPECT_EQ(givenUp, 1) << fmt::format("{}", fmt::join(rec_.lines, "\n"));
    }
    EXPECT_EQ(Status().timeouts, c.timeouts);
    EXPECT_EQ(Status().state, "connected");
    driver_->Close();
    driver_.reset();
  }
}

// A form given up after failures in a row is tried once more after a while and on a connection
// after a failed attempt: a device that answers it again is read with it again; one that fails it
// once more gives it up again at once, without another log line.
TEST_F(PolledTest, AManyTagReadGivenUpIsTriedAgainLaterAndOnTheNextConnection) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("M", "HANG");
  devices_[0].limits.timeoutMs = 50;
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  std::uint64_t round = 0;
  auto next = [&](base::Duration after) {
    if (round > 0) clock_.Advance(after);
    RestAfter(++round);
  };
  for (int i = 0; i < 4; ++i) next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 3);

  // After a while the form is tried again and kept while it answers.
  server.Answer("M", "");
  next(minutes(10));
  EXPECT_EQ(server.Requests("M"), 4);
  next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 5);
  EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));

  // Given up again after three failures; after a while one failure gives it up at once.
  server.Answer("M", "HANG");
  for (int i = 0; i < 4; ++i) next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 8);
  next(minutes(10));
  next(seconds(1));
  EXPECT_EQ(server.Requests("M"), 9);

  // A lost link and an immediate reconnect leave the form given up (a tag that drops the link
  // each round would have it tried each round); a connection after a failed attempt tries it.
  server.Answer("M", "");
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  round += 2;  // "a" drops the link; after the reconnect "b", left unread, is read alone
  ASSERT_TRUE(WaitUntil([&] { return Status().cycles >= round; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  server.Answer("x", "OK 0001");
  next(seconds(1));
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.Requests("M"), 9);

  proto_.port = ClosedPort();
  server.Answer("x", "DROP");
  clock_.Advance(seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Status().state == "error"; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  proto_.port = server.Port();
  server.Answer("x", "OK 0001");
  clock_.Advance(seconds(2));
  ASSERT_TRUE(WaitUntil([&] { return server.Requests("M") == 10; }));
  ASSERT_TRUE(WaitUntil([&] { return rec_.Of("b").back().quality == tags::kGood; }));
  EXPECT_EQ(server.Accepted(), 3);
  EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));
  std::lock_guard lock(rec_.mu);
  EXPECT_EQ(std::ranges::count_if(rec_.lines,
                                  [](const std::string& line) {
                                    return line.find("reads of several tags failed") !=
                                           std::string::npos;
                                  }),
            2);
}

// An error of the whole many-tag read that passes (the device busy) is every tag's, as a read alone
// gives it, and the form is kept.
TEST_F(PolledTest, APassingErrorOfAManyTagReadFailsItsTagsAndKeepsTheForm) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("M", "ERR busy");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  RestAfter(1);
  EXPECT_EQ(rec_.Of("a").at(0).quality, tags::kBad);
  EXPECT_EQ(rec_.Of("b").at(0).error, "busy");
  server.Answer("M", "");
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(rec_.Of("a").at(1).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").at(1).value, tags::AnyValue(2.0));
  EXPECT_EQ(server.Requests("M"), 2);
  EXPECT_EQ(server.Requests("R"), 0);
  EXPECT_EQ(Status().state, "connected");
}

// A many-tag read that loses the link fails its tags as DISCONNECTED; the round after the
// reconnect reads them one by one, which finds the tag whose own read drops a link that answered
// before: it is read after the others from then on, and dropping the link there a second time
// marks it apart. The others keep their many-tag read every round; the tag itself is read at its
// own pace, its wait doubling, and a link it drops is made again at once.
TEST_F(PolledTest, ATagThatDropsTheLinkIsFoundTagByTagAndReadApart) {
  LineServer server;
  server.Answer("x", "OK 0001");
  server.Answer("y", "OK 0002");
  server.Answer("z", "OK 0003");
  project_.tags = {MakeTag("a", "x"), MakeTag("b", "y"), MakeTag("c", "z")};
  proto_.port = server.Port();
  proto_.many = true;
  Build();
  Start();
  RestAfter(1);
  server.Answer("y", "DROP");
  // The many-tag read drops the link before it held: the reconnect waits the reconnect interval.
  clock_.Advance(seconds(1));
  RestAfter(2);
  EXPECT_EQ(Status().retryInMs, 2000);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(rec_.Of(id).at(1).quality, tags::kDisconnected) << id;
  }
  // Tag by tag: "a" reads, "b" drops the link (once: not held, the wait grows), "c" is left
  // DISCONNECTED.
  clock_.Advance(seconds(2));
  RestAfter(3);
  EXPECT_EQ(Status().retryInMs, 4000);
  EXPECT_EQ(rec_.Of("a").at(2).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("b").at(2).quality, tags::kDisconnected);
  EXPECT_EQ(rec_.Of("c").at(2).quality, tags::kDisconnected);
  // "c" and "a" in one request, then "b" alone, which drops the link a second time: read apart,
  // and the link made again at once.
  clock_.Advance(seconds(4));
  RestAfter(4);
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 4; }));
  EXPECT_EQ(rec_.Of("a").at(3).value, tags::AnyValue(1.0));
  EXPECT_EQ(rec_.Of("c").at(3).value, tags::AnyValue(3.0));
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Tb dropped the link when read alone; it is read "
                        "apart"),
            1);
  EXPECT_EQ(server.Requests("M"), 3);  // rounds 1, 2 and 4
  // Thirteen rounds: "a" and "c" read together in each; "b" at its own pace (2 s, then 4 s), each
  // time on a link made again at once.
  const std::size_t bSeen = rec_.Of("b").size();
  for (std::uint64_t round = 5; round <= 17; ++round) {
    clock_.Advance(seconds(1));
    RestAfter(round);
    EXPECT_EQ(rec_.Of("a").back().value, tags::AnyValue(1.0)) << round;
    EXPECT_EQ(rec_.Of("c").back().value, tags::AnyValue(3.0)) << round;
  }
  EXPECT_EQ(server.Requests("M"), 16);
  EXPECT_EQ(rec_.Of("b").size(), bSeen + 2);
  EXPECT_EQ(rec_.Of("b").back().quality, tags::kDisconnected);
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 6; }));

  // The tag answers again: once read apart after the others it is read with them.
  server.Answer("y", "OK 0002");
  for (std::uint64_t round = 18; round <= 30; ++round) {
    clock_.Advance(seconds(1));
    RestAfter(round);
  }
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));
  EXPECT_EQ(rec_.Logged("info line Dev1: tag Tb answers when read apart; it is read with the "
                        "others again"),
            1);
  const int many = server.Requests("M");
  clock_.Advance(seconds(1));
  RestAfter(31);
  EXPECT_EQ(server.Requests("M"), many + 1);
  EXPECT_EQ(rec_.Of("b").back().value, tags::AnyValue(2.0));
  EXPECT_EQ(server.Accepted(), 6);
  std::lock_guard lock(rec_.mu);
  for (const std::string& line : rec_.lines)
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("failed 3 times")));
}

TEST_F(PolledTest, DeviceWithoutTagsIsKeptConnected) {
  LineServer server;
  proto_.port = server.Port();
  devices_[0].enabled = false;
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 1; }));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto s = Status();
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.tags, 0);
  EXPECT_EQ(s.cycles, 0u);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(PolledTest, WritesGoToTheCurrentConnectionAndNeverConnect) {
  LineServer server;
  server.Answer("x", "OK 0001");
  project_.tags = {MakeTag("a", "x")};
  project::Tag disabled = MakeTag("z", "zz");
  proto_.port = server.Port();
  Build();
  auto* writer = dynamic_cast<Writer*>(driver_.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->CanWrite());

  WriteRequest req{project_.tags[0], base::Json(5), {5}};
  auto st = writer->Write(base::Context(), req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "device Dev1 is not connected");
  EXPECT_EQ(proto_.dials, 0);

  Start();
  RestAfter(1);
  ASSERT_TRUE(writer->Write(base::Context(), req));
  // A tag the poller does not read is parsed for the write.
  ASSERT_TRUE(writer->Write(base::Context(), WriteRequest{disabled, base::Json(1), {1}}));
  EXPECT_EQ(server.Writes(), (std::vector<std::string>{"W x 0005", "W zz 0001"}));
  EXPECT_EQ(Status().requests, 3u);
  EXPECT_EQ(Status().success, 3u);

  struct Case {
    std::string device, path, want;
  };
  for (const Case& c : {Case{"d9", "x", "device \"d9\" is not polled by this driver"},
                        Case{"d1", "bad", "no such area"}}) {
    auto r =
        writer->Write(base::Context(),
                      WriteRequest{MakeTag("q", c.path, "uint16", c.device), base::Json(1), {1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A test of a device goes over the connection the rounds hold, under their lock: no second dial,
// nothing emitted, one request per tag. A driver never started connects once for its test; a
// started one whose link is down answers that without dialling.
TEST_F(PolledTest, TestsUseTheRoundsConnectionAndEmitNothing) {
  LineServer server;
  server.Answer("x", "OK 0007");
  server.Answer("y", "ERR no such point");
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  Build();
  Tester* tester = TesterOf(*driver_);
  ASSERT_NE(tester, nullptr);
  EXPECT_TRUE(tester->Tests("d1"));
  EXPECT_FALSE(tester->Tests("d9"));

  auto check = [&](const std::vector<tags::Value>& got) {
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].quality, tags::kGood);
    EXPECT_EQ(got[0].value, tags::AnyValue(7.0));
    EXPECT_EQ(got[0].raw, std::vector<std::uint16_t>{7});
    EXPECT_EQ(got[1].quality, tags::kBad);
    EXPECT_EQ(got[1].error, "no such point");
    EXPECT_EQ(got[2].quality, tags::kConfigError);
    EXPECT_EQ(got[2].error, "device \"Dev1\" tag \"Tc\": no such area");
  };
  const std::vector<project::Tag> asked = {MakeTag("a", "x"), MakeTag("b", "y"),
                                           MakeTag("c", "bad")};
  // Not started: the test connects.
  check(tester->TestRead(base::Context(), "d1", asked));
  EXPECT_EQ(proto_.dials, 1);
  // Started: the rounds take the link the test made, and the test uses theirs.
  Start();
  RestAfter(1);
  const int reads = server.Requests("R");
  check(tester->TestRead(base::Context(), "d1", asked));
  EXPECT_EQ(server.Requests("R"), reads + 2);
  EXPECT_EQ(proto_.dials, 1);
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_TRUE(rec_.Of("b").empty());
  EXPECT_TRUE(rec_.Of("c").empty());
  auto wrong = tester->TestRead(base::Context(), "d9", {MakeTag("a", "x", "uint16", "d9")});
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].error, "device \"d9\" is not polled by this driver");

  // The link goes down: the next test says so and leaves the reconnecting to the rounds.
  driver_->Close();
  driver_.reset();
  proto_.port = ClosedPort();
  proto_.dials = 0;
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().state == device::kStateError; }));
  const int dials = proto_.dials;
  auto down = TesterOf(*driver_)->TestRead(base::Context(), "d1", {MakeTag("a", "x")});
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].quality, tags::kDisconnected);
  EXPECT_TRUE(down[0].error.starts_with("device \"Dev1\" is not connected: ")) << down[0].error;
  EXPECT_EQ(proto_.dials, dials);
  auto probed = TesterOf(*driver_)->Probe(base::Context(), "d1");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(base::IsLostConnection(probed.error())) << probed.error().Message();
}

// Without a tag a test makes the protocol's request that needs none, takes the link's own
// handshake where connecting is an exchange and the test made it, and otherwise says it cannot
// check the device: a link the run holds answered someone else, maybe long ago.
TEST_F(PolledTest, AProbeIsARequestOrTheHandshakeOrNothing) {
  LineServer server;
  server.Answer("S", "OK 0001");
  proto_.port = server.Port();
  struct Case {
    bool probes, connectAnswers, running;
    std::string what;  // "-": no check without a tag
    int requests;
  };
  for (const Case& c :
       {Case{true, false, false, "status of Dev1", 1}, Case{false, true, false, "", 0},
        Case{false, false, false, "-", 0}, Case{true, true, false, "", 0},
        Case{true, true, true, "status of Dev1", 1}, Case{false, true, true, "-", 0}}) {
    SCOPED_TRACE(fmt::format("{} running {}", c.what, c.running));
    proto_.probes = c.probes;
    proto_.connectAnswers = c.connectAnswers;
    const int before = server.Requests("R");
    Build();
    if (c.running) {
      Start();
      ASSERT_TRUE(WaitUntil([&] { return Status().state == device::kStateConnected; }));
    }
    auto probed = TesterOf(*driver_)->Probe(base::Context(), "d1");
    if (c.what == "-") {
      ASSERT_FALSE(probed);
      EXPECT_TRUE(base::Is(probed.error(), kNoProbe));
      EXPECT_EQ(probed.error().Message(),
                "line has no request that checks a device without one of its tags");
    } else {
      ASSERT_TRUE(probed) << probed.error().Message();
      EXPECT_EQ(probed->what, c.what);
    }
    EXPECT_EQ(server.Requests("R") - before, c.requests);
    driver_->Close();
  }
}

// A test behind a round that waits on a silent device says so, with how long the device has
// been silent, rather than a bare deadline of its own.
TEST_F(PolledTest, ATestBehindAWaitingRoundSaysTheDeviceIsBeingRead) {
  LineServer server;
  server.Answer("x", "HANG");
  server.Answer("S", "OK 0001");
  devices_[0].limits.timeoutMs = 60000;
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  proto_.probes = true;
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Requests("R") == 1; }));
  const base::Context within = base::Context().WithTimeout(milliseconds(1200));
  auto probed = TesterOf(*driver_)->Probe(within, "d1");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(base::IsTimeout(probed.error()));
  EXPECT_EQ(probed.error().Message(), "the device is being read; it has not answered for 1 s");
  const base::Context again = base::Context().WithTimeout(milliseconds(300));
  auto read = TesterOf(*driver_)->TestRead(again, "d1", {MakeTag("a", "x")});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].quality, tags::kTimeout);
  EXPECT_TRUE(read[0].error.starts_with("the device is being read; it has not answered for "))
      << read[0].error;
  driver_->Close();
}

// A protocol whose reads may answer from what its link keeps has a test read of its own, which
// asks the device; the rounds keep their read.
TEST_F(PolledTest, ATestReadAsksTheDeviceWhereTheProtocolSaysHow) {
  LineServer server;
  server.Answer("x", "OK 0005");
  server.Answer("fresh-x", "OK 0006");
  proto_.port = server.Port();
  project_.tags = {MakeTag("a", "x")};
  auto spec = proto_.Spec();
  spec.testRead = [](const base::Context& ctx, Conn& c,
                     const std::string& a) -> base::Result<Reading> {
    auto line = static_cast<LineConn&>(c).Exchange(ctx, "R fresh-" + a);
    if (!line) return std::unexpected(line.error());
    return WordsOf(*line);
  };
  Deps deps;
  auto built = NewPolled(spec, project_, ConfigureLine(devices_), deps);
  ASSERT_TRUE(built) << built.error().Message();
  driver_ = std::move(*built);
  auto got = TesterOf(*driver_)->TestRead(base::Context(), "d1", project_.tags);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, tags::AnyValue(6.0));
  driver_->Start(base::Context(), rec_.EmitFn());
  ASSERT_TRUE(WaitUntil([&] { return !rec_.Of("a").empty(); }));
  EXPECT_EQ(rec_.Of("a").front().value, tags::AnyValue(5.0));
  driver_->Close();
}

TEST_F(PolledTest, ReadOnlyProtocolRefusesWrites) {
  project_.tags = {MakeTag("a", "x")};
  Build(false);
  auto* writer = dynamic_cast<Writer*>(driver_.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(Writes(*driver_));
  auto st = writer->Write(base::Context(), WriteRequest{project_.tags[0], base::Json(1), {1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "line is read-only in this runtime");
}

TEST_F(PolledTest, BuildKeepsPolledTagsAndFailsOnAnAddress) {
  project::Tag calc = MakeTag("calc", "x");
  calc.expression = "1+1";
  project::Tag off = MakeTag("off", "bad");
  off.enabled = false;
  project_.tags = {MakeTag("a", "x"), calc, off, MakeTag("o", "x", "uint16", "other")};
  devices_.push_back(MakeDevice("d2"));
  Build();
  auto s = driver_->Status();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].tags, 1);
  EXPECT_EQ(s[0].state, "disconnected");
  EXPECT_EQ(s[1].deviceId, "d2");
  EXPECT_EQ(s[1].tags, 0);

  project_.tags.push_back(MakeTag("t9", "bad"));
  Deps deps;
  auto r = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device \"Dev1\" tag \"Tt9\": no such area");
}

TEST_F(PolledTest, CloseReturnsPromptlyWhileADeviceNeverAnswers) {
  LineServer server;
  server.Answer("x", "HANG");
  devices_[0].limits.timeoutMs = 60000;
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().requests == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  driver_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(1));
  EXPECT_EQ(rec_.Of("a").size(), 0u);  // a read cut short by the stop is not reported
  EXPECT_EQ(Status().errors, 0u);
}

// A connection with no lock of its own, as a protocol may write it: it notes every call and
// whether two calls were ever inside it at once. The first read holds on until a write has
// reached the protocol or 300 ms have passed, so a write that does not wait for the read lands
// inside it.
struct OverlapProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;       // the first read is under way
  bool writeReached = false;  // the protocol's write was called
  std::vector<std::string> calls;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};

  void Enter(std::string call) {
    if (inside.fetch_add(1) > 0) ++overlaps;
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  void Leave() { inside.fetch_sub(1); }
};

class OverlapConn final : public Conn {
 public:
  explicit OverlapConn(OverlapProbe& probe) : probe_(probe) {}
  void Close() override {
    probe_.Enter("close");
    probe_.Leave();
  }
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override {
    probe_.Enter("connected");
    probe_.Leave();
    return true;
  }

 private:
  OverlapProbe& probe_;
};

TEST(PolledConnLockTest, AWriteWaitsForTheReadInProgress) {
  OverlapProbe probe;
  PolledSpec<int, std::string> spec;
  spec.name = "probe";
  spec.dial = [&](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<OverlapConn>(probe);
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [&](const base::Context&, Conn&, const std::string&) -> base::Result<Reading> {
    probe.Enter("read");
    {
      std::unique_lock lock(probe.mu);
      if (!probe.reading) {
        probe.reading = true;
        probe.cv.notify_all();
        probe.cv.wait_for(lock, milliseconds(300), [&] { return probe.writeReached; });
      }
    }
    probe.Leave();
    return 7;
  };
  spec.write = [&](const base::Context&, Conn&, const std::string&,
                   const WriteRequest&) -> base::Status {
    probe.Enter("write");
    {
      std::lock_guard lock(probe.mu);
      probe.writeReached = true;
      probe.cv.notify_all();
    }
    probe.Leave();
    return {};
  };

  base::FakeClock clock;
  project::Project project;
  project.tags = {MakeTag("a", "x")};
  Deps deps;
  deps.clock = &clock;
  auto made = NewPolled(spec, project, {Configured<int>{MakeDevice(), 0}}, deps);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Driver> driver = std::move(*made);
  driver->Start(base::Context(), [](tags::Value) {});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(probe.mu);
    return probe.reading;
  }));

  auto* writer = dynamic_cast<Writer*>(driver.get());
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Write(base::Context(), WriteRequest{project.tags[0], base::Json(1), {1}}));
  driver->Close();

  EXPECT_EQ(probe.overlaps, 0);
  std::lock_guard lock(probe.mu);
  auto read = std::find(probe.calls.begin(), probe.calls.end(), "read");
  auto write = std::find(probe.calls.begin(), probe.calls.end(), "write");
  EXPECT_LT(read, write);
}

// A read that hangs on a dead device holds the connection until the poller stops. A write queued
// behind it gives up at its own deadline without reaching the protocol, and Close still returns.
TEST(PolledConnLockTest, AWriteBehindAHungReadEndsAtItsDeadline) {
  OverlapProbe probe;
  std::atomic<bool> reading{false};
  PolledSpec<int, std::string> spec;
  spec.name = "probe";
  spec.dial = [&](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<OverlapConn>(probe);
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [&](const base::Context& ctx, Conn&, const std::string&) -> base::Result<Reading> {
    reading = true;
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, ctx.Token(), [] { return false; });
    return base::Fail("no answer");
  };
  spec.write = [&](const base::Context&, Conn&, const std::string&,
                   const WriteRequest&) -> base::Status {
    probe.Enter("write");
    probe.Leave();
    return {};
  };

  base::FakeClock clock;
  project::Project project;
  project.tags = {MakeTag("a", "x")};
  Deps deps;
  deps.clock = &clock;
  auto made = NewPolled(spec, project, {Configured<int>{MakeDevice(), 0}}, deps);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Driver> driver = std::move(*made);
  driver->Start(base::Context(), [](tags::Value) {});
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));

  auto* writer = dynamic_cast<Writer*>(driver.get());
  ASSERT_NE(writer, nullptr);
  auto written = std::async(std::launch::async, [&] {
    return writer->Write(base::Context().WithTimeout(milliseconds(50)),
                         WriteRequest{project.tags[0], base::Json(1), {1}});
  });
  const bool ended = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  driver->Close();  // ends the read, and with it a write still waiting
  ASSERT_TRUE(ended) << "the write waited past its deadline";
  base::Status st = written.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
  std::lock_guard lock(probe.mu);
  EXPECT_EQ(std::count(probe.calls.begin(), probe.calls.end(), "write"), 0);
}

// Both forms of a reading: a finished value is used as it is, whatever the tag's data type, and
// carries no raw words; registers are decoded by the tag's data type and kept as raw words, and
// registers that do not decode give CONFIG_ERROR.
TEST(PolledReadingTest, ValuesAreKeptAndRegistersDecoded) {
  struct Case {
    std::string path;
    std::string dataType;
    Reading reading;
    std::string_view quality;
    tags::AnyValue value;
    std::vector<std::uint16_t> raw;
  };
  const std::vector<Case> cases = {
      {"number", "int16", Reading(21.5), tags::kGood, tags::AnyValue(21.5), {}},
      {"text", "float32", Reading(std::string("on")), tags::kGood, tags::AnyValue("on"), {}},
      {"huge",
       "uint16",
       Reading(std::uint64_t{18446744073709551615u}),
       tags::kGood,
       tags::AnyValue(std::uint64_t{18446744073709551615u}),
       {}},
      {"float",
       "float32",
       Reading(std::vector<std::uint16_t>{0x4148, 0x0000}),
       tags::kGood,
       tags::AnyValue(12.5),
       {0x4148, 0x0000}},
      {"short",
       "int32",
       Reading(std::vector<std::uint16_t>{0x0001}),
       tags::kConfigError,
       tags::AnyValue(),
       {0x0001}},
  };
  OverlapProbe probe;
  PolledSpec<int, std::string> spec;
  spec.name = "forms";
  spec.dial = [&](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<OverlapConn>(probe);
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [&](const base::Context&, Conn&, const std::string& path) -> base::Result<Reading> {
    for (const Case& c : cases) {
      if (c.path == path) return c.reading;
    }
    return base::Fail("no such path");
  };

  base::FakeClock clock;
  project::Project project;
  for (const Case& c : cases) project.tags.push_back(MakeTag(c.path, c.path, c.dataType));
  Deps deps;
  deps.clock = &clock;
  auto made = NewPolled(spec, project, {Configured<int>{MakeDevice(), 0}}, deps);
  ASSERT_TRUE(made) << made.error().Message();
  std::mutex mu;
  std::map<std::string, tags::Value> seen;
  (*made)->Start(base::Context(), [&](tags::Value v) {
    std::lock_guard lock(mu);
    seen.try_emplace(v.tagId, std::move(v));
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == cases.size();
  }));
  (*made)->Close();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const tags::Value& v = seen.at(c.path);
    EXPECT_EQ(v.quality, c.quality) << v.error;
    if (c.quality == tags::kGood) {
      EXPECT_EQ(v.value, c.value);
    }
    EXPECT_EQ(v.raw, c.raw);
  }
}

// A connection that never opens.
class RefusedConn final : public Conn {
 public:
  void Close() override {}
  base::Status Connect(const base::Context&) override { return base::Fail("refused"); }
  bool Connected() override { return false; }
};

struct PressSettings {
  std::string host;
  std::int64_t port = 0;
};

TEST(RegisterPolledTest, TheDeviceSettingsReachDialAndLink) {
  std::mutex mu;
  std::vector<std::string> seen;
  PolledKind<PressSettings, std::string> kind{
      .protocols = {"test-press-a", "test-press-b"},
      .parse = [](const project::Device& d) -> base::Result<PressSettings> {
        if (d.host.empty()) return base::Fail("host is required");
        return PressSettings{d.host, d.port == 0 ? 7000 : d.port};
      },
      .spec = {
          .name = "press",
          .dial = [&](const Configured<PressSettings>& d) -> base::Result<std::unique_ptr<Conn>> {
            std::lock_guard lock(mu);
            seen.push_back(fmt::format("{} {}:{}", d.device.name, d.config.host, d.config.port));
            return std::make_unique<RefusedConn>();
          },
          .parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; },
          .read = [](const base::Context&, Conn&, const std::string&) -> base::Result<Reading> {
            return 1;
          },
          .link =
              [](const Configured<PressSettings>& d) {
                return fmt::format("{}:{}", d.config.host, d.config.port);
              },
      }};
  // A kind without a read is refused before it takes its ids.
  auto incomplete = kind;
  incomplete.protocols = {"test-press-incomplete"};
  incomplete.spec.read = nullptr;
  EXPECT_FALSE(RegisterPolled(incomplete));
  EXPECT_FALSE(Supported("test-press-incomplete"));
  // The entry RegisterPolled adds, for this test's lifetime.
  TestEntry entry(AsDriverKind(kind));
  EXPECT_EQ(AddressingOf("test-press-b"), Addressing::kText);

  base::FakeClock clock;
  project::Project p;
  p.devices = {MakeDevice("d1"), MakeDevice("d2")};
  p.devices[0].protocol = "test-press-a";
  p.devices[1].protocol = "test-press-b";
  p.devices[1].host = "10.0.0.2";
  p.devices[1].port = 7100;
  auto built = BuildAll(p, Deps{.clock = &clock});
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  Driver& driver = *built->at(0).driver;
  EXPECT_FALSE(Writes(driver));  // the kind has no write
  auto status = driver.Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].link, "127.0.0.1:7000");
  EXPECT_EQ(status[1].link, "10.0.0.2:7100");
  driver.Start(base::Context(), [](tags::Value) {});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 2;
  }));
  driver.Close();
  std::vector<std::string> dialled;
  {
    std::lock_guard lock(mu);
    dialled = seen;
  }
  std::sort(dialled.begin(), dialled.end());
  EXPECT_THAT(dialled, ::testing::ElementsAre("Dev1 127.0.0.1:7000", "Dev2 10.0.0.2:7100"));

  p.devices[1].host.clear();
  auto failed = BuildAll(p, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "device \"Dev2\": host is required");
}

TEST(LittleEndianWordsTest, Cases) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    int size;
    std::vector<std::uint16_t> want;
  };
  for (const Case& c :
       {Case{{0x78, 0x56, 0x34, 0x12}, 4, {0x1234, 0x5678}}, Case{{1, 2, 3}, 1, {0x0102, 0x0300}},
        Case{{0x2a}, 1, {0x002a}}, Case{{1, 2, 3, 4, 5}, 2, {0x0201, 0x0403}}}) {
    auto r = LittleEndianWords(c.bytes, c.size);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(LittleEndianWords({}, 0).error().Message(), "element size must be positive");
  std::vector<std::uint8_t> three{1, 2, 3};
  EXPECT_EQ(LittleEndianWords(three, 4).error().Message(), "need 4 bytes, got 3");
}

TEST(WordCountTest, Cases) {
  for (auto [type, want] : std::vector<std::pair<std::string, int>>{{"real", 2},
                                                                    {"int32", 2},
                                                                    {"uint64", 4},
                                                                    {"float64", 4},
                                                                    {"ascii", 1},
                                                                    {"nope", 1},
                                                                    {"uint16", 1}}) {
    EXPECT_EQ(WordCount(type), want) << type;
  }
}

}  // namespace
}  // namespace tarveloquin::sources

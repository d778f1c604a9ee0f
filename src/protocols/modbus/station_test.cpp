// The serial links against a station written here from the serial-line standard, byte by byte
// (its CRC, LRC and frames owe nothing to our encoder), on a pseudo terminal: a station that
// answers after the master gave up, and noise on the line before answers. Whatever the line
// carries, a read never gives the values of another register or another station.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/modbus/bus.hpp"
#include "protocols/modbus/test_standard_frames.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace station {  // the test build joins files: names of their own

using namespace std::chrono_literals;
using namespace standard;

struct Request {
  int unit = 0;
  int function = 0;
  int address = 0;
  int count = 0;
};

// What the station writes for one request: pieces, each after its pause.
struct Piece {
  base::Duration after{};
  std::string bytes;
};
using Script = std::function<std::vector<Piece>(int index, const Request& request)>;

// A station on the master side of a pseudo terminal: reads each request (checking its CRC or
// LRC) and answers as its script says, until stopped.
class Station {
 public:
  Station(Mode mode, Script script) : mode_(mode), script_(std::move(script)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Station() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  const std::string& Path() const { return pty_.Path(); }
  bool Ready() const { return pty_.Ready(); }
  int Requests() const { return requests_; }
  int BadRequests() const { return bad_; }

 private:
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  // The next request frame, or none once stopped.
  std::optional<Request> Next() {
    std::string got;
    while (!Stopping()) {
      got += pty_.Read(1, 20ms);
      if (mode_ == Mode::kRtu) {
        // Every request the master sends here is 8 bytes: address, function, 2 x 2 bytes, CRC.
        if (got.size() < 8) continue;
        const std::string frame = got.substr(got.size() - 8);
        const auto crc = static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame[6]) |
                                                    static_cast<std::uint8_t>(frame[7]) << 8);
        if (StandardCrc(frame.substr(0, 6)) != crc) continue;
        got.clear();
        return Decode(frame.substr(0, 6));
      }
      if (got.empty() || got.back() != '\n') continue;
      const auto colon = got.rfind(':');
      if (colon == std::string::npos || got.size() - colon < 5) {
        ++bad_;
        got.clear();
        continue;
      }
      std::string bytes;
      for (std::size_t i = colon + 1; i + 3 < got.size(); i += 2) {
        bytes += Byte(std::stoi(got.substr(i, 2), nullptr, 16));
      }
      if (bytes.size() != 7 ||
          StandardLrc(bytes.substr(0, 6)) != static_cast<std::uint8_t>(bytes[6])) {
        ++bad_;
        got.clear();
        continue;
      }
      return Decode(bytes.substr(0, 6));
    }
    return std::nullopt;
  }

  static Request Decode(const std::string& b) {
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
    return Request{at(0), at(1), at(2) << 8 | at(3), at(4) << 8 | at(5)};
  }

  void Run() {
    for (int index = 0;; ++index) {
      auto request = Next();
      if (!request) return;
      ++requests_;
      for (const Piece& piece : script_(index, *request)) {
        // The station's own pace, cut short when the test ends.
        std::unique_lock lock(mu_);
        if (wake_.wait_for(lock, piece.after, [this] { return stop_; })) return;
        lock.unlock();
        pty_.Send(piece.bytes);
      }
    }
  }

  const Mode mode_;
  const Script script_;
  linkstream::TestPty pty_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<int> requests_{0}, bad_{0};
  std::thread thread_;  // last: starts once the rest is built
};

struct Framing {
  std::string name;
  Mode mode;
  std::string protocol;
};
const Framing kFramings[] = {{"RTU", Mode::kRtu, kProtocolRTU},
                             {"ASCII", Mode::kAscii, kProtocolASCII}};

// A station that answers reads of register 0 only 50 ms after the master's 200 ms time-out, and
// every other read at once. Its late answer reaches the line while the master's next request is
// due: taken for that request's answer, it would give register 0's value for another register
// (or station 1's for station 2).
TEST(SerialStation, AnswerAfterTheTimeOutNeverAnswersTheNextRequest) {
  for (const Framing& framing : kFramings) {
    SCOPED_TRACE(framing.name);
    Station station(framing.mode, [&](int, const Request& r) -> std::vector<Piece> {
      const std::string answer = ReadAnswer(framing.mode, r.unit, r.address, r.count);
      if (r.address == 0) return {{250ms, answer}};
      return {{0ms, answer}};
    });
    ASSERT_TRUE(station.Ready());
    Manager manager;
    auto bus = manager.Acquire({.protocol = framing.protocol, .serialPort = station.Path()});
    ASSERT_TRUE(bus);
    const RequestOptions late{.timeout = 200ms};
    const RequestOptions onTime{.timeout = 2s};
    const struct {
      std::uint8_t unit;
      int address;
    } next[] = {{1, 10}, {2, 10}, {1, 3}, {2, 7}};
    for (const auto& n : next) {
      ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, late);
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
      r = (*bus)->Read({}, n.unit, 3, n.address, 1, onTime);
      ASSERT_TRUE(r.Ok()) << r.error->msg;
      EXPECT_EQ(r.values, std::vector<std::uint16_t>{ValueAt(n.unit, n.address)})
          << "unit " << int{n.unit} << " register " << n.address;
    }
    EXPECT_EQ(station.BadRequests(), 0);
    manager.Release(*bus);
  }
}

// Before each answer the line may carry noise: random bytes, a whole frame of another station, a
// frame of the asked station that answers another read (two registers from 50 on), or the start
// of a frame cut off. A read gives its own registers' values or fails (and is tried again);
// never another's.
TEST(SerialStation, NoiseBeforeAnswersNeverGivesAnotherReadsValues) {
  for (const Framing& framing : kFramings) {
    SCOPED_TRACE(framing.name);
    std::mt19937 random(20240601);  // a fixed seed: the same noise on every run
    Station station(framing.mode, [&](int index, const Request& r) -> std::vector<Piece> {
      const std::string answer = ReadAnswer(framing.mode, r.unit, r.address, r.count);
      std::string noise;
      switch (index % 5) {
        case 0:
          break;
        case 1:
          for (int i = 0; i < 12; ++i) noise += Byte(static_cast<int>(random() & 0xFF));
          break;
        case 2:
          noise = ReadAnswer(framing.mode, 3, r.address, r.count);
          break;
        case 3:
          noise = ReadAnswer(framing.mode, r.unit, 50, 2);
          break;
        case 4:
          noise = answer.substr(0, 4);
          break;
      }
      if (noise.empty()) return {{0ms, answer}};
      return {{0ms, noise}, {5ms, answer}};
    });
    ASSERT_TRUE(station.Ready());
    Manager manager;
    auto bus = manager.Acquire({.protocol = framing.protocol, .serialPort = station.Path()});
    ASSERT_TRUE(bus);
    const RequestOptions opts{.timeout = 200ms, .retries = 2};
    int good = 0;
    for (int i = 0; i < 20; ++i) {
      const auto unit = static_cast<std::uint8_t>(1 + i % 2);
      const int address = (i * 7) % 40;
      ReadReply r = (*bus)->Read({}, unit, 3, address, 1, opts);
      if (!r.Ok()) continue;
      ++good;
      EXPECT_EQ(r.values, std::vector<std::uint16_t>{ValueAt(unit, address)})
          << "read " << i << ": unit " << int{unit} << " register " << address;
    }
    // The answers without noise in front at least are taken.
    EXPECT_GE(good, 4);
    EXPECT_EQ(station.BadRequests(), 0);
    manager.Release(*bus);
  }
}

}  // namespace station
}  // namespace
}  // namespace tarveloquin::protocols::modbus

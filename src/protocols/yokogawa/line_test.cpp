// Recorders on a pseudo terminal, their replies built here from the published line protocol
// (commands end in CR LF; "open NN" and "close NN" answer E0; FD answers a block from EA to EN
// with one fixed-column line per channel; on a line of several recorders only the one whose
// station is open answers, and opening a station closes the others): answers that come just
// after the time-out, noise ahead of answers, and two recorders sharing one port. No read may
// ever give another channel's (or another recorder's) value.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_silent.hpp"
#include "protocols/linkstream/test_station.hpp"
#include "protocols/yokogawa/client.hpp"
#include "protocols/yokogawa/driver.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

using namespace std::chrono_literals;
using linkstream::ExpectOnlyRightValues;
using linkstream::GoodCount;
using linkstream::PtyStation;
using linkstream::RandomBytes;
using linkstream::TestPty;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::WaitUntil;

std::optional<std::size_t> CutLine(std::string_view p) {
  const std::size_t lf = p.find('\n');
  return lf == std::string_view::npos ? 0 : lf + 1;
}

// Channel c of the recorder with station s reads s * 100 + c + 0.5.
double ValueOf(int station, int channel) { return station * 100 + channel + 0.5; }

// The block answering "FD 0,aa,bb" from the recorder with `station`.
std::string Block(std::string_view request, int station) {
  const int first = std::stoi(std::string(request.substr(5, 2)));
  const int last = std::stoi(std::string(request.substr(8, 2)));
  std::string out = "EA\r\nDATE 24/05/01\r\nTIME 12:00:00\r\n";
  for (int ch = first; ch <= last; ++ch) {
    // Status, blank, kind and channel number, alarm (4), unit (6), value.
    out += fmt::format("N 0{:02d}    {:<6}{:+.3f}\r\n", ch, "mV", ValueOf(station, ch));
  }
  return out + "EN\r\n";
}

// Recorders of the given stations on one line (one recorder without a station when empty): what
// each command gets in answer, and the commands seen.
class Recorders {
 public:
  explicit Recorders(std::vector<int> stations) : stations_(std::move(stations)) {}

  std::string Answer(std::string_view request) {
    std::lock_guard lock(mu_);
    seen_.emplace_back(request.substr(0, request.size() - 2));
    if (stations_.empty()) return request.starts_with("FD") ? Block(request, 0) : "";
    const bool open = request.starts_with("open ");
    if (open || request.starts_with("close ")) {
      const int station = std::stoi(std::string(request.substr(open ? 5 : 6, 2)));
      if (std::ranges::find(stations_, station) == stations_.end()) {
        if (open) open_ = 0;  // an open of a station that is not there closes the open one too
        return {};
      }
      if (open) {
        open_ = station;  // the others close
      } else if (open_ == station) {
        open_ = 0;
      } else {
        return {};  // a closed recorder stays silent
      }
      return "E0\r\n";
    }
    if (request.starts_with("FD") && open_ != 0) return Block(request, open_);
    return {};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const std::vector<int> stations_;
  std::mutex mu_;
  int open_ = 0;
  std::vector<std::string> seen_;
};

auto Kind() { return RecorderKind(); }

// The recorder answers every third command 50 ms after the client's time-out, the others after
// 150 ms: the late block reaches the line while the client waits for its next one.
TEST(RecorderLine, AnAnswerJustAfterTheTimeOutIsNeverTakenForTheNext) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Recorders recorder({});
  PtyStation line(pty, CutLine, [&](std::string_view request, int n) {
    return PtyStation::Answer{.bytes = recorder.Answer(request),
                              .delay = n % 3 == 1 ? 550ms : 150ms};
  });
  Client client({.mode = "serial", .serialPort = pty.Path(), .timeout = 500ms});
  base::Context ctx;
  int good = 0;
  for (int i = 0; i < 6; ++i) {
    const int channel = i % 2 == 0 ? 1 : 2;
    auto data = client.ReadChannels(ctx, channel, channel);
    if (!data) continue;
    ++good;
    ASSERT_EQ(data->channels.size(), 1u) << "read " << i;
    EXPECT_EQ(data->channels[0].number, channel) << "read " << i;
    EXPECT_EQ(data->channels[0].value, ValueOf(0, channel)) << "read " << i;
  }
  EXPECT_GE(good, 3);
}

// Noise on the line garbles answers: the tags read TIMEOUT, BAD or DISCONNECTED then, never a
// wrong GOOD value.
TEST(RecorderLine, NoiseOnTheLineNeverGivesAWrongValue) {
  struct Case {
    std::string name;
    bool bursts;      // a garbled line well ahead of every 7th answer
    bool continuous;  // random bytes at 2 KB/s all along
  };
  const Case cases[] = {{"bursts", true, false}, {"continuous", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Recorders recorder({});
    std::mt19937 rng(7);
    PtyStation line(pty, CutLine, [&](std::string_view request, int n) {
      PtyStation::Answer a{.bytes = recorder.Answer(request), .delay = 100ms};
      if (c.bursts && n % 7 == 0) {
        a.noise = RandomBytes(rng, 1 + rng() % 24) + "\n";
        a.noiseAhead = 90ms;
      }
      return a;
    });
    std::atomic<bool> quiet{false};
    std::thread noise([&] {
      if (!c.continuous) return;
      std::mt19937 own(11);
      while (!quiet) {
        pty.Send(RandomBytes(own, 20));
        std::this_thread::sleep_for(10ms);  // paces the noise, synchronises nothing
      }
    });
    project::Project project;
    project.tags = {PolledTag("a", "CH001", "float64"), PolledTag("b", "CH002", "float64")};
    project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
    d.serialPort = pty.Path();
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    auto driver = tarveloquin::testing::NewDriver(Kind(), project, {d});
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    (*driver)->Start(base::Context(), emitted.Fn());
    if (c.bursts) {
      EXPECT_TRUE(WaitUntil(
          [&] { return GoodCount(emitted, "a") >= 6 && GoodCount(emitted, "b") >= 6; }, 30s));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return line.Requests() >= 8; }, 30s));
    }
    (*driver)->Close();
    quiet = true;
    noise.join();
    ExpectOnlyRightValues(emitted, {{"a", ValueOf(0, 1)}, {"b", ValueOf(0, 2)}});
  }
}

// Two clients on one line of one table: each opens its station on connect, opens it again before
// a read when the other opened its own since, and closes it when it closes (not when the other's
// is open).
TEST(RecorderLine, StationsAreOpenedOnTheSharedLine) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Recorders recorders({1, 2});
  PtyStation line(pty, CutLine, [&](std::string_view request, int) {
    return PtyStation::Answer{.bytes = recorders.Answer(request), .delay = 2ms};
  });
  auto lines = std::make_shared<linkstream::Lines>();
  auto stations = std::make_shared<OpenStations>();
  auto recorderAt = [&](int station) {
    return Config{.mode = "serial",
                  .serialPort = pty.Path(),
                  .station = station,
                  .timeout = 1s,
                  .lines = lines,
                  .stations = stations};
  };
  Client one(recorderAt(1));
  Client two(recorderAt(2));
  base::Context ctx;
  ASSERT_TRUE(one.Connect(ctx));
  ASSERT_TRUE(two.Connect(ctx));
  auto read = [&](Client& client) -> double {
    auto data = client.ReadChannels(ctx, 3, 3);
    if (!data) return -1;
    return data->channels.size() == 1 ? data->channels[0].value : -2;
  };
  EXPECT_EQ(read(one), ValueOf(1, 3));
  EXPECT_EQ(read(one), ValueOf(1, 3));
  EXPECT_EQ(read(two), ValueOf(2, 3));
  one.Close();
  EXPECT_EQ(read(two), ValueOf(2, 3));
  two.Close();
  EXPECT_FALSE(one.Connected());
  EXPECT_FALSE(two.Connected());
  EXPECT_EQ(lines->Size(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return recorders.Seen().size() >= 9; }));  // the close is not awaited
  EXPECT_EQ(recorders.Seen(),
            (std::vector<std::string>{"open 01", "open 02", "open 01", "FD 0,03,03", "FD 0,03,03",
                                      "open 02", "FD 0,03,03", "FD 0,03,03", "close 02"}));
}

// Recorders of stations 1 and 2 on one port, polled by the registered kind with the run's table
// of lines: both share the port without a disconnect, and each tag reads its own recorder.
TEST(RecorderLine, TwoRecordersShareOnePort) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Recorders recorders({1, 2});
  PtyStation line(pty, CutLine, [&](std::string_view request, int) {
    return PtyStation::Answer{.bytes = recorders.Answer(request), .delay = 2ms};
  });
  project::Project project;
  project.tags = {PolledTag("one", "CH001", "float64"), PolledTag("two", "CH001", "float64")};
  project.tags[1].source.deviceId = "rec2";
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
  d.serialPort = pty.Path();
  d.unitId = 1;
  auto rig = linkstream::TwoStationsOnOneLine(d, "rec2", 2);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(Kind(), project, rig.devices, rig.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(WaitUntil(
      [&] { return GoodCount(emitted, "one") >= 10 && GoodCount(emitted, "two") >= 10; }, 20s));
  EXPECT_EQ(linkstream::LinesOf(rig.deps.services)->Size(), 1u);  // one port, two devices
  (*driver)->Close();
  EXPECT_EQ(linkstream::LinesOf(rig.deps.services)->Size(), 0u);
  ExpectOnlyRightValues(emitted, {{"one", ValueOf(1, 1)}, {"two", ValueOf(2, 1)}});
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    EXPECT_EQ(v.quality.Text(), tags::kGood) << v.tagId << ": " << v.error;
  }
}

// Recorder 2 of the line is not there: its "open 02" closes recorder 1 on the wire and goes
// unanswered, so recorder 2 gives the line back and is backed off; recorder 1 opens its station
// again and keeps at least 0.9 of its readings alone.
TEST(RecorderLine, ASilentRecorderCostsTheLiveOneLittle) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 100);
  d.unitId = 1;
  linkstream::ExpectLiveKeepsItsRate(
      Kind(), {.live = d,
               .silentUnit = 2,
               .address = "CH001",
               .dataType = "float64",
               .liveValue = ValueOf(1, 1),
               .peer = [](const TestPty& pty) -> std::shared_ptr<void> {
                 struct Peer {
                   Recorders recorders{{1}};
                   std::optional<PtyStation> line;
                 };
                 auto peer = std::make_shared<Peer>();
                 peer->line.emplace(pty, CutLine, [p = peer.get()](std::string_view request, int) {
                   return PtyStation::Answer{.bytes = p->recorders.Answer(request), .delay = 2ms};
                 });
                 return peer;
               }});
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa

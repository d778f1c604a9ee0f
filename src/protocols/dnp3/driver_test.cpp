#include "protocols/dnp3/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "project/catalogue.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

project::Device Dnp3Device(std::string host, std::string serialPort, std::int64_t unitId) {
  project::Device d;
  d.name = "rtu";
  d.protocol = "dnp3";
  d.host = std::move(host);
  d.serialPort = std::move(serialPort);
  d.unitId = unitId;
  return d;
}

TEST(Dnp3Driver, DeviceSettings) {
  project::Device tcp = Dnp3Device("10.0.0.5", "", 0);
  tcp.limits.timeoutMs = 900;  // the form's "Timeout (ms)"
  auto c = ConfigOf(tcp);
  ASSERT_TRUE(c);
  const Config t = WithDefaults(*c);
  EXPECT_EQ(t.mode, "tcp");
  EXPECT_EQ(t.port, 20000);
  EXPECT_EQ(t.outstation, 10);  // unit 0 still means 10
  EXPECT_EQ(t.master, 1);
  EXPECT_EQ(t.timeout, std::chrono::milliseconds(900));
  for (std::int64_t unset : {0, -4}) {  // no time-out on the form: 5 s
    tcp.limits.timeoutMs = unset;
    EXPECT_EQ(WithDefaults(ConfigOf(tcp).value()).timeout, std::chrono::seconds(5)) << unset;
  }
  EXPECT_EQ(LinkOf(tcp), "10.0.0.5:20000 outstation 0");

  struct ParityCase {
    std::string word;
    std::string letter;
  };
  for (const ParityCase& p : std::initializer_list<ParityCase>{
           {"even", "E"}, {"odd", "O"}, {"none", "N"}, {"", "N"}, {"E", "E"}, {"ODD", "O"}}) {
    project::Device serial = Dnp3Device("", "/dev/ttyS0", 4);
    serial.parity = p.word;
    serial.baud = 19200;
    auto s = ConfigOf(serial);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, "serial");
    EXPECT_EQ(s->parity, p.letter) << p.word;
    EXPECT_EQ(s->outstation, 4);
    EXPECT_EQ(LinkOf(serial), "/dev/ttyS0 19200 outstation 4");
  }
  EXPECT_EQ(ConfigOf(Dnp3Device("h", "", 70000)).error().Message(),
            "outstation address must be 0-65535");
}

TEST(Dnp3Driver, RegisteredReadOnlyWithItsAddressCheck) {
  EXPECT_TRUE(sources::Supported("dnp3"));
  auto d = project::FindProtocol("dnp3");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->awaitingDriver);
  project::Tag tag;
  tag.source.path = "XY3";
  auto st = d->checkAddress(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "XY3: unknown point class \"XY\" (use AI, AO, BI, BO or CO)");
  tag.source.path = "g30v5 idx0";
  EXPECT_TRUE(d->checkAddress(tag));
}

// Two outstations on one pseudo terminal, polled by the registered kind with the run's table of
// lines: both devices share the port and each tag gets its own station's value.
TEST(Dnp3Poll, OutstationsShareTheRunsLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::atomic<bool> stop{false};
  std::thread stations([&] {
    while (!stop) {
      auto req = testpeer::ReadRequest([&](std::size_t n) -> std::optional<Bytes> {
        const std::string got = pty.Read(n, std::chrono::milliseconds(200));
        if (got.size() != n) return std::nullopt;
        return Bytes(got.begin(), got.end());
      });
      if (!req || req->fragment.size() < 3) continue;
      const Bytes objects = req->fragment[2] == 30
                                ? testpeer::AnalogObject(3, req->destination * 100)
                                : Bytes{1, 2, 0x00, 0, 0, 0x81};
      const Bytes answer = testpeer::OutstationFrames(
          req->destination, req->source, testpeer::ResponseFragment(req->Seq(), objects));
      pty.Send(std::string(answer.begin(), answer.end()));
    }
  });
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("flow", "AI3", "float64"),
                  tarveloquin::testing::PolledTag("pump", "BI0", "bool")};
  project.tags[1].source.deviceId = "plc2";
  project::Device a = tarveloquin::testing::PolledDevice("dnp3", 2000);
  a.serialPort = pty.Path();
  a.unitId = 10;
  auto line = linkstream::TwoStationsOnOneLine(a, "plc2", 11);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(Dnp3Kind(), project, line.devices, line.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  const bool seen = tarveloquin::testing::WaitUntil([&] {
    auto flow = emitted.Last("flow");
    auto pump = emitted.Last("pump");
    return flow && flow->Number() == 1000 && pump && pump->value == tags::AnyValue(true);
  });
  EXPECT_TRUE(seen) << (emitted.Last("flow") ? emitted.Last("flow")->error : "no flow");
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path() + " 0 outstation 10");
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 1u);  // one port, two devices
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->CanWrite());
  (*driver)->Close();
  stop = true;
  stations.join();
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 0u);  // the last release closed it
}

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using testpeer::LinkCrc;

struct TimedRequest {
  Steady::time_point at;
  std::uint16_t outstation = 0;
};

// Outstations on one pseudo terminal, written from the frame layout of the standard rather than
// from our encoder. Every master frame is read whole (header block, then the user data in blocks
// of 16 octets, each with its CRC) and noted with its destination and the time it came; the
// outstations in `answering` answer with AI3 (g30v1, index 3) = 1234, the others stay silent.
class RecordingOutstations {
 public:
  RecordingOutstations(const linkstream::TestPty& pty, std::set<std::uint16_t> answering)
      : pty_(pty), answering_(std::move(answering)), thread_([this] { Serve(); }) {}
  ~RecordingOutstations() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<TimedRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int CountTo(std::uint16_t outstation) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::ranges::count(seen_, outstation, &TimedRequest::outstation));
  }

 private:
  void Serve() {
    while (!stop_) {
      auto request = testpeer::ReadMasterFrame(
          [&](std::size_t n, std::chrono::milliseconds wait) { return pty_.Read(n, wait); });
      if (!request) continue;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({Steady::now(), request->destination});
      }
      if (answering_.contains(request->destination)) pty_.Send(testpeer::Ai3Response(*request));
    }
  }

  const linkstream::TestPty& pty_;
  const std::set<std::uint16_t> answering_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<TimedRequest> seen_;  // guarded by mu_
  std::thread thread_;
};

// Requests a second from the first to the last request to `outstation` within [from, to).
double RequestRate(const std::vector<TimedRequest>& seen, std::uint16_t outstation,
                   Steady::time_point from, Steady::time_point to) {
  std::vector<Steady::time_point> at;
  for (const TimedRequest& r : seen) {
    if (r.outstation == outstation && r.at >= from && r.at < to) at.push_back(r.at);
  }
  if (at.size() < 2) return 0;
  return static_cast<double>(at.size() - 1) /
         std::chrono::duration<double>(at.back() - at.front()).count();
}

project::Device LineDevice(std::string id, std::string port, std::int64_t unit,
                           std::int64_t timeoutMs) {
  project::Device d = tarveloquin::testing::PolledDevice("dnp3", timeoutMs);
  d.id = d.name = std::move(id);
  d.serialPort = std::move(port);
  d.unitId = unit;
  return d;
}

// A silent outstation beside a live one on the same line: each of its attempts ends within its
// form's 300 ms (its reply time-out, then the settling of the line), it backs off between them,
// after its second silence in a row it is not asked again before the live one has had nine times
// what its silence cost (the 300 ms and the 600 ms settle: 8.1 s), and the live outstation keeps
// the rate of one that has a line to itself.
TEST(Dnp3Poll, SilentOutstationHoldsTheLineOnlyForItsFormTimeout) {
  ASSERT_EQ(LinkCrc(ByteView(reinterpret_cast<const std::uint8_t*>("123456789"), 9)), 0xEA82);
  linkstream::TestPty own;
  linkstream::TestPty shared;
  ASSERT_TRUE(own.Ready() && shared.Ready());
  RecordingOutstations alone(own, {10});
  RecordingOutstations line(shared, {10});

  project::Project project;
  for (const char* id : {"ref", "live", "quiet"}) {
    project::Tag t = tarveloquin::testing::PolledTag(id, "AI3", "float64");
    t.source.deviceId = id;
    t.pollIntervalMs = 250;
    project.tags.push_back(t);
  }
  project::Device quiet = LineDevice("quiet", shared.Path(), 11, 300);
  quiet.limits.reconnectIntervalMs = 1500;  // then 3 s, then 6 s
  quiet.limits.maxBackoffMs = 6000;
  sources::Deps deps;
  linkstream::FileLines(deps.services);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(
      Dnp3Kind(), project,
      {LineDevice("ref", own.Path(), 10, 2000), LineDevice("live", shared.Path(), 10, 2000), quiet},
      deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());

  // The window opens at the silent outstation's second attempt, once it has failed and backs off;
  // the rates are measured over it as it passes.
  const bool retried = tarveloquin::testing::WaitUntil([&] { return line.CountTo(11) >= 2; }, 8s);
  const Steady::time_point from = Steady::now();
  const Steady::time_point to = from + 6s;
  if (retried) std::this_thread::sleep_until(to);
  (*driver)->Close();
  alone.Stop();
  line.Stop();
  const std::vector<TimedRequest> seen = line.Seen();
  ASSERT_TRUE(retried) << "the silent outstation was asked " << line.CountTo(11) << " times";

  const double ownRate = RequestRate(alone.Seen(), 10, from, to);
  const double liveRate = RequestRate(seen, 10, from, to);
  ASSERT_GT(ownRate, 3.0);  // polled every 250 ms
  EXPECT_GE(liveRate, 0.9 * ownRate) << liveRate << " vs " << ownRate << " requests a second";

  // No more attempts in the window (8.1 s after the second at the earliest).
  const auto attempts = std::ranges::count_if(
      seen, [&](const TimedRequest& r) { return r.outstation == 11 && r.at > from && r.at < to; });
  EXPECT_EQ(attempts, 0);
  // Each attempt held the line for its 300 ms and the settling after it, not for 5 s.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    if (seen[i].outstation != 11) continue;
    const auto held = seen[i + 1].at - seen[i].at;
    EXPECT_GE(held, 250ms);
    EXPECT_LT(held, 1500ms) << std::chrono::duration<double>(held).count() << " s";
  }
  // Its tags name the time-out, or its wait for its turn.
  auto last = emitted.Last("quiet");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->error.find("within 300 ms") != std::string::npos ||
              last->error ==
                  "dnp3: the device did not answer; the line's other devices have their turn first")
      << last->error;
}

// An outstation over TCP, written from the standard's link frame: it answers the master's
// request of link status (function 9) with LINK STATUS (function 11) and nothing else, unless
// it is silent. The frames it saw and sent are kept for tshark.
class LinkStatusOutstation {
 public:
  LinkStatusOutstation()
      : peer_([this](tarveloquin::testing::PeerSession& s) {
          for (;;) {
            auto head = s.Read(kLinkHeaderSize, 60s);
            if (!head) return;
            Bytes frame = *head;
            if (frame[2] > 5) {  // user data follows: passed over
              auto rest = s.Read(FrameLen(frame[2]) - kLinkHeaderSize, 10s);
              if (!rest) return;
              continue;
            }
            if ((frame[3] & 0x0F) != kRequestLinkStatus || silent_) continue;
            // DIR 0, PRM 0, LINK STATUS, from the destination asked back to its source.
            Bytes answer;
            testpeer::AppendWithCrc(
                answer, {0x05, 0x64, 0x05, 0x0B, frame[6], frame[7], frame[4], frame[5]});
            {
              std::lock_guard lock(mu_);
              seen_.push_back({.payload = frame, .fromClient = true});
              seen_.push_back({.payload = answer, .fromClient = false});
            }
            s.Send(answer);
          }
        }) {}
  std::uint16_t Port() const { return peer_.Port(); }
  void Silence() { silent_ = true; }
  std::vector<tarveloquin::testing::TsharkFrame> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::atomic<bool> silent_{false};
  std::mutex mu_;
  std::vector<tarveloquin::testing::TsharkFrame> seen_;
  tarveloquin::testing::ScriptedPeer peer_;  // last: its thread stops before the rest goes
};

// An outstation without a configured tag is checked by its data link: the request of link status
// on the run's connection, answered by the outstation itself; a silent one fails the test.
TEST(Dnp3Poll, AnOutstationWithoutTagsAnswersTheLinkStatusRequest) {
  LinkStatusOutstation outstation;
  project::Device d = tarveloquin::testing::LocalDevice("dnp3", outstation.Port(), 1000);
  d.unitId = 10;
  auto driver = tarveloquin::testing::NewDriver(Dnp3Kind(), project::Project{}, {d});
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  tarveloquin::testing::Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  sources::Tester* tester = sources::TesterOf(**driver);
  ASSERT_NE(tester, nullptr);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return (*driver)->Status().at(0).state == device::kStateConnected; }));
  auto probed = tester->Probe(base::Context().WithTimeout(5s), d.id);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->what, "the request of link status");

  const auto frames = outstation.Seen();
  ASSERT_EQ(frames.size(), 2u);
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, kDefaultPort, dir.Path());
  if (decoded.available) {
    EXPECT_NE(decoded.text.find("Request Link Status"), std::string::npos) << decoded.text;
    EXPECT_NE(decoded.text.find("Link Status"), std::string::npos) << decoded.text;
    EXPECT_EQ(decoded.expert, "") << decoded.text;
  }

  outstation.Silence();
  auto silent = tester->Probe(base::Context().WithTimeout(5s), d.id);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(base::IsTimeout(silent.error())) << silent.error().Message();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3

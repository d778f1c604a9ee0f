#include "protocols/mbus/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/mbus/test_meter.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

using namespace std::chrono_literals;

project::Device MbusDevice(std::string serialPort, std::int64_t unitId) {
  project::Device d = tarveloquin::testing::PolledDevice("mbus", 10000);
  d.serialPort = std::move(serialPort);
  d.unitId = unitId;
  return d;
}

TEST(MbusDriver, DeviceSettings) {
  project::Device d = MbusDevice("/dev/ttyUSB0", 261);  // the low 8 bits: 5
  const Config c = WithDefaults(ConfigOf(d));
  EXPECT_EQ(c.mode, "serial");
  EXPECT_EQ(c.serialPort, "/dev/ttyUSB0");
  EXPECT_EQ(c.baud, 2400);
  EXPECT_EQ(c.address, 5);
  EXPECT_EQ(c.timeout, 10s);  // the form's "Timeout (ms)"
  EXPECT_EQ(c.retries, 2);
  for (std::int64_t unset : {0, -4}) {  // no time-out on the form: 5 s
    project::Device none = d;
    none.limits.timeoutMs = unset;
    EXPECT_EQ(WithDefaults(ConfigOf(none)).timeout, 5s) << unset;
  }
  EXPECT_EQ(LinkOf(d), "/dev/ttyUSB0 address 261");
  d.baud = 9600;
  d.unitId = 0;
  EXPECT_EQ(ConfigOf(d).baud, 9600);
  EXPECT_EQ(WithDefaults(ConfigOf(d)).address, 1);
  // Dial never fails; a device without a port fails at connect.
  Meter m(ConfigOf(MbusDevice("", 1)));
  auto st = m.Connect(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mbus: serial mode needs a \"serialPort\"");
  EXPECT_FALSE(m.Connected());
}

TEST(MbusDriver, RegisteredReadOnlyWithItsAddressCheck) {
  EXPECT_TRUE(sources::Supported("mbus"));
  auto d = project::FindProtocol("mbus");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->awaitingDriver);
  project::Tag tag;
  tag.source.path = "energy2";
  auto st = d->checkAddress(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "mbus: \"energy2\" is neither record=N nor a quantity name such as energy, volume or "
            "power");
  tag.source.path = "record=3";
  EXPECT_TRUE(d->checkAddress(tag));
  auto desc = adapter::Lookup("mbus");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->title, "M-Bus (EN 13757)");
  EXPECT_FALSE(desc->capabilities.write);
  ASSERT_EQ(desc->configSchema.size(), 4u);
  EXPECT_EQ(desc->configSchema[2].help, "1-250, as set on the meter.");
  EXPECT_EQ(desc->configSchema[3].group, "Rate limiting");
}

// Picking a record out of a telegram: by quantity (any letter case, the first wins) or position.
TEST(MbusDriver, RecordSelection) {
  auto t = ParseVariableData(
      testmeter::UserData("04 13 10 27 00 00 42 6C 1F 34 0C 06 7A 56 34 12 84 10 13 01 00 00 00"));
  ASSERT_TRUE(t);
  struct Case {
    std::string address;
    tags::AnyValue want;
    std::string error;
  };
  const Case cases[] = {
      {"ENERGY", tags::AnyValue("7A 56 34 12"), ""},
      {"volume", tags::AnyValue(10.0), ""},  // the first of two volume records
      {"record=3", tags::AnyValue(0.001), ""},
      {"record=1", tags::AnyValue("2024-04-31"), ""},
      {"power", {}, "mbus: the meter published no \"power\" record"},
      {"record=4", {}, "mbus: the meter published 4 records, so there is no record 4"},
  };
  for (const Case& c : cases) {
    auto v = ValueOf(*t, ParseSelector(c.address).value());
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.address << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.address;
    } else {
      ASSERT_FALSE(v) << c.address;
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

// All tags read within 750 ms of a reply share its telegram; its error too.
TEST(MbusDriver, OneRequestServesTheWindow) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  base::FakeClock clock;
  Config cfg = ConfigOf(MbusDevice(pty.Path(), 1));
  cfg.clock = &clock;
  cfg.timeout = 100ms;
  Meter m(cfg);
  std::vector<Bytes> seen;
  std::thread meter([&] {
    for (int i = 0; i < 3; ++i) {
      auto f = testmeter::ReadFrom(pty);
      if (!f) return;
      seen.push_back(*f);
      pty.Send(i == 0 ? testmeter::kAckByte : testmeter::ValueReply(1, 5000 + i));
    }
  });
  ASSERT_TRUE(m.Connect(base::Context()));
  EXPECT_TRUE(m.Connected());
  const base::Context ctx;
  auto energy = ReadValue(ctx, m, ParseSelector("energy").value());
  auto volume = ReadValue(ctx, m, ParseSelector("volume").value());
  clock.Advance(700ms);
  auto first = ReadValue(ctx, m, ParseSelector("record=0").value());
  ASSERT_TRUE(energy && volume && first);
  EXPECT_EQ(*energy, tags::AnyValue(5001.0));
  EXPECT_EQ(*volume, tags::AnyValue(5.001));
  EXPECT_EQ(*first, tags::AnyValue(5001.0));
  clock.Advance(100ms);  // 800 ms after the reply
  auto next = ReadValue(ctx, m, ParseSelector("energy").value());
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, tags::AnyValue(5002.0));
  meter.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], tarveloquin::testing::BytesFromHex("10 7B 01 7C 16"));
  EXPECT_EQ(seen[2], tarveloquin::testing::BytesFromHex("10 5B 01 5C 16"));

  // The meter falls silent: the request fails after its repeats, the meter reads as not
  // connected, and every tag within the window gets the same error without a new request.
  clock.Advance(800ms);
  auto failed = ReadValue(ctx, m, ParseSelector("energy").value());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::IsTimeout(failed.error())) << failed.error().Message();
  EXPECT_FALSE(m.Connected());
  EXPECT_EQ(pty.Read(15, 500ms).size(), 15u);  // the three attempts
  clock.Advance(700ms);
  auto again = ReadValue(ctx, m, ParseSelector("record=0").value());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), failed.error().Message());
  EXPECT_TRUE(pty.Read(1, 100ms).empty());
  m.Close();
  EXPECT_FALSE(m.Connected());
}

// Meters on a pseudo terminal until Stop: SND_NKE is acknowledged, and the n-th REQ_UD2 (from 1)
// to address a is answered by meter a with the value value(a, n).
class LineMeters {
 public:
  LineMeters(const linkstream::TestPty& pty, std::function<std::uint32_t(std::uint8_t, int)> value)
      : thread_([this, &pty, value = std::move(value)] {
          while (!stop_) {
            auto f = testmeter::ReadFrom(pty, 200ms);
            if (!f || f->size() != 5) continue;
            if ((*f)[1] == kSndNke) {
              pty.Send(testmeter::kAckByte);
            } else {
              pty.Send(testmeter::ValueReply((*f)[2], value((*f)[2], ++requests_)));
            }
          }
        }) {}
  ~LineMeters() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Requests() const { return requests_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Two meters on one pseudo terminal, polled by the registered kind with the run's table of
// lines: each tag gets its own meter's value.
TEST(MbusPoll, MetersShareTheRunsLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  LineMeters meters(pty, [](std::uint8_t a, int) { return a * 1000U; });
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("heat", "energy", "float64"),
                  tarveloquin::testing::PolledTag("water", "Volume", "float64")};
  project.tags[1].source.deviceId = "m2";
  project::Device a = MbusDevice(pty.Path(), 3);
  auto line = linkstream::TwoStationsOnOneLine(a, "m2", 4);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(MbusKind(), project, line.devices, line.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  const bool seen = tarveloquin::testing::WaitUntil([&] {
    auto heat = emitted.Last("heat");
    auto water = emitted.Last("water");
    return heat && heat->Number() == 3000 && water && water->Number() == 4;
  });
  EXPECT_TRUE(seen) << (emitted.Last("heat") ? emitted.Last("heat")->error : "no heat");
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path() + " address 3");
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 1u);  // one port, two meters
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->CanWrite());
  (*driver)->Close();
  meters.Stop();
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 0u);
}

// Through the registered kind the shared telegram is timed on the run's clock: once that clock
// has moved 800 ms the next poll asks the meter again, however little real time has passed.
TEST(MbusPoll, WindowOnTheRunsClock) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  LineMeters meter(pty, [](std::uint8_t, int n) { return 1000U + static_cast<std::uint32_t>(n); });
  base::FakeClock clock;
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("heat", "energy", "float64")};
  project::Device d = MbusDevice(pty.Path(), 1);
  sources::Deps deps;
  deps.clock = &clock;
  linkstream::FileLines(deps.services);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(MbusKind(), project, {d}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  auto heatIs = [&](double want) {
    return tarveloquin::testing::WaitUntil([&] {
      auto heat = emitted.Last("heat");
      return heat && heat->Number() == want;
    });
  };
  EXPECT_TRUE(heatIs(1001));
  clock.Advance(800ms);
  EXPECT_TRUE(heatIs(1002));
  (*driver)->Close();
  meter.Stop();
  EXPECT_EQ(meter.Requests(), 2);
}

using Steady = std::chrono::steady_clock;

struct SeenFrame {
  Steady::time_point at;
  std::uint8_t address = 0;
};

// Meters on one pseudo terminal, written from the frame formats of the standard rather than
// from our encoder: every short frame of the master (10h C A CS 16h) is noted with its address
// and the time it came. The meter at primary address 5 acknowledges SND_NKE (C 40h) with E5h and
// answers REQ_UD2 (C 5Bh/7Bh) with one RSP_UD; every other address stays silent.
class RecordingMeters {
 public:
  explicit RecordingMeters(const linkstream::TestPty& pty)
      : pty_(pty), thread_([this] { Serve(); }) {}
  ~RecordingMeters() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<SeenFrame> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    // RSP_UD of address 5: 68h L L 68h, C 08h, A 05h, CI 72h, the fixed header (id 12345678,
    // manufacturer code 0442h, version 1, water, access 2Ah, status 0, signature 0), one record
    // (DIF 04h: 32-bit integer, VIF 03h: energy in Wh) of 1234, the sum of C to the last data
    // octet modulo 256, 16h.
    static const std::string kReply = tarveloquin::testing::FromHex(
        "68 15 15 68 08 05 72 78 56 34 12 42 04 01 07 2A 00 00 00 04 03 D2 04 00 00 E8 16");
    while (!stop_) {
      if (pty_.Read(1, 200ms) != "\x10") continue;
      const std::string rest = pty_.Read(4, 1s);
      if (rest.size() != 4 || rest[3] != '\x16') continue;
      const auto c = static_cast<std::uint8_t>(rest[0]);
      const auto a = static_cast<std::uint8_t>(rest[1]);
      {
        std::lock_guard lock(mu_);
        seen_.push_back({Steady::now(), a});
      }
      if (a != 5) continue;
      if (c == 0x40) {
        pty_.Send("\xE5");
      } else if ((c & 0xDF) == 0x5B) {
        pty_.Send(kReply);
      }
    }
  }

  const linkstream::TestPty& pty_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SeenFrame> seen_;  // guarded by mu_
  std::thread thread_;
};

// Requests a second from the first to the last frame to `address` within [from, to).
double RequestRate(const std::vector<SeenFrame>& seen, std::uint8_t address,
                   Steady::time_point from, Steady::time_point to) {
  std::vector<Steady::time_point> at;
  for (const SeenFrame& f : seen) {
    if (f.address == address && f.at >= from && f.at < to) at.push_back(f.at);
  }
  if (at.size() < 2) return 0;
  return static_cast<double>(at.size() - 1) /
         std::chrono::duration<double>(at.back() - at.front()).count();
}

// An absent meter beside a live one on the same line: its SND_NKE and its first repeat each wait
// the form's 300 ms, and it is not asked again (its last repeat neither) until the line's other
// meters have had nine times what its silence cost them (the 300 ms and the 600 ms settle after
// them); the live meter keeps the rate of a meter that has a line to itself.
TEST(MbusPoll, AbsentMeterHoldsTheLineOnlyForItsFormTimeout) {
  linkstream::TestPty own;
  linkstream::TestPty shared;
  ASSERT_TRUE(own.Ready() && shared.Ready());
  RecordingMeters alone(own);
  RecordingMeters line(shared);

  project::Project project;
  for (const char* id : {"ref", "live", "absent"}) {
    project::Tag t = tarveloquin::testing::PolledTag(id, "energy", "float64");
    t.source.deviceId = id;
    t.pollIntervalMs = 20;  // a new telegram as soon as the last one is 750 ms old
    project.tags.push_back(t);
  }
  auto meter = [](std::string id, std::string port, std::int64_t address, std::int64_t timeoutMs) {
    project::Device d = MbusDevice(std::move(port), address);
    d.id = d.name = std::move(id);
    d.limits.timeoutMs = timeoutMs;
    return d;
  };
  project::Device absent = meter("absent", shared.Path(), 6, 300);
  absent.limits.reconnectIntervalMs = 10000;  // no second attempt within the window
  sources::Deps deps;
  linkstream::FileLines(deps.services);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(
      MbusKind(), project,
      {meter("ref", own.Path(), 5, 2000), meter("live", shared.Path(), 5, 2000), absent}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());

  // The window opens 2 s after the absent meter was first asked, when its attempt would be over
  // with the form's time-out; the rates are measured over it as it passes.
  std::optional<Steady::time_point> asked;
  tarveloquin::testing::WaitUntil([&] {
    for (const SeenFrame& f : line.Seen()) {
      if (f.address == 6) {
        asked = f.at;
        return true;
      }
    }
    return false;
  });
  const Steady::time_point from = asked.value_or(Steady::now()) + 2s;
  const Steady::time_point to = from + 6s;
  if (asked) std::this_thread::sleep_until(to);
  (*driver)->Close();
  alone.Stop();
  line.Stop();
  ASSERT_TRUE(asked) << "the absent meter was never asked";
  const std::vector<SeenFrame> seen = line.Seen();

  const double ownRate = RequestRate(alone.Seen(), 5, from, to);
  const double liveRate = RequestRate(seen, 5, from, to);
  ASSERT_GT(ownRate, 0.8);  // a telegram every 750 ms and a little
  EXPECT_GE(liveRate, 0.9 * ownRate) << liveRate << " vs " << ownRate << " requests a second";

  // SND_NKE and one repeat once the late answer can no longer come; the next comes 8.1 s after
  // the second silence at the earliest, past the window.
  std::vector<Steady::time_point> tries;
  for (const SeenFrame& f : seen) {
    if (f.address == 6) tries.push_back(f.at);
  }
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_GE(tries[1] - tries[0], 850ms);
  EXPECT_LT(tries[1] - tries[0], 2000ms);
  auto last = emitted.Last("absent");
  ASSERT_TRUE(last);
  EXPECT_NE(last->error.find("within 300 ms"), std::string::npos) << last->error;
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus

// Host Link controllers on a pseudo terminal, their frames built here from the published C-mode
// layout ("@", unit, header code, end code, data, FCS, "*", CR) rather than by our encoder:
// answers that come just after the time-out, noise ahead of answers, and two units sharing one
// port. No read may ever give another word's (or another unit's) value.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "protocols/hostlink/client.hpp"
#include "protocols/hostlink/driver.hpp"
#include "protocols/hostlink/test_frames.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_silent.hpp"
#include "protocols/linkstream/test_station.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::hostlink {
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
  const std::size_t cr = p.find('\r');
  return cr == std::string_view::npos ? 0 : cr + 1;
}

// Data memory word w of unit u holds u * 1000 + w.
std::uint16_t WordOf(int unit, int word) { return static_cast<std::uint16_t>(unit * 1000 + word); }

// The answer to an RD request "@uuRDwwwwcccc..." of unit `only` (any unit when negative); none
// to another unit's request or another command.
std::string ReadAnswer(std::string_view request, int only = -1) {
  if (request.size() < 17 || request.substr(3, 2) != "RD") return {};
  const int unit = std::stoi(std::string(request.substr(1, 2)));
  if (only >= 0 && unit != only) return {};
  const int word = std::stoi(std::string(request.substr(5, 4)));
  const int count = std::stoi(std::string(request.substr(9, 4)));
  std::string text = fmt::format("{:02d}RD00", unit);
  for (int i = 0; i < count; ++i) text += fmt::format("{:04X}", WordOf(unit, word + i));
  return UnitFrame(text);
}

auto Kind() { return linkstream::LinePolledWords(Driver()); }

// The controller answers every third request 50 ms after the client's time-out, the others
// after 150 ms: the late answer reaches the line while the client waits for its next answer.
TEST(HostLinkLine, AnAnswerJustAfterTheTimeOutIsNeverTakenForTheNext) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  PtyStation controller(pty, CutLine, [](std::string_view request, int n) {
    return PtyStation::Answer{.bytes = ReadAnswer(request), .delay = n % 3 == 1 ? 550ms : 150ms};
  });
  Client client({.serialPort = pty.Path(), .timeout = 500ms});
  base::Context ctx;
  int good = 0;
  for (int i = 0; i < 6; ++i) {
    const int word = i % 2 == 0 ? 100 : 200;
    auto r = client.ReadWords(ctx, {"D", word}, 1);
    if (!r) continue;
    ++good;
    EXPECT_EQ(*r, std::vector<std::uint16_t>{WordOf(0, word)}) << "read " << i << " of D" << word;
  }
  EXPECT_GE(good, 3);
}

// Noise on the line garbles answers: the tags read TIMEOUT, BAD or DISCONNECTED then, never a
// wrong GOOD value.
TEST(HostLinkLine, NoiseOnTheLineNeverGivesAWrongValue) {
  struct Case {
    std::string name;
    bool bursts;      // a burst of noise well ahead of every 7th answer
    bool continuous;  // random bytes at 2 KB/s all along
  };
  const Case cases[] = {{"bursts", true, false}, {"continuous", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    std::mt19937 rng(7);
    PtyStation controller(pty, CutLine, [&](std::string_view request, int n) {
      PtyStation::Answer a{.bytes = ReadAnswer(request), .delay = 100ms};
      if (c.bursts && n % 7 == 0) {
        a.noise = "@" + RandomBytes(rng, 1 + rng() % 24) + "\r";  // a garbled frame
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
    project.tags = {PolledTag("a", "D100", "uint16"), PolledTag("b", "D200", "uint16")};
    project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
    d.serialPort = pty.Path();
    d.baud = 9600;
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    auto driver = tarveloquin::testing::NewDriver(Kind(), project, {d});
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    (*driver)->Start(base::Context(), emitted.Fn());
    if (c.bursts) {
      EXPECT_TRUE(WaitUntil(
          [&] { return GoodCount(emitted, "a") >= 6 && GoodCount(emitted, "b") >= 6; }, 30s));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return controller.Requests() >= 8; }, 30s));
    }
    (*driver)->Close();
    quiet = true;
    noise.join();
    ExpectOnlyRightValues(emitted, {{"a", WordOf(0, 100)}, {"b", WordOf(0, 200)}});
  }
}

// Units 5 and 6 on one port, polled by the registered kind with the run's table of lines: both
// share the port without a disconnect, and each tag reads its own unit's word.
TEST(HostLinkLine, TwoUnitsShareOnePort) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  PtyStation units(pty, CutLine, [](std::string_view request, int) {
    std::string answer = ReadAnswer(request, 5);
    if (answer.empty()) answer = ReadAnswer(request, 6);
    return PtyStation::Answer{.bytes = answer, .delay = 2ms};
  });
  project::Project project;
  project.tags = {PolledTag("five", "D100", "uint16"), PolledTag("six", "D100", "uint16")};
  project.tags[1].source.deviceId = "plc6";
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
  d.serialPort = pty.Path();
  d.baud = 9600;
  d.unitId = 5;
  auto line = linkstream::TwoStationsOnOneLine(d, "plc6", 6);
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewDriver(Kind(), project, line.devices, line.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(WaitUntil(
      [&] { return GoodCount(emitted, "five") >= 10 && GoodCount(emitted, "six") >= 10; }, 20s));
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 1u);  // one port, two devices
  (*driver)->Close();
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 0u);
  ExpectOnlyRightValues(emitted, {{"five", WordOf(5, 100)}, {"six", WordOf(6, 100)}});
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    EXPECT_EQ(v.quality.Text(), tags::kGood) << v.tagId << ": " << v.error;
  }
}

// Unit 6 of the line is not there: it gives the line back and is backed off, and only its own
// next request waits for its late answer (a reply names its unit); unit 5 keeps at least 0.9 of
// its readings alone.
TEST(HostLinkLine, ASilentUnitCostsTheLiveOneLittle) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 100);
  d.baud = 9600;
  d.unitId = 5;
  linkstream::ExpectLiveKeepsItsRate(
      Kind(), {.live = d,
               .silentUnit = 6,
               .address = "D100",
               .dataType = "uint16",
               .liveValue = static_cast<double>(WordOf(5, 100)),
               .peer = [](const TestPty& pty) -> std::shared_ptr<void> {
                 return std::make_shared<PtyStation>(
                     pty, CutLine, [](std::string_view request, int) {
                       return PtyStation::Answer{.bytes = ReadAnswer(request, 5), .delay = 2ms};
                     });
               }});
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink

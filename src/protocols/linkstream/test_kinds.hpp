// The kind table of a serial driver: each fault of a station on a pseudo terminal, through the
// registered kind (its poller, client and the line), with what the failed read says of the device
// and what its tag shows. The protocol gives how its requests are cut and what its station says
// in each fault; the faults and what they must tell are the same for every serial driver, so a
// client that words a fault apart from the others fails its row.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/project.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_station.hpp"
#include "sources/polled.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::linkstream {

// What the station does with a request.
enum class Fault {
  kAnswer,     // answers it
  kRefuse,     // answers with its own refusal (an error code)
  kSilent,     // says nothing
  kLate,       // answers after the client's time-out
  kSpoiled,    // answers with a frame whose check does not match
  kOtherUnit,  // answers as another station, well framed
  kHangUp,     // the port goes away at the request (an adapter pulled out)
};

struct SerialKinds {
  // The device (protocol, unit, a time-out of some 300 ms; its port is set here) and its tag.
  project::Device device;
  project::Tag tag;
  PtyStation::Cut cut;
  // The station's bytes for `request`: its answer, its refusal, and its answer as another
  // station. The spoiled answer is the answer with its last check byte changed unless `spoil`
  // is set. A protocol whose station has no address (a point-to-point port) leaves `otherUnit`
  // empty, and its rows are left out.
  std::function<std::string(std::string_view request)> answer, refuse, otherUnit, spoil;
};

struct SerialKindRow {
  std::string fault;
  Fault play;
  sources::Heard heard;
  std::string_view quality;
};

// What every serial driver tells of each fault. A silent station gives the line back (its poller
// backs it off as for a lost link), so silence, a late answer and another station's reply read as
// the link down; a reply whose check fails proves no more than silence (the link is kept, the
// line settles); a hang-up of the port is the link lost.
inline std::vector<SerialKindRow> SerialKindRows() {
  using sources::Heard;
  return {
      {"answers", Fault::kAnswer, Heard::kAnswered, tags::kGood},
      {"refuses", Fault::kRefuse, Heard::kAnswered, tags::kBad},
      {"answers after a refusal", Fault::kAnswer, Heard::kAnswered, tags::kGood},
      {"silent", Fault::kSilent, Heard::kLinkDown, tags::kDisconnected},
      {"answers after its silence", Fault::kAnswer, Heard::kAnswered, tags::kGood},
      {"answers late", Fault::kLate, Heard::kLinkDown, tags::kDisconnected},
      {"answers after its late answer", Fault::kAnswer, Heard::kAnswered, tags::kGood},
      {"spoiled answer", Fault::kSpoiled, Heard::kSilent, tags::kTimeout},
      {"answers after a spoiled answer", Fault::kAnswer, Heard::kAnswered, tags::kGood},
      {"another station answers", Fault::kOtherUnit, Heard::kLinkDown, tags::kDisconnected},
      {"answers after another station", Fault::kAnswer, Heard::kAnswered, tags::kGood},
      {"the port goes away at the request", Fault::kHangUp, Heard::kLinkDown, tags::kDisconnected},
  };
}

// Plays `rows` on one pseudo terminal, then, on a fresh one, a port that goes away while idle.
template <typename Config>
void CheckSerialKinds(const sources::DriverKind<Config>& kind, const SerialKinds& c,
                      const std::vector<SerialKindRow>& rows = SerialKindRows()) {
  using namespace std::chrono_literals;
  const auto timeout = std::chrono::milliseconds(c.device.limits.timeoutMs);
  const auto spoiled = [&c](std::string_view request) {
    if (c.spoil) return c.spoil(request);
    std::string bytes = c.answer(request);
    if (!bytes.empty()) bytes[bytes.size() - 1] = static_cast<char>(bytes.back() ^ 0x5A);
    return bytes;
  };
  const auto run = [&](const std::vector<tarveloquin::testing::KindRow>& played, TestPty& pty,
                       std::atomic<Fault>& play) {
    PtyStation station(pty, c.cut, [&](std::string_view request, int) -> PtyStation::Answer {
      switch (play.load()) {
        case Fault::kAnswer:
          return {.bytes = c.answer(request), .delay = 5ms};
        case Fault::kRefuse:
          return {.bytes = c.refuse(request), .delay = 5ms};
        case Fault::kSilent:
          return {};
        case Fault::kLate:
          return {.bytes = c.answer(request), .delay = timeout + timeout / 3};
        case Fault::kSpoiled:
          return {.bytes = spoiled(request), .delay = 5ms};
        case Fault::kOtherUnit:
          return {.bytes = c.otherUnit(request), .delay = 5ms};
        case Fault::kHangUp:
          pty.Hang();  // on the station's own task, which reads the terminal
          return {};
      }
      return {};
    });
    project::Device d = c.device;
    d.serialPort = pty.Path();
    project::Project project;
    project.devices = {d};
    project.tags = {c.tag};
    auto driver = tarveloquin::testing::NewDriver(kind, project, {d});
    ASSERT_TRUE(driver) << driver.error().Message();
    tarveloquin::testing::CheckKinds(**driver, d.id, c.tag, played, 4s);
    (*driver)->Close();
  };
  {
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    std::atomic<Fault> play{Fault::kAnswer};
    std::vector<tarveloquin::testing::KindRow> played;
    for (const SerialKindRow& row : rows) {
      if (row.play == Fault::kOtherUnit && !c.otherUnit) continue;
      played.push_back({row.fault, [&play, f = row.play] { play = f; }, row.heard, row.quality});
    }
    run(played, pty, play);
  }
  // The port goes away between two reads: the next read finds it gone.
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::atomic<Fault> play{Fault::kAnswer};
  std::atomic<bool> hung{false};
  run({{"answers", nullptr, sources::Heard::kAnswered, tags::kGood},
       {"the port went away while idle",
        [&] {
          play = Fault::kHangUp;  // a request still sent finds no one either
          if (!hung.exchange(true)) pty.Hang();
        },
        sources::Heard::kLinkDown, tags::kDisconnected}},
      pty, play);
}

}  // namespace tarveloquin::protocols::linkstream

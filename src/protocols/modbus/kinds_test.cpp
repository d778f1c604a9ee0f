// Every way a Modbus TCP device can fail a read, through the real client (bus, link and poller)
// against a device whose bytes the test writes: the kind of the error, which the poller and the
// engine's fault rules read, and what the tag shows. A failure whose error carries none of the
// kinds the rules read (time-out, lost link, the device's refusal, a spoiled answer) fails here.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "protocols/modbus/test_raw_server.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace kinds {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::ReadRequest;
using testing::Send;

std::uint16_t TransactionOf(const Bytes& request) {
  return static_cast<std::uint16_t>(request[0] << 8 | request[1]);
}

struct Row {
  const char* name;
  // How the device serves its one connection (none: nothing listens).
  std::function<void(int)> serve;
  ErrorKind kind;
  const char* rule;
  std::string_view quality;
};

TEST(ModbusKinds, EveryFailureHasAKindAndATagQuality) {
  const Row rows[] = {
      {"never answers",
       [](int c) {
         ReadRequest(c);
         ReadRequest(c);  // until the client goes away
       },
       ErrorKind::kTimeout, "time-out", tags::kTimeout},
      {"ends the link at the request", [](int c) { ReadRequest(c); }, ErrorKind::kClosed,
       "link lost", tags::kDisconnected},
      {"refuses the register",
       [](int c) {
         const Bytes req = ReadRequest(c);
         if (req.empty()) return;
         Send(c, EncodeMBAP(TransactionOf(req), 1, Bytes{0x83, 0x02}));
         ReadRequest(c);
       },
       ErrorKind::kException, "refused", tags::kBad},
      {"answers what is not Modbus TCP",
       [](int c) {
         ReadRequest(c);
         Send(c, Bytes{0x00, 0x01, 0x00, 0x07, 0x00, 0x03, 0x01, 0x03, 0x00});
         ReadRequest(c);
       },
       ErrorKind::kInvalid, "spoiled", tags::kBad},
      {"answers with the wrong byte count",
       [](int c) {
         const Bytes req = ReadRequest(c);
         if (req.empty()) return;
         Send(c, EncodeMBAP(TransactionOf(req), 1, Bytes{0x03, 0x04, 0x00, 0x2A}));
         ReadRequest(c);
       },
       ErrorKind::kInvalid, "spoiled", tags::kBad},
      {"answers with another function",
       [](int c) {
         const Bytes req = ReadRequest(c);
         if (req.empty()) return;
         Send(c, EncodeMBAP(TransactionOf(req), 1, Bytes{0x04, 0x02, 0x00, 0x2A}));
         ReadRequest(c);
       },
       ErrorKind::kInvalid, "spoiled", tags::kBad},
      {"refuses the connection", nullptr, ErrorKind::kRefused, "link lost", tags::kDisconnected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int port = 0;
    std::optional<RawServer> server;
    if (row.serve) {
      server.emplace(row.serve);
      port = server->Port();
    } else {
      port = tarveloquin::testing::FreePort();
    }
    // The bus's own read: the error's kind and what the rules make of it.
    {
      Manager manager;
      auto bus = manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = port});
      ASSERT_TRUE(bus);
      const ReadReply r = (*bus)->Read({}, 1, 3, 0, 1, {.timeout = 300ms});
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error->kind, row.kind) << r.error->msg;
      EXPECT_EQ(testing::RuleKind(ToError(*r.error)), row.rule) << r.error->msg;
      manager.Release(*bus);
    }
    // The poller's first value of the tag, from a device that fails the same way.
    if (row.serve) server.emplace(row.serve);
    const int pollPort = row.serve ? server->Port() : port;
    const tags::Value first = testing::FirstValue(testing::TcpDevice("d", pollPort, 1));
    EXPECT_EQ(first.quality, row.quality) << first.error;
    EXPECT_FALSE(first.error.empty());
  }
}

// A device that takes every link and ends it at once, before any request: the poller dials it at
// its back-off's pace, never once a read, whatever pacing the reads have.
TEST(ModbusKinds, ADeviceThatEndsEveryLinkAtOnceIsDialledAtTheBackOffsPace) {
  for (const int minIntervalMs : {0, 20}) {
    SCOPED_TRACE(minIntervalMs);
    std::atomic<int> dials{0};
    RawServer server([&](int) { ++dials; }, 100'000);
    project::Project project;
    project.devices = {testing::TcpDevice("d", server.Port(), 1)};
    project.devices[0].limits.minRequestIntervalMs = minIntervalMs;
    for (int address : {0, 1}) {
      project::Tag t;
      t.tagId = "t" + std::to_string(address);
      t.name = t.tagId;
      t.enabled = true;
      t.source = {.deviceId = "d", .registerType = "holding", .address = address, .quantity = 1};
      t.dataType = "uint16";
      t.pollIntervalMs = 100;
      project.tags.push_back(t);
    }
    Manager manager;
    auto source = NewSource(manager, project, {});
    source->Start({}, [](tags::Value) {});
    constexpr auto kRun = 2s;
    std::this_thread::sleep_for(kRun);  // spans the count; synchronises nothing
    source->Close();
    // The back-off runs 200 ms to 400 ms: about 6 dials in 2 s; a dial a read would be hundreds.
    EXPECT_GE(dials.load(), 2);
    EXPECT_LE(dials.load(), 14) << dials.load() << " dials in 2 s";
  }
}

}  // namespace kinds
}  // namespace
}  // namespace tarveloquin::protocols::modbus

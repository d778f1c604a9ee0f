#include "protocols/roc/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/roc/settings.hpp"
#include "protocols/roc/test_device.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"
#include "support/type_spellings.hpp"

namespace tarveloquin::protocols::roc {
namespace {

using namespace std::chrono_literals;

project::Device RocDevice(std::string host, std::string serialPort, std::int64_t unitId) {
  project::Device d;
  d.name = "flow";
  d.protocol = "emerson-roc";
  d.host = std::move(host);
  d.serialPort = std::move(serialPort);
  d.unitId = unitId;
  return d;
}

TEST(RocDriver, DeviceSettings) {
  project::Device tcp = RocDevice("10.0.0.5", "", 0);
  auto c = ConfigOf(tcp);
  ASSERT_TRUE(c);
  const Config t = WithDefaults(*c);
  EXPECT_EQ(t.mode, "tcp");
  EXPECT_EQ(t.port, 4000);
  EXPECT_EQ(t.unit, 1);
  EXPECT_EQ(t.group, 2);
  EXPECT_EQ(t.hostUnit, 1);
  EXPECT_EQ(t.hostGroup, 0);
  EXPECT_TRUE(t.op.empty());
  EXPECT_EQ(t.timeout, 5s);
  EXPECT_EQ(LinkOf(tcp), "10.0.0.5:4000");

  project::Device serial = RocDevice("10.0.0.5", " /dev/ttyS1 ", 7);
  project::SetOwn(serial, kGroupKey, 3);
  project::SetOwn(serial, kPlusKey, true);
  serial.parity = "even";  // not used: the line runs 8N1
  serial.limits.timeoutMs = 750;
  auto s = ConfigOf(serial);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mode, "serial");
  EXPECT_EQ(s->serialPort, " /dev/ttyS1 ");  // as configured
  EXPECT_EQ(s->baud, 9600);
  EXPECT_EQ(s->parity, "");
  EXPECT_EQ(s->group, 3);
  EXPECT_TRUE(s->plus);
  EXPECT_EQ(s->timeout, 750ms);
  EXPECT_EQ(LinkOf(serial), " /dev/ttyS1 ");

  project::Device blank = RocDevice("h", "   ", 300);
  blank.limits.timeoutMs = -4;
  auto b = ConfigOf(blank);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->mode, "tcp");
  EXPECT_EQ(b->unit, 300);  // refused at connect
  EXPECT_EQ(b->timeout, 5s);
  EXPECT_EQ(LinkOf(blank), "h:4000");
}

TEST(RocDriver, TypesOfTags) {
  struct Case {
    std::string dataType;
    std::string roc;
  };
  for (const Case& c : std::vector<Case>{{"bit", "bool"},
                                         {"BOOL", "bool"},
                                         {"ascii", "string"},
                                         {"hex", "string"},
                                         {"int16", "int16"},
                                         {"UInt16", "uint16"},
                                         {"int32", "int32"},
                                         {"uint32", "uint32"},
                                         {"float64", "double"},
                                         {"float32", "float"},
                                         {"int64", "float"},
                                         {"", "float"}}) {
    EXPECT_EQ(RocType(c.dataType), c.roc) << c.dataType;
  }
  project::Tag tag = testing::PolledTag("t", " 46 , 0 , 3 ", "uint16");
  auto p = ParamOf(tag);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tlp, (TLP{46, 0, 3}));
  EXPECT_EQ(p->type, "uint16");
  EXPECT_EQ(p->length, 0);
  tag.source.path = "46,0";
  EXPECT_FALSE(ParamOf(tag));
}

// Every spelling of a type that validation accepts (case, white space, aliases) reads as its
// canonical name does.
TEST(RocDriver, EverySpellingOfATypeGivesItsRocType) {
  tarveloquin::testing::ExpectEverySpellingAlike([](std::string_view t) { return RocType(t); });
}

TEST(RocDriver, RegisteredWithItsAddressCheckAndForm) {
  EXPECT_TRUE(sources::Supported("emerson-roc"));
  auto d = project::FindProtocol("emerson-roc");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->awaitingDriver);
  project::Tag tag;
  tag.source.path = "1,2";
  auto st = d->checkAddress(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "roc: TLP \"1,2\" must be \"type,logical,parameter\"");
  tag.source.path = "46,0,0";
  EXPECT_TRUE(d->checkAddress(tag));
  auto desc = adapter::Lookup("emerson-roc");
  ASSERT_TRUE(desc);
  EXPECT_TRUE(desc->capabilities.write);
  std::vector<std::string> keys;
  for (const auto& f : desc->configSchema) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "serialPort", "baud", "unitId",
                                            "rocGroup", "rocPlus", "limits.timeoutMs"}));
}

// Numbers read by the parameter's type: a single-precision float reads with the seven digits it
// carries (as a float32 register tag does), a double and the integers as they stand.
TEST(RocDriver, ReadsByType) {
  std::mutex mu;
  Bytes answer;  // the value bytes of the next read's answer
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    for (;;) {
      auto req = testdevice::ReadRequest([&](std::size_t n) { return s.Read(n); });
      if (!req || req->data.size() < 4) return;
      const TLP t{req->data[1], req->data[2], req->data[3]};
      std::lock_guard lock(mu);
      s.Send(testdevice::Answer(1, 2, kOpRead, testdevice::ReadAnswerData(t, answer)));
    }
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  base::Context ctx;
  struct Case {
    std::string type;
    std::string bytes;  // little-endian, as the device sends them
    double want;
  };
  const std::vector<Case> cases = {
      {"float", "14 AE 6B 41", 14.73},
      {"float", "7B 14 48 42", 50.02},
      {"float", "CD CC CC 3D", 0.1},
      {"float", "25 52 9A 44", 1234.567},
      {"float", "7B 14 48 C2", -50.02},
      {"float", "95 BF D6 33", 1e-7},
      {"float", "9E C9 7F 7F", 3.4e38},
      {"float", "00 00 00 00", 0},
      {"double", "C3 F5 28 5C 8F 02 49 40", 50.02},
      {"double", "00 00 00 80 C2 75 2D 40", 14.729999542236328},
      {"int32", "FE FF FF FF", -2},
      {"uint16", "FF FF", 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.bytes);
    {
      std::lock_guard lock(mu);
      answer = tarveloquin::testing::BytesFromHex(c.bytes);
    }
    auto got = ReadValue(ctx, client, Param{.tlp = {46, 0, 0}, .type = c.type});
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_NE(got->Double(), nullptr);
    EXPECT_EQ(*got->Double(), c.want);
  }
}

// Writes by the parameter's type: what each type takes, and the refusals, nothing sent for them.
TEST(RocDriver, WritesByType) {
  std::mutex mu;
  std::vector<Message> seen;
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    for (;;) {
      auto req = testdevice::ReadRequest([&](std::size_t n) { return s.Read(n); });
      if (!req) return;
      {
        std::lock_guard lock(mu);
        seen.push_back(*req);
      }
      s.Send(testdevice::Answer(1, 2, kOpWrite, {}));
    }
  });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  base::Context ctx;
  struct Case {
    std::string type;
    base::Json value;
    std::string sent;  // the value bytes; empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bool", 0.5, "01", ""},
      {"bool", false, "00", ""},
      {"float", true, "00 00 80 3F", ""},
      {"int16", -2, "FE FF", ""},
      {"string", "ABCDEFGHIJKL", "41 42 43 44 45 46 47 48 49 4A 4B 4C", ""},
      {"string", 5, "", "46,0,0 needs text, got 5"},
      {"bool", "on", "", "46,0,0 needs true or false, got on"},
      {"int32", "12", "", "46,0,0 needs a number, got 12"},
      {"uint16", 65536, "", "roc: 46,0,0: 65536 does not fit a uint16 parameter"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    auto st = WriteValue(ctx, client, Param{.tlp = {46, 0, 0}, .type = c.type}, c.value);
    std::lock_guard lock(mu);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.type << ": " << st.error().Message();
      ASSERT_EQ(seen.size(), ++sent);
      EXPECT_EQ(base::HexSpaced(std::span(seen.back().data).subspan(4)), c.sent) << c.type;
    } else {
      ASSERT_FALSE(st) << c.type;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_EQ(seen.size(), sent);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::roc

namespace tarveloquin::protocols::roc {
namespace {

// Two units on one pseudo terminal, polled by the registered kind with the run's table of lines:
// both devices share the port, each tag gets its own unit's value, and a write goes to its unit.
TEST(RocPoll, UnitsShareTheRunsLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread units([&] {
    while (!stop) {
      auto req = testdevice::PtyRequest(pty, 200ms);
      if (!req || req->data.size() < 4) continue;
      if (req->opcode == kOpWrite) {
        if (req->dstUnit == 2 && req->data.size() == 6 && req->data[4] == 0x39) ++writes;
        testdevice::PtySend(pty, testdevice::Answer(req->dstUnit, 2, kOpWrite, {}));
        continue;
      }
      const TLP t{req->data[1], req->data[2], req->data[3]};
      const int v = req->dstUnit * 1000;
      testdevice::PtySend(pty, testdevice::Answer(req->dstUnit, 2, kOpRead,
                                                  testdevice::ReadAnswerData(
                                                      t, {static_cast<std::uint8_t>(v),
                                                          static_cast<std::uint8_t>(v >> 8)})));
    }
  });
  project::Project project;
  project.tags = {testing::PolledTag("flow", "46,0,0", "int16"),
                  testing::PolledTag("level", "46,0,1", "uint16")};
  project.tags[1].source.deviceId = "plc2";
  project::Device a = testing::PolledDevice("emerson-roc", 2000);
  a.serialPort = pty.Path();
  a.unitId = 1;
  auto line = linkstream::TwoStationsOnOneLine(a, "plc2", 2);
  testing::Emitted emitted;  // outlives the driver
  auto driver = testing::NewDriver(RocKind(), project, line.devices, line.deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  const bool seen = testing::WaitUntil([&] {
    auto flow = emitted.Last("flow");
    auto level = emitted.Last("level");
    return flow && flow->Number() == 1000 && level && level->Number() == 2000;
  });
  EXPECT_TRUE(seen) << (emitted.Last("flow") ? emitted.Last("flow")->error : "no flow");
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path());
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 1u);  // one port, two devices
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->CanWrite());
  auto st = writer->Write(base::Context(), {.tag = project.tags[1], .value = 12345});
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_EQ(writes.load(), 1);
  (*driver)->Close();
  stop = true;
  units.join();
  EXPECT_EQ(linkstream::LinesOf(line.deps.services)->Size(), 0u);  // the last release closed it
}

}  // namespace
}  // namespace tarveloquin::protocols::roc

// The driver's device settings and the registered kind on the generic poller against a scripted
// CPU that answers every symbol it knows.
#include "protocols/s7plus/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "project/catalogue.hpp"
#include "project/device.hpp"
#include "protocols/isotcp/isotcp.hpp"
#include "support/emitted.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::s7plus {
namespace {

using tarveloquin::testing::Emitted;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

TEST(S7PlusDriver, DeviceSettingsAndLink) {
  project::Device d;
  d.host = " 10.0.0.5 ";
  ASSERT_TRUE(ConfigOf(d).has_value()) << ConfigOf(d).error().Message();
  const Config c0 = WithDefaults(*ConfigOf(d));
  const Config* c = &c0;
  EXPECT_EQ(c->port, 102);
  EXPECT_EQ(c->slot, 1);
  EXPECT_EQ(c->remoteTsap, 0x0301);
  EXPECT_EQ(c->localTsap, 0x0100);
  EXPECT_EQ(LinkOf(*c), "10.0.0.5:102");
  const std::pair<std::int64_t, base::Duration> timeouts[] = {{0, 5s}, {-3, 5s}, {250, 250ms}};
  for (const auto& [ms, want] : timeouts) {
    d.limits.timeoutMs = ms;
    EXPECT_EQ(WithDefaults(*ConfigOf(d)).timeout, want) << ms;
  }
  d.rack = 1;
  d.slot = 2;
  d.port = 1102;
  EXPECT_EQ(WithDefaults(*ConfigOf(d)).remoteTsap, 0x0322);
  EXPECT_EQ(LinkOf(*ConfigOf(d)), "10.0.0.5:1102");
  // Out of the TSAP's range: the device reads, its client refuses to connect.
  d.rack = 8;
  ASSERT_TRUE(ConfigOf(d).has_value());
  Client client(*ConfigOf(d));
  EXPECT_EQ(client.Connect({}).error().Message(), "rack must be 0-7");
  d.host = "";
  EXPECT_EQ(ConfigOf(d).error().Message(), "host / IP is required");
}

// A CPU that knows a few symbols, each with its value item; any other symbol gets status 0x13.
class FakeCpu {
 public:
  explicit FakeCpu(std::map<std::string, Bytes> values) : values_(std::move(values)) {}

  void Serve(PeerSession& s) {
    if (!s.ReadTpkt()) return;
    s.Send(Bytes{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00});
    while (auto req = s.ReadTpkt()) {
      const Bytes data(req->begin() + 11, req->end() - 4);
      Bytes reply{0x32,    0x00,    0x00, data[3], data[4], 0x00, 0x00,
                  data[7], data[8], 0x00, 0x00,    0x00,    0x07};
      if (data[4] == 0x4C) {
        // One item: count 1, the symbol's length and bytes.
        const std::string symbol(data.begin() + 15, data.begin() + 15 + data[14]);
        auto it = values_.find(symbol);
        if (it == values_.end()) {
          reply.push_back(0x13);
        } else {
          reply.push_back(0x00);
          reply.insert(reply.end(), it->second.begin(), it->second.end());
        }
      }
      s.Send(isotcp::DataPacket(BuildTelegram(0x02, reply)));
    }
  }

 private:
  std::map<std::string, Bytes> values_;
};

// A REAL, an LREAL, a BOOL, a DINT and a UDINT read by symbol into values of their own kind; an
// "ascii" tag and a symbol the CPU lacks read BAD; writes are refused; DISCONNECTED once the CPU
// goes away.
TEST(S7PlusDriver, PollsBySymbolAndNeverWrites) {
  FakeCpu cpu({{"Motor.Speed", {0x00, 0x0E, 0x42, 0x28, 0x00, 0x00}},
               {"\"Data\".Total", {0x00, 0x0F, 0x40, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
               {"Run", {0x00, 0x01, 0x01}},
               {"Count", {0x00, 0x08, 0x7F}},
               {"Big", {0x00, 0x04, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
               {"Name", {0x00, 0x13, 0x00}}});
  auto peer = std::make_unique<ScriptedPeer>([&](PeerSession& s) { cpu.Serve(s); });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer->Port(), 1000);
  project::Project project;
  project.tags = {PolledTag("speed", " Motor.Speed ", "float32"),
                  PolledTag("total", "\"Data\".Total", "FLOAT64"),
                  PolledTag("run", "Run", "bool"),
                  PolledTag("count", "Count", "int32"),
                  PolledTag("big", "Big", "uint32"),
                  PolledTag("name", "Name", "ascii"),
                  PolledTag("missing", "Nope", "int16")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledS7Plus(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    for (const char* id : {"speed", "total", "run", "count", "big", "name", "missing"}) {
      if (!emitted.Last(id)) return false;
    }
    return true;
  }));
  EXPECT_EQ(emitted.Last("speed")->value, tags::AnyValue(42.0));
  EXPECT_EQ(emitted.Last("speed")->quality, tags::kGood);
  EXPECT_TRUE(emitted.Last("speed")->raw.empty());
  EXPECT_EQ(emitted.Last("total")->value, tags::AnyValue(42.0));
  EXPECT_EQ(emitted.Last("run")->value, tags::AnyValue(true));
  EXPECT_EQ(emitted.Last("count")->value.GetKind(), tags::AnyValue::Kind::kInt);
  EXPECT_EQ(emitted.Last("count")->value, tags::AnyValue(-1));
  EXPECT_EQ(emitted.Last("big")->value.GetKind(), tags::AnyValue::Kind::kUint);
  EXPECT_EQ(emitted.Last("big")->value, tags::AnyValue(std::uint64_t{0xFFFFFFFF}));
  EXPECT_EQ(emitted.Last("name")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("name")->error, "unsupported type \"string\"");
  EXPECT_EQ(emitted.Last("missing")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("missing")->error, "s7plus: item error 0x13 for \"Nope\"");
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{}", d.port));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->CanWrite());
  sources::WriteRequest request{.tag = project.tags[3], .value = 5, .words = {0, 5}};
  EXPECT_FALSE(writer->Write(base::Context().WithTimeout(2s), request).has_value());

  peer.reset();
  EXPECT_TRUE(emitted.WaitForQuality("speed", tags::kDisconnected));
  (*driver)->Close();
}

// A path that is not a symbolic name stops the driver from being built.
TEST(S7PlusDriver, NonSymbolicPathsFailTheBuild) {
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, 1, 1000);
  for (const char* path : {"\"My DB\".Tag", "Motor-Speed", "1234"}) {
    project::Project project;
    project.tags = {PolledTag("t", path, "int16")};
    auto driver = tarveloquin::testing::NewPolledDriver(PolledS7Plus(), project, d);
    ASSERT_FALSE(driver.has_value()) << path;
    EXPECT_NE(driver.error().Message().find("is not a symbolic name"), std::string::npos)
        << driver.error().Message();
  }
}

// Validation refuses what the driver's build refuses, with the same words; an "ascii" tag passes
// (it reads BAD at run time).
TEST(S7PlusDriver, DescriptionChecksTheSymbol) {
  auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  ASSERT_TRUE(static_cast<bool>(description->checkAddress));
  EXPECT_TRUE(description->checkAddress(PolledTag("t", " \"MyDB\".MyTag ", "ascii")).has_value());
  EXPECT_EQ(description->checkAddress(PolledTag("t", "Motor-Speed", "int16")).error().Message(),
            "s7plus: \"Motor-Speed\" is not a symbolic name, e.g. \"MyDB\".MyTag or Motor.Speed");
}

}  // namespace
}  // namespace tarveloquin::protocols::s7plus

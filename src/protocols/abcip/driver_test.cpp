// The driver's device settings, its writes as the controller's own type, and the registered kind
// on the generic poller against the scripted controller.
#include "protocols/abcip/driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "project/device.hpp"
#include "protocols/abcip/test_controller.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

using tarveloquin::testing::Emitted;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

TEST(AbcipDriver, DeviceSettings) {
  project::Device d;
  d.host = " 10.0.0.5 ";
  d.slot = 3;
  auto c = ConfigOf(d);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(LinkOf(*c), "10.0.0.5:44818 slot 3");
  EXPECT_EQ(c->timeout, 3s);
  d.port = 2222;
  d.limits.timeoutMs = 500;
  c = ConfigOf(d);
  EXPECT_EQ(LinkOf(*c), "10.0.0.5:2222 slot 3");
  EXPECT_EQ(c->timeout, 500ms);
  d.slot = 32;
  EXPECT_EQ(ConfigOf(d).error().Message(), "backplane slot must be 0-31");
  d.slot = 0;
  d.host = " ";
  EXPECT_EQ(ConfigOf(d).error().Message(), "host or IP address is required");
}

struct AbcipRig {
  FakeController fake;
  ScriptedPeer peer{[this](PeerSession& s) { fake.Serve(s); }};
  Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s}};
};

sources::WriteRequest AbcipWrite(base::Json value, std::vector<std::uint16_t> words) {
  return {.value = std::move(value), .words = std::move(words)};
}

TEST(AbcipDriver, WriteReadsTheTypeThenWritesOneElement) {
  AbcipRig rig;
  rig.fake.Set("Level", kReal, {0, 0, 0, 0});
  const base::Context ctx;
  ASSERT_TRUE(WriteTag(ctx, rig.client, "Level", AbcipWrite(3.14, {0x4048, 0xF5C3})).has_value());
  const auto seen = rig.fake.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].embedded[0], kReadTagService);
  // Write Tag: service, path size, path of "Level" (8 bytes), REAL, count 1, the value.
  EXPECT_EQ(seen[1].embedded, (Bytes{0x4D, 0x04, 0x91, 0x05, 'L', 'e', 'v', 'e', 'l', 0x00, 0xCA,
                                     0x00, 0x01, 0x00, 0xC3, 0xF5, 0x48, 0x40}));
  EXPECT_EQ(rig.fake.Get("Level")->value, (Bytes{0xC3, 0xF5, 0x48, 0x40}));
  auto words = ReadTag(ctx, rig.client, "Level");
  ASSERT_TRUE(words.has_value()) << words.error().Message();
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{0x4048, 0xF5C3}));
}

TEST(AbcipDriver, WriteRefusalsSendNoWriteTag) {
  AbcipRig rig;
  rig.fake.Set("Pos", kStruct, {1, 2, 3, 4});
  rig.fake.Set("Small", kSint, {0});
  rig.fake.Set("Count", kDint, {0, 0, 0, 0});
  struct Case {
    std::string tag;
    sources::WriteRequest request;
    std::string error;
  };
  const Case cases[] = {
      {"Missing", AbcipWrite(1, {1}),
       "controllogix: CIP status 0x04: path segment error (tag may not exist)"},
      {"Pos", AbcipWrite(1, {1}),
       "tag Pos: the controller type STRUCT cannot be written by this runtime"},
      {"Small", AbcipWrite(200, {200}),
       "tag Small: the controller holds a SINT, which takes -128 to 127; the value gives 200"},
      {"Count", AbcipWrite(7, {7}),
       "tag Count: the controller holds a 4-byte DINT but the tag's data type gives 2 bytes; set "
       "the tag's data type to match"},
  };
  for (const Case& c : cases) {
    auto got = WriteTag(base::Context(), rig.client, c.tag, c.request);
    ASSERT_FALSE(got.has_value()) << c.tag;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  for (const SeenRequest& r : rig.fake.Seen()) EXPECT_EQ(r.embedded[0], kReadTagService);
  auto structRead = ReadTag(base::Context(), rig.client, "Pos");
  ASSERT_FALSE(structRead.has_value());
  EXPECT_EQ(structRead.error().Message(),
            "cannot read STRUCT: only atomic types are supported, not structures");
  EXPECT_TRUE(rig.client.Connected());
}

std::vector<const std::string*> Pointers(const std::vector<std::string>& names) {
  std::vector<const std::string*> out;
  for (const std::string& n : names) out.push_back(&n);
  return out;
}

std::vector<SeenRequest> Packets(FakeController& fake) {
  std::vector<SeenRequest> out;
  for (SeenRequest& r : fake.Seen()) {
    if (!r.embedded.empty() && r.embedded[0] == kMultipleServiceService) out.push_back(r);
  }
  return out;
}

// Several tags in one Multiple Service Packet: each tag's result is what reading it alone gives,
// a missing tag's CIP status, a structure's refusal and a name that is no tag path included.
TEST(AbcipDriver, ManyTagsInOnePacketKeepTheirOwnResults) {
  AbcipRig rig;
  rig.fake.Set("Count", kDint, {0x40, 0xE2, 0x01, 0x00});
  rig.fake.Set("Level", kReal, {0xC3, 0xF5, 0x48, 0x40});
  rig.fake.Set("Pos", kStruct, {1, 2, 3, 4});
  rig.fake.Set("Small", kSint, {0xFF});
  const std::vector<std::string> names = {"Count", "Missing", "Pos", "Level", "a..b", "Small"};
  const base::Context ctx;
  auto many = ReadTags(ctx, rig.client, Pointers(names));
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  const auto packets = Packets(rig.fake);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].embedded[6], 5);  // the five tags with a path
  const std::size_t before = rig.fake.Seen().size();
  ASSERT_EQ(many->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto alone = ReadTag(ctx, rig.client, names[i]);
    const auto& got = (*many)[i];
    ASSERT_EQ(got.has_value(), alone.has_value()) << names[i];
    if (alone) {
      EXPECT_EQ(*got, *alone) << names[i];
    } else {
      EXPECT_EQ(got.error().Message(), alone.error().Message()) << names[i];
    }
  }
  EXPECT_EQ((*many)[1].error().Message(),
            "controllogix: CIP status 0x04: path segment error (tag may not exist)");
  EXPECT_EQ(*(*many)[0], (std::vector<std::uint16_t>{0x0001, 0xE240}));
  EXPECT_EQ(rig.fake.Seen().size(), before + 5);  // "a..b" sends nothing alone either
}

// Tags that do not fit one unconnected message go in several packets, each within it, in the
// tags' order; a controller that finds a packet's reply too large gets it again in halves.
TEST(AbcipDriver, ManyTagsAreSplitToFitTheMessage) {
  struct Case {
    std::string name;
    std::size_t replyLimit;
    std::size_t minPackets;
  };
  const Case cases[] = {
      {"request size", kMaxUnconnectedMessage, 5},
      {"reply refused as too large", 100, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbcipRig rig;
    rig.fake.SetReplyLimit(c.replyLimit);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
      names.push_back(fmt::format("Conveyor_Section_Temperature_{:02}", i));
      rig.fake.Set(names.back(), kDint, {static_cast<std::uint8_t>(i), 0, 0, 0});
    }
    auto many = ReadTags(base::Context(), rig.client, Pointers(names));
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    ASSERT_EQ(many->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE((*many)[i].has_value()) << names[i] << ": " << (*many)[i].error().Message();
      EXPECT_EQ(*(*many)[i], (std::vector<std::uint16_t>{0, static_cast<std::uint16_t>(i)}));
    }
    const auto packets = Packets(rig.fake);
    EXPECT_GE(packets.size(), c.minPackets);
    for (const SeenRequest& p : packets) EXPECT_LE(p.embedded.size(), kMaxUnconnectedMessage);
    // Every tag went out, and only the packets refused as too large went out twice.
    std::size_t items = 0;
    for (const SeenRequest& r : rig.fake.Seen()) {
      items += r.embedded[0] == kMultipleServiceService ? r.embedded[6] : 1;
    }
    if (c.replyLimit == kMaxUnconnectedMessage) {
      EXPECT_EQ(items, names.size());
    }
    EXPECT_GE(items, names.size());
  }
}

// A controller that answers the packet with "service not supported", itself or through the
// module that routes to it (inside the Unconnected Send's reply): the poller logs it once, reads
// one tag per request from then on, and every tag keeps its own value or error.
TEST(AbcipDriver, AControllerRefusingThePacketIsReadOneTagPerRequest) {
  for (const bool routed : {false, true}) {
    SCOPED_TRACE(routed ? "in the Unconnected Send's reply" : "by the controller");
    FakeController fake;
    if (routed) {
      fake.SetOverride([](int, const SeenRequest& r) -> std::optional<Bytes> {
        if (r.embedded.empty() || r.embedded[0] != kMultipleServiceService) return std::nullopt;
        return RRDataReply(r.session, r.context, CipReplyOf(kUnconnectedSendService, 0x08, {}));
      });
    } else {
      fake.RefuseMultipleService();
    }
    fake.Set("Level", kReal, {0x00, 0x00, 0x20, 0x41});
    fake.Set("Small", kSint, {0xFF});
    ScriptedPeer peer([&](PeerSession& s) { fake.Serve(s); });
    project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 200);
    project::Project project;
    project.tags = {PolledTag("level", "Level", "float32"), PolledTag("small", "Small", "int16"),
                    PolledTag("missing", "Missing", "int32")};
    tarveloquin::testing::LogLines log;
    sources::Deps deps;
    deps.logf = log.Fn();
    const sources::PolledKind<Config, std::string> kind = PolledAbcip();
    auto driver = sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, deps);
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    Emitted emitted;
    (*driver)->Start(base::Context(), emitted.Fn());
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
      auto level = emitted.Last("level");
      auto small = emitted.Last("small");
      return level && small && level->Number() == 10.0 && small->Number() == -1.0 &&
             (*driver)->Status().at(0).cycles >= 2;
    }));
    (*driver)->Close();
    EXPECT_EQ(emitted.Last("missing")->error,
              "controllogix: CIP status 0x04: path segment error (tag may not exist)");
    EXPECT_EQ(log.Count(fmt::format("warning allen-bradley {}: the device refuses reads of several "
                                    "tags (controllogix: CIP status 0x08: service not supported); "
                                    "reading one tag per request",
                                    d.name)),
              1u)
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_EQ(Packets(fake).size(), 1u);
  }
}

// The registered kind on the generic poller: values decoded by data type (a SINT of -1 as int16
// reads -1), a write through the driver, and DISCONNECTED once the controller goes away.
TEST(AbcipDriver, PollsWritesAndReportsTheStop) {
  FakeController fake;
  fake.Set("Level", kReal, {0x00, 0x00, 0x20, 0x41});
  fake.Set("Small", kSint, {0xFF});
  fake.Set("Count", kDint, {0, 0, 0, 0});
  auto peer = std::make_unique<ScriptedPeer>([&](PeerSession& s) { fake.Serve(s); });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer->Port(), 500);
  project::Project project;
  project.tags = {PolledTag("level", " Level ", "float32"), PolledTag("small", "Small", "int16"),
                  PolledTag("count", "Count", "int32")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledAbcip(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto small = emitted.Last("small");
    return level && small && level->Number() == 10.0 && small->Number() == -1.0;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{} slot 0", d.port));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{
      .tag = project.tags[2], .value = 305419896, .words = {0x1234, 0x5678}};
  ASSERT_TRUE(writer->Write(base::Context().WithTimeout(5s), request).has_value());
  EXPECT_EQ(fake.Get("Count")->value, (Bytes{0x78, 0x56, 0x34, 0x12}));

  peer.reset();
  EXPECT_TRUE(emitted.WaitForQuality("level", tags::kDisconnected));
  (*driver)->Close();
}

// A connection test names the controller's product name as the controller gives it: bounded,
// its control characters escaped, so a hostile name can neither start a line of its own, drive a
// terminal nor fill the message.
TEST(AbcipDriver, AConnectionTestShowsTheProductNameBoundedAndEscaped) {
  FakeController fake;
  const std::string name = "L83E\n\x1b[2J" + std::string(80, 'A');
  fake.SetOverride([&](int, const SeenRequest& r) -> std::optional<Bytes> {
    if (r.embedded.empty() || r.embedded[0] != kGetAttributeAll) return std::nullopt;
    Bytes identity = {0x01, 0x00, 0x0E, 0x00, 0x5D, 0x00, 20,
                      11,   0x60, 0x30, 0x78, 0x56, 0x34, 0x12};
    identity.push_back(static_cast<std::uint8_t>(name.size()));
    identity.insert(identity.end(), name.begin(), name.end());
    return RRDataReply(r.session, r.context, CipReplyOf(kGetAttributeAll, 0, identity));
  });
  ScriptedPeer peer([&](PeerSession& s) { fake.Serve(s); });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
  project::Project project;
  auto driver = tarveloquin::testing::NewPolledDriver(PolledAbcip(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  auto probed = tarveloquin::testing::ProbeOnItsLink(**driver, d.id, 5s);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->what,
            "a read of its identity (L83E\\n\\x1b[2J" + std::string(55, 'A') + "...)");
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip

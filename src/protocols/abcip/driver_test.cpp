// The driver's device settings, its writes as the controller's own type, and the registered kind
// on the generic poller against the scripted controller.
#include "protocols/abcip/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>

#include "project/device.hpp"
#include "protocols/abcip/test_controller.hpp"
#include "support/emitted.hpp"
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

}  // namespace
}  // namespace tarveloquin::protocols::abcip

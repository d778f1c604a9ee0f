#include "protocols/gesrtp/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocols/gesrtp/test_plc.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

using tarveloquin::testing::PolledTag;

Item SrtpItem(std::string path, std::string type) {
  auto made = TagItem(PolledTag("t", std::move(path), std::move(type)));
  EXPECT_TRUE(made) << made.error().Message();
  return *made;
}

TEST(SrtpDriver, DeviceSettings) {
  project::Device bare;
  bare.host = " 10.0.0.7 ";
  auto c = ConfigOf(bare);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "10.0.0.7");
  EXPECT_EQ(c->port, 18245);
  EXPECT_EQ(c->timeout, base::Duration(3s));
  bare.host = "10.0.0.7";
  EXPECT_EQ(LinkOf(bare), "10.0.0.7:18245");
  project::Device set;
  set.host = "plc";
  set.port = 18000;
  set.limits.timeoutMs = 750;
  EXPECT_EQ(ConfigOf(set)->timeout, base::Duration(750ms));
  EXPECT_EQ(LinkOf(set), "plc:18000");
  set.port = 70000;
  EXPECT_FALSE(ConfigOf(set));
}

TEST(SrtpDriver, ReadsPointsAndWordsAsAsked) {
  SrtpMemory mem;
  mem.i[1] = 0x01;     // I9 on, I10 off
  mem.i[0] = 0x80;     // I8 on
  mem.r[99] = 0x0000;  // R100-R101: float32 10.0, low word first on the wire
  mem.r[100] = 0x4120;
  mem.r[0] = 0x4241;  // "AB" in R1
  mem.r[1] = 0x4443;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeSrtp(s, mem); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  base::Context ctx;
  struct Case {
    std::string path, type;
    std::vector<std::uint16_t> words;
    std::uint8_t code;
    std::uint16_t offset, length;
  };
  const Case cases[] = {
      {"I9", "bool", {1}, 0x10, 1, 1},
      {"I10", "bool", {0}, 0x10, 1, 1},
      {"%I8", "bit", {1}, 0x10, 0, 1},
      {"I1", "uint16", {0x0180}, 0x10, 0, 2},
      {"R100", "float32", {0x0000, 0x4120}, 0x08, 99, 2},
      // One word asked, one word used, although the header carries eight octets.
      {"R1", "ascii", {0x4241}, 0x08, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto words = ReadTag(ctx, client, SrtpItem(c.path, c.type));
    ASSERT_TRUE(words) << words.error().Message();
    EXPECT_EQ(*words, c.words);
    std::lock_guard lock(mem.mu);
    const PeerBytes& req = mem.requests.back();
    EXPECT_EQ(req.size(), kHeaderSize);
    EXPECT_EQ(req[42], kServiceRead);
    EXPECT_EQ(req[43], c.code);
    EXPECT_EQ(SrtpLe16(req, 44), c.offset);
    EXPECT_EQ(SrtpLe16(req, 46), c.length);
  }
}

TEST(SrtpDriver, WritesWordsAndRefusesDiscreteMemory) {
  SrtpMemory mem;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeSrtp(s, mem); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  base::Context ctx;
  // Q3 is refused as read-only, and nothing reaches the controller.
  sources::WriteRequest on{.value = true, .words = {1}};
  auto q3 = WriteTag(ctx, client, SrtpItem("Q3", "bool"), on);
  ASSERT_FALSE(q3);
  EXPECT_EQ(q3.error().Message(),
            "read-only: the discrete areas (I, Q) are not written by this runtime; write a "
            "register instead");
  EXPECT_TRUE(base::Is(q3.error(), sources::kReadOnly));
  EXPECT_EQ(peer.Accepted(), 0);

  const Item r100 = SrtpItem("R100", "float32");
  EXPECT_EQ(WriteTag(ctx, client, r100, {}).error().Message(), "no value to write");
  sources::WriteRequest narrow{.value = 1, .words = {1}};
  EXPECT_EQ(WriteTag(ctx, client, r100, narrow).error().Message(),
            "the tag is 4 bytes wide but the value gives 2");
  sources::WriteRequest wide{.value = 1, .words = {1, 2, 3}};
  EXPECT_EQ(WriteTag(ctx, client, r100, wide).error().Message(),
            "the tag is 4 bytes wide but the value gives 6");
  EXPECT_EQ(peer.Accepted(), 0);

  sources::WriteRequest ten{.value = 10.0, .words = {0x4120, 0x0000}};
  ASSERT_TRUE(WriteTag(ctx, client, r100, ten));
  std::lock_guard lock(mem.mu);
  ASSERT_EQ(mem.requests.size(), 1u);
  const PeerBytes& req = mem.requests[0];
  EXPECT_EQ(req[42], kServiceWrite);
  EXPECT_EQ(SrtpLe16(req, 4), 4);   // data octets
  EXPECT_EQ(SrtpLe16(req, 46), 2);  // words
  EXPECT_EQ(PeerBytes(req.begin() + 56, req.end()), (PeerBytes{0x20, 0x41, 0x00, 0x00}));
  EXPECT_EQ(mem.r[99], 0x4120);
}

TEST(SrtpPoll, DriverPollsAndWrites) {
  SrtpMemory mem;
  mem.r[99] = 0x4120;  // float32 10.0 in the codec's default word order
  mem.i[1] = 0x01;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeSrtp(s, mem); });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 300);
  project::Project project;
  project.tags = {PolledTag("level", "R100", "float32"), PolledTag("run", "I9", "bool"),
                  PolledTag("count", "R300", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewPolledDriver(PolledSrtp(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto run = emitted.Last("run");
    return level && level->Number() == 10.0 && run && run->value == tags::AnyValue(true);
  }));
  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[2], .value = 4660, .words = {0x1234}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  {
    std::lock_guard lock(mem.mu);
    EXPECT_EQ(mem.r[299], 0x1234);
  }
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp

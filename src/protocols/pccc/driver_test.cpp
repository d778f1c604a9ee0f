// The driver's device settings, its reads into words, its writes (never cut; a bit by
// read-modify-write of its word), and the registered kind on the generic poller against the
// scripted controller.
#include "protocols/pccc/driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <memory>

#include "project/device.hpp"
#include "protocols/pccc/test_controller.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

using tarveloquin::testing::Emitted;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;
using Words = std::vector<std::uint16_t>;

TEST(PcccDriver, DeviceSettings) {
  project::Device d;
  d.host = " 10.0.0.9 ";
  auto c = ConfigOf(d);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(LinkOf(*c), "10.0.0.9:44818");
  EXPECT_EQ(c->timeout, 3s);
  d.port = 2222;
  d.limits.timeoutMs = 500;
  c = ConfigOf(d);
  EXPECT_EQ(LinkOf(*c), "10.0.0.9:2222");
  EXPECT_EQ(c->timeout, 500ms);
  d.host = " ";
  EXPECT_EQ(ConfigOf(d).error().Message(), "host or IP address is required");
}

struct PcccDriverRig {
  FakePlc plc;
  ScriptedPeer peer{[this](PeerSession& s) { plc.Serve(s); }};
  Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s}};
};

TEST(PcccDriver, ReadsWordsByFileType) {
  PcccDriverRig rig;
  rig.plc.Set("N", 7, 0, {0xFE, 0xFF});
  rig.plc.Set("F", 8, 3, {0xC3, 0xF5, 0x48, 0x40});
  rig.plc.Set("L", 9, 0, {0x04, 0x00, 0x01, 0x80});
  rig.plc.Set("T", 4, 0, {0x00, 0xA0, 0x64, 0x00, 0x10, 0x00});
  struct Case {
    const char* address;
    Words words;
  };
  const Case cases[] = {
      {"N7:0", {0xFFFE}},
      {"F8:3", {0x4048, 0xF5C3}},
      {"L9:0", {0x8001, 0x0004}},
      {"L9:0/2", {1}},  // the low 16 bits of the long
      {"L9:0/15", {0}},
      {"T4:0", {0xA000, 0x0064, 0x0010}},  // control word, preset, accumulated value
      {"T4:0/13", {1}},
      {"T4:0/12", {0}},
      {"T4:0.PRE", {0x0064}},
      {"T4:0.ACC", {0x0010}},
  };
  for (const Case& c : cases) {
    auto words = ReadItem(base::Context(), rig.client, ParseAddress(c.address).value());
    ASSERT_TRUE(words.has_value()) << c.address << ": " << words.error().Message();
    EXPECT_EQ(*words, c.words) << c.address;
  }
  auto missing = ReadItem(base::Context(), rig.client, ParseAddress("N7:1").value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "pccc: error STS 0xF0 EXT 0x05: illegal address format: symbol not found "
            "(file/element)");
}

sources::WriteRequest PcccWrite(base::Json value, Words words) {
  return {.value = std::move(value), .words = std::move(words)};
}

TEST(PcccDriver, WritesNeverCutAndBitsReadModifyWrite) {
  PcccDriverRig rig;
  rig.plc.Set("N", 7, 0, {0x00, 0x00});
  rig.plc.Set("F", 8, 3, {0x00, 0x00, 0x00, 0x00});
  rig.plc.Set("B", 3, 0, {0x01, 0x80});
  rig.plc.Set("T", 4, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  rig.plc.Set("L", 9, 0, {0x04, 0x00, 0x01, 0x80});
  const base::Context ctx;
  auto write = [&](const char* address, const sources::WriteRequest& r) {
    return WriteItem(ctx, rig.client, ParseAddress(address).value(), r);
  };
  ASSERT_TRUE(write("F8:3", PcccWrite(3.14, {0x4048, 0xF5C3})).has_value());
  EXPECT_EQ(rig.plc.Get("F", 8, 3), (Bytes{0xC3, 0xF5, 0x48, 0x40}));
  ASSERT_TRUE(write("N7:0", PcccWrite(-2, {0xFFFE})).has_value());
  EXPECT_EQ(rig.plc.Get("N", 7, 0), (Bytes{0xFE, 0xFF}));
  ASSERT_TRUE(write("T4:0.ACC", PcccWrite(300, {0x012C})).has_value());
  EXPECT_EQ(rig.plc.Get("T", 4, 0), (Bytes{0x00, 0x00, 0x00, 0x00, 0x2C, 0x01}));

  ASSERT_TRUE(write("B3:0/2", PcccWrite(true, {1})).has_value());
  EXPECT_EQ(rig.plc.Get("B", 3, 0), (Bytes{0x05, 0x80}));
  ASSERT_TRUE(write("B3:0/15", PcccWrite(0, {0})).has_value());
  EXPECT_EQ(rig.plc.Get("B", 3, 0), (Bytes{0x05, 0x00}));
  ASSERT_TRUE(write("B3:0/0", PcccWrite(false, {1})).has_value());  // the boolean wins
  EXPECT_EQ(rig.plc.Get("B", 3, 0), (Bytes{0x04, 0x00}));
  // A long's bit goes back with the long's 4 bytes, never as a 2-byte write into a 4-byte element.
  ASSERT_TRUE(write("L9:0/3", PcccWrite(true, {1})).has_value());
  EXPECT_EQ(rig.plc.Seen().back().data, (Bytes{0x0C, 0x00, 0x01, 0x80}));
  EXPECT_EQ(rig.plc.Get("L", 9, 0), (Bytes{0x0C, 0x00, 0x01, 0x80}));
  ASSERT_TRUE(write("T4:0/13", PcccWrite(true, {1})).has_value());  // the control word alone
  EXPECT_EQ(rig.plc.Seen().back().data, (Bytes{0x00, 0x20}));

  const std::size_t sent = rig.plc.Seen().size();
  struct Refusal {
    const char* address;
    sources::WriteRequest request;
    std::string error;
  };
  const Refusal refusals[] = {
      {"F8:3", PcccWrite(1, {1}),
       "the F file holds 4-byte elements but the tag's data type gives 2 bytes; set the data "
       "type to match"},
      {"N7:0", PcccWrite(5, {0, 5}),
       "the N file holds 2-byte elements but the tag's data type gives 4 bytes; set the data "
       "type to match"},
      {"T4:0", PcccWrite(5, {0, 5}),
       "the T file holds 2-byte elements but the tag's data type gives 4 bytes; set the data "
       "type to match"},
      {"N7:0", PcccWrite(1, {}), "no value to write"},
  };
  for (const Refusal& r : refusals) {
    auto got = write(r.address, r.request);
    ASSERT_FALSE(got.has_value()) << r.error;
    EXPECT_EQ(got.error().Message(), r.error);
  }
  EXPECT_EQ(rig.plc.Seen().size(), sent);

  // A bit write whose read fails writes nothing.
  auto missing = write("B3:1/2", PcccWrite(true, {1}));
  ASSERT_FALSE(missing.has_value());
  const auto seen = rig.plc.Seen();
  EXPECT_EQ(seen.size(), sent + 1);
  EXPECT_EQ(seen.back().function, kTypedRead);
}

// The registered kind on the generic poller: a word and a bit read, a write through the driver,
// and DISCONNECTED once the controller goes away.
TEST(PcccDriver, PollsWritesAndReportsTheStop) {
  FakePlc plc;
  plc.Set("N", 7, 0, {0x2A, 0x00});
  plc.Set("B", 3, 0, {0x04, 0x00});
  plc.Set("F", 8, 3, {0x00, 0x00, 0x20, 0x41});
  auto peer = std::make_unique<ScriptedPeer>([&](PeerSession& s) { plc.Serve(s); });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer->Port(), 500);
  d.name = "slc";
  project::Project project;
  project.tags = {PolledTag("count", " n7:0 ", "int16"), PolledTag("flag", "B3:0/2", "bool"),
                  PolledTag("level", "F8:3", "float32")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledPccc(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto count = emitted.Last("count");
    auto level = emitted.Last("level");
    auto flag = emitted.Last("flag");
    return count && level && flag && count->Number() == 42.0 && level->Number() == 10.0;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{}", d.port));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[0], .value = 7, .words = {7}};
  ASSERT_TRUE(writer->Write(base::Context().WithTimeout(5s), request).has_value());
  EXPECT_EQ(plc.Get("N", 7, 0), (Bytes{0x07, 0x00}));

  peer.reset();
  EXPECT_TRUE(emitted.WaitForQuality("count", tags::kDisconnected));
  (*driver)->Close();
}

// The protocol reads one tag per request: a tag whose read makes the controller end the link
// is read apart at its own pace once found, and the other tags keep their rate.
TEST(PcccDriver, ATagThatDropsTheLinkCostsTheOthersLittle) {
  FakePlc plc;
  plc.Set("N", 7, 0, {0x2A, 0x00});
  plc.Set("N", 7, 1, {0x2B, 0x00});
  plc.Set("B", 3, 0, {0x04, 0x00});
  plc.Set("N", 7, 9, {0x01, 0x00});
  plc.SetDrops([](const SeenCommand& c) { return c.file == 7 && c.element == 9; });
  auto peer = std::make_unique<ScriptedPeer>([&](PeerSession& s) { plc.Serve(s); });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer->Port(), 1000);
  d.name = "slc";
  project::Project project;
  project.tags = {PolledTag("count", "N7:0", "int16"), PolledTag("killer", "N7:9", "int16"),
                  PolledTag("other", "N7:1", "int16"), PolledTag("flag", "B3:0/2", "bool")};
  sources::Deps deps;
  tarveloquin::testing::LogLines log;
  deps.logf = log.Fn();
  auto driver =
      tarveloquin::testing::NewDriver(sources::AsDriverKind(PolledPccc()), project, {d}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  std::size_t flagged = 0;  // the values emitted when the tag was found
  auto since = [&](std::string_view id) {
    std::lock_guard lock(emitted.mu);
    std::vector<tags::Value> out;
    for (std::size_t i = flagged; i < emitted.values.size(); ++i) {
      if (emitted.values[i].tagId == id) out.push_back(emitted.values[i]);
    }
    return out;
  };
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        if (flagged == 0 && log.Count("tag killer dropped the link when read alone") == 1) {
          flagged = emitted.Count();
        }
        return flagged > 0 && since("count").size() >= 30;
      },
      30s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*driver)->Close();
  std::size_t good = 0, all = 0;
  for (const char* id : {"count", "other", "flag"}) {
    const auto values = since(id);
    // The first may still be the DISCONNECTED of the round that found the tag.
    for (std::size_t i = 1; i < values.size(); ++i) {
      ++all;
      good += values[i].quality == tags::kGood ? 1 : 0;
    }
  }
  ASSERT_GT(all, 0u);
  EXPECT_GE(static_cast<double>(good) / static_cast<double>(all), 0.9)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  // The tag's own wait doubles: far fewer connections than rounds.
  EXPECT_LE(peer->Accepted(), 12);
}

// A tag whose address the parser refuses stops the driver's build with the parser's words.
TEST(PcccDriver, BadAddressFailsTheBuild) {
  project::Device d;
  d.id = "plc";
  d.name = "slc";
  d.enabled = true;
  d.protocol = std::string(kProtocol);
  d.host = "127.0.0.1";
  project::Project project;
  project.tags = {PolledTag("t", "T4:0.DN", "int16")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledPccc(), project, d);
  ASSERT_FALSE(driver.has_value());
  EXPECT_NE(driver.error().Message().find("pccc: bad element in \"T4:0.DN\""), std::string::npos)
      << driver.error().Message();
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc

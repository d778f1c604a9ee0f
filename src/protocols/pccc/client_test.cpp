// The client against the scripted controller: sizes asked for, the transaction number, the
// controller's refusals (which keep the link), replies that are not the command's (which drop
// it), and bit writes from two writers at once.
#include "protocols/pccc/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocols/pccc/test_controller.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

struct PcccClientRig {
  FakePlc plc;
  ScriptedPeer peer{[this](PeerSession& s) { plc.Serve(s); }};
  Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s}};
};

Address PcccAddr(const char* text) { return ParseAddress(text).value(); }

TEST(PcccClient, AsksForEachFileTypesElementSize) {
  PcccClientRig rig;
  rig.plc.Set("N", 7, 0, {0x2A, 0x00});
  rig.plc.Set("F", 8, 3, {0x00, 0x00, 0x20, 0x41});
  rig.plc.Set("T", 4, 0, {0x00, 0xA0, 0x64, 0x00, 0x10, 0x00});
  const base::Context ctx;
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("N7:0"), 1).value(), (Bytes{0x2A, 0x00}));
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("F8:3"), 1).value(), (Bytes{0x00, 0x00, 0x20, 0x41}));
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("T4:0"), 1).value(),
            (Bytes{0x00, 0xA0, 0x64, 0x00, 0x10, 0x00}));
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("T4:0.ACC"), 1).value(), (Bytes{0x10, 0x00}));
  const auto seen = rig.plc.Seen();
  ASSERT_EQ(seen.size(), 4u);
  const int sizes[] = {2, 4, 6, 2};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].size, sizes[i]) << i;
    EXPECT_EQ(seen[i].tns, i + 1) << i;
    EXPECT_EQ(seen[i].context, 0u);
    EXPECT_EQ(seen[i].session, 0x5EC0u);
  }
  EXPECT_EQ(seen[3].sub, 2);
}

// The controller's refusals, and malformed Execute PCCC replies, fail the one command and keep the
// session; the next command goes out on the same connection.
TEST(PcccClient, RefusalsKeepTheLink) {
  PcccClientRig rig;
  rig.plc.Set("N", 7, 0, {0x2A, 0x00});
  struct Case {
    Bytes (*reply)(std::uint16_t tns);
    std::string error;
  };
  const Case cases[] = {
      {[](std::uint16_t t) { return PcccCipReply(t, 0x10, {}); },
       "pccc: error STS 0x10: illegal command or format"},
      {[](std::uint16_t t) { return PcccCipReply(t, 0x50, {}); },
       "pccc: error STS 0x50: see DF1 status table"},
      {[](std::uint16_t t) { return PcccCipReply(t, 0xF0, {0x05}); },
       "pccc: error STS 0xF0 EXT 0x05: illegal address format: symbol not found (file/element)"},
      {[](std::uint16_t t) { return PcccCipReply(t, 0xF0, {0x0A}); },
       "pccc: error STS 0xF0 EXT 0x0A: protection violation: attempt to access protected data"},
      {[](std::uint16_t t) { return PcccCipReply(t, 0xF0, {}); },
       "pccc: reply missing extended status"},
      // The CIP status comes first: the bytes after it are not read as PCCC fields.
      {[](std::uint16_t) { return Bytes{0xCB, 0x00, 0x08, 0x00, 0x07, 0x4D, 0x00, 0x01}; },
       "pccc: Execute-PCCC CIP status 0x08"},
      {[](std::uint16_t) { return Bytes{0xCB, 0x00, 0x00, 0x00, 0x07, 0x4D, 0x00, 0x01, 0x02}; },
       "pccc: malformed requestor id in reply"},
      // Data of another length than the element asked for.
      {[](std::uint16_t t) { return PcccCipReply(t, 0x00, {0x2A}); },
       "pccc: the reply holds 1 bytes, 2 asked for"},
      {[](std::uint16_t t) {
         return PcccCipReply(t, 0x00, {0x2A, 0x00, 0x2B, 0x00});
       },
       "pccc: the reply holds 4 bytes, 2 asked for"},
  };
  const base::Context ctx;
  for (const Case& c : cases) {
    rig.plc.SetOverride([&c](int, const SeenCommand& cmd) -> std::optional<Bytes> {
      return enip::SendRRDataFrame(cmd.session, cmd.context, c.reply(cmd.tns));
    });
    auto got = rig.client.Read(ctx, PcccAddr("N7:0"), 1);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(rig.client.Connected()) << c.error;
  }
  rig.plc.SetOverride(nullptr);
  EXPECT_TRUE(rig.client.Write(ctx, PcccAddr("N7:0"), Bytes{0x07, 0x00}).has_value());
  EXPECT_EQ(rig.plc.Get("N", 7, 0), (Bytes{0x07, 0x00}));
}

// A reply carrying another TNS, another CMD or another session handle is not this command's: the
// link drops, and the next command dials again with the TNS counting on.
TEST(PcccClient, RepliesNotTheCommandsDropTheLink) {
  PcccClientRig rig;
  rig.plc.Set("N", 7, 0, {0x2A, 0x00});
  struct Case {
    Bytes (*reply)(const SeenCommand& c);
    std::string error;
  };
  const Case cases[] = {
      {[](const SeenCommand& c) {
         return enip::SendRRDataFrame(c.session, 0, PcccCipReply(c.tns - 1, 0, {1, 0}));
       },
       "does not match the command (CMD 0x4F, TNS "},
      {[](const SeenCommand& c) {
         return enip::SendRRDataFrame(c.session, 0, PcccCipReply(c.tns, 0, {1, 0}, kCommand));
       },
       "pccc: reply (CMD 0x0F, TNS "},
      {[](const SeenCommand& c) {
         return enip::SendRRDataFrame(c.session + 1, 0, PcccCipReply(c.tns, 0, {1, 0}));
       },
       "pccc: reply (command 0x006F, session 0x00005EC1, sender context 0) does not match"},
      // More than a reply to one command can hold is not read at all.
      {[](const SeenCommand& c) {
         return enip::SendRRDataFrame(c.session, 0, PcccCipReply(c.tns, 0, Bytes(994, 0)));
       },
       "pccc: encapsulation length 1025 is more than the reply can hold (1024)"},
  };
  const base::Context ctx;
  std::uint16_t expected = 0;
  for (const Case& c : cases) {
    rig.plc.SetOverride(
        [&c](int, const SeenCommand& cmd) -> std::optional<Bytes> { return c.reply(cmd); });
    auto got = rig.client.Read(ctx, PcccAddr("N7:0"), 1);
    ++expected;
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    EXPECT_FALSE(rig.client.Connected()) << c.error;
  }
  rig.plc.SetOverride(nullptr);
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("N7:0"), 1).value(), (Bytes{0x2A, 0x00}));
  const auto seen = rig.plc.Seen();
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  EXPECT_EQ(seen.back().tns, expected + 1);
}

TEST(PcccClient, SilenceTimesOutAndDropsTheLink) {
  FakePlc plc;
  plc.SetOverride([](int, const SeenCommand&) -> std::optional<Bytes> { return Bytes{}; });
  ScriptedPeer peer{[&](PeerSession& s) { plc.Serve(s); }};
  Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 200ms}};
  auto got = client.Read(base::Context(), PcccAddr("N7:0"), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(client.Connected());
}

TEST(PcccClient, ArgumentChecksOpenNoConnection) {
  PcccClientRig rig;
  const base::Context ctx;
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("N7:0"), 0).error().Message(),
            "pccc: count must be positive");
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("T4:0"), 43).error().Message(),
            "pccc: 43 elements of 6 bytes are more than one read carries (255 bytes)");
  EXPECT_EQ(rig.client.Read(ctx, PcccAddr("T4:0"), 0x7FFFFFFF).error().Message(),
            "pccc: 2147483647 elements of 6 bytes are more than one read carries (255 bytes)");
  EXPECT_EQ(rig.client.Write(ctx, PcccAddr("N7:0"), Bytes{}).error().Message(),
            "pccc: nothing to write");
  EXPECT_EQ(rig.client.Write(ctx, PcccAddr("N7:0"), Bytes(256, 0)).error().Message(),
            "pccc: 256 bytes are more than one write carries (255)");
  EXPECT_FALSE(rig.client.Connected());
  EXPECT_TRUE(rig.plc.Seen().empty());
}

// Two writers set bits 2 and 5 of one word at once; the read of each is held back so that, were
// the lock let go between a read and its write, one writer would write back a stale word.
TEST(PcccClient, TwoBitWritersBothLand) {
  PcccClientRig rig;
  rig.plc.Set("B", 3, 0, {0x00, 0x00});
  rig.plc.SetOverride([](int, const SeenCommand& c) -> std::optional<Bytes> {
    if (c.function == kTypedRead) std::this_thread::sleep_for(100ms);
    return std::nullopt;
  });
  const base::Context ctx;
  base::Status a, b;
  std::thread first([&] { a = rig.client.WriteBit(ctx, PcccAddr("B3:0/2"), true); });
  std::thread second([&] { b = rig.client.WriteBit(ctx, PcccAddr("B3:0/5"), true); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(rig.plc.Get("B", 3, 0), (Bytes{0x24, 0x00}));
  const auto seen = rig.plc.Seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].function, kTypedRead);
  EXPECT_EQ(seen[1].function, kTypedWrite);
  EXPECT_EQ(seen[2].function, kTypedRead);
  EXPECT_EQ(seen[3].function, kTypedWrite);
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc

// Cutting RTU requests out of a serial line's bytes, chunk by chunk as they arrive.
#include "protocols/modbussrv/rtu_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::modbussrv {
namespace {

Bytes FramerTestFrame(std::uint8_t unit, Bytes pdu) { return modbus::EncodeRTU(unit, pdu); }

Bytes FramerTestJoined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RtuRequestFramer, CutsSoundFramesAndResynchronisesOnSilence) {
  const Bytes read = FramerTestFrame(1, {3, 0, 0, 0, 2});
  const Bytes coils = FramerTestFrame(1, {1, 0, 0, 0, 3});
  Bytes badCrc = read;
  badCrc[6] ^= 0xFF;
  // A write of one register whose byte count (2) was hit on the line: it claims 264 bytes.
  Bytes hitCount = FramerTestFrame(1, {16, 0, 0, 0, 1, 2, 0, 7});
  hitCount[6] = 0xFF;
  // A read whose function code and tail were hit: one byte in, a function 23 claims 253 bytes.
  const Bytes false23 = {0x11, 0x01, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0};

  struct Chunk {
    Bytes bytes;
    bool afterSilence;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<Bytes> frames;  // what comes out, in order
  };
  const std::vector<Case> cases = {
      {"two frames in one chunk", {{FramerTestJoined({read, coils}), false}}, {read, coils}},
      {"split without a silence",
       {{Bytes(read.begin(), read.begin() + 3), false},
        {Bytes(read.begin() + 3, read.end()), false}},
       {read}},
      // The part behind a short pause is no frame of its own: the front is waited for.
      {"split by a short pause",
       {{Bytes(read.begin(), read.begin() + 3), false},
        {Bytes(read.begin() + 3, read.end()), true}},
       {read}},
      {"bad CRC, then a frame right behind", {{FramerTestJoined({badCrc, read}), false}}, {read}},
      {"hit byte count, the next request after a silence",
       {{hitCount, false}, {read, true}},
       {read}},
      {"false function 23, the next request after a silence",
       {{false23, false}, {coils, true}},
       {coils}},
      {"the next request split after the silence",
       {{hitCount, false},
        {Bytes(read.begin(), read.begin() + 5), true},
        {Bytes(read.begin() + 5, read.end()), false}},
       {read}},
      // Without a silence nothing tells where the damaged frame ends: the long silence that
      // follows clears it.
      {"hit byte count, the next request without a silence",
       {{FramerTestJoined({hitCount, read}), false}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtuRequestFramer framer;
    std::vector<Bytes> got;
    for (const Chunk& chunk : c.chunks) {
      framer.Add(chunk.bytes, chunk.afterSilence);
      while (auto frame = framer.Next()) got.push_back(*frame);
    }
    ASSERT_EQ(got.size(), c.frames.size());
    for (std::size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(base::HexSpaced(got[i]), base::HexSpaced(c.frames[i]));
    }
  }
}

TEST(RtuRequestFramer, ClearForgetsThePendingStart) {
  const Bytes read = FramerTestFrame(1, {3, 0, 0, 0, 2});
  RtuRequestFramer framer;
  framer.Add(ByteView(read).first(3), false);
  EXPECT_FALSE(framer.Next());
  framer.Clear();
  EXPECT_EQ(framer.Pending(), 0u);
  framer.Add(ByteView(read).subspan(3), false);
  framer.Add(read, false);
  auto frame = framer.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, read);
  EXPECT_FALSE(framer.Next());
}

}  // namespace
}  // namespace tarveloquin::protocols::modbussrv

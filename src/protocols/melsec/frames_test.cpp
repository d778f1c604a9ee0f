#include "protocols/melsec/frames.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::melsec {
namespace {

Address MelsecAt(std::string_view text) {
  auto a = ParseAddress(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : Address{};
}

std::string MelsecMessage(const base::Result<ByteView>& r) {
  return r ? "ok" : r.error().Message();
}

TEST(MelsecFrames, GoldenRequests) {
  EXPECT_EQ(BuildReadWords(MelsecAt("D100"), 1),
            (Bytes{0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0C, 0x00, 0x10, 0x00,
                   0x01, 0x04, 0x00, 0x00, 0x64, 0x00, 0x00, 0xA8, 0x01, 0x00}));
  // Bits on, off, on from M10: three points, packed 10 10; 14 bytes after the length field.
  EXPECT_EQ(BuildWriteBits(MelsecAt("M10"), {true, false, true}),
            (Bytes{0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0E, 0x00, 0x10, 0x00, 0x01,
                   0x14, 0x01, 0x00, 0x0A, 0x00, 0x00, 0x90, 0x03, 0x00, 0x10, 0x10}));
  const std::uint16_t words[] = {0x1234, 0xABCD};
  const Bytes write = BuildWriteWords(MelsecAt("W1A2B3C"), words);
  EXPECT_EQ(Bytes(write.begin() + 7, write.end()),
            (Bytes{0x10, 0x00, 0x10, 0x00, 0x01, 0x14, 0x00, 0x00, 0x3C, 0x2B, 0x1A, 0xB4, 0x02,
                   0x00, 0x34, 0x12, 0xCD, 0xAB}));
  const Bytes bits = BuildReadBits(MelsecAt("X1F"), 3);
  EXPECT_EQ(Bytes(bits.begin() + 11, bits.end()),
            (Bytes{0x01, 0x04, 0x01, 0x00, 0x1F, 0x00, 0x00, 0x9C, 0x03, 0x00}));
}

// The MC protocol reference's random read example: words of D0, T0, M100 and X20, double words of
// D1500, Y160 and M1111.
TEST(MelsecFrames, GoldenRandomRead) {
  const DevicePoint words[] = {{0, 0xA8}, {0, 0xC2}, {100, 0x90}, {0x20, 0x9C}};
  const DevicePoint dwords[] = {{1500, 0xA8}, {0x160, 0x9D}, {1111, 0x90}};
  const Bytes request = BuildRandomRead(words, dwords);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 11),
            (Bytes{0x50, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x24, 0x00, 0x10, 0x00}));
  EXPECT_EQ(Bytes(request.begin() + 11, request.end()),
            (Bytes{0x03, 0x04, 0x00, 0x00, 0x04, 0x03, 0x00, 0x00, 0x00, 0xA8, 0x00, 0x00,
                   0x00, 0xC2, 0x64, 0x00, 0x00, 0x90, 0x20, 0x00, 0x00, 0x9C, 0xDC, 0x05,
                   0x00, 0xA8, 0x60, 0x01, 0x00, 0x9D, 0x57, 0x04, 0x00, 0x90}));
}

TEST(MelsecFrames, BitPackingBothWays) {
  EXPECT_EQ(PackBits({true}), (Bytes{0x10}));
  EXPECT_EQ(PackBits({false, true, true, true}), (Bytes{0x01, 0x11}));
  const Bytes data{0x10, 0x01};
  auto three = UnpackBits(data, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<bool>{true, false, false}));
  // Only bit 4 and bit 0 count; bytes beyond the need are ignored.
  const Bytes noisy{0xEF, 0xFE, 0xFF};
  EXPECT_EQ(*UnpackBits(noisy, 4), (std::vector<bool>{false, true, true, false}));
  const std::vector<bool> round{true, true, false, true, false};
  EXPECT_EQ(*UnpackBits(PackBits(round), 5), round);
  const Bytes one{0x10};
  auto shortData = UnpackBits(one, 3);
  ASSERT_FALSE(shortData);
  EXPECT_EQ(shortData.error().Message(), "melsec: short bit data");
}

TEST(MelsecFrames, Responses) {
  const Bytes good{0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x34, 0x12};
  auto data = Parse3E(good);
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->begin(), data->end()), (Bytes{0x34, 0x12}));

  struct Case {
    std::string name;
    Bytes response;
    std::string message;
  };
  const Case cases[] = {
      {"end code",
       {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x59, 0xC0},
       "melsec: end code 0xC059: command/subcommand error"},
      {"end code with error information",
       {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x0B, 0x00, 0x31,
        0x40, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x01, 0x04, 0x00, 0x00},
       "melsec: end code 0x4031: device number out of range"},
      {"other end code",
       {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x55, 0xC0},
       "melsec: end code 0xC055: see MELSEC error code table"},
      {"length 1",
       {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x01, 0x00, 0x00},
       "melsec: response too short (10 bytes)"},
      {"subheader",
       {0xD4, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00},
       "melsec: bad response subheader D4 00"},
      {"truncated",
       {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x06, 0x00, 0x00, 0x00, 0x34},
       "melsec: truncated response"},
  };
  for (const Case& c : cases) EXPECT_EQ(MelsecMessage(Parse3E(c.response)), c.message) << c.name;
  EXPECT_EQ(EndCodeText(0xC05C), "request data wrong");
  EXPECT_EQ(EndCodeText(0xC061), "data length wrong");
}

}  // namespace
}  // namespace tarveloquin::protocols::melsec

#include "base/binary_record.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::base::binrecord {
namespace {

// A big-endian wire with two-byte unsigned lengths and no null (as most fieldbus protocols).
struct BigWire {
  static constexpr std::endian kByteOrder = std::endian::big;
  using Length = std::uint16_t;
};

// A little-endian wire with signed four-byte lengths, -1 for null and empty strings sent as null.
struct LittleWire {
  static constexpr std::endian kByteOrder = std::endian::little;
  using Length = std::int32_t;
  static constexpr Length kNullLength = -1;
  static constexpr bool kEmptyTextIsNull = true;
};

// A big-endian wire with two-byte unsigned lengths where all ones marks an absent value.
struct NullableBigWire {
  static constexpr std::endian kByteOrder = std::endian::big;
  using Length = std::uint16_t;
  static constexpr Length kNullLength = 0xFFFF;
  static constexpr bool kEmptyTextIsNull = true;
};

enum class Mode : std::int16_t { kOff = 0, kOn = 1, kFault = -2 };

struct Point {
  std::uint8_t unit = 0;
  std::string name;
  static constexpr auto Fields() { return std::tuple{&Point::unit, &Point::name}; }
  friend bool operator==(const Point&, const Point&) = default;
};

struct Frame {
  std::uint32_t id = 0;
  Mode mode = Mode::kOff;
  bool enabled = false;
  std::int64_t stamp = 0;
  float gain = 0;
  double value = 0;
  std::array<std::uint8_t, 2> tag{};
  std::vector<Point> points;
  std::vector<std::uint16_t> codes;
  static constexpr auto Fields() {
    return std::tuple{&Frame::id,    &Frame::mode, &Frame::enabled, &Frame::stamp, &Frame::gain,
                      &Frame::value, &Frame::tag,  &Frame::points,  &Frame::codes};
  }
  friend bool operator==(const Frame&, const Frame&) = default;
};

// A record with a field the wire carries and the program drops.
struct Reply {
  std::uint16_t status = 0;
  std::uint16_t more = 0;
  static constexpr auto Fields() {
    return std::tuple{&Reply::status, Ignored<std::vector<std::string>>{}, &Reply::more};
  }
  friend bool operator==(const Reply&, const Reply&) = default;
};

std::string HexOfBytes(const std::string& bytes) { return HexSpaced(bytes); }

template <typename Wire, typename R>
void ExpectRoundTrip(const char* name, const R& value, const char* hex) {
  auto bytes = Encode<Wire>(value);
  ASSERT_TRUE(bytes) << name << ": " << bytes.error().Message();
  EXPECT_EQ(HexOfBytes(*bytes), HexOfBytes(testing::FromHex(hex))) << name;
  EXPECT_EQ(EncodedSize<Wire>(value), bytes->size()) << name;
  auto back = Decode<Wire, R>(*bytes);
  ASSERT_TRUE(back) << name << ": " << back.error().Message();
  EXPECT_TRUE(*back == value) << name;
}

Frame SampleFrame() {
  Frame f;
  f.id = 0x01020304;
  f.mode = Mode::kFault;
  f.enabled = true;
  f.stamp = -2;
  f.gain = 1.5f;
  f.value = -0.25;
  f.tag = {0xAB, 0xCD};
  f.points = {{7, "PV"}, {0, ""}};
  f.codes = {0x1234};
  return f;
}

// The same records on both byte orders and both length conventions, byte for byte.
TEST(BinaryRecord, RoundTripsInTheWiresOwnForm) {
  struct Case {
    const char* name;
    Frame frame;
    const char* big;
    const char* little;
  };
  const Case cases[] = {
      {"zero values", Frame{},
       "00000000 0000 00 0000000000000000 00000000 0000000000000000 0000 0000 0000",
       "00000000 0000 00 0000000000000000 00000000 0000000000000000 0000 00000000 00000000"},
      {"every field", SampleFrame(),
       "01020304 FFFE 01 FFFFFFFFFFFFFFFE 3FC00000 BFD0000000000000 ABCD"
       " 0002 07 0002 5056 00 0000"
       " 0001 1234",
       "04030201 FEFF 01 FEFFFFFFFFFFFFFF 0000C03F 000000000000D0BF ABCD"
       " 02000000 07 02000000 5056 00 FFFFFFFF"
       " 01000000 3412"},
  };
  for (const auto& c : cases) {
    ExpectRoundTrip<BigWire>(c.name, c.frame, c.big);
    ExpectRoundTrip<LittleWire>(c.name, c.frame, c.little);
  }
  Reply reply{3, 4};
  ExpectRoundTrip<BigWire>("ignored field", reply, "0003 0000 0004");
  ExpectRoundTrip<LittleWire>("ignored field", reply, "0300 00000000 0400");
}

// The conventions the protocol's traits give: a null length reads as empty, a signed length
// below null is refused.
TEST(BinaryRecord, NullLengthsFollowTheWireTraits) {
  auto nullName = Decode<LittleWire, Point>(testing::FromHex("05 FFFFFFFF"));
  ASSERT_TRUE(nullName) << nullName.error().Message();
  EXPECT_EQ(nullName->name, "");
  auto emptyName = Decode<LittleWire, Point>(testing::FromHex("05 00000000"));
  ASSERT_TRUE(emptyName) << emptyName.error().Message();
  EXPECT_EQ(emptyName->name, "");

  // On a wire with unsigned lengths the null length is a large count: it still reads as empty,
  // so what the writer sends for an empty string comes back.
  ExpectRoundTrip<NullableBigWire>("unsigned null length", Point{5, ""}, "05 FFFF");
  ExpectRoundTrip<NullableBigWire>("unsigned length", Point{5, "A"}, "05 0001 41");

  // Ignored values are read through, so a dropped array still has its elements checked.
  auto reply = Decode<LittleWire, Reply>(testing::FromHex("0100 01000000 02000000 6162 0900"));
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->more, 9);
}

template <typename Wire, typename R>
Status DecodeOnly(const std::string& bytes) {
  auto r = Decode<Wire, R>(bytes);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Every way the decoder refuses input: one case each, on the wire where it arises.
TEST(BinaryRecord, DecodeRefusesTruncatedAndOverlongInput) {
  constexpr const char* kFrameHead =
      "00000000 0000 00 0000000000000000 00000000 0000000000000000 0000 ";
  struct Case {
    const char* name;
    Status (*decode)(const std::string&);
    std::string hex;
    const char* error;
  };
  const Case cases[] = {
      {"number cut short", DecodeOnly<BigWire, Point>, "", "message ends early"},
      {"length cut short", DecodeOnly<BigWire, Point>, "07 00", "message ends early"},
      {"string length beyond the message", DecodeOnly<BigWire, Point>, "07 0005 414243",
       "string longer than the message"},
      {"string length beyond the message", DecodeOnly<LittleWire, Point>, "07 05000000 414243",
       "string longer than the message"},
      {"negative string length", DecodeOnly<LittleWire, Point>, "07 FEFFFFFF",
       "negative string length"},
      {"huge array count", DecodeOnly<LittleWire, Frame>, std::string(kFrameHead) + "FFFFFF7F",
       "array longer than the message"},
      {"huge array count", DecodeOnly<BigWire, Frame>, std::string(kFrameHead) + "FFFF",
       "array longer than the message"},
      // Two elements of at least five bytes each (a byte and a four-byte length) do not fit in
      // the eight bytes left: refused before any element is made.
      {"array count beyond its elements' smallest size", DecodeOnly<LittleWire, Frame>,
       std::string(kFrameHead) + "02000000 00 FFFFFFFF 0000 00", "array longer than the message"},
      {"negative array count", DecodeOnly<LittleWire, Frame>, std::string(kFrameHead) + "FEFFFFFF",
       "negative array length"},
      {"bytes after the record", DecodeOnly<BigWire, Point>, "07 0000 00",
       "1 bytes left over after the record"},
  };
  for (const auto& c : cases) {
    Status st = c.decode(testing::FromHex(c.hex));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), std::string("decode: ") + c.error) << c.name << ": " << c.hex;
  }
}

// Every cut of a valid encoding fails cleanly (the sanitizers catch a read past the end).
TEST(BinaryRecord, EveryTruncationIsRefused) {
  auto big = Encode<BigWire>(SampleFrame());
  auto little = Encode<LittleWire>(SampleFrame());
  ASSERT_TRUE(big && little);
  for (const std::string* bytes : {&*big, &*little}) {
    for (std::size_t n = 0; n < bytes->size(); ++n) {
      std::string cut = bytes->substr(0, n);  // a copy, so ASan sees its end
      auto r = bytes == &*big ? Decode<BigWire, Frame>(cut) : Decode<LittleWire, Frame>(cut);
      EXPECT_FALSE(r) << "cut at " << n << " of " << bytes->size();
    }
  }
}

// A length that does not fit the wire's prefix fails the encode instead of wrapping.
TEST(BinaryRecord, EncodeRefusesLengthsTheWireCannotCarry) {
  Point p{1, std::string(70000, 'x')};
  auto big = Encode<BigWire>(p);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "encode: a length of 70000 does not fit its prefix");
  EXPECT_TRUE(Encode<LittleWire>(p));
}

}  // namespace
}  // namespace tarveloquin::base::binrecord

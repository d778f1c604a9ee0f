#include "protocols/iec61850/ber.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

std::string Hex(const Bytes& b) { return base::HexSpaced(b); }

TEST(MmsBer, IntegerForms) {
  struct Case {
    std::int64_t v;
    const char* want;
  };
  const Case ints[] = {{0, "85 01 00"},
                       {127, "85 01 7F"},
                       {128, "85 02 00 80"},
                       {-1, "85 01 FF"},
                       {-129, "85 02 FF 7F"},
                       {65000, "85 03 00 FD E8"},
                       {-128, "85 01 80"},
                       {std::numeric_limits<std::int64_t>::min(), "85 08 80 00 00 00 00 00 00 00"}};
  for (const Case& c : ints) {
    EXPECT_EQ(Hex(EncInt(0x85, c.v)), c.want) << c.v;
    const Bytes enc = EncInt(0x85, c.v);
    EXPECT_EQ(DecInt(ByteView(enc).subspan(2)), c.v);
  }
  struct UCase {
    std::uint64_t v;
    const char* want;
  };
  const UCase uints[] = {{0, "86 01 00"},
                         {255, "86 02 00 FF"},
                         {256, "86 02 01 00"},
                         {~std::uint64_t{0}, "86 09 00 FF FF FF FF FF FF FF FF"}};
  for (const UCase& c : uints) {
    EXPECT_EQ(Hex(EncUint(0x86, c.v)), c.want) << c.v;
    const Bytes enc = EncUint(0x86, c.v);
    EXPECT_EQ(DecUint(ByteView(enc).subspan(2)), c.v);
  }
  EXPECT_EQ(Hex(EncBool(0x83, true)), "83 01 FF");
  EXPECT_EQ(Hex(EncBool(0x83, false)), "83 01 00");
  EXPECT_EQ(DecInt({}), 0);
}

TEST(MmsBer, LengthFormsAndHighTags) {
  struct Case {
    std::size_t n;
    const char* head;
  };
  const Case cases[] = {{127, "30 7F"},
                        {128, "30 81 80"},
                        {255, "30 81 FF"},
                        {256, "30 82 01 00"},
                        {65535, "30 82 FF FF"},
                        {65536, "30 83 01 00 00"},
                        // Past three length bytes the contents are written whole, never cut.
                        {16777219, "30 84 01 00 00 03"}};
  for (const Case& c : cases) {
    const Bytes enc = Enc(0x30, Bytes(c.n, 0xAA));
    const std::string head = c.head;
    EXPECT_EQ(Hex(Bytes(enc.begin(), enc.begin() + static_cast<long>((head.size() + 1) / 3))),
              head);
    auto back = DecodeOne(enc);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->element.tag, 0x30u);
    EXPECT_EQ(back->element.value.size(), c.n);
    EXPECT_TRUE(back->rest.empty());
  }
  const Bytes high = Enc(0xBF2A, Bytes{0x01});
  EXPECT_EQ(Hex(high), "BF 2A 01 01");
  auto back = DecodeOne(high);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->element.tag, 0xBF2Au);
}

TEST(MmsBer, DecodingErrors) {
  struct Case {
    Bytes in;
    const char* error;
  };
  const Case cases[] = {
      {{}, "ber: truncated element"},
      {{0x30}, "ber: truncated element"},
      {{0x3F, 0x01}, "ber: truncated high tag"},
      {{0x3F, 0x2A}, "ber: truncated high tag"},
      {{0x3F, 0x2A, 0x81}, "ber: bad long length"},
      {{0x30, 0x80, 0x00}, "ber: bad long length"},  // indefinite
      {{0x30, 0x85, 0, 0, 0, 0, 1, 0}, "ber: bad long length"},
      // A tag number past 127 goes on in a third identifier octet, never read as the length.
      {{0xBF, 0x81, 0x01, 0x01, 0x00}, "ber: tag number above 127"},
      {{0x30, 0x82, 0x01}, "ber: bad long length"},
      {{0x30, 0x05, 0x01, 0x02}, "ber: element of 5 bytes in 2 remaining"},
      {{0x30, 0x83, 0xFF, 0xFF, 0xFF}, "ber: element of 16777215 bytes in 0 remaining"},
  };
  for (const Case& c : cases) {
    auto got = DecodeOne(c.in);
    ASSERT_FALSE(got.has_value()) << Hex(c.in);
    EXPECT_EQ(got.error().Message(), c.error) << Hex(c.in);
  }
  // The ones before a bad element are kept.
  auto all = DecodeAll(Bytes{0x80, 0x01, 0x05, 0x81, 0x00, 0x82, 0x05});
  EXPECT_EQ(all.elements.size(), 2u);
  ASSERT_TRUE(all.error.has_value());
  EXPECT_EQ(all.error->Message(), "ber: element of 5 bytes in 0 remaining");
  const Bytes parent{0x80, 0x01, 0x05, 0xA2, 0x01, 0x07, 0x82};
  auto child = Child(parent, 0xA2);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(Hex(Bytes(child->begin(), child->end())), "07");
  EXPECT_FALSE(Child(Bytes{0x80, 0x01, 0x05}, 0xA2).has_value());
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850

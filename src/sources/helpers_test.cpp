#include "sources/helpers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "tags/any_value.hpp"

namespace tarveloquin::sources {
namespace {

TEST(HelpersTest, ByteCount) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"int32", 4},
      {"uint32", 4},
      {"float32", 4},
      {"int64", 8},
      {"uint64", 8},
      {"float64", 8},
      {"int16", 2},
      {"bool", 2},
      {"ascii", 2},
      {"nonsense", 2},
      // as a document writes the type: aliases, any case, white space
      {"real", 4},
      {"float", 4},
      {"double", 8},
      {" Float32 ", 4},
      {"INT64", 8},
      {"string", 2},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(ByteCount(type), want) << type;
}

TEST(HelpersTest, BigEndianWords) {
  using Bytes = std::vector<std::uint8_t>;
  using Words = std::vector<std::uint16_t>;
  const std::vector<std::pair<Bytes, Words>> cases = {
      {{}, {}},
      {{0xAB}, {0x00AB}},  // one byte keeps its value
      {{0x12, 0x34}, {0x1234}},
      {{0x12, 0x34, 0x56}, {0x1234, 0x5600}},  // an odd tail is padded at the end
      {{0x00, 0x01, 0xFF, 0xFE}, {0x0001, 0xFFFE}},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(BigEndianWords(bytes), want);
}

TEST(HelpersTest, PortOr) {
  static_assert(PortOr(0, 9600) == 9600);
  EXPECT_EQ(PortOr(0, 502), 502);
  EXPECT_EQ(PortOr(1502, 502), 1502);
  EXPECT_EQ(PortOr(-1, 502), -1);
}

// Unsigned values up to 2^63 - 1 become signed, from 2^63 on they stay unsigned with every digit;
// other kinds pass unchanged.
TEST(HelpersTest, SignedWhereItFits) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::int64_t>::max();
  const std::pair<tags::AnyValue, tags::AnyValue> cases[] = {
      {std::uint64_t{0}, std::int64_t{0}},
      {kTop, std::int64_t{std::numeric_limits<std::int64_t>::max()}},
      {kTop + 1, kTop + 1},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()},
      {std::int64_t{-5}, std::int64_t{-5}},
      {2.5, 2.5},
      {"7", "7"},
      {true, true},
  };
  for (const auto& [in, want] : cases) {
    const tags::AnyValue got = SignedWhereItFits(in);
    EXPECT_EQ(got, want) << tags::FormatValue(in);
    EXPECT_EQ(got.GetKind(), want.GetKind()) << tags::FormatValue(in);
  }
}

}  // namespace
}  // namespace tarveloquin::sources

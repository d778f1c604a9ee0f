#include "protocols/opcuaclient/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

namespace ua = uastack;
using ua::BuiltinType;
using ua::Variant;

TEST(StatusTextTest, TableCodesNameAndDescribeOthersAreHex) {
  const ua::StatusCodeInfo* unknown = ua::FindStatusCode(ua::status::kBadNodeIdUnknown);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(StatusText(0x80340000),
            std::string(unknown->description) + " StatusBadNodeIDUnknown (0x80340000)");
  EXPECT_EQ(StatusText(0x40920000), std::string(ua::FindStatusCode(0x40920000)->description) +
                                        " StatusUncertainInitialValue (0x40920000)");
  // A code with info bits set is not the table's code; nor is an unknown one.
  EXPECT_EQ(StatusText(0x80340400), "0x80340400");
  EXPECT_EQ(StatusText(0x81230000), "0x81230000");
  // "Id" only as a word.
  EXPECT_NE(StatusText(ua::status::kBadIdentityTokenInvalid).find("StatusBadIdentityTokenInvalid"),
            std::string::npos);
}

TEST(TypeNameTest, PrintsTheTypeIdNames) {
  EXPECT_EQ(TypeName(0), "TypeIDNull");
  EXPECT_EQ(TypeName(5), "TypeIDUint16");
  EXPECT_EQ(TypeName(9), "TypeIDUint64");
  EXPECT_EQ(TypeName(14), "TypeIDGUID");
  EXPECT_EQ(TypeName(16), "TypeIDXMLElement");
  EXPECT_EQ(TypeName(18), "TypeIDExpandedNodeID");
  EXPECT_EQ(TypeName(25), "TypeIDDiagnosticInfo");
  EXPECT_EQ(TypeName(26), "TypeID(26)");
}

Variant Scalar(BuiltinType t, ua::Scalar v) { return Variant::Of(t, std::move(v)); }

TEST(ConvertTest, EachBuiltinTypeReadsAsATagValue) {
  ua::Guid guid = *ua::ParseGuid("72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ua::ExpandedNodeId expanded{ua::NodeId::String(2, "Pump"), "", 0};
  ua::ExpandedNodeId remote{ua::NodeId::Numeric(0, 5), "urn:x", 3};
  auto nested = std::make_shared<Variant>(Variant::Int32(4));
  ua::ExtensionObject eo{ua::NodeId::Numeric(0, 862), ua::ExtensionObject::Encoding::kBinary,
                         std::string("\x01\x02", 2)};
  Variant ints = Variant::Int32(1);
  ints.isArray = true;
  ints.values = {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}};
  Variant floats = Variant::Of(BuiltinType::kFloat, 0.5f);
  floats.isArray = true;
  floats.values = {0.5f, 1e6f, 0.1f};
  Variant texts = Variant::String("a");
  texts.isArray = true;
  texts.values = {std::string("a b"), std::string("c")};
  Variant empty = Variant::Int32(0);
  empty.isArray = true;
  empty.values.clear();
  Variant nullArray;
  nullArray.isArray = true;
  Variant byteArray = Scalar(BuiltinType::kSByte, std::int8_t{-1});
  byteArray.isArray = true;
  byteArray.values.push_back(std::int8_t{65});

  struct ConvertCase {
    const char* name;
    std::optional<Variant> in;
    tags::AnyValue want;
  };
  const ConvertCase cases[] = {
      {"no variant", std::nullopt, {}},
      {"Null", Variant{}, {}},
      {"Null array", nullArray, {}},
      {"Boolean", Variant::Boolean(true), true},
      {"SByte", Scalar(BuiltinType::kSByte, std::int8_t{-128}), -128.0},
      {"Byte", Scalar(BuiltinType::kByte, std::uint8_t{255}), 255.0},
      {"Int16", Variant::Int16(-5), -5.0},
      {"UInt16", Scalar(BuiltinType::kUInt16, std::uint16_t{65535}), 65535.0},
      {"Int32", Variant::Int32(-100000), -100000.0},
      {"UInt32", Variant::UInt32(4000000000u), 4000000000.0},
      {"Int64", Scalar(BuiltinType::kInt64, std::int64_t{-(1LL << 62)}),
       std::int64_t{-(1LL << 62)}},
      {"Int64 minimum", Scalar(BuiltinType::kInt64, std::numeric_limits<std::int64_t>::min()),
       std::numeric_limits<std::int64_t>::min()},
      {"UInt64 from 2^63 stays positive", Scalar(BuiltinType::kUInt64, std::uint64_t{1} << 63 | 1),
       std::uint64_t{1} << 63 | 1},
      {"UInt64 maximum", Scalar(BuiltinType::kUInt64, std::numeric_limits<std::uint64_t>::max()),
       std::numeric_limits<std::uint64_t>::max()},
      {"Float widened", Scalar(BuiltinType::kFloat, 0.1f), static_cast<double>(0.1f)},
      {"Double", Variant::Double(2.25), 2.25},
      {"String", Variant::String("text"), "text"},
      {"DateTime", Variant::DateTime(ua::ToDateTime(base::Time::FromUnix(1704164645, 250000000))),
       "2024-01-02T03:04:05.25Z"},
      {"DateTime whole second", Variant::DateTime(ua::ToDateTime(base::Time::FromUnix(0))),
       "1970-01-01T00:00:00Z"},
      {"DateTime zero", Variant::DateTime(0), "0001-01-01T00:00:00Z"},
      {"Guid", Scalar(BuiltinType::kGuid, guid), "72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"ByteString", Scalar(BuiltinType::kByteString, std::string("\x01\xab", 2)), "0x01ab"},
      {"empty ByteString", Scalar(BuiltinType::kByteString, std::string()), "0x"},
      {"XmlElement", Scalar(BuiltinType::kXmlElement, std::string("<a/>")), "<a/>"},
      {"NodeId", Scalar(BuiltinType::kNodeId, ua::NodeId::String(2, "Pump.Speed")),
       "ns=2;s=Pump.Speed"},
      {"ExpandedNodeId", Scalar(BuiltinType::kExpandedNodeId, expanded), "ns=2;s=Pump"},
      {"ExpandedNodeId with URI and server", Scalar(BuiltinType::kExpandedNodeId, remote),
       "svr=3;nsu=urn:x;i=5"},
      {"StatusCode", Scalar(BuiltinType::kStatusCode, std::uint32_t{0x80340000}),
       StatusText(0x80340000)},
      {"QualifiedName", Scalar(BuiltinType::kQualifiedName, ua::QualifiedName{2, "Speed"}),
       "Speed"},
      {"LocalizedText", Scalar(BuiltinType::kLocalizedText, ua::LocalizedText{"en", "Pump"}),
       "Pump"},
      {"ExtensionObject", Scalar(BuiltinType::kExtensionObject, eo), "{i=862 0x0102}"},
      {"Variant", Scalar(BuiltinType::kVariant, nested), "4"},
      {"Int32 array", ints, "[1 2 3]"},
      {"Float array", floats, "[0.5 1e+06 0.1]"},
      {"String array", texts, "[a b c]"},
      {"SByte array", byteArray, "[-1 65]"},
      {"empty array", empty, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Convert(c.in), c.want) << tags::FormatValue(Convert(c.in));
    EXPECT_EQ(Convert(c.in).GetKind(), c.want.GetKind());
  }
}

struct ValueAsCase {
  const char* name;
  BuiltinType type;
  base::Json value;
  std::optional<ua::Scalar> sent;  // nothing: refused with `error`
  std::string error;
};

TEST(ValueAsTest, ConvertsToTheVariablesTypeOrSaysWhyNot) {
  const double two63 = std::ldexp(1.0, 63);
  const double two64 = std::ldexp(1.0, 64);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const ValueAsCase cases[] = {
      {"bool to Boolean", BuiltinType::kBoolean, true, ua::Scalar(true), ""},
      {"0 to Boolean", BuiltinType::kBoolean, 0.0, ua::Scalar(false), ""},
      {"0.5 to Boolean", BuiltinType::kBoolean, 0.5, ua::Scalar(true), ""},
      {"text to Boolean", BuiltinType::kBoolean, "true", std::nullopt,
       "needs true or false, got true"},
      {"2.0 to SByte", BuiltinType::kSByte, 2.0, ua::Scalar(std::int8_t{2}), ""},
      {"-128 to SByte", BuiltinType::kSByte, -128.0, ua::Scalar(std::int8_t{-128}), ""},
      {"2.5 to SByte", BuiltinType::kSByte, 2.5, std::nullopt,
       "2.5 does not fit the variable's integer type"},
      {"128 to SByte", BuiltinType::kSByte, 128.0, std::nullopt,
       "128 does not fit the variable's integer type"},
      {"-1 to Byte", BuiltinType::kByte, -1.0, std::nullopt,
       "-1 does not fit the variable's integer type"},
      {"255 to Byte", BuiltinType::kByte, 255.0, ua::Scalar(std::uint8_t{255}), ""},
      {"40000 to Int16", BuiltinType::kInt16, 40000.0, std::nullopt,
       "40000 does not fit the variable's integer type"},
      {"integer 40000 to Int16", BuiltinType::kInt16, 40000, std::nullopt,
       "40000 does not fit the variable's integer type"},
      {"65535 to UInt16", BuiltinType::kUInt16, 65535.0, ua::Scalar(std::uint16_t{65535}), ""},
      {"true to Int32", BuiltinType::kInt32, true, ua::Scalar(std::int32_t{1}), ""},
      {"text 7 to Int32", BuiltinType::kInt32, "7", std::nullopt, "needs a number, got 7"},
      {"null to Int32", BuiltinType::kInt32, nullptr, std::nullopt, "needs a number, got null"},
      {"NaN to Int32", BuiltinType::kInt32, nan, std::nullopt,
       "NaN does not fit the variable's integer type"},
      {"infinity to UInt64", BuiltinType::kUInt64, inf, std::nullopt,
       "+Inf does not fit the variable's integer type"},
      {"4294967295 to UInt32", BuiltinType::kUInt32, 4294967295.0,
       ua::Scalar(std::uint32_t{4294967295u}), ""},
      {"1e19 to UInt64", BuiltinType::kUInt64, 1e19,
       ua::Scalar(std::uint64_t{10000000000000000000ULL}), ""},
      {"2^64 to UInt64", BuiltinType::kUInt64, two64, std::nullopt,
       "1.8446744073709552e+19 does not fit the variable's integer type"},
      {"-0.0 to UInt64", BuiltinType::kUInt64, -0.0, ua::Scalar(std::uint64_t{0}), ""},
      {"2^63 to Int64", BuiltinType::kInt64, two63, std::nullopt,
       "9.223372036854776e+18 does not fit the variable's integer type"},
      {"-2^63 to Int64", BuiltinType::kInt64, -two63,
       ua::Scalar(std::numeric_limits<std::int64_t>::min()), ""},
      {"exact integer to Int64", BuiltinType::kInt64, std::int64_t{9007199254740993},
       ua::Scalar(std::int64_t{9007199254740993}), ""},
      {"unsigned integer 2^63 to Int64", BuiltinType::kInt64, std::uint64_t{1} << 63, std::nullopt,
       "9223372036854775808 does not fit the variable's integer type"},
      {"1.5 to Float", BuiltinType::kFloat, 1.5, ua::Scalar(1.5f), ""},
      {"1e300 to Float", BuiltinType::kFloat, 1e300,
       ua::Scalar(std::numeric_limits<float>::infinity()), ""},
      {"-1e39 to Float", BuiltinType::kFloat, -1e39,
       ua::Scalar(-std::numeric_limits<float>::infinity()), ""},
      {"text to Float", BuiltinType::kFloat, "x", std::nullopt, "needs a number, got x"},
      {"false to Double", BuiltinType::kDouble, false, ua::Scalar(0.0), ""},
      {"text to Double", BuiltinType::kDouble, "1", std::nullopt, "needs a number, got 1"},
      {"12.5 to String", BuiltinType::kString, 12.5, ua::Scalar(std::string("12.5")), ""},
      {"1e6 to String", BuiltinType::kString, 1e6, ua::Scalar(std::string("1e+06")), ""},
      {"1.5e-5 to String", BuiltinType::kString, 1.5e-5, ua::Scalar(std::string("1.5e-05")), ""},
      {"100 to String", BuiltinType::kString, 100.0, ua::Scalar(std::string("100")), ""},
      {"true to String", BuiltinType::kString, true, ua::Scalar(std::string("true")), ""},
      {"text to String", BuiltinType::kString, "abc", ua::Scalar(std::string("abc")), ""},
      {"to DateTime", BuiltinType::kDateTime, 1.0, std::nullopt,
       "the variable's type TypeIDDateTime is not one this runtime writes"},
      {"to Null", BuiltinType::kNull, 1.0, std::nullopt,
       "the variable's type TypeIDNull is not one this runtime writes"},
      {"to ByteString", BuiltinType::kByteString, "0x01", std::nullopt,
       "the variable's type TypeIDByteString is not one this runtime writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValueAs(c.type, c.value);
    if (!c.sent) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->index(), c.sent->index());
    EXPECT_TRUE(*got == *c.sent);
    // What is sent is the type's own representation.
    EXPECT_TRUE(ua::MakeVariant(c.type, *got));
  }
}

TEST(ValueAsTest, FloatRoundsAtTheEdgeOfItsRange) {
  const double max = std::numeric_limits<float>::max();
  const double halfUlp = std::ldexp(1.0, 103);
  EXPECT_EQ(std::get<float>(*ValueAs(BuiltinType::kFloat, max + halfUlp / 2)),
            std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isinf(std::get<float>(*ValueAs(BuiltinType::kFloat, max + halfUlp))));
  EXPECT_TRUE(std::isnan(std::get<float>(*ValueAs(BuiltinType::kFloat, std::nan("")))));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient

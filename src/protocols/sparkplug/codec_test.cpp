#include "protocols/sparkplug/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <variant>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {

// Readable failures: GoogleTest finds these beside the types.
void PrintTo(const Value& v, std::ostream* os) {
  *os << Describe(v) << " (kind " << static_cast<int>(v.GetKind()) << ")";
}

void PrintTo(const Property& p, std::ostream* os) {
  *os << p.key << ":" << String(p.type) << "=";
  PrintTo(p.value, os);
}

void PrintTo(const Metric& m, std::ostream* os) {
  *os << "{name " << base::Quote(m.name) << ", alias " << (m.hasAlias ? m.alias : 0) << ", type "
      << String(m.type) << ", null " << m.isNull << ", value ";
  if (!m.valueError.empty()) *os << "(" << m.valueError << ") ";
  PrintTo(m.value, os);
  for (const auto& p : m.properties) {
    *os << ", ";
    PrintTo(p, os);
  }
  *os << "}";
}

namespace {

using testing::BytesFromHex;

Bytes WireBytes(std::string_view hex) { return BytesFromHex(hex); }

// The same bytes as a payload's one metric: field 2 with its length.
Bytes AsPayloadMetric(const Bytes& metric) {
  Bytes out{0x12};
  std::size_t n = metric.size();
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), metric.begin(), metric.end());
  return out;
}

// Metric messages both ways. `from` (when set) must encode to `hex`; `hex` must decode to
// `want`, a metric or an error text, through DecodeMetric and through Decode of a payload holding
// it.
struct MetricCase {
  std::string_view name;
  std::optional<Metric> from;
  std::string_view hex;
  std::variant<Metric, std::string> want;
};

const std::vector<MetricCase>& MetricCases() {
  static const std::vector<MetricCase> kCases = {
      {"Int8 -1 is int_value 2^32-1", Metric{.type = DataType::kInt8, .value = -1},
       "20 01 50 FF FF FF FF 0F", Metric{.type = DataType::kInt8, .value = std::int64_t{-1}}},
      {"Int16 -2", Metric{.type = DataType::kInt16, .value = std::int16_t{-2}},
       "20 02 50 FE FF FF FF 0F", Metric{.type = DataType::kInt16, .value = -2}},
      {"Int64 -1 in ten bytes", Metric{.type = DataType::kInt64, .value = std::int64_t{-1}},
       "20 04 58 FF FF FF FF FF FF FF FF FF 01",
       Metric{.type = DataType::kInt64, .value = std::int64_t{-1}}},
      // Read back, 300 is no UInt8: not its low byte 44, but no value and the reason.
      {"UInt8 300 is written whole and not read as 44",
       Metric{.type = DataType::kUInt8, .value = 300}, "20 05 50 AC 02",
       Metric{.type = DataType::kUInt8,
              .value = Value(),
              .valueError = "the value sent, 300, does not fit UInt8"}},
      {"UInt32 from -1", Metric{.type = DataType::kUInt32, .value = -1}, "20 07 50 FF FF FF FF 0F",
       Metric{.type = DataType::kUInt32, .value = std::uint64_t{4294967295}}},
      {"UInt64 max", Metric{.type = DataType::kUInt64, .value = ~std::uint64_t{0}},
       "20 08 58 FF FF FF FF FF FF FF FF FF 01",
       Metric{.type = DataType::kUInt64, .value = ~std::uint64_t{0}}},
      {"UInt64 from a number above the signed range",
       Metric{.type = DataType::kUInt64, .value = 1e19}, "20 08 58 80 80 A0 CF C8 E0 C8 E3 8A 01",
       Metric{.type = DataType::kUInt64, .value = std::uint64_t{10'000'000'000'000'000'000u}}},
      {"Float 1.5", Metric{.type = DataType::kFloat, .value = 1.5F}, "20 09 65 00 00 C0 3F",
       Metric{.type = DataType::kFloat, .value = 1.5F}},
      {"Float from a double beyond its range", Metric{.type = DataType::kFloat, .value = 1e300},
       "20 09 65 00 00 80 7F",
       Metric{.type = DataType::kFloat, .value = std::numeric_limits<float>::infinity()}},
      {"Double 2.5 with name and alias",
       Metric{.name = "T", .alias = 300, .hasAlias = true, .type = DataType::kDouble, .value = 2.5},
       "0A 01 54 10 AC 02 20 0A 69 00 00 00 00 00 00 04 40",
       Metric{
           .name = "T", .alias = 300, .hasAlias = true, .type = DataType::kDouble, .value = 2.5}},
      {"Boolean true", Metric{.type = DataType::kBoolean, .value = true}, "20 0B 70 01",
       Metric{.type = DataType::kBoolean, .value = true}},
      {"Boolean from the number 1", Metric{.type = DataType::kBoolean, .value = 1.0}, "20 0B 70 01",
       Metric{.type = DataType::kBoolean, .value = true}},
      {"Boolean from the number 0", Metric{.type = DataType::kBoolean, .value = 0}, "20 0B 70 00",
       Metric{.type = DataType::kBoolean, .value = false}},
      {"String from 42", Metric{.type = DataType::kString, .value = 42}, "20 0C 7A 02 34 32",
       Metric{.type = DataType::kString, .value = "42"}},
      {"Bytes", Metric{.type = DataType::kBytes, .value = Bytes{1, 2}}, "20 11 82 01 02 01 02",
       Metric{.type = DataType::kBytes, .value = Bytes{1, 2}}},
      {"flags",
       Metric{.type = DataType::kInt32, .isHistorical = true, .isTransient = true, .value = 5},
       "20 03 28 01 30 01 50 05",
       Metric{.type = DataType::kInt32,
              .isHistorical = true,
              .isTransient = true,
              .value = std::int64_t{5}}},
      {"a null metric writes its type 0 and is_null", Metric{}, "20 00 38 01",
       Metric{.isNull = true}},
      {"is_null wins over a value", Metric{.type = DataType::kInt32, .isNull = true, .value = 5},
       "20 03 38 01", Metric{.type = DataType::kInt32, .isNull = true}},
      {"a value beside a set is_null is ignored", std::nullopt, "20 03 38 01 50 05",
       Metric{.type = DataType::kInt32, .isNull = true}},
      {"no value field is null", std::nullopt, "0A 01 41 20 03",
       Metric{.name = "A", .type = DataType::kInt32, .isNull = true}},
      {"missing datatype, double_value", std::nullopt, "69 00 00 00 00 00 00 04 40",
       Metric{.type = DataType::kDouble, .value = 2.5}},
      {"missing datatype, int_value", std::nullopt, "50 07",
       Metric{.type = DataType::kUInt32, .value = std::uint64_t{7}}},
      {"missing datatype, string_value", std::nullopt, "7A 01 78",
       Metric{.type = DataType::kString, .value = "x"}},
      {"the last value field chooses", std::nullopt, "50 07 69 00 00 00 00 00 00 04 40",
       Metric{.type = DataType::kDouble, .value = 2.5}},
      {"DataSet with an int_value reads it unsigned", std::nullopt, "20 10 50 FF FF FF FF 0F",
       Metric{.type = DataType::kDataSet, .value = std::uint64_t{4294967295}}},
      {"a DataSet value is not written", Metric{.type = DataType::kDataSet, .value = 7}, "20 10",
       Metric{.type = DataType::kDataSet, .isNull = true}},
      {"Int64 carried in int_value is read from there", std::nullopt, "20 04 50 07",
       Metric{.type = DataType::kInt64, .value = std::int64_t{7}}},
      {"Int32 carried in double_value 2.5 has no value", std::nullopt,
       "20 03 69 00 00 00 00 00 00 04 40",
       Metric{.type = DataType::kInt32, .valueError = "the value sent, 2.5, does not fit Int32"}},
      {"UInt32 carried in long_value", std::nullopt, "20 07 58 07",
       Metric{.type = DataType::kUInt32, .value = std::uint64_t{7}}},
      {"metadata (8) and a data set (17) are skipped", std::nullopt,
       "42 02 08 01 8A 01 02 08 01 20 03 50 05",
       Metric{.type = DataType::kInt32, .value = std::int64_t{5}}},
      {"name under wire type 3 is still read as the name", std::nullopt, "0B 01 41 20 0C 7A 01 42",
       Metric{.name = "A", .type = DataType::kString, .value = "B"}},
      {"a property set with two keys and one value", std::nullopt,
       "4A 0C 0A 01 61 0A 01 62 12 04 08 03 18 05 20 03 50 01",
       Metric{.type = DataType::kInt32,
              .value = std::int64_t{1},
              .properties = {{.key = "a", .type = DataType::kInt32, .value = 5}, {.key = "b"}}}},
      {"a property set with one key and two values", std::nullopt,
       "4A 0F 0A 01 61 12 04 08 03 18 05 12 04 08 0C 42 00 20 03 50 01",
       Metric{.type = DataType::kInt32,
              .value = std::int64_t{1},
              .properties = {{.key = "a", .type = DataType::kInt32, .value = 5}}}},
      {"a corrupt property set leaves no properties", std::nullopt, "4A 03 0A 05 61 20 03 50 05",
       Metric{.type = DataType::kInt32, .value = std::int64_t{5}}},
      {"properties",
       Metric{.type = DataType::kInt32,
              .value = 1,
              .properties = {{.key = "a", .type = DataType::kString, .value = "m/s"},
                             {.key = "b", .type = DataType::kInt32}}},
       "20 03 4A 15 0A 01 61 0A 01 62 12 07 08 0C 42 03 6D 2F 73 12 04 08 03 10 01 50 01",
       Metric{.type = DataType::kInt32,
              .value = std::int64_t{1},
              .properties = {{.key = "a", .type = DataType::kString, .value = "m/s"},
                             {.key = "b", .type = DataType::kInt32}}}},
      {"a Bytes property writes no value",
       Metric{.type = DataType::kInt32,
              .value = 1,
              .properties = {{.key = "f", .type = DataType::kBytes, .value = Bytes{9}}}},
       "20 03 4A 07 0A 01 66 12 02 08 11 50 01",
       Metric{.type = DataType::kInt32,
              .value = std::int64_t{1},
              .properties = {{.key = "f", .type = DataType::kBytes}}}},
      {"unknown wire type of an unknown field", std::nullopt, "20 03 43",
       std::string("sparkplug: unknown wire type 3")},
      {"truncated varint", std::nullopt, "20 83", std::string("sparkplug: truncated varint")},
      {"varint too long", std::nullopt, "20 FF FF FF FF FF FF FF FF FF FF 01",
       std::string("sparkplug: varint too long")},
      {"truncated name", std::nullopt, "0A 05 41",
       std::string("sparkplug: truncated length-delimited field")},
      {"huge length", std::nullopt, "7A FF FF FF FF FF FF FF FF FF 01 41",
       std::string("sparkplug: truncated length-delimited field")},
      {"float_value with 3 bytes left", std::nullopt, "20 09 65 00 00 80",
       std::string("sparkplug: truncated 32-bit field")},
      {"double_value with 7 bytes left", std::nullopt, "69 00 00 00 00 00 00 04",
       std::string("sparkplug: truncated 64-bit field")},
      {"skipped fixed64 cut short", std::nullopt, "99 01 00 00",
       std::string("sparkplug: truncated 64-bit field")},
      {"skipped fixed32 cut short", std::nullopt, "9D 01 00",
       std::string("sparkplug: truncated 32-bit field")},
  };
  return kCases;
}

TEST(SparkplugCodec, MetricGoldenBytes) {
  for (const auto& c : MetricCases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = WireBytes(c.hex);
    if (c.from) {
      EXPECT_EQ(base::HexSpaced(EncodeMetric(*c.from)), base::HexSpaced(bytes));
    }
    Metric got;
    auto st = DecodeMetric(bytes, got);
    auto payload = Decode(AsPayloadMetric(bytes));
    if (const auto* err = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), *err);
      ASSERT_FALSE(payload.has_value());
      EXPECT_EQ(payload.error().Message(), *err);
      continue;
    }
    const Metric& want = std::get<Metric>(c.want);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(got, want);
    ASSERT_TRUE(payload.has_value()) << payload.error().Message();
    ASSERT_EQ(payload->metrics.size(), 1u);
    EXPECT_EQ(payload->metrics[0], want);
  }
}

TEST(SparkplugCodec, PayloadGoldenBytes) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    std::optional<std::string> err;
    std::function<void(const Payload&)> check;
  };
  const Case kCases[] = {
      {"empty input", "", std::nullopt, [](const Payload& p) { EXPECT_EQ(p, Payload{}); }},
      {"seq 0 is present", "18 00", std::nullopt,
       [](const Payload& p) { EXPECT_TRUE(p.hasSeq && p.seq == 0); }},
      {"no seq", "22 01 75", std::nullopt,
       [](const Payload& p) {
         EXPECT_FALSE(p.hasSeq);
         EXPECT_EQ(p.uuid, "u");
       }},
      {"field 6 is skipped", "30 05 18 07 2A 02 00 FF", std::nullopt,
       [](const Payload& p) {
         EXPECT_EQ(p.seq, 7u);
         EXPECT_EQ(p.body, (Bytes{0x00, 0xFF}));
       }},
      {"field 6 of wire type 3", "18 07 33 00", "sparkplug: unknown wire type 3", nullptr},
      {"wire type 7", "3F", "sparkplug: unknown wire type 7", nullptr},
      {"truncated timestamp", "08 80", "sparkplug: truncated varint", nullptr},
      {"metric longer than the payload", "12 05 20 01",
       "sparkplug: truncated length-delimited field", nullptr},
      {"skipped fixed64 cut short", "31 00 00", "sparkplug: truncated 64-bit field", nullptr},
      {"a later metric error fails the whole payload", "18 01 12 02 20 03 12 02 20 83",
       "sparkplug: truncated varint", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = Decode(WireBytes(c.hex));
    if (c.err) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), *c.err);
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      c.check(*p);
    }
  }
  EXPECT_EQ(base::HexSpaced(Encode(Payload{.hasSeq = true})), "18 00");
  EXPECT_TRUE(Encode(Payload{}).empty());
}

TEST(SparkplugCodec, PropertySetErrors) {
  // Unknown fields are skipped; a broken key or length fails the set.
  EXPECT_TRUE(DecodePropertySet(WireBytes("18 01 0A 01 61")).has_value());
  EXPECT_EQ(DecodePropertySet(WireBytes("0A 05 61")).error().Message(),
            "sparkplug: truncated length-delimited field");
  EXPECT_EQ(DecodePropertySet(WireBytes("1B")).error().Message(), "sparkplug: unknown wire type 3");
}

TEST(SparkplugCodec, PropertyValuesAreReadLeniently) {
  struct Case {
    std::string_view name;
    std::string_view hex;
    Property want;
  };
  const Case kCases[] = {
      {"Int32 -1", "08 03 18 FF FF FF FF 0F", {.type = DataType::kInt32, .value = -1}},
      {"is_null", "08 03 10 01 18 05", {.type = DataType::kInt32}},
      {"no value field", "08 03", {.type = DataType::kInt32}},
      {"the type is not inferred", "18 07", {.value = std::uint64_t{7}}},
      {"broken varint reads as 0", "08 03 18 80", {.type = DataType::kInt32, .value = 0}},
      {"short float reads as 0", "08 09 2D 00 00", {.type = DataType::kFloat, .value = 0.0F}},
      {"short double reads as 0", "08 0A 31", {.type = DataType::kDouble, .value = 0.0}},
      {"broken string reads empty", "08 0C 42 80", {.type = DataType::kString, .value = ""}},
      {"a broken key ends without a value", "08 03 18 05 FF", {.type = DataType::kInt32}},
      {"an unskippable field ends without a value", "08 03 18 05 4B", {.type = DataType::kInt32}},
      {"a nested property set is skipped",
       "08 0B 38 01 4A 00",
       {.type = DataType::kBoolean, .value = true}},
      {"UInt64",
       "08 08 20 FF FF FF FF FF FF FF FF FF 01",
       {.type = DataType::kUInt64, .value = ~std::uint64_t{0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodePropertyValue(WireBytes(c.hex)), c.want);
  }
}

TEST(SparkplugCodec, ValueConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value v;
    std::int64_t asInt;
    std::uint64_t asUint;
    double asFloat;
  };
  const Case kCases[] = {
      {true, 1, 1, 1},
      {false, 0, 0, 0},
      {std::int8_t{-1}, -1, ~std::uint64_t{0}, -1},
      {std::uint16_t{65535}, 65535, 65535, 65535},
      {~std::uint64_t{0}, -1, ~std::uint64_t{0}, -1},  // the signed view turns it negative
      {2.9F, 2, 2, static_cast<double>(2.9F)},
      {-2.9, -2, static_cast<std::uint64_t>(-2), -2.9},
      {nan, 0, 0, nan},                              // not a number converts to 0 ...
      {1e19, 0, 10'000'000'000'000'000'000u, 1e19},  // ... as does a float beyond int64,
      {1e20, 0, 0, 1e20},  // unless it is whole and still fits the unsigned target
      {-std::numeric_limits<double>::infinity(), 0, 0, -std::numeric_limits<double>::infinity()},
      {"12", 0, 0, 0},
      {Value(), 0, 0, 0},
      {Bytes{1}, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Describe(c.v));
    EXPECT_EQ(ToInt64(c.v), c.asInt);
    EXPECT_EQ(ToUint64(c.v), c.asUint);
    if (!std::isnan(c.asFloat)) {
      EXPECT_EQ(ToFloat64(c.v), c.asFloat);
    }
  }
  EXPECT_TRUE(std::isnan(ToFloat64(nan)));
}

TEST(SparkplugCodec, TimesAreUnixMillisecondsInTheLocalZone) {
  testing::ScopedTz tz("Europe/Berlin");
  // 2023-11-14T22:13:20.123Z, as another encoder writes it.
  auto p = Decode(WireBytes("08 FB D0 95 FF BC 31"));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->hasTimestamp);
  EXPECT_EQ(p->timestamp.GetZone(), base::Time::Zone::kLocal);
  EXPECT_EQ(base::FormatRfc3339Nano(p->timestamp), "2023-11-14T23:13:20.123+01:00");
  EXPECT_EQ(base::HexSpaced(Encode(*p)), "08 FB D0 95 FF BC 31");

  struct Case {
    base::Time t;
    std::int64_t ms;
  };
  const Case kCases[] = {
      {base::Time::FromUnix(1, 999'999), 1000},     // a part of a millisecond is dropped
      {base::Time::FromUnix(-1, 999'500'000), -1},  // toward the earlier millisecond
      {base::Time::FromUnixMilli(-1), -1},
      {base::Time::FromUnix(0), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::FormatRfc3339Nano(c.t));
    EXPECT_EQ(UnixMillis(c.t), c.ms);
    const Metric m{
        .timestamp = c.t, .hasTimestamp = true, .type = DataType::kDateTime, .value = c.t};
    Metric back;
    ASSERT_TRUE(DecodeMetric(EncodeMetric(m), back).has_value());
    EXPECT_EQ(UnixMillis(back.timestamp), c.ms);
    ASSERT_NE(back.value.Time(), nullptr);
    EXPECT_EQ(*back.value.Time(), TimeFromUnixMillis(c.ms));
    EXPECT_EQ(back.value.Time()->GetZone(), base::Time::Zone::kLocal);
  }
  // Times before 1970 travel as the 64-bit two's-complement pattern.
  EXPECT_EQ(base::HexSpaced(EncodeMetric(
                Metric{.type = DataType::kDateTime, .value = base::Time::FromUnixMilli(-1)})),
            "20 0D 58 FF FF FF FF FF FF FF FF FF 01");
  // The ends of the range read without overflow and write back unchanged.
  for (std::int64_t ms :
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(UnixMillis(TimeFromUnixMillis(ms)), ms);
  }
}

TEST(SparkplugCodec, PayloadRoundTripAndCopies) {
  const base::Time at = TimeFromUnixMillis(1'765'000'000'456);
  Payload p{.timestamp = at,
            .hasTimestamp = true,
            .seq = 255,
            .hasSeq = true,
            .uuid = "a-uuid",
            .body = Bytes{1, 2, 3}};
  p.metrics.push_back(Metric{.name = "Temperature",
                             .alias = 1,
                             .hasAlias = true,
                             .timestamp = at,
                             .hasTimestamp = true,
                             .type = DataType::kFloat,
                             .value = 21.5F});
  p.metrics.push_back(
      Metric{.name = "Label",
             .type = DataType::kText,
             .value = "hello",
             .properties = {{.key = "unit", .type = DataType::kString, .value = "none"}}});
  p.metrics.push_back(
      Metric{.alias = 2, .hasAlias = true, .type = DataType::kInt16, .isNull = true});
  Bytes wire = Encode(p);
  auto back = Decode(wire);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, p);
  // Nothing decoded points into the input.
  std::fill(wire.begin(), wire.end(), std::uint8_t{0});
  EXPECT_EQ(*back, p);
  EXPECT_EQ(back->metrics[1].properties[0].value, Value("none"));
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug

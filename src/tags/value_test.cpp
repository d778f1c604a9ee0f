#include "tags/value.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

#include "base/json.hpp"

namespace tarveloquin::tags {
namespace {

using base::Json;

TEST(Quality, OnlyGoodAndUncertainAreUsable) {
  const std::pair<std::string_view, bool> cases[] = {
      {"GOOD", true},   {"UNCERTAIN", true},     {"good", false},    {"", false},
      {"GOOD ", false}, {"BAD", false},          {"TIMEOUT", false}, {"DISCONNECTED", false},
      {"STALE", false}, {"CONFIG_ERROR", false},
  };
  for (const auto& [word, usable] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(Quality(word).Usable(), usable);
  }
  EXPECT_TRUE(Quality(kGood) == "GOOD");
  EXPECT_TRUE(kStale == Quality("STALE"));
  EXPECT_FALSE(Quality(kBad) == Quality(kGood));
  EXPECT_EQ(fmt::format("{}", Quality(kConfigError)), "CONFIG_ERROR");
}

TEST(Value, NumberView) {
  const std::pair<AnyValue, std::optional<double>> cases[] = {
      {AnyValue(21.5), 21.5},
      {AnyValue(true), 1.0},
      {AnyValue(false), 0.0},
      {AnyValue(std::int64_t{5}), 5.0},  // integers from drivers and APIs count as numbers
      {AnyValue(std::uint64_t{7}), 7.0},
      {AnyValue("5"), std::nullopt},
      {AnyValue(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {AnyValue(std::numeric_limits<double>::infinity()), std::nullopt},
      {AnyValue(nullptr), std::nullopt},
      {AnyValue::FromJson(Json::array({1})), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(FormatValue(value));
    EXPECT_EQ(Value{.value = value}.Number(), want);
  }
}

TEST(Value, JsonForm) {
  Value v{.tagId = "t1",
          .value = 12.5,
          .raw = {0x4148, 0},
          .quality = kUncertain,
          .error = "clamped",
          .sourceTimestamp = base::Time::FromUnix(1767225600, 500000000),
          .gatewayTimestamp = base::Time::FromUnix(1767225601, 123456789),
          .responseMs = 3.25};
  EXPECT_EQ(
      base::WriteJson(ToJson(v)),
      R"({"tagId":"t1","value":12.5,"raw":[16712,0],"quality":"UNCERTAIN","error":"clamped",)"
      R"("sourceTimestamp":"2026-01-01T00:00:00.5Z","gatewayTimestamp":"2026-01-01T00:00:01.123456789Z",)"
      R"("responseMs":3.25})");
  auto back = ValueFromJson(ToJson(v));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->tagId, v.tagId);
  EXPECT_EQ(back->value, v.value);
  EXPECT_EQ(back->raw, v.raw);
  EXPECT_EQ(back->quality, v.quality);
  EXPECT_EQ(back->error, v.error);
  EXPECT_EQ(back->sourceTimestamp, v.sourceTimestamp);
  EXPECT_EQ(back->gatewayTimestamp, v.gatewayTimestamp);
  EXPECT_EQ(back->responseMs, v.responseMs);

  // A value that only ever had a quality: null value, no raw words or error, zero times.
  Value q{.tagId = "t2", .quality = kDisconnected};
  EXPECT_EQ(base::WriteJson(ToJson(q)),
            R"({"tagId":"t2","value":null,"quality":"DISCONNECTED",)"
            R"("sourceTimestamp":"0001-01-01T00:00:00Z","gatewayTimestamp":"0001-01-01T00:00:00Z",)"
            R"("responseMs":0})");
  auto qBack = ValueFromJson(ToJson(q));
  ASSERT_TRUE(qBack.has_value());
  EXPECT_TRUE(qBack->value.IsNull());
  EXPECT_TRUE(qBack->sourceTimestamp.IsZero());
}

TEST(Value, FromJsonRejectsBadFields) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"raw":[1,70000]})", "field \"value.raw\" must be an array of 16-bit words (0 to 65535)"},
      {R"({"raw":"0001"})", "field \"value.raw\" must be an array of 16-bit words (0 to 65535)"},
      {R"({"quality":5})", "field \"value.quality\" must be"},
      {R"({"sourceTimestamp":"yesterday"})", "value.sourceTimestamp: "},
      {R"([1])", "a tag value must be a JSON object, not array"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto got = ValueFromJson(Json::parse(text));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(error)) << got.error().Message();
  }
}

TEST(Value, FormatValueNaturalForms) {
  EXPECT_EQ(FormatValue(AnyValue(1e6)), "1e+06");
  EXPECT_EQ(FormatValue(AnyValue(4294967295.0)), "4.294967295e+09");
  EXPECT_EQ(FormatValue(AnyValue(std::int64_t{-12})), "-12");
  EXPECT_EQ(FormatValue(AnyValue(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(FormatValue(AnyValue("a \"b\"")), "a \"b\"");
  EXPECT_EQ(FormatValue(AnyValue(false)), "false");
  EXPECT_EQ(FormatValue(AnyValue(nullptr)), "null");
  EXPECT_EQ(FormatValue(AnyValue::FromJson(Json::parse(R"({"a":[1,"<"]})"))), R"({"a":[1,"<"]})");
}

TEST(AnyValue, ScalarsKeepTheirKind) {
  using Kind = AnyValue::Kind;
  // A pointer other than a C text has no kind of its own; it must not turn into a boolean.
  static_assert(std::is_constructible_v<AnyValue, char*>);
  static_assert(!std::is_constructible_v<AnyValue, const std::string*>);
  static_assert(!std::is_constructible_v<AnyValue, const unsigned char*>);
  static_assert(!std::is_convertible_v<const Value*, AnyValue>);
  char buffer[] = "buffer";
  const std::pair<AnyValue, Kind> cases[] = {
      {AnyValue(), Kind::kNull},
      {nullptr, Kind::kNull},
      {true, Kind::kBool},
      {"text", Kind::kText},  // not the pointer's truth
      {static_cast<char*>(buffer), Kind::kText},
      {std::string_view("v"), Kind::kText},
      {5, Kind::kInt},
      {std::int64_t{-5}, Kind::kInt},
      {5u, Kind::kUint},
      {std::uint16_t{7}, Kind::kUint},
      {2.5, Kind::kDouble},
      {2.5f, Kind::kDouble},
  };
  for (const auto& [value, kind] : cases) {
    SCOPED_TRACE(FormatValue(value));
    EXPECT_EQ(value.GetKind(), kind);
  }
}

TEST(AnyValue, JsonRoundTripKeepsKindAndSpelling) {
  using Kind = AnyValue::Kind;
  const std::pair<const char*, Kind> cases[] = {
      {"null", Kind::kNull},
      {"false", Kind::kBool},
      {"-5", Kind::kInt},
      {"18446744073709551615", Kind::kUint},
      {"2.5", Kind::kDouble},
      {R"("a\"b")", Kind::kText},
      {R"([1,"x",null])", Kind::kList},
      {R"({"b":1,"a":[true]})", Kind::kObject},  // key order kept
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    Json j = Json::parse(text);
    AnyValue fromCopy = AnyValue::FromJson(j);
    AnyValue fromMoved = AnyValue::FromJson(Json(j));
    EXPECT_EQ(fromCopy.GetKind(), kind);
    EXPECT_EQ(fromCopy, fromMoved);
    EXPECT_EQ(base::WriteJson(ToJson(fromCopy)), text);
  }
  AnyValue list = AnyValue::FromJson(Json::parse("[1,2]"));
  AnyValue copy = list;
  EXPECT_EQ(copy.Structured(), list.Structured());  // copies share the parsed list
}

TEST(AnyValue, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    AnyValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {5, 5u, true},  // a signed and an unsigned integer of one number
      {-1, std::uint64_t{18446744073709551615u}, false},  // same bits, different numbers
      {5, 5.0, false},
      {"5", 5, false},
      {true, 1, false},
      {nan, nan, false},
      {AnyValue(), nullptr, true},
      {AnyValue::FromJson(Json::parse("[1]")), AnyValue::FromJson(Json::parse("[1]")), true},
      {AnyValue::FromJson(Json::parse("[1]")), AnyValue::FromJson(Json::parse("{}")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatValue(c.a) + " vs " + FormatValue(c.b));
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

}  // namespace
}  // namespace tarveloquin::tags

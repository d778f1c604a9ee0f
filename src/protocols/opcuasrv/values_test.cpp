#include "protocols/opcuasrv/values.hpp"

#include <gtest/gtest.h>

#include "adapter/destination.hpp"
#include "protocols/uastack/status.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

namespace ua = uastack;

const base::Time kNow = base::Time::FromUnix(1'700'000'000);
const base::Time kSource = base::Time::FromUnix(1'699'999'990);

struct Case {
  const char* name;
  const char* dataType;
  const char* value;  // JSON
  const char* quality;
  std::uint32_t status;
  std::optional<ua::Variant> want;
  bool sourceTimestamp;
};

TEST(ValuesTest, UpdatesBecomeDataValues) {
  const Case cases[] = {
      {"number", "float32", "12.5", "GOOD", 0, ua::Variant::Double(12.5), true},
      {"integer", "int16", "-7", "GOOD", 0, ua::Variant::Double(-7), true},
      {"unsigned", "uint64", "18446744073709551615", "GOOD", 0,
       ua::Variant::Double(18446744073709551615.0), true},
      {"decimal text", "float64", R"("3.25")", "GOOD", 0, ua::Variant::Double(3.25), true},
      {"signed decimal text", "float64", R"("+0012.50")", "GOOD", 0, ua::Variant::Double(12.5),
       true},
      {"sign alone", "float64", R"("+")", "GOOD", ua::status::kBadTypeMismatch, std::nullopt,
       false},
      {"two signs", "float64", R"("+-1")", "GOOD", ua::status::kBadTypeMismatch, std::nullopt,
       false},
      {"text not a number", "float64", R"("3.25 bar")", "GOOD", ua::status::kBadTypeMismatch,
       std::nullopt, false},
      {"boolean as number", "int32", "true", "UNCERTAIN", status::kUncertain,
       ua::Variant::Double(1), true},
      {"bool from zero", "bool", "0.0", "GOOD", 0, ua::Variant::Boolean(false), true},
      {"bool from a number", "bool", "-0.5", "GOOD", 0, ua::Variant::Boolean(true), true},
      {"bool from text", "bool", R"("true")", "GOOD", ua::status::kBadTypeMismatch, std::nullopt,
       false},
      {"string of a number", "string", "42", "GOOD", 0, ua::Variant::String("42"), true},
      {"string of null", "string", "null", "UNCERTAIN", ua::status::kBadTypeMismatch, std::nullopt,
       false},
      {"stale keeps its value", "float64", "1.5", "STALE", status::kUncertainLastUsableValue,
       ua::Variant::Double(1.5), true},
      {"stale without a value", "float64", R"("x")", "STALE", status::kUncertainLastUsableValue,
       std::nullopt, false},
      {"timeout", "float64", "1.5", "TIMEOUT", ua::status::kBadTimeout, std::nullopt, false},
      {"disconnected", "float64", "1.5", "DISCONNECTED", status::kBadNoCommunication, std::nullopt,
       false},
      {"config error", "float64", "1.5", "CONFIG_ERROR", status::kBadConfigurationError,
       std::nullopt, false},
      {"bad", "float64", "1.5", "BAD", status::kBad, std::nullopt, false},
      {"empty quality", "float64", "1.5", "", status::kBad, std::nullopt, false},
      {"lower-case good is no quality", "float64", "1.5", "good", status::kBad, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    adapter::TagUpdate u{.tagId = "t",
                         .value = base::Json::parse(c.value),
                         .quality = c.quality,
                         .sourceTimestamp = kSource};
    ua::DataValue dv = MakeDataValue(KindOf(c.dataType), u, kNow);
    EXPECT_EQ(dv.status, c.status) << c.name;
    EXPECT_EQ(dv.value, c.want) << c.name;
    EXPECT_EQ(dv.serverTimestamp, ua::ToDateTime(kNow)) << c.name;
    EXPECT_EQ(dv.sourceTimestamp.has_value(), c.sourceTimestamp) << c.name;
  }
}

TEST(ValuesTest, AZeroSourceTimestampIsLeftOut) {
  adapter::TagUpdate u{.tagId = "t", .value = 1.0, .quality = "GOOD"};
  EXPECT_FALSE(MakeDataValue(ValueKind::kNumber, u, kNow).sourceTimestamp);
}

TEST(ValuesTest, EngineErrorsBecomeWriteStatuses) {
  base::Error refused("write refused: read-only", &adapter::kWriteRefused);
  base::Error bad = base::Error::Wrap("bad value: not a number", refused, &adapter::kBadValue);
  EXPECT_EQ(WriteStatus({}), ua::status::kGood);
  EXPECT_EQ(WriteStatus(base::Fail(bad)), ua::status::kBadOutOfRange);
  EXPECT_EQ(WriteStatus(base::Fail(refused)), ua::status::kBadNotWritable);
  EXPECT_EQ(WriteStatus(base::Fail("device did not answer")), ua::status::kBadDeviceFailure);
}

TEST(ValuesTest, ClientVariantsAsEngineValues) {
  EXPECT_EQ(JsonOf(ua::Variant::Double(2.5)), base::Json(2.5));
  EXPECT_EQ(JsonOf(ua::Variant::Int16(-3)), base::Json(-3));
  EXPECT_EQ(JsonOf(ua::Variant::UInt32(7)), base::Json(7u));
  EXPECT_EQ(JsonOf(ua::Variant::Boolean(true)), base::Json(true));
  EXPECT_EQ(JsonOf(ua::Variant::String("on")), base::Json("on"));
  ua::Variant list;
  list.type = ua::BuiltinType::kInt32;
  list.isArray = true;
  list.values = {std::int32_t{1}, std::int32_t{2}};
  EXPECT_EQ(JsonOf(list), base::Json::parse("[1,2]"));
  EXPECT_TRUE(JsonOf(ua::Variant::DateTime(5)).is_null());
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv

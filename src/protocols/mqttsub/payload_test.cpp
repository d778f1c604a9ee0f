#include "protocols/mqttsub/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "protocols/mqttsub/path.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

TEST(ValueOf, TakesNumbersTruthAndTextsAndRefusesTheRest) {
  struct Case {
    std::string payload;
    std::string field;
    tags::AnyValue want;  // null: an error is expected
    std::string error;
  };
  const Case cases[] = {
      // The whole payload.
      {"21.5", "", 21.5, ""},
      {"  true \n", "", true, ""},
      {"\"on\"", "", "on", ""},
      {"on", "", "on", ""},
      {"+5", "", 5.0, ""},
      {"5.", "", 5.0, ""},
      {".5", "", 0.5, ""},
      {"-7", "", -7.0, ""},
      {"1e3", "", 1000.0, ""},
      {"  some text  ", "", "some text", ""},
      {R"({"value":3})", "", 3.0, ""},
      {R"({"value":"run"})", "", "run", ""},
      {R"({"v":3})", "", nullptr,
       "an object payload needs a \"value\" field, or the tag's address names the field to read"},
      {"[1,2]", "", nullptr, "a list is not a value"},
      {"null", "", nullptr, "the value is null"},
      {R"({"value":null})", "", nullptr, "the value is null"},
      {R"({"value":{"a":1}})", "", nullptr,
       "the value is an object, not a number, true/false or text"},
      {"", "", nullptr, "empty payload"},
      {" \t\r\n", "", nullptr, "empty payload"},
      // A field of a JSON object.
      {R"({"a":{"b":1}})", "a.b", 1.0, ""},
      {R"({"voltage":230.1,"current":2})", "voltage", 230.1, ""},
      {R"({"a":{"b":false}})", "a.b", false, ""},
      {R"({"a":5})", "a.b", nullptr, "field \"a.b\": \"b\" is not an object"},
      {R"({"c":1})", "a.b", nullptr, "the payload has no field \"a.b\""},
      {R"({"a":{"c":1}})", "a.b", nullptr, "the payload has no field \"a.b\""},
      {"5", "a.b", nullptr, "the payload is not a JSON object, so it has no field \"a.b\""},
      {"abc", "a.b", nullptr, "the payload is not JSON, so it has no field \"a.b\""},
      {R"({"a":[1]})", "a", nullptr, "a list is not a value"},
      // Nested as deep as the JSON reader takes, and deeper: parsed or not, never a text.
      {std::string(1000, '[') + "1" + std::string(1000, ']'), "", nullptr, "a list is not a value"},
      {std::string(1001, '[') + "1" + std::string(1001, ']'), "", nullptr,
       "the payload is nested deeper than 1000 levels"},
      {std::string(300000, '['), "", nullptr, "the payload is nested deeper than 1000 levels"},
      {R"({"value":")" + std::string(2000, '[') + R"("})", "", std::string(2000, '['), ""},
      // Larger than a message may be, whatever it holds.
      {std::string(kMaxPayload, 'x'), "", std::string(kMaxPayload, 'x'), ""},
      {std::string(kMaxPayload + 1, 'x'), "", nullptr,
       "the payload of 16777217 bytes is larger than 16 MiB, the most a message may carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + " | " + c.field);
    auto v = ValueOf(c.payload, c.field);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), c.error);
    }
  }
}

TEST(ValueOf, ReadsInfinityAndNotANumberInAnyCase) {
  for (const char* text : {"Inf", "+inf", "Infinity", "INFINITY"}) {
    auto v = ValueOf(text, "");
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_NE(v->Double(), nullptr) << text;
    EXPECT_TRUE(std::isinf(*v->Double()) && *v->Double() > 0) << text;
  }
  auto negative = ValueOf("-Infinity", "");
  ASSERT_TRUE(negative.has_value() && negative->Double() != nullptr);
  EXPECT_LT(*negative->Double(), 0);
  for (const char* text : {"NaN", "nan", "nAn"}) {
    auto v = ValueOf(text, "");
    ASSERT_TRUE(v.has_value() && v->Double() != nullptr) << text;
    EXPECT_TRUE(std::isnan(*v->Double())) << text;
  }
}

TEST(RequestID, TakesTheIdMemberOfAnObject) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"value":5,"id":"job-7"})", "job-7"},
      {R"({"value":5,"id":"  job-7 "})", "job-7"},
      {R"({"value":5,"id":12})", "12"},
      {R"({"value":5,"id":2.5})", "2.5"},
      {R"({"value":5,"id":-3})", "-3"},
      {R"({"value":5,"id":1e21})", "1000000000000000000000"},
      {R"({"value":5,"id":1.5e-7})", "0.00000015"},
      {R"({"value":5,"id":true})", ""},
      {R"({"value":5,"id":null})", ""},
      {R"({"value":5})", ""},
      {"5", ""},
      {"job-7", ""},
      {R"(["id"])", ""},
  };
  for (const auto& [payload, id] : cases) EXPECT_EQ(RequestID(payload), id) << payload;
}

// Payloads and addresses from outside, mutated from a fixed seed: every one gives a value or an
// error, never a crash (the sanitizers watch).
TEST(MqttInMutation, PayloadsAndAddressesNeverBreakTheReaders) {
  const std::string seeds[] = {R"({"value":5,"id":"job-7"})",
                               R"({"a":{"b":[1,{"c":null}]}})",
                               "21.5",
                               "-Infinity",
                               "\"on\"",
                               "meter/data|a.b.c",
                               "[[[[1]]]]",
                               R"({"value":1e308})"};
  const std::string fields[] = {"", "a", "a.b", "a.b.c", "value", ".", "a..b"};
  std::mt19937 rng(61);
  std::uniform_int_distribution<int> byte(0, 255);
  int values = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[static_cast<std::size_t>(round) % std::size(seeds)];
    const int edits = 1 + round % 4;
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(rng()) % (s.size() + 1);
      switch (rng() % 3) {
        case 0:
          s.insert(at, 1, static_cast<char>(byte(rng)));
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = static_cast<char>(byte(rng));
          break;
      }
    }
    for (const std::string& f : fields) values += ValueOf(s, f).has_value() ? 1 : 0;
    (void)RequestID(s);
    if (auto p = ParsePath(s); p) {
      EXPECT_EQ(ParsePath(p->String())->String(), p->String());
    }
  }
  EXPECT_GT(values, 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub

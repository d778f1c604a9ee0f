#include "base/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarveloquin::base {
namespace {

// A list that tells absent from empty, as the project document's lists do.
template <typename T>
class Absentable : public std::vector<T> {
 public:
  Absentable() = default;
  explicit Absentable(std::vector<T> items) : std::vector<T>(std::move(items)), null_(false) {}
  bool IsNull() const { return null_ && this->empty(); }

 private:
  bool null_ = true;
};

struct Inner {
  std::string name;
  std::uint16_t port = 0;

  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string id;
  bool enabled = false;
  std::int64_t count = 0;
  double scale = 0;
  std::optional<double> min;
  Time at;
  Json config;
  std::optional<Json> value;
  Absentable<Inner> inners;
  std::vector<std::int64_t> days;
  std::map<std::string, std::string> labels;
  std::map<std::string, Inner> byName;
  std::optional<Inner> extra;
  std::string note;

  bool operator==(const Outer&) const = default;
};

constexpr auto kInnerFields = std::tuple{
    record::Always("name", &Inner::name),
    record::IfSet("port", &Inner::port),
};

Json ToJson(const Inner& v) { return record::Write(v, kInnerFields); }
Status FromJson(const Json& j, std::string path, Inner& out) {
  return record::Read(j, std::move(path), out, kInnerFields);
}

constexpr auto kOuterFields = std::tuple{
    record::Always("id", &Outer::id),         record::Always("enabled", &Outer::enabled),
    record::IfSet("count", &Outer::count),    record::IfSet("scale", &Outer::scale),
    record::IfSet("min", &Outer::min),        record::IfSet("at", &Outer::at),
    record::Always("config", &Outer::config), record::IfSet("value", &Outer::value),
    record::Always("inners", &Outer::inners), record::IfSet("days", &Outer::days),
    record::IfSet("labels", &Outer::labels),  record::IfSet("byName", &Outer::byName),
    record::Always("extra", &Outer::extra),   record::IfSet("note", &Outer::note),
};

Json ToJson(const Outer& v) { return record::Write(v, kOuterFields); }
Status FromJson(const Json& j, std::string path, Outer& out) {
  return record::Read(j, std::move(path), out, kOuterFields);
}

Json ParsedJson(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

TEST(Record, EmptyRecordWritesOnlyAlwaysFieldsWithAbsentAsNull) {
  EXPECT_EQ(WriteJson(ToJson(Outer{})),
            R"({"id":"","enabled":false,"config":null,"inners":null,"extra":null})");
}

// Every field set, in declaration order; present 0 of an optional and a present null of a JSON
// value are kept, an empty present list is written as [].
TEST(Record, RoundTripKeepsEveryFieldInItsPlace) {
  const std::string text =
      R"({"id":"a","enabled":true,"count":-3,"scale":1.5,"min":0,"at":"2026-01-02T03:04:05.5Z",)"
      R"("config":{"z":1,"a":[true]},"value":null,"inners":[{"name":"x","port":502},{"name":""}],)"
      R"("days":[0,6],"labels":{"a":"1","b":"2"},"byName":{"k":{"name":"n"}},)"
      R"("extra":{"name":"e"},"note":"n"})";
  Outer o;
  ASSERT_TRUE(FromJson(ParsedJson(text), "", o));
  EXPECT_EQ(o.min, 0.0);
  ASSERT_TRUE(o.value.has_value());
  EXPECT_TRUE(o.value->is_null());
  EXPECT_EQ(o.inners.size(), 2u);
  EXPECT_EQ(o.byName.at("k").name, "n");
  EXPECT_EQ(WriteJson(ToJson(o)), text);

  Outer empty;
  ASSERT_TRUE(FromJson(ParsedJson(R"({"inners":[]})"), "", empty));
  EXPECT_FALSE(empty.inners.IsNull());
  EXPECT_EQ(ToJson(empty)["inners"], Json::array());
}

// The boxed forms of a JSON member (light record headers) read and write as the plain ones do.
struct Boxed {
  JsonBox config;
  std::optional<JsonBox> value;
  JsonBox note;

  bool operator==(const Boxed&) const = default;
};

constexpr auto kBoxedFields = std::tuple{
    record::Always("config", &Boxed::config),
    record::IfSet("value", &Boxed::value),
    record::IfSet("note", &Boxed::note),
};

TEST(Record, BoxedJsonMembersReadAndWriteAsPlainOnes) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {R"({})", R"({"config":null})"},
      {R"({"config":{"z":1,"a":[true]},"value":null,"note":"n"})",
       R"({"config":{"z":1,"a":[true]},"value":null,"note":"n"})"},
      {R"({"config":7,"value":{"x":[]},"note":null})", R"({"config":7,"value":{"x":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Boxed b;
    ASSERT_TRUE(record::Read(ParsedJson(c.text), "", b, kBoxedFields));
    EXPECT_EQ(WriteJson(record::Write(b, kBoxedFields)), c.written);
    Boxed copy = b;
    EXPECT_EQ(copy, b);
  }
}

TEST(Record, AbsentOrNullLeavesTheFieldAsItIs) {
  Outer o;
  o.id = "kept";
  o.count = 7;
  o.extra = Inner{"e", 1};
  ASSERT_TRUE(FromJson(ParsedJson(R"({"id":null,"extra":null,"inners":null})"), "", o));
  EXPECT_EQ(o.id, "kept");
  EXPECT_EQ(o.count, 7);
  EXPECT_EQ(o.extra, (Inner{"e", 1}));
  EXPECT_TRUE(o.inners.IsNull());
}

TEST(Record, ErrorsNameTheFieldByPath) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"([])", R"("devices[2]" must be an object, not array)"},
      {R"({"id":5})", R"(field "devices[2].id" must be a string, not number)"},
      {R"({"enabled":"yes"})", R"(field "devices[2].enabled" must be true or false, not string)"},
      {R"({"count":1.5})",
       R"(field "devices[2].count" must be a whole number from -9223372036854775808 to )"
       R"(9223372036854775807)"},
      {R"({"min":"0"})", R"(field "devices[2].min" must be a number, not string)"},
      {R"({"at":"yesterday"})", R"(field "devices[2].at" must be an RFC 3339 time: )"},
      {R"({"inners":{}})", R"(field "devices[2].inners" must be a list, not object)"},
      {R"({"inners":[{},{"port":70000}]})",
       R"(field "devices[2].inners[1].port" must be a whole number from 0 to 65535)"},
      {R"({"inners":[7]})", R"("devices[2].inners[0]" must be an object, not number)"},
      {R"({"days":[1,null]})", R"(field "devices[2].days[1]" must be a number, not null)"},
      {R"({"days":[1,2.5]})", R"(field "devices[2].days[1]" must be a whole number from )"},
      {R"({"labels":{"a":1}})", R"(field "devices[2].labels.a" must be a string, not number)"},
      {R"({"labels":{"a":null}})", R"(field "devices[2].labels.a" must be a string, not null)"},
      {R"({"labels":[]})", R"(field "devices[2].labels" must be an object of strings, not array)"},
      {R"({"byName":{"k":{"port":-1}}})",
       R"(field "devices[2].byName.k.port" must be a whole number from 0 to 65535)"},
      {R"({"extra":"x"})", R"("devices[2].extra" must be an object, not string)"},
      // The first error wins.
      {R"({"id":1,"note":2})", R"(field "devices[2].id" must be a string, not number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outer o;
    auto st = FromJson(ParsedJson(c.text), "devices[2]", o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace tarveloquin::base

#include "localapi/body.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tarveloquin::localapi {
namespace {

using base::Json;

// Every route reads its body the same strict way; one table of the decoder's refusals.
TEST(RequestBodies, RefusalsOfTheDecoder) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "the body is empty"},
      {" \r\n", "the body is empty"},
      {"[1]", "the body must be an object, not array"},
      {"\"x\"", "the body must be an object, not string"},
      {R"({"device":"plc","Device":"x"})", "unknown field \"Device\""},
      {R"({"device":["plc"]})", "field \"device\" must be a string, not array"},
      {R"({"tags":"speed"})", "field \"tags\" must be a list of strings, not string"},
      {R"({"tags":["a",1]})", "field \"tags[1]\" must be a string, not number"},
      {std::string(2000, '[') + std::string(2000, ']'),
       "the body is nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto got = DecodeRead(c.body, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The decoder's own message for broken JSON, its quoted token kept short.
  auto open = DecodeRead("{\"device\": \"" + std::string(5000, 'x'), false);
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().Message(), ::testing::HasSubstr("syntax error while parsing value"));
  EXPECT_LT(open.error().Message().size(), 400u);
  auto cut = DecodeRead(R"({"device":"plc"})", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "the body is longer than 1048576 bytes");
}

TEST(RequestBodies, OnlyTheFirstValueIsRead) {
  auto read = DecodeRead(R"( {"device":"plc","tag":"t","tags":null} {"device": )", false);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->device, "plc");
  EXPECT_EQ(read->tag, "t");
  EXPECT_TRUE(read->tags.empty());
  // A null body is an empty request, which the route then answers for its missing fields.
  auto empty = DecodeRead("null", false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->device, "");
}

TEST(RequestBodies, WritesKeepValueAndIdAsSent) {
  auto w = DecodeWrite(R"({"device":"a","tag":"b","value":null,"continueOnError":true,)"
                       R"("writes":[{"device":"c","tag":"d","value":{"x":[1]},"id":" 7 "},null]})",
                       false);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_TRUE(w->continueOnError);
  ASSERT_TRUE(w->top.value);
  EXPECT_TRUE(w->top.value->is_null());
  EXPECT_FALSE(w->top.id);
  ASSERT_EQ(w->writes.size(), 2u);
  EXPECT_EQ(*w->writes[0].value, Json::parse(R"({"x":[1]})"));
  EXPECT_EQ(*w->writes[0].id, " 7 ");
  EXPECT_FALSE(w->writes[1].value);

  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"writes":[{"device":"c","extra":1}]})", "unknown field \"writes[0].extra\""},
      {R"({"writes":{"device":"c"}})", "field \"writes\" must be a list, not object"},
      {R"({"writes":[5]})", "\"writes[0]\" must be an object, not number"},
      {R"({"continueOnError":"yes"})",
       "field \"continueOnError\" must be true or false, not string"},
  };
  for (const Case& c : cases) {
    auto got = DecodeWrite(c.body, false);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(RequestBodies, PublishedValuesKeepTheirOrder) {
  auto p = DecodePublish(R"({"values":{"b":1,"a":"x","b":true},"tag":" t ","value":null})", false);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->values.size(), 2u);
  EXPECT_EQ(p->values[0].first, "b");
  EXPECT_EQ(p->values[0].second, Json(true));
  EXPECT_EQ(p->values[1].first, "a");
  EXPECT_EQ(p->tag, " t ");
  ASSERT_TRUE(p->value);
  EXPECT_TRUE(p->value->is_null());
  auto bad = DecodePublish(R"({"values":[1]})", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "field \"values\" must be an object, not array");
}

// A body of as many members as 1 MiB holds is read in one pass: no member costs a look at all
// the members before it, so a body cannot hold a request task for long.
TEST(RequestBodies, AnObjectOfManyMembersIsReadInOnePass) {
  std::string values;
  int count = 0;
  while (values.size() < kBodyLimit - 64) {
    if (count > 0) values += ',';
    values += "\"k" + std::to_string(count++) + "\":1";
  }
  const std::string body = R"({"values":{)" + values + R"(,"k0":2}})";
  ASSERT_LE(body.size(), kBodyLimit);
  auto started = std::chrono::steady_clock::now();
  auto p = DecodePublish(body, false);
  auto read = DecodeRead("{" + values + "}", false);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->values.size(), static_cast<std::size_t>(count));
  // A repeated name keeps its first place and takes its last value.
  EXPECT_EQ(p->values.front(), (std::pair<std::string, Json>("k0", 2)));
  EXPECT_EQ(p->values.back().first, "k" + std::to_string(count - 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "unknown field \"k0\"");
  // Read member by member, it takes seconds at most even under the sanitizers; a look at the
  // earlier members for each one takes minutes.
  EXPECT_LT(took, std::chrono::seconds(60));
}

}  // namespace
}  // namespace tarveloquin::localapi

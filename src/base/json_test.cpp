#include "base/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::base {
namespace {

// Our number text must equal JavaScript's for every double: the browser UI and many peers parse
// what we write with JSON.parse and write it back with JSON.stringify.
TEST(JsonWriter, NumbersMatchJavaScript) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1,
                                -1,
                                0.5,
                                -0.5,
                                1.5,
                                2.5,
                                1e-6,
                                1e-7,
                                9.99e-7,
                                1e20,
                                1e21,
                                1.5e21,
                                123456789012345678.0,
                                0.1,
                                0.2,
                                0.30000000000000004,
                                1.7976931348623157e308,
                                5e-324,
                                2.2250738585072014e-308,
                                4294967295.0,
                                9007199254740993.0,
                                21.5,
                                -1e-300};
  for (int e = -30; e <= 30; e++) values.push_back(std::pow(10.0, e));
  for (int i = -100; i <= 100; i++) values.push_back(i / 2.0);
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 2000; i++) {
    std::uint64_t bits = rng();
    double d = std::bit_cast<double>(bits);
    if (std::isfinite(d)) values.push_back(d);
  }
  std::uniform_real_distribution<double> small(-1000, 1000);
  for (int i = 0; i < 500; i++) values.push_back(small(rng));

  std::ostringstream script;
  script << "const b=Buffer.alloc(8);const out=[];for(const h of [";
  for (std::size_t i = 0; i < values.size(); i++) {
    if (i > 0) script << ',';
    script << '"' << std::hex << std::bit_cast<std::uint64_t>(values[i]) << '"';
  }
  script << "]){b.writeBigUInt64BE(BigInt('0x'+h));out.push(JSON.stringify(b.readDoubleBE()));}"
            "process.stdout.write(out.join('\\n'));";
  auto r = testing::RunProcess({"node", "-e", script.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string want;
  std::size_t i = 0;
  while (std::getline(lines, want)) {
    ASSERT_LT(i, values.size());
    EXPECT_EQ(WriteJson(Json(values[i])), want) << "value " << FormatV(values[i]);
    i++;
  }
  EXPECT_EQ(i, values.size());
}

TEST(JsonWriter, KeepsOrderEscapesAndIndents) {
  Json doc = Json::parse(R"({"z":1,"a":[1,2.50,{"k":"<b>&"}],"m":{},"l":[],"n":null,"t":true})");
  EXPECT_EQ(WriteJson(doc),
            R"({"z":1,"a":[1,2.5,{"k":"\u003cb\u003e\u0026"}],"m":{},"l":[],"n":null,"t":true})");
  EXPECT_EQ(WriteJson(doc, {.sortKeys = true, .escapeHtml = false}),
            R"({"a":[1,2.5,{"k":"<b>&"}],"l":[],"m":{},"n":null,"t":true,"z":1})");
  EXPECT_EQ(WriteJson(Json::parse(R"({"a":[1,{"b":2}],"c":{}})"), {.indent = 2}),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ],\n  \"c\": {}\n}");
  // Control characters, line separators and bytes that are not UTF-8.
  EXPECT_EQ(JsonQuote(std::string("a\"\\\n\x01\xE2\x80\xA8\xFF", 9)),
            "\"a\\\"\\\\\\n\\u0001\\u2028\xEF\xBF\xBD\"");
  // Large integers keep every digit.
  EXPECT_EQ(WriteJson(Json::parse("[18446744073709551615,-9223372036854775808]")),
            "[18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(WriteJson(Json(std::nan(""))), "null");
  EXPECT_FALSE(IsFinite(Json::parse("[1,{\"a\":2}]").emplace_back(Json(HUGE_VAL))));
}

TEST(JsonReader, FieldsByPathAndKeyMatching) {
  Json doc = Json::parse(R"({"Name":"pump","port":502,"scale":1.5,"on":true,"tags":["a","b"],
                            "count":5.0,"neg":-1,"raw":{"x":[1,2]},"nul":null})");
  std::string name = "unset";
  std::uint16_t port = 0;
  double scale = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::int64_t count = 0;
  Json raw;
  std::optional<double> missing;
  std::string nul = "kept";
  ObjectReader exact(doc, "device");
  exact.Get("name", name);  // exact: "Name" does not match
  exact.Get("port", port);
  exact.Get("scale", scale);
  exact.Get("on", on);
  exact.Get("tags", tags);
  exact.Get("count", count);
  exact.Get("raw", raw);
  exact.Get("missing", missing);
  exact.Get("nul", nul);
  ASSERT_TRUE(exact.Finish()) << exact.Finish().error().Message();
  EXPECT_EQ(name, "unset");
  EXPECT_EQ(port, 502);
  EXPECT_EQ(scale, 1.5);
  EXPECT_TRUE(on);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(WriteJson(raw), R"({"x":[1,2]})");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(nul, "kept");

  ObjectReader folded(doc, "", KeyMatch::kIgnoreCase);
  folded.Get("NAME", name);
  EXPECT_EQ(name, "pump");

  struct Bad {
    const char* key;
    const char* want;
  };
  const Bad bad[] = {
      {"Name", R"(field "device.Name" must be a number, not string)"},
      {"neg", R"(field "device.neg" must be a whole number from 0 to 65535)"},
      {"scale", R"(field "device.scale" must be a whole number from 0 to 65535)"},
  };
  for (const auto& b : bad) {
    ObjectReader r(doc, "device");
    std::uint16_t v = 7;
    r.Get(b.key, v);
    ASSERT_FALSE(r.Finish());
    EXPECT_EQ(r.Finish().error().Message(), b.want);
    EXPECT_EQ(v, 7);
  }
  const Json badList = Json::parse(R"({"tags":["a",3]})");
  ObjectReader list(badList, "tag");
  list.Get("tags", tags);
  EXPECT_EQ(list.Finish().error().Message(), R"(field "tag.tags[1]" must be a string, not number)");
  const Json array = Json::parse("[1]");
  ObjectReader notObject(array, "settings");
  EXPECT_EQ(notObject.Finish().error().Message(), R"("settings" must be an object, not array)");
}

TEST(JsonReader, ParseErrors) {
  EXPECT_TRUE(ParseJson(R"({"a":1})"));
  auto r = ParseJson(R"({"a":1} x)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("invalid JSON: ", 0), 0u);
  EXPECT_FALSE(ParseJson(""));

  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)));
  auto deep = ParseJson(nested(200000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "invalid JSON: nested deeper than 1000 levels");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("[\"" + std::string(5000, '[') + "\\\"\"]"));
}

// Compacting keeps every token as written: a parse and write again would round the long integer,
// drop the first "a" and turn 1e-400 into 0.
// A document of many members from outside (a sign-in body, say) is read in time linear in its
// size: the ordered object's own insert looks at every earlier member, which made a 1 MiB body of
// 100,000 members take seconds. Repeated names keep their first place and their last value, and
// the error texts stay as they were.
TEST(JsonReader, ManyMembersAreReadInOnePass) {
  std::string doc = "{";
  constexpr int kMembers = 100000;
  for (int i = 0; i < kMembers; ++i) doc += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  doc += "}";
  const auto start = std::chrono::steady_clock::now();
  auto many = ParseJson(doc);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(many) << many.error().Message();
  EXPECT_EQ(many->size(), static_cast<std::size_t>(kMembers));
  EXPECT_EQ(many->begin().key(), "k0");
  // Linear takes well under a second even under the sanitizers; quadratic took minutes there.
  EXPECT_LT(took, std::chrono::seconds(20));

  auto repeated = ParseJson(R"({"a":1,"b":2,"a":{"c":[3,{"a":4,"a":5}]}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(WriteJson(*repeated), R"({"a":{"c":[3,{"a":5}]},"b":2})");

  struct Row {
    const char* in;
    const char* want;
  };
  for (Row r : {Row{"1e400",
                    "invalid JSON: [json.exception.out_of_range.406] number overflow "
                    "parsing '1e400'"},
                Row{"[1,",
                    "invalid JSON: parse error at line 1, column 4: syntax error while parsing "
                    "value - unexpected end of input; expected '[', '{', or a literal"}}) {
    auto bad = ParseJson(r.in);
    ASSERT_FALSE(bad) << r.in;
    EXPECT_EQ(bad.error().Message(), r.want) << r.in;
  }
}

TEST(JsonCompact, KeepsTokensAndRemovesBlanks) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"( { "serial" : 123456789012345678901234567890 } )",
       R"({"serial":123456789012345678901234567890})"},
      {R"({"a":1, "a":2})", R"({"a":1,"a":2})"},
      {"[ 1e-400 ,-0.0E+5, 0 ]", "[1e-400,-0.0E+5,0]"},
      {"\"a b\\u00e9\\n\\\"\"", "\"a b\\u00e9\\n\\\"\""},
      {"\t[ [ ] , { } , true,false , null ]\r\n", "[[],{},true,false,null]"},
      {"\"Gr\xC3\xBC\xC3\x9F\xC3\xA9\"", "\"Gr\xC3\xBC\xC3\x9F\xC3\xA9\""},
      {"", std::nullopt},
      {"hello", std::nullopt},
      {"1 2", std::nullopt},
      {"[1,]", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"{\"a\" 1}", std::nullopt},
      {"{1:2}", std::nullopt},
      {"[1", std::nullopt},
      {"[1]]", std::nullopt},
      {"[}", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"\"open", std::nullopt},
      {"\"tab\there\"", std::nullopt},
      {"\"\\x41\"", std::nullopt},
      {"\"\\u12\"", std::nullopt},
      {"\"\xC3\"", std::nullopt},
      {"tru", std::nullopt},
      {"nulls", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = CompactJsonText(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
      // What comes out reads back as the same document.
      EXPECT_EQ(*ParseJson(*got), *ParseJson(c.text));
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(CompactJsonText(nested(kMaxJsonDepth)));
  EXPECT_FALSE(CompactJsonText(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(CompactJsonText(nested(200000)));
}

TEST(JsonCompact, RewritesInTheWritersFormButKeepsNumbers) {
  JsonWriteOptions form;
  form.sortKeys = true;
  struct Case {
    std::string_view text, want;
    bool writerAgrees;  // no repeated names, numbers as the writer spells them
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"d":[{"z":0,"y":1}],"c":2}})", R"({"a":{"c":2,"d":[{"y":1,"z":0}]},"b":1})",
       true},
      // Repeated names stay in the order written; an escaped name sorts by its text.
      {R"({"a":2,"\u0041":3,"a":1})", R"({"A":3,"a":2,"a":1})", false},
      {R"({"b":1e-400,"a":123456789012345678901234567890, "c": 1.50})",
       R"({"a":123456789012345678901234567890,"b":1e-400,"c":1.50})", false},
      {R"(["<b>&\u00e9\n\/"])", R"(["\u003cb\u003e\u0026é\n/"])", true},
  };
  for (const Case& c : cases) {
    auto got = RewriteJsonText(c.text, form);
    EXPECT_EQ(got, c.want) << c.text;
    if (c.writerAgrees) {
      EXPECT_EQ(got, WriteJson(*ParseJson(c.text), form)) << c.text;
    }
  }
  EXPECT_FALSE(RewriteJsonText("[1,]", form));
}

TEST(JsonReader, ParseErrorsQuoteOnlyTheStartOfTheLastToken) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the whole message
  };
  const std::string big(4 << 20, 'a');
  const Case cases[] = {
      {"unterminated string", "{\"k\": \"" + big,
       "invalid JSON: parse error at line 1, column 4194312: syntax error while parsing value - "
       "invalid string: missing closing quote; last read: '\"" +
           std::string(39, 'a') + "...'"},
      {"short token kept", "[1,]",
       "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - "
       "unexpected ']'; expected '[', '{', or a literal"},
      {"multi-byte letters never split",
       "\"" + std::string(20, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9" + big,
       "invalid JSON: parse error at line 1, column 4194332: syntax error while parsing value - "
       "invalid string: missing closing quote; last read: '\"" +
           std::string(20, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(13, 'a') + "...'"},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(JsonBox, IsAValueLikeTheJsonItHolds) {
  JsonBox empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(empty, JsonBox(Json()));  // empty and a held null are the same value

  JsonBox a(Json::parse(R"({"list":[1,2]})"));
  JsonBox b = a;
  (*b)["list"].push_back(3);  // a copy is deep
  EXPECT_EQ(WriteJson(*a), R"({"list":[1,2]})");
  EXPECT_NE(a, b);

  b = *a;  // assigning a Json over a held value
  EXPECT_EQ(a, b);
  empty = Json("text");  // and into an empty box
  EXPECT_EQ(empty, Json("text"));

  JsonBox moved = std::move(a);
  EXPECT_EQ(WriteJson(*moved), R"({"list":[1,2]})");
  const Json& viewed = moved;  // passes where a Json is taken
  EXPECT_TRUE(viewed.contains("list"));
}

}  // namespace
}  // namespace tarveloquin::base

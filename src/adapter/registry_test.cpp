#include "adapter/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace tarveloquin::adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A destination that only remembers how it was made.
class FakeDestination : public Destination {
 public:
  explicit FakeDestination(std::string name) : name_(std::move(name)) {}
  void Close() override {}
  base::Status Send(const base::Context&, const Message&) override { return {}; }
  void Start(const base::Context&) override {}
  adapter::Status Status() override { return {.state = std::string(kStateConnected)}; }
  TestResult Test(const base::Context&) override { return {.ok = true, .message = name_}; }

 private:
  std::string name_;
};

DestinationFactory FactoryCounting(int& calls) {
  return [&calls](const base::Json& config,
                  const Deps& deps) -> base::Result<std::unique_ptr<Destination>> {
    calls++;
    return std::make_unique<FakeDestination>(deps.name + ":" + config.value("url", ""));
  };
}

Registration Source(std::string name) {
  return {.descriptor = {.name = std::move(name), .title = "t", .version = "1.0.0"}};
}

Registration Dest(std::string name, std::string model = "") {
  Registration r;
  r.descriptor = {.name = std::move(name), .version = "1.0.0", .model = std::move(model)};
  r.factory = [](const base::Json&, const Deps&) -> base::Result<std::unique_ptr<Destination>> {
    return std::make_unique<FakeDestination>("");
  };
  return r;
}

std::vector<std::string> NamesOf(const std::vector<Descriptor>& ds,
                                 const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const Descriptor& d : ds) {
    if (keep.contains(d.name)) out.push_back(d.kind + " " + d.name + " " + d.model);
  }
  return out;
}

TEST(DescriptorRegistryTest, ServesSourcesFirstThenDestinationsEachByName) {
  auto a = ReplaceForTest(Dest("sql"));
  auto b = ReplaceForTest(Source("omron-fins"));
  auto c = ReplaceForTest(Dest("opcua", "server"));
  auto d = ReplaceForTest(Source("local-api"));
  auto e = ReplaceForTest(Dest("http"));
  auto f = ReplaceForTest(Source("modbus-tcp"));

  EXPECT_THAT(
      NamesOf(Descriptors(), {"sql", "omron-fins", "opcua", "local-api", "http", "modbus-tcp"}),
      ElementsAre("source local-api ", "source modbus-tcp ", "source omron-fins ",
                  "destination http message", "destination opcua server",
                  "destination sql message"));
}

TEST(DescriptorRegistryTest, RefusesANameTakenByEitherKind) {
  ASSERT_TRUE(RegisterSource({.name = "twice-src"}));
  Registration d = Dest("twice-dst");
  ASSERT_TRUE(RegisterDestination(nullptr, d.factory, d.descriptor));

  auto againSource = RegisterDestination(nullptr, d.factory, {.name = "twice-src"});
  ASSERT_FALSE(againSource);
  EXPECT_EQ(againSource.error().Message(), "kind \"twice-src\" is registered twice");
  EXPECT_FALSE(RegisterSource({.name = "twice-dst"}));
  EXPECT_FALSE(RegisterSource({.name = ""}));
  // The first registration stands.
  EXPECT_EQ(Lookup("twice-dst")->kind, "destination");
  EXPECT_EQ(Lookup("twice-src")->kind, "source");
  EXPECT_FALSE(Lookup("never-registered"));
}

TEST(DescriptorRegistryTest, ReplacementEndsWithItsGuard) {
  {
    auto r = ReplaceForTest(Source("scoped-kind"));
    EXPECT_TRUE(Lookup("scoped-kind"));
    {
      auto inner = ReplaceForTest(Dest("scoped-kind"));
      EXPECT_EQ(Lookup("scoped-kind")->kind, "destination");
    }
    EXPECT_EQ(Lookup("scoped-kind")->kind, "source");
  }
  EXPECT_FALSE(Lookup("scoped-kind"));
}

TEST(DescriptorRegistryTest, ValidateDestination) {
  auto src = ReplaceForTest(Source("modbus-tcp"));
  auto plain = ReplaceForTest(Dest("plain"));
  Registration checked = Dest("checked");
  checked.validator = [](const base::Json& config) {
    return std::vector<Issue>{{.level = "warning",
                               .scope = "destination",
                               .field = "url",
                               .message = "url is " + config.value("url", "")}};
  };
  auto chk = ReplaceForTest(checked);

  struct Case {
    std::string type;
    std::vector<Issue> want;
  };
  const Issue kUnknownSrc{.level = "error",
                          .scope = "destination",
                          .field = "type",
                          .message = "unknown destination type \"modbus-tcp\""};
  const Issue unknown{.level = "error",
                      .scope = "destination",
                      .field = "type",
                      .message = "unknown destination type \"nope\""};
  const std::vector<Case> cases = {
      {"modbus-tcp", {kUnknownSrc}},  // a source is no destination
      {"nope", {unknown}},
      {"plain", {}},  // no validator: no findings
      {"checked",
       {{.level = "warning", .scope = "destination", .field = "url", .message = "url is x"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateDestination(c.type, base::Json{{"url", "x"}}), c.want) << c.type;
  }
}

TEST(DescriptorRegistryTest, NewDestinationCallsTheKindsFactoryOnly) {
  int calls = 0;
  Registration r = Dest("http");
  r.factory = FactoryCounting(calls);
  auto guard = ReplaceForTest(r);
  auto src = ReplaceForTest(Source("mqtt-in"));

  auto unknown = NewDestination("smtp", base::Json::object(), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown destination type \"smtp\"");
  EXPECT_FALSE(NewDestination("mqtt-in", base::Json::object(), {}));
  EXPECT_EQ(calls, 0);

  auto made = NewDestination("http", base::Json{{"url", "http://x"}}, {.name = "north"});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*made)->Test({}).message, "north:http://x");
}

TEST(DescriptorRegistryTest, FactoryErrorComesBackUnchanged) {
  static constexpr base::ErrorKind kOwn{"own"};
  Registration r = Dest("failing");
  r.factory = [](const base::Json&, const Deps&) -> base::Result<std::unique_ptr<Destination>> {
    return base::Fail(base::Error("mqtt: broker url missing", &kOwn));
  };
  auto guard = ReplaceForTest(r);
  auto made = NewDestination("failing", base::Json::object(), {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Message(), "mqtt: broker url missing");
  EXPECT_TRUE(base::Is(made.error(), kOwn));
}

// A kind that reads its configuration into its own record once.
struct WebhookConfig {
  std::string url;
  std::int64_t timeoutMs = 5000;
};

base::Result<WebhookConfig> ParseWebhook(const base::Json& j) {
  WebhookConfig c;
  base::ObjectReader r(j, "config");
  r.Get("url", c.url);
  r.Get("timeoutMs", c.timeoutMs);
  if (auto st = r.Finish(); !st) return base::Fail(ConfigDecodeError(st.error()));
  if (c.url.empty()) return base::Fail("webhook: url is required");
  return c;
}

TEST(DescriptorRegistryTest, TypedKindReadsItsConfigurationOnce) {
  std::vector<std::string> made;
  ASSERT_TRUE(RegisterDestination(DestinationKind<WebhookConfig>{
      .descriptor = {.name = "typed-webhook"},
      .parse = ParseWebhook,
      .check =
          [](const WebhookConfig& c) {
            std::vector<Issue> out;
            if (c.timeoutMs > 60000) {
              out.push_back({.level = "warning",
                             .scope = "destination",
                             .field = "timeoutMs",
                             .message = "long time-out"});
            }
            return out;
          },
      .make = [&made](WebhookConfig c, const Deps&) -> base::Result<std::unique_ptr<Destination>> {
        made.push_back(c.url + " " + std::to_string(c.timeoutMs));
        return std::make_unique<FakeDestination>(c.url);
      }}));
  EXPECT_EQ(Lookup("typed-webhook")->model, "message");
  // A kind that cannot make a destination is refused at registration.
  EXPECT_FALSE(RegisterDestination(DestinationKind<WebhookConfig>{
      .descriptor = {.name = "typed-no-make"}, .parse = ParseWebhook}));
  EXPECT_FALSE(Lookup("typed-no-make"));

  struct Case {
    base::Json config;
    std::vector<Issue> issues;
    std::string made;  // empty: the factory fails with the first issue's text
  };
  const std::vector<Case> cases = {
      {base::Json{{"url", "http://a"}}, {}, "http://a 5000"},
      {base::Json{{"url", "http://a"}, {"timeoutMs", 90000}},
       {{.level = "warning",
         .scope = "destination",
         .field = "timeoutMs",
         .message = "long time-out"}},
       "http://a 90000"},
      {base::Json::object(),
       {{.level = "error", .scope = "destination", .message = "webhook: url is required"}},
       ""},
      // Undecodable: the one finding, on the field "config".
      {base::Json{{"url", 5}},
       {{.level = "error",
         .scope = "destination",
         .field = "config",
         .message = "configuration is not valid JSON: field \"config.url\" must be a string, not "
                    "number"}},
       ""},
  };
  for (const Case& c : cases) {
    made.clear();
    std::vector<Issue> issues = ValidateDestination("typed-webhook", c.config);
    EXPECT_EQ(issues, c.issues) << c.config.dump();
    auto d = NewDestination("typed-webhook", c.config, {});
    if (c.made.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Message(), c.issues[0].message);
      EXPECT_TRUE(made.empty());
    } else {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(made, std::vector<std::string>{c.made});
    }
  }
}

TEST(DescriptorTest, SecretKeysInSchemaOrder) {
  Descriptor d{.configSchema = {{.key = "user", .type = "string"},
                                {.key = "password", .type = "secret"},
                                {.key = "mode", .type = "Secret"},
                                {.key = "token", .type = "secret"}}};
  EXPECT_THAT(SecretKeys(d), ElementsAre("password", "token"));
  EXPECT_THAT(SecretKeys(Descriptor{}), IsEmpty());
}

TEST(DescriptorTest, JsonWritesModelAndCapabilitiesAlwaysAndLeavesEmptyFieldKeysOut) {
  Descriptor d{
      .name = "modbus-tcp",
      .title = "Modbus TCP",
      .version = "1.0.0",
      .kind = "source",
      .description = "d",
      .capabilities = {.connect = true, .read = true},
      .configSchema = {
          {.key = "host", .label = "Host", .type = "string", .required = true},
          {.key = "parity",
           .label = "Parity",
           .type = "select",
           .defaultValue = base::Json("none"),
           .options = {"none", "even"},
           .help = "h",
           .group = "Serial",
           .showIf = "transport=rtu|ascii"},
          {.key = "retries", .label = "Retries", .type = "number", .defaultValue = base::Json(0)}}};
  EXPECT_EQ(
      base::WriteJson(ToJson(d)),
      R"({"name":"modbus-tcp","title":"Modbus TCP","version":"1.0.0","kind":"source",)"
      R"("description":"d","capabilities":{"connect":true,"discover":false,"read":true,)"
      R"("write":false,"subscribe":false,"publish":false},"configSchema":[)"
      R"({"key":"host","label":"Host","type":"string","required":true},)"
      R"({"key":"parity","label":"Parity","type":"select","default":"none",)"
      R"("options":["none","even"],"help":"h","group":"Serial","showIf":"transport=rtu|ascii"},)"
      R"({"key":"retries","label":"Retries","type":"number","default":0}],"model":""})");
  EXPECT_EQ(base::WriteJson(ToJson(Descriptor{})["configSchema"]), "[]");
}

}  // namespace
}  // namespace tarveloquin::adapter

// The local API's routes straight through the handler, on a real engine: callers from other
// addresses, lookups, publishing into the design, and a runtime without write or publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localapi/localapi_rig.hpp"
#include "localapi/server.hpp"

namespace tarveloquin::localapi {
namespace {

using base::Json;
using rig::Answer;
using rig::Rig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Without requireToken, callers from the network may look and read but neither write nor publish.
TEST(LocalApiRoutes, NetworkCallersNeedTheTokenToWrite) {
  Rig rig;
  rig.Start();
  const std::string refused =
      R"({"error":"writes from the network need requireToken: turn it on in the HTTP in node",)"
      R"("ok":false})"
      "\n";
  for (const char* peer : {"192.0.2.7", "2001:db8::7"}) {
    SCOPED_TRACE(peer);
    Answer write =
        rig.Call("POST", "/v1/write", R"({"device":"plc","tag":"speed","value":1})", {}, peer);
    EXPECT_EQ(write.status, 403);
    EXPECT_EQ(write.body, refused);
    Answer publish = rig.Call("POST", "/v1/publish", R"({"tag":"x","value":1})", {}, peer);
    EXPECT_EQ(publish.status, 403);
    EXPECT_EQ(publish.body, refused);
    EXPECT_EQ(rig.Call("POST", "/v1/read", R"({"device":"plc"})", {}, peer).status, 200);
    EXPECT_EQ(rig.Call("GET", "/v1/info", {}, {}, peer).status, 200);
  }
  EXPECT_THAT(rig.Writes().Taken(), IsEmpty());
  EXPECT_EQ(rig.Engine().Tags().Get("d1:x"), std::nullopt);
  // Loopback peers write, the IPv4-mapped form included; without requireToken no Authorization
  // header is looked at.
  for (const char* peer : {"127.0.0.1", "::1", "::ffff:127.0.0.5"}) {
    EXPECT_EQ(rig.Call("POST", "/v1/write", R"({"device":"plc","tag":"speed","value":1})",
                       {"Authorization: Bearer wrong"}, peer)
                  .status,
              200)
        << peer;
  }

  // With the token, a caller from the network writes.
  Rig withToken;
  withToken.token = "tok";
  project::Project design = rig::RigDesign();
  design.localApi->http.requireToken = true;
  withToken.Start(design);
  EXPECT_EQ(withToken
                .Call("POST", "/v1/write", R"({"device":"plc","tag":"speed","value":1})",
                      {"Authorization: Bearer tok"}, "192.0.2.7")
                .status,
            200);
}

// A write's `id` becomes its request identifier: a number as its shortest decimal text, a text
// trimmed; anything else, and an empty text, gives none.
TEST(LocalApiRoutes, AWritesIdBecomesItsRequestIdentifier) {
  Rig rig;
  rig.Start();
  struct Case {
    std::string id;  // as JSON
    std::string requestId;
  };
  const Case cases[] = {
      {"7", "7"},
      {"7.0", "7"},
      {"2.5", "2.5"},
      {"-0.125", "-0.125"},
      {"1e21", "1000000000000000000000"},
      {"\" a \"", "a"},
      {"\"  \"", ""},
      {"null", ""},
      {"false", ""},
      {"[1]", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Answer a = rig.Call("POST", "/v1/write",
                        R"({"device":"plc","tag":"speed","value":1,"id":)" + c.id + "}");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(rig.Writes().Taken().back(), "plc-speed 1 " + c.requestId);
    Json result = a.Json()["results"][0];
    if (c.requestId.empty()) {
      EXPECT_FALSE(result.contains("id"));
    } else {
      EXPECT_EQ(result["id"], c.requestId);
    }
  }
}

TEST(LocalApiRoutes, DevicesAndTagsAreFoundByIdOrName) {
  Rig rig;
  rig.Start();
  struct Case {
    std::string body;
    int status;
    std::vector<std::string> tags;  // the names read, or the error
  };
  const Case cases[] = {
      {R"({"device":"plc"})", 200, {"Speed", "Temp", "Jam"}},
      {R"({"device":"PLC"})", 200, {"Speed", "Temp", "Jam"}},
      {R"({"device":"press 1","tag":"plc-jam"})", 200, {"Jam"}},
      {R"({"device":" Press 1 ","tags":["TEMP","speed"]})", 200, {"Temp", "Speed"}},
      {R"({"device":"plc","tag":"","tags":[]})", 200, {"Speed", "Temp", "Jam"}},
      {R"({"device":"plc","tag":"Spare"})", 404, {"device \"Press 1\" has no tag \"Spare\""}},
      {R"({"device":"plc","tags":["speed","nope"]})",
       404,
       {"device \"Press 1\" has no tag \"nope\""}},
      {R"({"device":"off"})", 200, {}},
      {R"({"device":" "})", 400, {"\"device\" is required"}},
      {R"({"device":"Press 2"})", 404, {"no device \"Press 2\" in the running design"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = rig.Call("POST", "/v1/read", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    Json j = a.Json();
    std::vector<std::string> got;
    if (c.status == 200) {
      for (const Json& r : j["results"]) got.push_back(r["tag"]);
    } else {
      got.push_back(j["error"]);
    }
    EXPECT_EQ(got, c.tags);
  }

  project::Project closed = rig::RigDesign();
  closed.localApi->http.allowRead = false;
  rig.Start(closed);
  Answer off = rig.Call("POST", "/v1/read", R"({"device":"plc"})");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.Json()["error"], "reads are switched off for this interface in the design");
  EXPECT_EQ(rig.Call("GET", "/v1/info").Json()["reads"], false);
}

// The first value of a new name makes a tag of the "local-api" device, later ones update it; a
// configured tag takes the values of its path.
TEST(LocalApiRoutes, PublishedValuesBecomeTagsOfTheDesign) {
  Rig rig;
  rig.Start();
  auto stored = [&](std::string_view id) { return rig.Engine().Tags().Get(id); };
  auto publish = [&](std::string_view body) { return rig.Call("POST", "/v1/publish", body); };

  Answer first = publish(R"({"tag":" temp ","value":21.5})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true,"published":1})"
                        "\n");
  ASSERT_TRUE(stored("d1:temp"));
  EXPECT_EQ(stored("d1:temp")->value, tags::AnyValue(21.5));
  EXPECT_EQ(publish(R"({"tag":"temp","value":22})").status, 200);
  EXPECT_EQ(stored("d1:temp")->value, tags::AnyValue(22.0));

  Answer many = publish(R"({"values":{"on":true,"mode":"auto","level":3,"temp":1},"tag":"temp",)"
                        R"("value":23})");
  EXPECT_EQ(many.Json()["published"], 4);
  EXPECT_EQ(stored("d1:on")->value, tags::AnyValue(true));
  EXPECT_EQ(stored("d1:mode")->value, tags::AnyValue("auto"));
  EXPECT_EQ(stored("lvl")->value, tags::AnyValue(3.0));
  EXPECT_EQ(stored("d1:level"), std::nullopt);
  // The pair replaced the entry of the same name.
  EXPECT_EQ(stored("d1:temp")->value, tags::AnyValue(23.0));

  std::vector<std::string> types;
  for (const project::Tag& t : rig.Engine().CurrentRun()->DiscoveredTags()) {
    types.push_back(t.tagId + " " + t.dataType + " " + t.access);
  }
  EXPECT_THAT(types, ElementsAre("d1:temp float64 r", "d1:on bool r", "d1:mode ascii r"));

  // Names are checked before anything is published.
  struct Case {
    std::string body;
    std::string error;
  };
  const Case refused[] = {
      {R"({"values":{"fine":1,")" + std::string(129, 'n') + R"(":1}})",
       "tag name \"nnnnnnnnnnnnnnnn…\" is longer than 128 characters"},
      {R"({"values":{"fine":1,"a\tb":1}})", "tag name \"a\\tb\" has control characters"},
      {R"({"value":1})", "a published value needs a \"tag\" name"},
  };
  for (const Case& c : refused) {
    Answer a = publish(c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Json()["error"], c.error);
  }
  EXPECT_EQ(stored("d1:fine"), std::nullopt);
  EXPECT_EQ(publish(R"({"tag":")" + std::string(128, 'n') + R"(","value":1})").status, 200);
}

TEST(LocalApiRoutes, ADeviceTakesAtMost10000NewNames) {
  Rig rig;
  rig.Start();
  Json values = Json::object();
  for (int i = 0; i < 10000; ++i) values["n" + std::to_string(i)] = i;
  Json body = Json::object();
  body["values"] = values;
  Answer all = rig.Call("POST", "/v1/publish", body.dump());
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Json()["published"], 10000);
  Answer more = rig.Call("POST", "/v1/publish", R"({"tag":"n10000","value":1})");
  EXPECT_EQ(more.status, 409);
  EXPECT_EQ(more.Json()["error"],
            "\"n10000\" was not published: the local API takes at most 10000 new names per run");
  // Known names and configured paths still go through.
  EXPECT_EQ(rig.Call("POST", "/v1/publish", R"({"values":{"n5":1,"level":2}})").status, 200);
}

TEST(LocalApiRoutes, WithoutAPublishingSourceValuesGoNowhere) {
  Rig rig;
  project::Project design = rig::RigDesign();
  design.devices[3].enabled = false;  // the "local-api" device
  rig.Start(design);
  EXPECT_EQ(rig.Call("GET", "/v1/info").Json()["publish"], false);
  Answer a = rig.Call("POST", "/v1/publish", R"({"tag":"temp","value":1})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Json()["error"],
            "the HTTP in node is not wired into an output, so published values go nowhere: wire "
            "it into one in the editor and install the new design");
}

// A runtime that hands the local API no write or publish function says so.
TEST(LocalApiRoutes, ARuntimeWithoutWritesOrPublishing) {
  engine::LocalApiDeps deps;
  deps.project = std::make_shared<const project::Project>(rig::RigDesign());
  project::LocalAPIHTTP http = deps.project->localApi->http;
  auto server = Start(base::Context(), http, deps);
  ASSERT_TRUE(server) << server.error().Message();
  platform::HttpServerRequest request;
  request.method = "POST";
  request.peerAddress = "127.0.0.1";
  request.target = "/v1/write";
  request.body =
      R"({"writes":[{"device":"plc","tag":"speed","value":1},{"device":"plc","tag":"jam","value":2}]})";
  platform::HttpServerResponse write = (*server)->Serve(request);
  EXPECT_EQ(write.status, 502);
  EXPECT_EQ(write.body,
            R"({"ok":false,"results":[{"device":"Press 1","tag":"Speed","ok":false,"value":1,)"
            R"("error":"this runtime takes no writes from the local API"},)"
            R"({"device":"Press 1","tag":"Jam","ok":false,"value":2,"error":"not attempted"}]})"
            "\n");
  request.target = "/v1/publish";
  request.body = R"({"tag":"a","value":1})";
  platform::HttpServerResponse publish = (*server)->Serve(request);
  EXPECT_EQ(publish.status, 502);
  EXPECT_EQ(publish.body, R"({"error":"this runtime takes no published values","ok":false})"
                          "\n");
  request.method = "GET";
  request.target = "/v1/info?x=1";
  EXPECT_EQ(base::ParseJson((*server)->Serve(request).body)->at("publish"), false);
}

}  // namespace
}  // namespace tarveloquin::localapi

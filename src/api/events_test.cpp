#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"

namespace tarveloquin::api {
namespace {

using namespace std::chrono_literals;
using fixture::Answer;
using fixture::ApiFixture;
using httptest::EventFrame;
using httptest::EventStream;

tags::Value Reading(std::string id, tags::AnyValue v) {
  tags::Value out;
  out.tagId = std::move(id);
  out.value = std::move(v);
  out.quality = tags::Quality("GOOD");
  return out;
}

// A project whose tags show each naming rule: t1 on the device "Boiler", t2 on a device without
// a name, t3 on a device the project does not have.
project::Project Named(const std::string& boiler) {
  project::Project p = fixture::CountedProject("Plant", 2);
  p.devices[0].name = boiler;
  p.devices[1].name = "";
  p.tags[0].name = "Temp";
  p.tags[1].name = "Level";
  project::Tag orphan = p.tags[1];
  orphan.tagId = "t3";
  orphan.name = "Lonely";
  orphan.source.deviceId = "gone";
  p.tags.push_back(orphan);
  return p;
}

// Values of a "values" frame by tag: the value's JSON and its display name ("-" when none).
std::map<std::string, std::pair<base::Json, std::string>> ByTag(const EventFrame& f) {
  std::map<std::string, std::pair<base::Json, std::string>> out;
  for (const auto& v : f.Json()) {
    out[v["tagId"]] = {v["value"], v.contains("name") ? v["name"].get<std::string>() : "-"};
  }
  return out;
}

// The stream on the fake clock: the status comes first, then each quarter second the newest
// value of each tag with its display name and up to 200 new log entries, and a status each
// second.
TEST(EventStreamTest, StatusValuesAndLogs) {
  ApiFixture f({.engine = true});
  ASSERT_TRUE(f.Engine().Start(Named("Boiler"), 4));
  EventStream client(f.Port());
  std::string head = client.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache, no-transform\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Accel-Buffering: no\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Frame-Options: DENY\r\n"), std::string::npos);

  auto status = client.Next();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->event, "status");
  EXPECT_EQ(status->Json()["runtime"]["state"], "running");
  EXPECT_EQ(status->Json()["runtime"]["version"], 4);
  EXPECT_TRUE(status->Json().contains("update"));

  ASSERT_TRUE(f.Clock().WaitForSleepers(1));
  tags::Store& store = f.Engine().Tags();
  for (double v : {1.0, 2.0, 3.0}) store.Update(Reading("t1", v));
  store.Update(Reading("t2", std::nan("")));  // a device's "no value"
  store.Update(Reading("t3", std::string("<ok> & on")));
  store.Update(Reading("found-later", 7.0));
  for (int i = 0; i < 500; ++i) f.Log().Logf("info", "entry {}", i);
  f.Clock().Advance(250ms);

  auto values = client.Next();
  ASSERT_TRUE(values);
  EXPECT_EQ(values->event, "values");
  auto byTag = ByTag(*values);
  EXPECT_EQ(byTag.size(), 4u);
  EXPECT_EQ(byTag["t1"], std::make_pair(base::Json(3.0), std::string("Boiler.Temp")));
  EXPECT_EQ(byTag["t2"], std::make_pair(base::Json(nullptr), std::string("Level")));
  EXPECT_EQ(byTag["t3"], std::make_pair(base::Json("<ok> & on"), std::string("Lonely")));
  EXPECT_EQ(byTag["found-later"], std::make_pair(base::Json(7.0), std::string("-")));
  EXPECT_NE(values->data.find(R"("\u003cok\u003e \u0026 on")"), std::string::npos);

  auto logs = client.Next();
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->event, "logs");
  base::Json entries = logs->Json();
  ASSERT_EQ(entries.size(), 200u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]["message"], fmt::format("entry {}", i));
  }

  // Nothing arrived meanwhile: the next frame is the status at the full second.
  ASSERT_TRUE(f.Clock().WaitForSleepers(1));
  f.Clock().Advance(750ms);
  auto second = client.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->event, "status");

  // The names follow a newly started project from the next tick on.
  ASSERT_TRUE(f.Engine().Start(Named("Kettle"), 5));
  store.Update(Reading("t1", 4.0));
  ASSERT_TRUE(f.Clock().WaitForSleepers(1));
  f.Clock().Advance(250ms);
  auto renamed = client.Next();
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->event, "values");
  EXPECT_EQ(ByTag(*renamed)["t1"], std::make_pair(base::Json(4.0), std::string("Kettle.Temp")));

  for (const std::string& raw : client.Raw()) {
    EXPECT_TRUE(raw.starts_with("event: ")) << raw;
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1) << raw;  // event line, data line
  }
}

// A client that leaves, and a server that shuts down, end the stream and its subscriptions.
TEST(EventStreamTest, StreamsEndWithTheClientAndTheServer) {
  ApiFixture f({.engine = true});
  {
    EventStream client(f.Port());
    ASSERT_TRUE(client.Next());
    EXPECT_EQ(f.Api().OpenEventStreams(), 1u);
    client.Close();
  }
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return f.Api().OpenEventStreams() == 0; }));
  EXPECT_EQ(f.Clock().Sleepers(), 0u);

  EventStream client(f.Port());
  ASSERT_TRUE(client.Next());
  ASSERT_TRUE(f.Clock().WaitForSleepers(1));
  auto began = std::chrono::steady_clock::now();
  f.Http().Shutdown(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(client.Ended());
  EXPECT_EQ(f.Api().OpenEventStreams(), 0u);
}

// A HEAD request gets the stream's headers, no body, and opens no stream.
TEST(EventStreamTest, HeadAnswersTheHeadersOnly) {
  ApiFixture f({.engine = true});
  Answer head = f.Send("HEAD", "/api/events");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos)
      << head.head;
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(f.Api().OpenEventStreams(), 0u);
  EXPECT_EQ(f.Clock().Sleepers(), 0u);
}

// In remote mode a stream keeps its session alive, and ends with it.
TEST(EventStreamTest, StreamFollowsItsSession) {
  struct Case {
    std::string name;
    std::string method, path, body;
    bool asAdmin;
  };
  const std::vector<Case> cases = {
      {"signed out", "POST", "/api/logout", "", false},
      {"account saved", "PUT", "/api/users",
       R"({"name":"ann","role":"viewer","password":"another long one"})", true},
      {"account deleted", "DELETE", "/api/users/ann", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f({.api = {.remote = true}, .engine = true});
    f.AddUser("ann", "viewer", "correct horse");
    f.AddUser("root", "admin", "correct horse");
    std::string ann = f.SignIn("ann", "correct horse");
    std::string root = f.SignIn("root", "correct horse");

    EXPECT_EQ(EventStream(f.Port()).Head().substr(0, 12), "HTTP/1.0 401");
    EventStream client(f.Port(), ann);
    ASSERT_TRUE(client.Next());
    // Forty idle minutes would end the session; the open stream keeps it.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(f.Clock().WaitForSleepers(1));
      f.Clock().Advance(20min);
      auto status = client.Next();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->event, "status");
    }
    EXPECT_EQ(f.Send({.path = "/api/runtime", .cookie = ann}).status, 200);
    EXPECT_EQ(f.Send({.path = "/api/runtime", .cookie = root}).status,
              401);  // no stream kept this one

    ASSERT_TRUE(f.Clock().WaitForSleepers(1));
    root = f.SignIn("root", "correct horse");
    Answer ended = f.Send(
        {.method = c.method, .path = c.path, .cookie = c.asAdmin ? root : ann, .body = c.body});
    EXPECT_EQ(ended.status, 200) << ended.body;
    f.Clock().Advance(250ms);
    EXPECT_TRUE(client.Ended());
    EXPECT_EQ(f.Api().OpenEventStreams(), 0u);
  }
}

// curl as the client, over HTTP/1.1 (a chunked body) as browsers and the console read it.
TEST(EventStreamTest, CurlReadsTheStream) {
  ApiFixture f({.engine = true});
  std::string url = "http://127.0.0.1:" + std::to_string(f.Port()) + "/api/events";
  auto run = std::async(std::launch::async, [&] {
    return tarveloquin::testing::RunProcess({"curl", "-N", "-sS", "-i", "--max-time", "2", url});
  });
  ASSERT_TRUE(f.Clock().WaitForSleepers(1));  // the status is out
  f.Engine().Tags().Update(Reading("t1", 1.5));
  f.Clock().Advance(250ms);
  tarveloquin::testing::ProcessResult r = run.get();
  EXPECT_EQ(r.status, 28) << r.err;  // curl's time-out: a stream never ends by itself
  EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
  std::string body = r.out.substr(r.out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body.starts_with("event: status\ndata: {\"deployment\":null,")) << body;
  EXPECT_NE(body.find("\n\nevent: values\ndata: [{\"tagId\":\"t1\",\"value\":1.5,"),
            std::string::npos)
      << body;
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return f.Api().OpenEventStreams() == 0; }));
}

}  // namespace
}  // namespace tarveloquin::api

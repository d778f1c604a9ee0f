#include "cmd/console/watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "base/json.hpp"
#include "cmd/console/remote.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/test_support.hpp"
#include "support/mutate.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

TEST(NaturalValueTest, Table) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"1000000", "1e+06"},
      {"1.5e-05", "1.5e-05"},
      {"123456", "123456"},
      {"0.0001", "0.0001"},
      {"2500000", "2.5e+06"},
      {"-3", "-3"},
      {"12.25", "12.25"},
      {"1e21", "1e+21"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {R"("text with blanks")", "text with blanks"},
      {"[1, \"a\", null, [true]]", "[1 a <nil> [true]]"},
      {"[]", "[]"},
      {R"({"b": 2, "a": [1, 2], "B": {"z": null, "y": 1e6}})",
       "map[B:map[y:1e+06 z:<nil>] a:[1 2] b:2]"},
      {"{}", "map[]"},
  };
  for (const Case& c : cases) {
    auto j = base::ParseJson(c.json);
    ASSERT_TRUE(j) << c.json;
    EXPECT_EQ(NaturalValue(*j), c.want) << c.json;
  }
}

TEST(ValueLineTest, GoodAndBadValuesAndTheLabel) {
  testing::ScopedTz tz("UTC");
  const base::Time now = base::Time::FromUnix(1'767'225'600 + 3600 * 9 + 65, 0);
  EXPECT_EQ(
      ValueLine({.tagId = "t1", .name = "plc1.speed", .value = "2.5e+06", .quality = "GOOD"}, now),
      "09:01:05  plc1.speed                               2.5e+06");
  EXPECT_EQ(ValueLine({.tagId = "t2", .quality = "BAD", .error = "timeout"}, now),
            "09:01:05  t2                                       BAD timeout");
  EXPECT_EQ(ValueLine({.tagId = "t3", .quality = "UNCERTAIN"}, now),
            "09:01:05  t3                                       UNCERTAIN ");
}

// What the view printed, shared with the test's thread.
class Printed {
 public:
  ViewEnv Env(base::Clock* clock) {
    ViewEnv env;
    env.clock = clock;
    env.print = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    return env;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool WaitFor(std::size_t n) const {
    return testing::WaitUntil([&] { return Lines().size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr const char* kStatusA =
    R"({"runtime":{"state":"running","devices":[{"deviceId":"plc1","state":"connected"}],)"
    R"("activeTags":3,"published":10}})";
constexpr const char* kStatusB =
    R"({"runtime":{"state":"running","devices":[{"deviceId":"plc1","state":"connected"}],)"
    R"("activeTags":3,"published":11}})";

std::string Frame(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// Three connections of a scripted stream: only changed status lines, sorted values, lower-case
// levels, a data line before any event ignored; a line of 1 MiB + 1 drops the second connection;
// the first status of each connection is printed again; one "waiting for" note only.
TEST(WatchTest, ScriptedStreamAcrossReconnects) {
  testing::ScopedTz tz("UTC");
  base::Json script = base::Json::object();
  base::Json first = base::Json::array();
  first.push_back("data: " + std::string(kStatusB) + "\n");  // before any event: ignored
  first.push_back(Frame("status", kStatusA));
  first.push_back(Frame("status", kStatusA));  // same again: not printed
  first.push_back(Frame("values",
                        R"([{"tagId":"t-b","name":"b","value":1,"quality":"GOOD"},)"
                        R"({"tagId":"t-A","name":"A","value":2500000,"quality":"GOOD"},)"
                        R"({"tagId":"t-a","name":"a","quality":"BAD","error":"timeout"}])"));
  // Sent again with one value changed: only that one is printed.
  first.push_back(Frame("values",
                        R"([{"tagId":"t-b","name":"b","value":2,"quality":"GOOD"},)"
                        R"({"tagId":"t-A","name":"A","value":2500000,"quality":"GOOD"},)"
                        R"({"tagId":"t-a","name":"a","quality":"BAD","error":"timeout"}])"));
  first.push_back(Frame("logs", R"([{"id":1,"time":"2026-01-01T10:20:30.5+02:00","level":"WARN",)"
                                R"("message":"plc1 slow"}])"));
  first.push_back(Frame("values", R"({"not":"a list"})"));  // does not decode: skipped
  first.push_back("event: other\ndata: {}\n\n");
  first.push_back(Frame("status", kStatusB));
  base::Json second = base::Json::array();
  second.push_back(Frame("status", kStatusB));  // printed again after the reconnect
  second.push_back("event: status\n");
  second.push_back(base::Json{{"line", 1048577}});
  second.push_back(Frame("status", kStatusA));  // after the long line: never read
  base::Json third = base::Json::array();
  third.push_back(Frame("status", kStatusA));
  script["events"] = {{{"chunks", first}},
                      {{"chunks", second}, {"hold", true}},
                      {{"chunks", third}, {"hold", true}}};
  testui::EventPeer peer(base::WriteJson(script));
  ASSERT_NE(peer.Port(), 0);

  std::vector<std::string> notes;
  SetUi(std::make_unique<testui::RecordingUi>(&notes));
  base::FakeClock clock(base::Time::FromUnix(1'767'225'600, 0));
  Printed printed;
  const ViewEnv env = printed.Env(&clock);
  testing::TempDir data;
  Options o;
  o.dataDir = data.Path().string();
  // The installed runtime: a process of its program says where it serves.
  o.installDir = (data / "install").string();
  fs::create_directories(o.installDir);
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge", RuntimeProgram(o));
  testui::HoldServing(RuntimeProgram(o), o.dataDir, peer.Listen());
  Client client = ApiClient(o, {.listen = peer.Listen()});
  base::CancelSource stop;
  std::thread view([&] {
    RunCommand([&] {
      Watch(client, stop.Get(), env);
      return 0;
    });
  });

  const std::string a =
      "00:00:00  running · devices 1/1 up · tags 3 · published 10 · poll errors "
      "0 · destination errors 0\n";
  const std::string b =
      "00:00:00  running · devices 1/1 up · tags 3 · published 11 · poll errors "
      "0 · destination errors 0\n";
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(printed.Lines(), (std::vector<std::string>{
                                 a,
                                 "00:00:00  A                                        2.5e+06\n",
                                 "00:00:00  a                                        BAD timeout\n",
                                 "00:00:00  b                                        1\n",
                                 "00:00:00  b                                        2\n",
                                 "08:20:30  [warn] plc1 slow\n",
                                 b,
                             }));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(printed.WaitFor(8));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the long line ended the second connection
  EXPECT_EQ(printed.Lines().size(), 8u);
  EXPECT_EQ(printed.Lines().back(), "00:00:02" + b.substr(8));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(printed.WaitFor(9));
  EXPECT_EQ(printed.Lines().back(), "00:00:04" + a.substr(8));

  // A stop ends the open third connection at once.
  stop.Cancel();
  view.join();
  SetUi(std::make_unique<TextUi>());
  // Each end is said once, by its reason: the stream the gateway ended, then the long line.
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_EQ(notes[0], "note: waiting for http://" + peer.Listen() +
                          "/api/events (the gateway ended the stream)");
  EXPECT_TRUE(notes[1].starts_with("note: waiting for http://" + peer.Listen() + "/api/events ("))
      << notes[1];
  EXPECT_NE(notes[1], notes[0]);
}

// A runtime that is away: the first failure is noted, then the view waits and tries again.
TEST(WatchTest, RuntimeAwayIsNotedOnceAndRetriedEveryTwoSeconds) {
  std::vector<std::string> notes;
  SetUi(std::make_unique<testui::RecordingUi>(&notes));
  base::FakeClock clock;
  Printed printed;
  const ViewEnv env = printed.Env(&clock);
  const int port = testing::FreePort();
  Client client = ApiClient({}, {.listen = "127.0.0.1:" + std::to_string(port)});
  base::CancelSource stop;
  std::thread view([&] {
    RunCommand([&] {
      Watch(client, stop.Get(), env);
      return 0;
    });
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.Cancel();
  view.join();
  SetUi(std::make_unique<TextUi>());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("note: waiting for http://127.0.0.1:" + std::to_string(port) +
                                   "/api/events ("))
      << notes[0];
  EXPECT_NE(notes[0],
            "note: waiting for http://127.0.0.1:" + std::to_string(port) + "/api/events (<nil>)");
}

// In remote mode a runtime that started again knows no session: its refusal of the stream is met
// by a sign-in with the first one's account and password, and the view goes on without a note.
TEST(WatchTest, ARemoteViewSignsInAgainAfterTheRuntimeRestarts) {
  testing::TempDir dir;
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  ASSERT_TRUE(SelfSigned(cert, key));
  base::Json script = base::Json::object();
  script["events"] = {{{"chunks", {Frame("status", kStatusA)}}},
                      {{"status", 401}, {"untilLogin", true}},
                      {{"chunks", {Frame("status", kStatusB)}}, {"hold", true}}};
  testui::EventPeer peer(base::WriteJson(script), cert, key);
  ASSERT_NE(peer.Port(), 0);
  Options o;
  o.dataDir = (dir / "data").string();
  o.installDir = (dir / "install").string();
  o.password = "a password of ours";
  fs::create_directories(o.installDir);
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge", RuntimeProgram(o));
  testui::HoldServing(RuntimeProgram(o), o.dataDir, peer.Listen());
  const Client client = ApiClient(
      o, {.listen = peer.Listen(), .remote = true, .tlsCert = cert, .tlsKey = key, .user = "ops"});

  std::vector<std::string> notes;
  SetUi(std::make_unique<testui::RecordingUi>(&notes));
  base::FakeClock clock(base::Time::FromUnix(1'767'225'600, 0));
  Printed printed;
  base::CancelSource stop;
  std::thread view([&] {
    RunCommand([&] {
      Watch(client, stop.Get(), printed.Env(&clock));
      return 0;
    });
  });
  ASSERT_TRUE(printed.WaitFor(1));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the first stream ended: the runtime went away
  clock.Advance(std::chrono::seconds(2));
  const bool resumed = printed.WaitFor(2);
  stop.Cancel();
  view.join();
  SetUi(std::make_unique<TextUi>());
  ASSERT_TRUE(resumed) << ::testing::PrintToString(notes);
  EXPECT_TRUE(printed.Lines()[1].find("published 11") != std::string::npos) << printed.Lines()[1];
  // Only the end of the first stream was said: the refusal was met by the new sign-in.
  EXPECT_EQ(notes, (std::vector<std::string>{"note: waiting for " + client.base +
                                             "/api/events (the gateway ended the stream)"}));
}

// Random edits of real event streams through the line reader and every frame decoder: nothing
// crashes, no line exceeds the cap unnoticed.
TEST(LiveLinesMutation, StreamsSurviveMutation) {
  const std::string seeds[] = {
      Frame("status", kStatusA) + Frame("status", kStatusB),
      Frame("values", R"([{"tagId":"t","name":"n","value":{"a":[1,2.5e-7,null]},)"
                      R"("quality":"GOOD"},{"tagId":"u","quality":"BAD","error":"x"}])"),
      Frame("logs", R"([{"time":"2026-01-01T10:20:30.5Z","level":"INFO","message":"m"}])"),
      Frame("status", R"({"runtime":{"devices":[{"deviceId":"d","state":"x","lastError":"e"}],)"
                      R"("destinations":[{"name":"n","type":"mqtt","status":{"state":"s"}}],)"
                      R"("pollErrors":18446744073709551615}})"),
  };
  std::vector<std::vector<std::uint8_t>> seedBytes;
  for (const std::string& s : seeds) seedBytes.emplace_back(s.begin(), s.end());
  const std::uint8_t boundary[] = {'\n', '\r', ':', ' ', '{', '}', '[', ']', '"', ',', 0};
  std::mt19937 rng(108);
  base::FakeClock clock;
  ViewEnv env;
  env.clock = &clock;
  std::size_t printed = 0;
  env.print = [&](std::string_view) { ++printed; };
  for (int i = 0; i < 5000; ++i) {
    const auto input = testing::MutateSeed(seedBytes, boundary, rng);
    const std::string body(input.begin(), input.end());
    EventLines reader;
    LiveLines lines(env);
    // Fed in two pieces, split at a random place.
    const std::size_t cut = body.empty() ? 0 : rng() % body.size();
    auto out = reader.Feed(std::string_view(body).substr(0, cut), std::ref(lines));
    if (out == EventLines::Outcome::kMore) out = reader.Feed(body.substr(cut), std::ref(lines));
    if (out == EventLines::Outcome::kMore) (void)reader.Finish(std::ref(lines));
    FirstFrame first("status");
    EventLines again;
    (void)again.Feed(body, std::ref(first));
    (void)first.Result({});
  }
  EXPECT_GT(printed, 0u);
}

}  // namespace
}  // namespace tarveloquin::cmd::console

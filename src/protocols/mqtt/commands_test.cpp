#include "protocols/mqtt/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.hpp"
#include "project/tag.hpp"
#include "routing/payload.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

TEST(MqttCommands, ParseCommandPayloads) {
  struct Case {
    std::string payload;
    std::string value;  // the value as JSON; empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {R"({"value":5})", "5.0", ""},
      {"5", "5.0", ""},
      {" \"5\" ", "\"5\"", ""},
      {"on", "\"on\"", ""},
      {"true", "true", ""},
      {"null", "null", ""},
      {R"({"value":{"a":[1]}})", R"({"a":[1]})", ""},
      {"  {not json", "\"{not json\"", ""},
      {"", "", "empty payload"},
      {" \t\n", "", "empty payload"},
      {"[1,2]", "", "a list is not a value"},
      {R"({"v":1})", "", "an object payload needs a \"value\" field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = ParseCommand(c.payload);
    if (c.value.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->dump(), c.value);
    }
  }
}

TEST(MqttCommands, TopicsFiltersAndTargets) {
  EXPECT_EQ(CommandTopic("", "w", " a b#c&d+e/f?g\\h ", "t"), "w/a_b_c_d_e_f_g_h/t");
  EXPECT_EQ(CommandTopic("plant1", "/tarveloquin/write/", "Line 1", "Temp/A"),
            "plant1/tarveloquin/write/Line_1/Temp_A");
  EXPECT_EQ(CommandTopic("", "tarveloquin/write", "", "T"), "tarveloquin/write/Gateway/T");
  const std::string filter = CommandFilter("/plant1/", "tarveloquin/write");
  EXPECT_EQ(filter, "plant1/tarveloquin/write/#");
  EXPECT_EQ(CommandTarget("plant1/tarveloquin/write/Line/Missing", filter),
            (std::pair<std::string, std::string>{"Line", "Missing"}));
  EXPECT_EQ(CommandTarget("plant1/tarveloquin/write/Line", filter),
            (std::pair<std::string, std::string>{"Line", ""}));
  EXPECT_EQ(CommandTarget("plant1/tarveloquin/write/L/a/b", filter),
            (std::pair<std::string, std::string>{"L", "a/b"}));
}

// A command reaches the tag whose values went out under the same device and tag levels: both
// topics clean a name by one rule, Unicode blanks at the ends included.
TEST(MqttCommands, CommandTopicAgreesWithThePublishedTopic) {
  const std::string_view names[] = {"Pump\u00a0", "\u2003Pump",  " Line 1\t",
                                    "A+B/C#",     "Tank\u00a02", "\u3000\u00a0"};
  for (std::string_view device : names) {
    for (std::string_view tagName : names) {
      SCOPED_TRACE(fmt::format("{} {}", base::Quote(device), base::Quote(tagName)));
      project::Tag tag;
      tag.name = std::string(tagName);
      // The destination publishes a routed message's topic under its base topic.
      const std::string published = FullTopic(
          "plant1", routing::Expand("tarveloquin/write/{device}/{tag}", "", &tag, device));
      EXPECT_EQ(CommandTopic("plant1", "tarveloquin/write", device, tag.name), published);
    }
  }
}

TEST(MqttCommands, ReplyKeepsItsKeyOrder) {
  const base::Time t = base::Time::FromUnix(1'767'225'600, 500'000'000);
  EXPECT_EQ(
      CommandReply("Line", "Temp", base::Json(5.0), "", t),
      R"({"device":"Line","ok":true,"tag":"Temp","time":"2026-01-01T00:00:00.5Z","value":5})");
  EXPECT_EQ(CommandReply("Line", "Temp", base::Json(), "bad value: empty payload", t),
            R"({"device":"Line","error":"bad value: empty payload","ok":false,"tag":"Temp",)"
            R"("time":"2026-01-01T00:00:00.5Z","value":null})");
  // The request identifier sits between error and ok; texts are HTML-escaped.
  EXPECT_EQ(CommandReply("A<B", "T", base::Json("x&y"), "write refused", t, "job-7"),
            R"({"device":"A\u003cB","error":"write refused","id":"job-7","ok":false,"tag":"T",)"
            R"("time":"2026-01-01T00:00:00.5Z","value":"x\u0026y"})");
}

// Jobs of one key run one after another in the order added, while another key's job runs beside
// a blocked one.
TEST(MqttCommands, OrderedWorkersKeepOrderPerKey) {
  OrderedWorkers workers(3, 100, {});
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<bool> release{false};
  std::atomic<bool> otherRan{false};
  ASSERT_TRUE(workers.Add("a", [&](const base::Context&) {
    while (!release) std::this_thread::yield();
    std::lock_guard lock(mu);
    seen.push_back(0);
  }));
  for (int i = 1; i < 20; ++i) {
    ASSERT_TRUE(workers.Add("a", [&, i](const base::Context&) {
      std::lock_guard lock(mu);
      seen.push_back(i);
    }));
  }
  ASSERT_TRUE(workers.Add("b", [&](const base::Context&) { otherRan = true; }));
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return otherRan.load(); }));
  release = true;
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 20;
  }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);

  OrderedWorkers full(1, 1, {});
  std::atomic<bool> go{false};
  ASSERT_TRUE(full.Add("k", [&](const base::Context&) {
    while (!go) std::this_thread::yield();
  }));
  // The first job may or may not have been taken yet; the waiting limit is reached by now.
  bool second = full.Add("k", [](const base::Context&) {});
  bool third = full.Add("k", [](const base::Context&) {});
  EXPECT_FALSE(second && third);
  go = true;
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt

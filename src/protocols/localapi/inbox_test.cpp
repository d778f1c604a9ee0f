#include "protocols/localapi/inbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "protocols/localapi/name.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::localapi {
namespace {

using base::Json;

TEST(CheckName, Names) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"temp", ""},
      {"  temp\t", ""},
      {"Température", ""},
      {std::string(128, 'a'), ""},
      {" " + std::string(128, 'a') + " ", ""},
      {"", "a published value needs a \"tag\" name"},
      {" \t\u00a0", "a published value needs a \"tag\" name"},
      {std::string(129, 'a'), "tag name \"aaaaaaaaaaaaaaaa…\" is longer than 128 characters"},
      // The preview never splits a character: 15 letters and a two-byte one are cut before it.
      {std::string(15, 'a') + "é" + std::string(120, 'e'),
       "tag name \"aaaaaaaaaaaaaaa…\" is longer than 128 characters"},
      {"a\tb", "tag name \"a\\tb\" has control characters"},
      {"a\x7f", "tag name \"a\\x7f\" has control characters"},
      {"a\u0085b", "tag name \"a\\u0085b\" has control characters"},
      {"a\u00a0b", ""},
      {std::string("a\0b", 3), "tag name \"a\\x00b\" has control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckName(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

// What one attachment received.
struct Received {
  std::mutex mu;
  std::vector<sources::Sample> samples;

  sources::Deliver Deliver() {
    return [this](sources::Sample s) {
      std::lock_guard lock(mu);
      samples.push_back(std::move(s));
    };
  }
  std::vector<sources::Sample> Samples() {
    std::lock_guard lock(mu);
    return samples;
  }
};

project::Device InboxDevice(std::string id) {
  project::Device d;
  d.id = std::move(id);
  d.name = "Node " + d.id;
  d.protocol = "local-api";
  d.enabled = true;
  return d;
}

TEST(Inbox, PublishesToTheAttachedDevice) {
  Inbox inbox;
  EXPECT_FALSE(inbox.Open());
  auto notWired = inbox.Publish("temp", 1);
  ASSERT_FALSE(notWired);
  EXPECT_EQ(notWired.error().Message(),
            "the HTTP in node is not wired into an output, so published values go nowhere: wire "
            "it into one in the editor and install the new design");

  Received got;
  inbox.Attach(got.Deliver(), InboxDevice("d1"), {"level"}, nullptr);
  EXPECT_TRUE(inbox.Open());
  ASSERT_TRUE(inbox.Publish("temp", 21.5));
  ASSERT_TRUE(inbox.Publish(" flag ", true));
  ASSERT_TRUE(inbox.Publish("label", "on"));
  ASSERT_TRUE(inbox.Publish("count", 3));

  auto samples = got.Samples();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].key, "temp");
  EXPECT_EQ(samples[0].value, tags::AnyValue(21.5));
  EXPECT_TRUE(samples[0].at.IsZero());
  ASSERT_TRUE(samples[0].tag);
  project::Tag want;
  want.tagId = "d1:temp";
  want.name = "temp";
  want.enabled = true;
  want.source.deviceId = "d1";
  want.source.path = "temp";
  want.dataType = "float64";
  want.scale = 1;
  want.access = "r";
  EXPECT_EQ(*samples[0].tag, want);
  // The key is the name as given; the proposed tag carries it trimmed.
  EXPECT_EQ(samples[1].key, " flag ");
  EXPECT_EQ(samples[1].tag->tagId, "d1:flag");
  EXPECT_EQ(samples[1].tag->dataType, "bool");
  EXPECT_EQ(samples[2].tag->dataType, "ascii");
  EXPECT_EQ(samples[2].value, tags::AnyValue("on"));
  // Numbers arrive as 64-bit floating point, whole ones too.
  EXPECT_EQ(samples[3].value.value().GetKind(), tags::AnyValue::Kind::kDouble);

  EXPECT_FALSE(inbox.Publish("", 1));
  auto object = inbox.Publish("o", Json::object());
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().Message(), "\"o\": the value must be a number, true/false or text");

  // A detach by anyone ends the attachment; a later attach receives again.
  inbox.Detach();
  inbox.Detach();
  EXPECT_FALSE(inbox.Open());
  EXPECT_FALSE(inbox.Publish("temp", 1));
  Received again;
  inbox.Attach(again.Deliver(), InboxDevice("d2"), {}, nullptr);
  ASSERT_TRUE(inbox.Publish("temp", 1));
  EXPECT_EQ(again.Samples().at(0).tag->tagId, "d2:temp");
  EXPECT_EQ(got.Samples().size(), 4u);
}

// A device takes a bounded number of new names per run; names its configured tags carry and names
// it already took never count against it.
TEST(Inbox, NewNamesPerDeviceAreBounded) {
  Inbox inbox;
  Received got;
  std::vector<std::string> logged;
  inbox.Attach(got.Deliver(), InboxDevice("d1"), {"level"}, [&](auto level, auto message) {
    logged.push_back(std::string(level) + " " + std::string(message));
  });
  for (std::size_t i = 0; i < kMaxNewNames; ++i) {
    ASSERT_TRUE(inbox.Publish("n" + std::to_string(i), 1.0)) << i;
  }
  auto refused = inbox.Publish("one-more", 1.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "\"one-more\" was not published: the local API takes at most 10000 new names per run");
  EXPECT_FALSE(inbox.Publish("and-another", 1.0));
  EXPECT_TRUE(inbox.Publish("n0", 2.0));
  EXPECT_TRUE(inbox.Publish("level", 2.0));
  EXPECT_THAT(logged, ::testing::ElementsAre(
                          "warning local-api Node d1: 10000 new names were published this run; "
                          "further new names are refused until the next start"));

  // Another device has a count of its own.
  Received other;
  inbox.Attach(other.Deliver(), InboxDevice("d2"), {}, nullptr);
  EXPECT_TRUE(inbox.Publish("one-more", 1.0));
}

// The listener's deliver function dies with its Run, which ends with Detach: a value still being
// handed over holds Detach up until it is through.
TEST(Inbox, DetachWaitsForAValueBeingHandedOver) {
  Inbox inbox;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  inbox.Attach(
      [&](sources::Sample) {
        entered.set_value();
        released.wait();
      },
      InboxDevice("d1"), {}, nullptr);
  std::thread publisher([&] { EXPECT_TRUE(inbox.Publish("temp", 1.0)); });
  entered.get_future().wait();

  auto detached = std::async(std::launch::async, [&] { inbox.Detach(); });
  EXPECT_TRUE(testing::WaitUntil([&] { return !inbox.Open(); }));
  EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Detach returned while a value was still being handed over";
  release.set_value();
  detached.get();
  publisher.join();
  EXPECT_FALSE(inbox.Publish("temp", 2.0));
}

}  // namespace
}  // namespace tarveloquin::protocols::localapi

#include "sources/read_once.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "sources/registry.hpp"

namespace tarveloquin::sources {
namespace {

using namespace std::chrono_literals;

// What the fake driver was given and did, shared with the test.
struct Seen {
  std::mutex mu;
  std::vector<std::string> devices;  // guarded by mu: "<id> enabled=<0|1>"
  std::vector<std::string> tags;     // guarded by mu: "<tagId>@<deviceId>"
  std::atomic<bool> running{false};
  std::atomic<int> closes{0};
};

// A driver that answers from its own task, as real drivers do: each tag's value (its id as text)
// or, for a tag whose path is "bad", a BAD quality; and again after that, which a one-off read
// must not take. Its device's state is the device's host ("connected", "error"); "silent" never
// answers.
class AnsweringDriver final : public Driver {
 public:
  AnsweringDriver(project::Device device, std::vector<project::Tag> tags, Seen* seen)
      : device_(std::move(device)), tags_(std::move(tags)), seen_(seen) {}
  ~AnsweringDriver() override { Close(); }
  void Start(const base::Context& ctx, Emit emit) override {
    seen_->running = true;
    task_ = std::jthread([this, ctx, emit](std::stop_token stop) {
      if (device_.host == "silent") return;
      for (int round = 0; round < 2 && !stop.stop_requested() && !ctx.Done(); round++) {
        for (const project::Tag& t : tags_) {
          tags::Value v;
          v.tagId = t.tagId;
          if (t.source.path == "bad") {
            v.quality = tags::Quality(tags::kBad);
            v.error = "no such point";
          } else {
            v.quality = tags::Quality(tags::kGood);
            v.value = tags::AnyValue(t.tagId + (round == 0 ? "" : " again"));
          }
          emit(std::move(v));
        }
      }
    });
  }
  void Close() override {
    task_ = {};
    if (seen_->running.exchange(false)) seen_->closes++;
  }
  std::vector<device::Status> Status() override {
    device::Status s;
    s.deviceId = device_.id;
    s.state = device_.host == "silent" ? "connecting" : device_.host;
    if (s.state == "error") s.lastError = "refused";
    return {s};
  }

 private:
  project::Device device_;
  std::vector<project::Tag> tags_;
  Seen* seen_;
  std::jthread task_;
};

class ReadOnceTest : public ::testing::Test {
 protected:
  ReadOnceTest()
      : entry_(
            [this](const project::Project& p, const std::vector<project::Device>& devices,
                   const Deps&) -> base::Result<std::unique_ptr<Driver>> {
              std::lock_guard lock(seen_.mu);
              for (const project::Device& d : devices) {
                seen_.devices.push_back(d.id + " enabled=" + (d.enabled ? "1" : "0"));
              }
              std::vector<project::Tag> tags;
              for (const project::Tag& t : p.tags) {
                if (!t.enabled) continue;
                seen_.tags.push_back(t.tagId + "@" + std::string(t.source.deviceId));
                tags.push_back(t);
              }
              return std::make_unique<AnsweringDriver>(devices.front(), tags, &seen_);
            },
            Addressing::kText, {"once-fake"}) {}

  static project::Device Dev(std::string host) {
    project::Device d;
    d.id = "d1";
    d.protocol = "once-fake";
    d.host = std::move(host);
    return d;
  }
  static project::Tag Tag(std::string id, std::string path = "") {
    project::Tag t;
    t.tagId = std::move(id);
    t.source.deviceId = "elsewhere";
    t.source.path = std::move(path);
    return t;
  }

  Seen seen_;
  TestEntry entry_;
};

TEST_F(ReadOnceTest, EachTagTakesItsFirstValueAndTheDriverIsClosed) {
  auto res = ReadOnce(base::Context().WithTimeout(20s), Dev("connected"),
                      {Tag("b"), Tag("a", "bad"), Tag("c")}, {});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->values.size(), 3u);
  ASSERT_TRUE(res->values[0] && res->values[1] && res->values[2]);
  EXPECT_EQ(res->values[0]->value, tags::AnyValue(std::string("b")));
  EXPECT_EQ(res->values[1]->quality, tags::kBad);
  EXPECT_EQ(res->values[1]->error, "no such point");
  EXPECT_EQ(res->values[2]->value, tags::AnyValue(std::string("c")));
  EXPECT_EQ(res->status.state, "connected");
  // Built for the device alone, enabled, with the tags moved onto it (a disabled device or tag
  // would be left out of a run's build).
  EXPECT_EQ(seen_.devices, std::vector<std::string>{"d1 enabled=1"});
  EXPECT_EQ(seen_.tags, (std::vector<std::string>{"b@d1", "a@d1", "c@d1"}));
  EXPECT_FALSE(seen_.running);
  EXPECT_EQ(seen_.closes, 1);
}

TEST_F(ReadOnceTest, WithoutTagsTheLinkStateEndsTheRead) {
  for (const char* state : {"connected", "error"}) {
    SCOPED_TRACE(state);
    auto res = ReadOnce(base::Context().WithTimeout(20s), Dev(state), {}, {});
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_TRUE(res->values.empty());
    EXPECT_EQ(res->status.state, state);
    EXPECT_FALSE(seen_.running);
  }
}

TEST_F(ReadOnceTest, ADeviceThatNeverAnswersEndsWithTheContext) {
  auto started = std::chrono::steady_clock::now();
  auto res = ReadOnce(base::Context().WithTimeout(200ms), Dev("silent"), {Tag("a")}, {});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(res->values.size(), 1u);
  EXPECT_FALSE(res->values[0]);
  EXPECT_EQ(res->status.state, "connecting");
  EXPECT_FALSE(seen_.running);
}

TEST_F(ReadOnceTest, AProtocolWithoutADriverIsTheBuildsError) {
  project::Device d = Dev("connected");
  d.protocol = "no-such-protocol";
  auto res = ReadOnce(base::Context().WithTimeout(20s), d, {Tag("a")}, {});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("no driver for protocol \"no-such-protocol\""))
      << res.error().Message();
  EXPECT_TRUE(seen_.devices.empty());
}

}  // namespace
}  // namespace tarveloquin::sources

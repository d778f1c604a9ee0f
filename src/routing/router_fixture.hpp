// The router's test fixture: a project of two devices and four tags, started delivery workers
// that record what they get, and a value table standing in for the tag value store.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "routing/router.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::routing::fixture {

using base::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What the destinations of a test received, kept apart from them (the workers own them).
struct Inbox {
  std::mutex mu;
  std::vector<adapter::Message> sent;
  std::vector<adapter::TagUpdate> updates;
  std::string failWith;  // set: every send fails with this text

  std::size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

class RecordingDestination : public adapter::Destination {
 public:
  explicit RecordingDestination(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void Close() override {}
  void Start(const base::Context&) override {}
  base::Status Send(const base::Context&, const adapter::Message& m) override {
    std::lock_guard lock(inbox_->mu);
    if (!inbox_->failWith.empty()) return base::Fail(inbox_->failWith);
    inbox_->sent.push_back(m);
    return {};
  }
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }

 private:
  std::shared_ptr<Inbox> inbox_;
};

class RecordingServer : public adapter::TagServer {
 public:
  explicit RecordingServer(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void Close() override {}
  void Start(const base::Context&) override {}
  base::Status Send(const base::Context&, const adapter::Message&) override { return {}; }
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
  void Configure(const std::vector<adapter::TagInfo>&) override {}
  void Update(const adapter::TagUpdate& u) override {
    std::lock_guard lock(inbox_->mu);
    inbox_->updates.push_back(u);
  }

 private:
  std::shared_ptr<Inbox> inbox_;
};

inline project::Tag MakeTag(std::string id, std::string name, std::string device,
                            std::string group = "", bool enabled = true) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.source.deviceId = std::move(device);
  t.group = std::move(group);
  t.enabled = enabled;
  t.unit = "degC";
  return t;
}

// A route as normalisation leaves it: on-change with heartbeat, no deadband, single values.
inline project::Route MakeRoute(std::string id, std::string dest) {
  project::Route r;
  r.id = id;
  r.name = "Route " + id;
  r.enabled = true;
  r.destinationId = std::move(dest);
  r.selector.all = true;
  r.publishMode = "on-change";
  r.periodMs = 10000;
  r.heartbeatMs = 60000;
  r.deadband.type = "none";
  r.payloadMode = "individual";
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    project_.name = "Plant";
    project::Device press;
    press.id = "d1";
    press.name = "Press#2";
    project::Device oven;
    oven.id = "d2";
    oven.name = "Oven";
    project_.devices = {press, oven};
    project_.tags = {MakeTag("t1", "Temp 1", "d1", "hot"), MakeTag("t2", "Speed", "d1"),
                     MakeTag("t3", "Heat", "d2", "hot"), MakeTag("t4", "Off", "d2", "", false)};
  }

  ~RouterTest() override {
    if (router_) router_->Stop();
    for (auto& [_, d] : workers_) d->Stop();
  }

  // A started delivery worker for each destination identifier; "srv..." names a tag server,
  // "bad..." a destination whose sends fail.
  void Build(std::vector<std::string> destinations) {
    Deliveries table;
    for (const std::string& id : destinations) {
      auto inbox = std::make_shared<Inbox>();
      std::unique_ptr<adapter::Destination> dest;
      if (id.starts_with("srv")) {
        dest = std::make_unique<RecordingServer>(inbox);
      } else {
        dest = std::make_unique<RecordingDestination>(inbox);
      }
      auto worker = std::make_unique<Delivery>(id, std::move(dest), nullptr, "", 0, diag::LogFn{});
      worker->Start(base::Context());
      if (id.starts_with("bad")) inbox->failWith = "broker down";
      inboxes_[id] = inbox;
      table[id] = worker.get();
      workers_[id] = std::move(worker);
    }
    router_ = NewRouter(
        project_, table,
        [this](std::string_view id) -> std::optional<tags::Value> {
          std::lock_guard lock(storeMu_);
          auto it = store_.find(std::string(id));
          if (it == store_.end()) return std::nullopt;
          return it->second;
        },
        [this](std::string_view level, std::string_view msg) {
          std::lock_guard lock(storeMu_);
          logs_.push_back(std::string(level) + " " + std::string(msg));
        },
        clock_);
    router_->Start();
    ASSERT_TRUE(router_->WaitIdle());
  }

  // Stores a value, as the tag value store does, and offers it to the router.
  void Put(const std::string& tag, tags::AnyValue v, std::string quality = "GOOD") {
    tags::Value val;
    val.tagId = tag;
    val.value = std::move(v);
    val.quality = quality;
    if (quality != "GOOD") val.error = "no answer";
    val.sourceTimestamp = clock_.Now().Add(-milliseconds(250));
    val.gatewayTimestamp = clock_.Now();
    {
      std::lock_guard lock(storeMu_);
      store_[tag] = val;
    }
    router_->OnValue(val);
  }

  void Advance(base::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(router_->WaitIdle());
  }

  // Every message handed over so far, once the workers have passed them on.
  std::vector<adapter::Message> Sent(const std::string& dest) {
    std::uint64_t handed = 0;
    for (const auto& [id, s] : router_->Stats()) {
      for (const project::Route& r : project_.routes) {
        if (r.id == id && r.destinationId == dest) handed += s.published;
      }
    }
    auto& inbox = *inboxes_.at(dest);
    EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return inbox.Count() >= handed; }));
    std::lock_guard lock(inbox.mu);
    return inbox.sent;
  }

  // The payloads of Sent, in the payload form.
  std::vector<std::string> Payloads(const std::string& dest) {
    std::vector<std::string> out;
    for (const adapter::Message& m : Sent(dest)) out.push_back(m.payload);
    return out;
  }

  std::vector<std::string> Topics(const std::string& dest) {
    std::vector<std::string> out;
    for (const adapter::Message& m : Sent(dest)) out.push_back(m.topic);
    return out;
  }

  RouteStats StatsOf(const std::string& route) { return router_->Stats().at(route); }

  base::FakeClock clock_;
  project::Project project_;
  std::mutex storeMu_;
  std::map<std::string, tags::Value> store_;
  std::vector<std::string> logs_;
  std::map<std::string, std::shared_ptr<Inbox>> inboxes_;
  std::map<std::string, std::unique_ptr<Delivery>> workers_;  // outlive the router
  std::unique_ptr<Router> router_;
};

}  // namespace tarveloquin::routing::fixture

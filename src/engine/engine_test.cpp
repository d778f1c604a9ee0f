#include "engine/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"
#include "timesync/syncer.hpp"

namespace tarveloquin::engine {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- destinations ----------------------------------------------------------------------------

// What the test destinations of one test saw.
struct DestLog {
  std::mutex mu;
  std::vector<adapter::Message> sent;
  std::map<std::string, adapter::Deps> deps;  // by name
  std::map<std::string, std::vector<adapter::TagInfo>> configured, writes;
  std::atomic<int> live{0};  // made and not closed

  std::vector<adapter::Message> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
};

class SinkDestination : public adapter::Destination, public adapter::WriteTarget {
 public:
  SinkDestination(std::shared_ptr<DestLog> log, std::string name, bool fail = false)
      : log_(std::move(log)), name_(std::move(name)), fail_(fail) {
    log_->live++;
  }
  ~SinkDestination() override { Close(); }
  void Close() override {
    if (!closed_.exchange(true)) log_->live--;
  }
  base::Status Send(const base::Context&, const adapter::Message& m) override {
    if (fail_) return base::Fail("the peer is away");
    std::lock_guard lock(log_->mu);
    log_->sent.push_back(m);
    return {};
  }
  void Start(const base::Context&) override {}
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
  void ConfigureWrites(const std::vector<adapter::TagInfo>& tags) override {
    std::lock_guard lock(log_->mu);
    log_->writes[name_] = tags;
  }

 private:
  std::shared_ptr<DestLog> log_;
  std::string name_;
  bool fail_;
  std::atomic<bool> closed_{false};
};

class ServerDestination : public adapter::TagServer, public adapter::WriteTarget {
 public:
  ServerDestination(std::shared_ptr<DestLog> log, std::string name)
      : log_(std::move(log)), name_(std::move(name)) {
    log_->live++;
  }
  ~ServerDestination() override { Close(); }
  void Close() override {
    if (!closed_.exchange(true)) log_->live--;
  }
  base::Status Send(const base::Context&, const adapter::Message&) override { return {}; }
  void Start(const base::Context&) override {}
  adapter::Status Status() override { return {}; }
  adapter::TestResult Test(const base::Context&) override { return {}; }
  void Configure(const std::vector<adapter::TagInfo>& tags) override {
    std::lock_guard lock(log_->mu);
    log_->configured[name_] = tags;
  }
  void Update(const adapter::TagUpdate&) override {}
  void ConfigureWrites(const std::vector<adapter::TagInfo>& tags) override {
    std::lock_guard lock(log_->mu);
    log_->writes[name_] = tags;
  }

 private:
  std::shared_ptr<DestLog> log_;
  std::string name_;
  std::atomic<bool> closed_{false};
};

adapter::Registration Kind(std::string name, std::string model, std::shared_ptr<DestLog> log) {
  adapter::Registration r;
  r.descriptor.name = std::move(name);
  r.descriptor.model = model;
  r.factory = [log, model](const Json& config, const adapter::Deps& deps)
      -> base::Result<std::unique_ptr<adapter::Destination>> {
    {
      std::lock_guard lock(log->mu);
      log->deps[deps.name] = deps;
    }
    if (model == "server") return std::make_unique<ServerDestination>(log, deps.name);
    return std::make_unique<SinkDestination>(log, deps.name, config.value("fail", false));
  };
  return r;
}

// ---- sources ---------------------------------------------------------------------------------

// What the fake drivers of one test saw.
struct DriverLog {
  std::mutex mu;
  std::vector<sources::Deps> deps;  // one per driver made
  std::vector<sources::Emit> emits;
  std::vector<sources::WriteRequest> writes;
  std::atomic<int> live{0};  // started and not closed
  std::atomic<int> made{0};

  sources::Emit LastEmit() {
    std::lock_guard lock(mu);
    return emits.back();
  }
  sources::Deps LastDeps() {
    std::lock_guard lock(mu);
    return deps.back();
  }
};

class FakeDriver : public sources::Driver, public sources::Writer {
 public:
  explicit FakeDriver(std::shared_ptr<DriverLog> log) : log_(std::move(log)) {}
  ~FakeDriver() override { Close(); }
  void Close() override {
    if (started_.exchange(false)) log_->live--;
  }
  void Start(const base::Context&, sources::Emit emit) override {
    started_ = true;
    log_->live++;
    std::lock_guard lock(log_->mu);
    log_->emits.push_back(std::move(emit));
  }
  std::vector<device::Status> Status() override { return {}; }
  base::Status Write(const base::Context&, const sources::WriteRequest& request) override {
    std::lock_guard lock(log_->mu);
    log_->writes.push_back(request);
    return {};
  }

 private:
  std::shared_ptr<DriverLog> log_;
  std::atomic<bool> started_{false};
};

sources::Factory FakeFactory(std::shared_ptr<DriverLog> log) {
  return [log](const project::Project&, const std::vector<project::Device>&,
               const sources::Deps& deps) -> base::Result<std::unique_ptr<sources::Driver>> {
    log->made++;
    {
      std::lock_guard lock(log->mu);
      log->deps.push_back(deps);
    }
    return std::make_unique<FakeDriver>(log);
  };
}

// ---- the engine's other services -------------------------------------------------------------

// The sequence nodes' interlock of one run, as the program would file it.
struct Interlock {
  int run = 0;
};

struct ServiceLog {
  std::mutex mu;
  std::atomic<int> convertersLive{0};
  std::atomic<int> localApiOpen{0};
  std::atomic<int> interlocks{0};
  modbus::TrafficFn traffic;
  std::vector<project::LocalAPIHTTP> localApiStarts;
  LocalApiDeps localApiDeps;
  std::vector<std::string> published;
};

class FakeConverter : public modbus::Converter {
 public:
  FakeConverter(std::shared_ptr<ServiceLog> log, bool listens)
      : log_(std::move(log)), listens_(listens) {}
  base::Status Start(const base::Context&) override {
    if (!listens_) return base::Fail("listen tcp 127.0.0.1:1: address in use");
    running_ = true;
    log_->convertersLive++;
    return {};
  }
  void Stop() override {
    if (running_.exchange(false)) log_->convertersLive--;
  }

 private:
  std::shared_ptr<ServiceLog> log_;
  bool listens_;
  std::atomic<bool> running_{false};
};

class FakeBuses : public modbus::Manager {
 public:
  explicit FakeBuses(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  base::Result<std::shared_ptr<modbus::Bus>> Acquire(const modbus::LinkConfig&) override {
    return base::Fail("not read in these tests");
  }
  void Release(const std::shared_ptr<modbus::Bus>&) override {}
  void SetTraffic(modbus::TrafficFn fn) override {
    std::lock_guard lock(log_->mu);
    log_->traffic = std::move(fn);
  }
  void Provide(sources::Services& services) override {
    services.Put(std::make_shared<std::string>("the bus manager"));
  }
  base::Result<std::unique_ptr<modbus::Converter>> NewConverter(const project::Converter& c,
                                                                diag::LogFn) override {
    if (c.serialPort.empty()) return base::Fail("serial link : no serial port");
    return std::make_unique<FakeConverter>(log_, c.listenPort != 1);
  }
  void Emit(const modbus::TrafficEvent& ev) {
    modbus::TrafficFn fn;
    {
      std::lock_guard lock(log_->mu);
      fn = log_->traffic;
    }
    if (fn) fn(ev);
  }

 private:
  std::shared_ptr<ServiceLog> log_;
};

class FakeInbox : public LocalApiInbox {
 public:
  // The log keeps the local API's publish functions, which keep the inbox: held weakly, so
  // nothing keeps itself alive.
  explicit FakeInbox(const std::shared_ptr<ServiceLog>& log) : log_(log) {}
  bool Open() override { return true; }
  base::Status Publish(std::string_view name, const Json&) override {
    auto log = log_.lock();
    if (!log) return base::Fail("the test is over");
    std::lock_guard lock(log->mu);
    log->published.emplace_back(name);
    return {};
  }

 private:
  std::weak_ptr<ServiceLog> log_;
};

class FakeServer : public LocalApiServer {
 public:
  explicit FakeServer(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {
    log_->localApiOpen++;
  }
  void Close() override {
    if (!closed_.exchange(true)) log_->localApiOpen--;
  }

 private:
  std::shared_ptr<ServiceLog> log_;
  std::atomic<bool> closed_{false};
};

class FakeLocalApi : public LocalApiService {
 public:
  explicit FakeLocalApi(std::shared_ptr<ServiceLog> log) : log_(std::move(log)) {}
  std::unique_ptr<LocalApiInbox> NewInbox() override { return std::make_unique<FakeInbox>(log_); }
  base::Result<std::unique_ptr<LocalApiServer>> Start(const base::Context&,
                                                      const project::LocalAPIHTTP& http,
                                                      LocalApiDeps deps) override {
    std::lock_guard lock(log_->mu);
    log_->localApiStarts.push_back(http);
    log_->localApiDeps = std::move(deps);
    if (http.listen == "bad") return base::Fail("cannot listen on bad: no port");
    return std::make_unique<FakeServer>(log_);
  }

 private:
  std::shared_ptr<ServiceLog> log_;
};

// ---- projects --------------------------------------------------------------------------------

project::Device EngineDevice(std::string id, std::string protocol, bool enabled = true) {
  project::Device d;
  d.id = id;
  d.name = "dev-" + id;
  d.protocol = std::move(protocol);
  d.enabled = enabled;
  return d;
}

project::Tag EngineTag(std::string id, std::string deviceId, bool enabled = true) {
  project::Tag t;
  t.tagId = id;
  t.name = "tag-" + id;
  t.source.deviceId = std::move(deviceId);
  t.enabled = enabled;
  t.dataType = "float32";
  return t;
}

project::Destination MakeDestination(std::string id, std::string type, bool enabled = true) {
  project::Destination d;
  d.id = id;
  d.name = "out-" + id;
  d.type = std::move(type);
  d.enabled = enabled;
  d.config = Json::object();
  return d;
}

project::Route RouteAll(std::string id, std::string destinationId) {
  project::Route r;
  r.id = std::move(id);
  r.name = "route-" + r.id;
  r.enabled = true;
  r.destinationId = std::move(destinationId);
  r.selector.all = true;
  r.publishMode = "on-change";
  r.payloadMode = "individual";
  return r;
}

// A project with one fake device "d1" of protocol "fake" and its tag "t1".
project::Project Basic(std::string name = "plant") {
  project::Project p = project::New(std::move(name));
  p.devices.push_back(EngineDevice("d1", "fake"));
  p.tags.push_back(EngineTag("t1", "d1"));
  return p;
}

tags::Value EngineReading(std::string id, tags::AnyValue v, std::string quality = "GOOD") {
  tags::Value out;
  out.tagId = std::move(id);
  out.value = std::move(v);
  out.quality = tags::Quality(std::move(quality));
  return out;
}

// The engine with fakes for everything around it.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest()
      : log_(std::make_shared<diag::Logger>(std::filesystem::path(), false)),
        destEntry_(adapter::ReplaceForTest(Kind("sink", "message", dests_))),
        serverEntry_(adapter::ReplaceForTest(Kind("served", "server", dests_))),
        fake_(FakeFactory(drivers_), sources::Addressing::kText, {"fake"}),
        buses_(std::make_shared<FakeBuses>(services_)) {
    Deps deps;
    deps.modbus = buses_;
    deps.localApi = std::make_shared<FakeLocalApi>(services_);
    deps.addRunServices = [s = services_](sources::Services& services) {
      services.Put(std::make_shared<Interlock>(++s->interlocks));
    };
    engine_ = std::make_unique<Engine>(
        dir_.Path(), log_,
        [](std::string_view owner, std::string_view field) {
          return std::string(owner) + "/" + std::string(field);
        },
        std::move(deps));
  }

  // The messages of the log, oldest first.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : log_->Recent("", 2000)) out.insert(out.begin(), e.message);
    return out;
  }
  // "<source> <tagId> <user>" of every write event, oldest first.
  std::vector<std::string> WriteOrigins() {
    std::vector<std::string> out;
    for (const WriteEvent& e : engine_->Writes().Snapshot()) {
      out.push_back(e.source + " " + e.tagId + " " + e.user);
    }
    return out;
  }
  std::vector<std::string> LinesWith(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<diag::Logger> log_;
  std::shared_ptr<DestLog> dests_ = std::make_shared<DestLog>();
  std::shared_ptr<DriverLog> drivers_ = std::make_shared<DriverLog>();
  std::shared_ptr<ServiceLog> services_ = std::make_shared<ServiceLog>();
  base::Registry<adapter::Registration>::Replacement destEntry_;
  base::Registry<adapter::Registration>::Replacement serverEntry_;
  sources::TestEntry fake_;
  std::shared_ptr<FakeBuses> buses_;
  std::unique_ptr<Engine> engine_;
};

// ---- the road of one value -------------------------------------------------------------------

// A protocol registered like a real driver (the generic polled driver over a spec that reads
// one register), through the tag store and a route, to a destination.
TEST_F(EngineTest, PolledValueReachesDestinationAsRoutePayload) {
  class Conn : public sources::Conn {
   public:
    void Close() override {}
    base::Status Connect(const base::Context&) override { return {}; }
    bool Connected() override { return true; }
  };
  struct NoSettings {};
  sources::PolledKind<NoSettings, std::string> kind;
  kind.protocols = {"test-word"};
  kind.parse = [](const project::Device&) -> base::Result<NoSettings> { return NoSettings{}; };
  auto& spec = kind.spec;
  spec.name = "word";
  spec.dial = [](const auto&) -> base::Result<std::unique_ptr<sources::Conn>> {
    return std::make_unique<Conn>();
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [](const base::Context&, sources::Conn&,
                 const std::string&) -> base::Result<sources::Reading> {
    return std::vector<std::uint16_t>{21};
  };
  spec.link = [](const auto&) { return std::string("word link"); };
  sources::TestEntry word(sources::AsDriverKind(kind));

  project::Project p = project::New("plant");
  p.devices.push_back(EngineDevice("d1", "test-word"));
  p.devices.back().name = "Press";
  project::Tag t = EngineTag("t1", "d1");
  t.name = "Force";
  t.dataType = "uint16";
  t.source.path = "W0";
  t.scale = 2;
  t.unit = "kN";
  t.pollIntervalMs = 50;
  p.tags.push_back(t);
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.routes.push_back(RouteAll("r1", "o1"));
  ASSERT_TRUE(engine_->Start(p, 4));

  ASSERT_TRUE(testing::WaitUntil([&] { return !dests_->Sent().empty(); }));
  adapter::Message m = dests_->Sent().front();
  EXPECT_EQ(m.routeId, "r1");
  base::Json payload = base::Json::parse(m.payload);
  EXPECT_EQ(payload["tag"], "Force");
  EXPECT_EQ(payload["device"], "Press");
  EXPECT_EQ(payload["quality"], "GOOD");
  EXPECT_EQ(payload["unit"], "kN");
  EXPECT_EQ(payload["value"], 42.0);  // the word 21 scaled by 2
  EXPECT_THAT(LinesWith("runtime started"),
              ElementsAre("runtime started: project \"plant\" version 4, 1 devices, 1 tags, 1 "
                          "destinations, 1 routes"));
  engine_->Stop();
}

TEST_F(EngineTest, ValueCallbackIngestsWithTheRunsTags) {
  project::Project p = Basic();
  p.tags[0].scale = 10;
  p.tags[0].offset = 1;
  ASSERT_TRUE(engine_->Start(p, 1));
  sources::Emit emit = drivers_->LastEmit();

  emit(EngineReading("t1", 2.0));
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(21.0));
  // A tag the run does not know is stored under its own identifier, unscaled.
  emit(EngineReading("elsewhere", 2.0));
  EXPECT_EQ(engine_->Tags().Get("elsewhere")->value, tags::AnyValue(2.0));
  // A discovered tag is ingested with its own transforms.
  project::Tag found = EngineTag("new", "d1");
  found.scale = 3;
  ASSERT_TRUE(drivers_->LastDeps().discover(found));
  emit(EngineReading("new", 2.0));
  EXPECT_EQ(engine_->Tags().Get("new")->value, tags::AnyValue(6.0));
}

// A driver resolves its tags when it is built and emits by handle: the value is ingested with the
// handle's tag as by name. A handle the run did not give, or none, goes by name; a restart gives
// new handles that reach the new run's tags.
TEST_F(EngineTest, ValuesByHandleIngestLikeValuesByName) {
  project::Project p = Basic();
  p.tags[0].scale = 10;
  p.tags[0].offset = 1;
  p.tags.push_back(EngineTag("t2", "d1"));
  ASSERT_TRUE(engine_->Start(p, 1));
  const sources::Deps deps = drivers_->LastDeps();
  const sources::TagHandle t1 = sources::Resolve(deps, "t1");
  const sources::TagHandle t2 = sources::Resolve(deps, "t2");
  ASSERT_TRUE(t1.Valid());
  ASSERT_TRUE(t2.Valid());
  EXPECT_FALSE(sources::Resolve(deps, "elsewhere").Valid());
  EXPECT_FALSE(sources::Resolve(sources::Deps{}, "t1").Valid());
  sources::Emit emit = drivers_->LastEmit();

  struct Case {
    const char* name;
    sources::TagHandle handle;
    std::string tagId;
    double want;
    bool byHandle;  // the value carries its tag's position
  };
  const Case cases[] = {
      {"resolved", t1, "t1", 21.0, true},
      {"resolved again", t1, "t1", 31.0, true},
      {"no handle", sources::TagHandle(), "t1", 41.0, false},
      {"not of this run", sources::TagHandle(1000), "t1", 51.0, false},
      // A handle of another tag (as an older run's may be) never stores on that tag.
      {"another tag's handle", t2, "t1", 61.0, false},
      {"unknown tag by name", sources::TagHandle(), "elsewhere", 7.0, false},
      {"the other tag's own", t2, "t2", 8.0, true},
  };
  double raw = 2.0;
  for (const Case& c : cases) {
    emit(c.handle, EngineReading(c.tagId, raw));
    EXPECT_EQ(engine_->Tags().Get(c.tagId)->value, tags::AnyValue(c.want)) << c.name;
    // Listeners find the tag's position only on a value that came by its own handle of this run.
    EXPECT_EQ(engine_->Tags().Get(c.tagId)->tagIndex, c.byHandle ? c.handle.Index() + 1 : 0u)
        << c.name;
    if (c.handle == t2 && c.tagId != "t2") {
      EXPECT_FALSE(engine_->Tags().Get("t2")) << c.name;
    }
    raw += 1.0;
  }
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(61.0));
  // A tag with nothing to apply (known by its position, not read) stores an integer as read and
  // refuses a NaN, as by name.
  emit(t2, EngineReading("t2", std::int64_t{9}));
  EXPECT_EQ(engine_->Tags().Get("t2")->value, tags::AnyValue(std::int64_t{9}));
  emit(t2, EngineReading("t2", std::nan("")));
  EXPECT_EQ(engine_->Tags().Get("t2")->quality, tags::kBad);
  EXPECT_EQ(engine_->Tags().Get("t2")->error, "the reading is not a finite number");
  EXPECT_EQ(engine_->Tags().Get("t2")->value, tags::AnyValue(std::int64_t{9}));
  // A quality without a reading keeps the value, by handle too.
  tags::Value lost = EngineReading("t1", 0);
  lost.quality = tags::kDisconnected;
  lost.error = "link down";
  emit(t1, std::move(lost));
  EXPECT_EQ(engine_->Tags().Get("t1")->quality, tags::kDisconnected);
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(61.0));

  p.tags[0].scale = 100;
  ASSERT_TRUE(engine_->Start(p, 2));
  const sources::TagHandle again = sources::Resolve(drivers_->LastDeps(), "t1");
  drivers_->LastEmit()(again, EngineReading("t1", 2.0));
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(201.0));
  drivers_->LastEmit()(again, EngineReading("t1", 3.0));
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(301.0));

  // A restart that takes the scaling off one tag and gives it to the other: by handle, each is
  // stored as its new settings say, not as the run before knew it.
  p.tags[0].scale = 1;
  p.tags[0].offset = 0;
  p.tags.back().scale = 2;
  ASSERT_TRUE(engine_->Start(p, 3));
  const sources::TagHandle t1Now = sources::Resolve(drivers_->LastDeps(), "t1");
  const sources::TagHandle t2Now = sources::Resolve(drivers_->LastDeps(), "t2");
  drivers_->LastEmit()(t1Now, EngineReading("t1", std::int64_t{5}));
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(std::int64_t{5}));
  drivers_->LastEmit()(t2Now, EngineReading("t2", std::int64_t{4}));
  EXPECT_EQ(engine_->Tags().Get("t2")->value, tags::AnyValue(8.0));
}

// ---- ingest ----------------------------------------------------------------------------------

TEST_F(EngineTest, IngestAppliesTransformsToUsableValuesOnly) {
  project::Tag clamp = EngineTag("c", "d1");
  project::Transform step;
  step.type = "clamp";
  step.max = 10;
  clamp.transforms.push_back(step);
  project::Tag invert = EngineTag("i", "d1");
  step = {};
  step.type = "invert";
  invert.transforms.push_back(step);
  project::Tag plain = EngineTag("p", "d1");
  project::Tag scaled = EngineTag("s", "d1");
  scaled.scale = 0.5;

  struct Case {
    std::string name;
    const project::Tag* tag;
    tags::Value in;
    tags::AnyValue value;
    std::string quality;
    std::string error;
  };
  std::vector<Case> cases{
      {"clamped good becomes uncertain", &clamp, EngineReading("c", 50.0), 10.0, "UNCERTAIN", ""},
      {"uncertain stays uncertain", &clamp, EngineReading("c", 5.0, "UNCERTAIN"), 5.0, "UNCERTAIN",
       ""},
      {"transform error", &invert, EngineReading("i", 5.0), nullptr, "CONFIG_ERROR",
       "transform 1 (invert): needs a Boolean value"},
      {"integer kept without scaling", &plain, EngineReading("p", std::int64_t{7}), std::int64_t{7},
       "GOOD", ""},
      {"integer scaled as a float", &scaled, EngineReading("s", std::int64_t{7}), 3.5, "GOOD", ""},
      {"NaN is not stored", &plain, EngineReading("p", std::nan("")), std::int64_t{7}, "BAD",
       "the reading is not a finite number"},
      {"text passes a plain tag", &plain, EngineReading("p", "RUN"), "RUN", "GOOD", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->Ingest(*c.tag, c.in);
    auto got = engine_->Tags().Get(c.in.tagId);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->quality.Text(), c.quality);
    EXPECT_EQ(got->error, c.error);
  }
}

// A reading that is no finite number is the device's, whatever the tag applies to it: BAD, never
// CONFIG_ERROR, and logged once each time the tag falls into it. Scaling that overflows a finite
// reading stays the configuration's error.
TEST_F(EngineTest, ReadingsThatAreNoFiniteNumberAreBadAndLoggedOnce) {
  project::Tag plain = EngineTag("p", "d1");
  plain.name = "Meter";
  project::Tag scaled = EngineTag("s", "d1");
  scaled.scale = 10;
  project::Tag stepped = EngineTag("r", "d1");
  project::Transform round;
  round.type = "round";
  stepped.transforms.push_back(round);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    const project::Tag* tag;
    tags::AnyValue reading;
    std::string quality;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"NaN as read", &plain, std::nan(""), "BAD", "the reading is not a finite number"},
      {"infinity as read", &plain, inf, "BAD", "the reading is not a finite number"},
      {"NaN scaled", &scaled, std::nan(""), "BAD", "the reading is not a finite number"},
      {"minus infinity scaled", &scaled, -inf, "BAD", "the reading is not a finite number"},
      {"NaN through steps", &stepped, std::nan(""), "BAD", "the reading is not a finite number"},
      {"finite overflowed by the scale", &scaled, 1e308, "CONFIG_ERROR",
       "result is not a finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->Ingest(*c.tag, EngineReading(c.tag->tagId, 2.0));
    engine_->Ingest(*c.tag, EngineReading(c.tag->tagId, c.reading));
    auto got = engine_->Tags().Get(c.tag->tagId);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->quality.Text(), c.quality);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->value, tags::AnyValue(c.tag == &scaled ? 20.0 : 2.0));  // the last good one
  }

  // Logged once while the meter keeps answering NaN, and again after a number came between.
  auto logged = [&] { return LinesWith("is not a finite number").size(); };
  const std::size_t before = logged();
  engine_->Ingest(plain, EngineReading("p", std::nan("")));
  engine_->Ingest(plain, EngineReading("p", std::nan("")));
  engine_->Ingest(plain, EngineReading("p", inf));
  EXPECT_EQ(logged(), before);  // already BAD for it since the case above
  engine_->Ingest(plain, EngineReading("p", 1.0));
  engine_->Ingest(plain, EngineReading("p", std::nan("")));
  engine_->Ingest(plain, EngineReading("p", std::nan("")));
  ASSERT_EQ(logged(), before + 1);
  EXPECT_EQ(LinesWith("is not a finite number").back(),
            "tag \"Meter\": the device's reading NaN is not a finite number; the tag is BAD "
            "until it reads a number again");
}

TEST_F(EngineTest, IngestOfABadQualityKeepsTheValueAndRepeatsNothing) {
  project::Tag t = EngineTag("t", "d1");
  engine_->Ingest(t, EngineReading("t", 3.0));
  int calls = 0;
  base::Remover remove = engine_->Tags().Subscribe([&](const tags::Value&) { calls++; });
  tags::Value timeout = EngineReading("t", nullptr, "TIMEOUT");
  timeout.error = "no answer";
  engine_->Ingest(t, timeout);
  engine_->Ingest(t, timeout);
  remove();
  EXPECT_EQ(calls, 1);
  auto got = engine_->Tags().Get("t");
  EXPECT_EQ(got->value, tags::AnyValue(3.0));
  EXPECT_EQ(got->quality.Text(), "TIMEOUT");
  EXPECT_EQ(got->error, "no answer");
}

// ---- start ------------------------------------------------------------------------------------

TEST_F(EngineTest, StartLineCountsWhatWasCreated) {
  project::Project p = Basic();
  p.devices.push_back(EngineDevice("d2", "fake", false));  // counted: every device
  p.tags.push_back(EngineTag("t2", "d1", false));          // not counted: disabled
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.destinations.push_back(MakeDestination("o2", "sink", false));
  p.destinations.push_back(MakeDestination("o3", "nosuchkind"));
  p.routes.push_back(RouteAll("r1", "o1"));
  p.routes.push_back(RouteAll("r2", "o2"));
  ASSERT_TRUE(engine_->Start(p, 7));
  EXPECT_THAT(LinesWith("cannot start"),
              ElementsAre("destination out-o3 cannot start: unknown destination type "
                          "\"nosuchkind\""));
  EXPECT_THAT(LinesWith("runtime started"),
              ElementsAre("runtime started: project \"plant\" version 7, 2 devices, 1 tags, 1 "
                          "destinations, 2 routes"));
  ASSERT_TRUE(engine_->Project());
  EXPECT_EQ(engine_->Project()->name, "plant");
  EXPECT_EQ(engine_->CurrentRun()->Version(), 7);
}

// The project's log settings reach the logger; sizes of 0 or below, however large, change
// nothing.
TEST_F(EngineTest, StartSetsTheLogRotation) {
  constexpr std::int64_t kMiB = 1048576;
  struct Case {
    std::int64_t maxSizeMb;
    std::int64_t files;
    std::pair<std::int64_t, int> rotation;
  };
  const std::pair<std::int64_t, int> before = log_->Rotation();
  for (const Case& c : std::vector<Case>{
           {5, 7, {5 * kMiB, 7}},
           {std::numeric_limits<std::int64_t>::max(), 2, {diag::kMaxLogMaxBytes, 2}},
           {std::numeric_limits<std::int64_t>::min() / 2, -1, before},
           {0, 0, before},
       }) {
    SCOPED_TRACE(c.maxSizeMb);
    log_->SetRotation(before.first, before.second);
    project::Project p = Basic();
    p.settings.logMaxSizeMb = c.maxSizeMb;
    p.settings.logFiles = c.files;
    ASSERT_TRUE(engine_->Start(p, 1));
    EXPECT_EQ(log_->Rotation(), c.rotation);
  }
}

TEST_F(EngineTest, StartKeepsOnlyTheValuesOfEnabledTags) {
  engine_->Tags().Update(EngineReading("t1", 1.0));
  engine_->Tags().Update(EngineReading("t2", 1.0));
  engine_->Tags().Update(EngineReading("gone", 1.0));
  project::Project p = Basic();
  p.tags.push_back(EngineTag("t2", "d1", false));
  ASSERT_TRUE(engine_->Start(p, 1));
  EXPECT_TRUE(engine_->Tags().Get("t1"));
  EXPECT_FALSE(engine_->Tags().Get("t2"));
  EXPECT_FALSE(engine_->Tags().Get("gone"));
}

TEST_F(EngineTest, DestinationsGetTheirDependenciesAndServedTags) {
  project::Project p = Basic();
  p.tags[0].access = "rw";
  p.tags.push_back(EngineTag("t2", "d1"));
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.destinations.push_back(MakeDestination("o2", "served"));
  p.destinations.back().storeForward.enabled = true;  // a tag server never gets a disk buffer
  p.destinations.push_back(MakeDestination("o3", "sink"));
  p.destinations.back().storeForward.enabled = true;
  p.destinations.back().storeForward.replayPerSec = 0;
  p.routes.push_back(RouteAll("r1", "o2"));
  ASSERT_TRUE(engine_->Start(p, 1));

  adapter::Deps deps = dests_->deps.at("out-o1");
  EXPECT_EQ(deps.secret("password"), "o1/password");
  EXPECT_EQ(deps.dataDir, dir_.Path().string());
  ASSERT_TRUE(deps.write(base::Context(), "t1", 5, "mqtt client"));
  EXPECT_THAT(WriteOrigins(), ElementsAre("sink:out-o1 t1 mqtt client"));

  // The served list goes to Configure and ConfigureWrites alike, each entry with its flag.
  auto served = dests_->configured.at("out-o2");
  ASSERT_EQ(served.size(), 2U);
  EXPECT_TRUE(served[0].writable);
  EXPECT_FALSE(served[1].writable);
  EXPECT_EQ(dests_->writes.at("out-o2").size(), 2U);
  EXPECT_TRUE(dests_->writes.at("out-o1").empty());

  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "buffer" / "o2"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "buffer" / "o3"));
  auto run = engine_->CurrentRun();
  EXPECT_EQ(run->deliveries.size(), 3U);
  EXPECT_TRUE(run->deliveries.contains("o2"));  // a tag server still has its worker
}

TEST_F(EngineTest, UnsafeDestinationIdGetsNoDiskBuffer) {
  project::Project p = Basic();
  p.destinations.push_back(MakeDestination("../escape", "sink"));
  p.destinations.back().storeForward.enabled = true;
  ASSERT_TRUE(engine_->Start(p, 1));
  EXPECT_THAT(LinesWith("store and forward"),
              ElementsAre(HasSubstr("destination out-../escape: store and forward is "
                                    "unavailable: ")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "escape"));
  EXPECT_EQ(engine_->CurrentRun()->deliveries.size(), 1U);
}

TEST_F(EngineTest, SourcesGetTheSharedObjectsAndBoundWrites) {
  project::Project p = Basic();
  p.tags[0].access = "rw";
  ASSERT_TRUE(engine_->Start(p, 1));
  sources::Deps deps = drivers_->LastDeps();
  EXPECT_EQ(deps.secret("o", "f"), "o/f");
  ASSERT_NE(deps.services.Get<std::string>(), nullptr);
  EXPECT_EQ(*deps.services.Get<std::string>(), "the bus manager");
  EXPECT_NE(deps.services.Get<LocalApiInbox>(), nullptr);
  EXPECT_EQ(deps.tags, &engine_->Tags());
  ASSERT_NE(deps.services.Get<Interlock>(), nullptr);
  EXPECT_EQ(deps.services.Get<Interlock>()->run, 1);
  ASSERT_TRUE(deps.writeAs("pid")({}, "t1", 1, "loop"));
  ASSERT_TRUE(deps.writeAs("sequence")({}, "t1", 1, ""));
  ASSERT_TRUE(deps.write({}, "t1", 1, ""));
  EXPECT_THAT(WriteOrigins(), ElementsAre("pid t1 loop", "sequence t1 ", "mqtt-in t1 "));
  EXPECT_EQ(engine_->CurrentRun()->writers.count("fake"), 1U);

  // Every run has its own interlock.
  ASSERT_TRUE(engine_->Start(Basic(), 2));
  EXPECT_EQ(drivers_->LastDeps().services.Get<Interlock>()->run, 2);
}

TEST_F(EngineTest, DiscoverTakesANewTagOnceAndRoutesIt) {
  project::Project p = Basic();
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.routes.push_back(RouteAll("r1", "o1"));
  ASSERT_TRUE(engine_->Start(p, 1));
  sources::Deps deps = drivers_->LastDeps();
  EXPECT_TRUE(deps.discover(EngineTag("t1", "d1")));  // already in the project
  project::Tag found = EngineTag("found", "d1");
  EXPECT_TRUE(deps.discover(found));
  EXPECT_TRUE(deps.discover(found));
  auto run = engine_->CurrentRun();
  ASSERT_EQ(run->DiscoveredTags().size(), 1U);
  EXPECT_EQ(run->DiscoveredTags()[0].tagId, "found");
  EXPECT_EQ(run->router->Stats().at("r1").tags, 2);
}

// One value of a tag that a calculated tag reads, an alarm rule follows and the trends keep: the
// run computes, raises and records it on the driver's task, and routes both values. The clock
// stands still, so the alarm loop's tick never raises the alarm in the listener's place.
TEST_F(EngineTest, EveryListenerOfTheRunActsOnAValue) {
  base::FakeClock clock;
  Deps deps;
  deps.clock = &clock;
  Engine engine(dir_.Path(), log_, nullptr, std::move(deps));
  project::Project p = Basic();
  p.tags[0].name = "tag_t1";
  p.tags[0].trend = true;
  project::Tag calc = EngineTag("double", "");
  calc.expression = "tag_t1 * 2";
  p.tags.push_back(calc);
  project::Alarm high;
  high.id = "high";
  high.name = "high";
  high.enabled = true;
  high.type = "high";
  high.tagId = "t1";
  high.limit = 1;
  high.severity = "warning";
  p.alarms.push_back(high);
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.routes.push_back(RouteAll("r1", "o1"));
  ASSERT_TRUE(engine.Start(p, 1));

  tags::Value v = EngineReading("t1", 2.0);
  v.sourceTimestamp = clock.Now();
  drivers_->LastEmit()(std::move(v));
  ASSERT_TRUE(engine.Tags().Get("double"));
  EXPECT_EQ(engine.Tags().Get("double")->value, tags::AnyValue(4.0));
  ASSERT_EQ(engine.AlarmStates().size(), 1U);
  EXPECT_TRUE(engine.AlarmStates()[0].active);
  EXPECT_EQ(engine.Trends().Query("t1", 0, std::numeric_limits<std::int64_t>::max(), 0).count, 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return dests_->Sent().size() >= 2; }));
  std::vector<std::string> routed;
  for (const adapter::Message& m : dests_->Sent()) {
    routed.push_back(base::Json::parse(m.payload)["tag"].get<std::string>());
  }
  EXPECT_THAT(routed, ::testing::UnorderedElementsAre("tag_t1", "tag-double"));
  engine.Stop();
}

TEST_F(EngineTest, TrafficDiagnosticsSwitchTheTrafficRecords) {
  project::Project p = Basic();
  p.destinations.push_back(MakeDestination("o1", "sink"));
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    p.settings.trafficDiagnostics = on;
    ASSERT_TRUE(engine_->Start(p, 1));
    engine_->NorthTraffic().Clear();
    engine_->ModbusTraffic().Clear();
    dests_->deps.at("out-o1").traffic(adapter::TrafficEvent{});
    buses_->Emit(modbus::TrafficEvent{});
    EXPECT_EQ(engine_->NorthTraffic().Snapshot().size(), on ? 1U : 0U);
    EXPECT_EQ(engine_->ModbusTraffic().Snapshot().size(), on ? 1U : 0U);
  }
}

// ---- writes, status and traffic through the engine --------------------------------------------

TEST_F(EngineTest, WriteReachesTheDriverReversedAndComesBackTransformed) {
  project::Project p = Basic();
  p.tags[0].access = "rw";
  p.tags[0].scale = 2;
  p.tags[0].source.quantity = 2;
  ASSERT_TRUE(engine_->Start(p, 1));
  EXPECT_EQ(engine_->Writers(), std::vector<std::string>{"fake"});

  WriteOutcome out = engine_->Write(base::Context(), "t1", Json(50), "api", "ann");
  ASSERT_TRUE(out.status) << out.status.error().Message();
  EXPECT_EQ(out.event.status, "ok");
  EXPECT_EQ(out.event.tag, "tag-t1");
  EXPECT_EQ(out.event.device, "dev-d1");
  EXPECT_EQ(out.event.value, Json(50));
  {
    std::lock_guard lock(drivers_->mu);
    ASSERT_EQ(drivers_->writes.size(), 1U);
    EXPECT_EQ(drivers_->writes[0].value, Json(25.0));
    EXPECT_EQ(drivers_->writes[0].words, out.event.raw);
  }
  auto stored = engine_->Tags().Get("t1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->quality, "GOOD");
  EXPECT_EQ(stored->value, tags::AnyValue(50.0));
  EXPECT_THAT(WriteOrigins(), ElementsAre("api t1 ann"));
}

TEST_F(EngineTest, AnIdleEngineRefusesWritesAndAnswersEmpty) {
  WriteOutcome out = engine_->Write(base::Context(), "t1", Json(1), "api", "ann");
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(base::Is(out.status.error(), adapter::kWriteRefused));
  EXPECT_EQ(out.status.error().Message(), "write refused: no project is running");
  ASSERT_EQ(engine_->Writes().Snapshot().size(), 1U);
  EXPECT_EQ(engine_->Writes().Snapshot()[0].status, "refused");
  EXPECT_THAT(LinesWith("write refused"),
              ElementsAre("write refused: tag t1 by api (ann): write refused: no project is "
                          "running"));
  EXPECT_EQ(engine_->Writers(), std::nullopt);
  EXPECT_TRUE(engine_->AlarmStates().empty());
  EXPECT_EQ(engine_->AcknowledgeAlarm("", "ann"), 0);

  // A run that has ended refuses as well, and the bound functions go the same way.
  project::Project p = Basic();
  p.tags[0].access = "rw";
  ASSERT_TRUE(engine_->Start(p, 1));
  sources::WriteFunc bound = drivers_->LastDeps().write;
  engine_->Stop();
  auto st = bound(base::Context(), "t1", Json(1), "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), adapter::kWriteRefused));
  std::lock_guard lock(drivers_->mu);
  EXPECT_TRUE(drivers_->writes.empty());
}

TEST_F(EngineTest, StatusOfAnIdleAndARunningEngine) {
  Json idle = ToJson(engine_->Status());
  EXPECT_EQ(idle["state"], "stopped");
  EXPECT_EQ(idle["devices"], Json::array());
  EXPECT_EQ(idle["destinations"], Json::array());
  EXPECT_EQ(idle["routes"], Json::object());
  EXPECT_EQ(idle["quality"], Json::object());
  EXPECT_FALSE(idle.contains("discoveredTags"));

  project::Project p = Basic();
  p.tags.push_back(EngineTag("t2", "d1"));
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.destinations.push_back(MakeDestination("o2", "sink", false));
  p.routes.push_back(RouteAll("r1", "o1"));
  ASSERT_TRUE(engine_->Start(p, 4));
  drivers_->LastEmit()(EngineReading("t1", 1.0));
  ASSERT_TRUE(drivers_->LastDeps().discover(EngineTag("found", "d1")));

  engine::Status s = engine_->Status();
  EXPECT_EQ(s.state, "running");
  EXPECT_TRUE(s.publishing);
  EXPECT_EQ(s.projectName, "plant");
  EXPECT_EQ(s.version, 4);
  EXPECT_EQ(s.clock.state, "off");
  ASSERT_EQ(s.destinations.size(), 2U);
  EXPECT_EQ(s.destinations[1].status.state, "disabled");
  EXPECT_TRUE(s.routes.contains("r1"));
  EXPECT_EQ(s.activeTags, 3);  // t1, t2 and the discovered one
  EXPECT_EQ(s.quality, (std::map<std::string, std::int64_t>{{"GOOD", 1}}));
  ASSERT_EQ(s.discoveredTags.size(), 1U);

  engine_->Stop();
  EXPECT_EQ(engine_->Status().state, "stopped");
}

TEST_F(EngineTest, WriteEventsAndTrafficRecordsShareOneCounter) {
  project::Project p = Basic();
  p.settings.trafficDiagnostics = true;
  ASSERT_TRUE(engine_->Start(p, 1));
  engine_->Write(base::Context(), "t1", Json(1), "api", "");
  buses_->Emit(modbus::TrafficEvent{.tx = true, .raw = {1, 3, 0, 0, 0, 10}, .status = "sent"});
  engine_->Write(base::Context(), "t1", Json(1), "api", "");
  auto writes = engine_->Writes().Snapshot();
  auto frames = engine_->ModbusTraffic().Snapshot();
  ASSERT_EQ(writes.size(), 2U);
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].id, writes[0].id + 1);
  EXPECT_EQ(writes[1].id, frames[0].id + 1);
  EXPECT_EQ(frames[0].rawHex, "01 03 00 00 00 0A");

  // While the traffic ring is off no identifier is drawn.
  p.settings.trafficDiagnostics = false;
  ASSERT_TRUE(engine_->Start(p, 2));
  buses_->Emit(modbus::TrafficEvent{.status = "sent"});
  engine_->Write(base::Context(), "t1", Json(1), "api", "");
  EXPECT_EQ(engine_->Writes().Snapshot().back().id, writes[1].id + 1);
}

// A test read goes to the engine's bus manager; one that cannot take a bus is a configuration
// error with the manager's reason.
TEST_F(EngineTest, TestReadTakesItsBusFromTheManager) {
  project::Device d = EngineDevice("d1", "modbus-tcp");
  project::Tag t = EngineTag("t1", "d1");
  t.source.registerType = "holding";
  TestResult r = engine_->TestRead(base::Context(), d, t);
  EXPECT_EQ(r.quality, "CONFIG_ERROR");
  EXPECT_EQ(r.error, "not read in these tests");
}

TEST_F(EngineTest, ConvertersThatFailAreLoggedAndSkipped) {
  project::Project p = Basic();
  project::Converter c;
  c.name = "line";
  c.enabled = true;
  c.serialPort = "/dev/ttyS9";
  p.converters.push_back(c);
  c.name = "busy";
  c.listenPort = 1;  // the fake cannot listen there
  p.converters.push_back(c);
  c.name = "noport";
  c.serialPort.clear();
  p.converters.push_back(c);
  c.name = "off";
  c.enabled = false;
  p.converters.push_back(c);
  ASSERT_TRUE(engine_->Start(p, 1));
  EXPECT_THAT(LinesWith("converter"),
              ElementsAre("converter busy cannot listen: listen tcp 127.0.0.1:1: address in use",
                          "converter noport cannot start: serial link : no serial port"));
  EXPECT_EQ(services_->convertersLive.load(), 1);
  engine_->Stop();
  EXPECT_EQ(services_->convertersLive.load(), 0);
}

TEST_F(EngineTest, LocalApiOpensWithTheRunAndClosesAtStop) {
  project::Project p = Basic();
  p.localApi.emplace();
  p.localApi->http.listen = "127.0.0.1:0";
  p.localApi->http.allowRead = true;
  ASSERT_TRUE(engine_->Start(p, 1));
  EXPECT_EQ(services_->localApiOpen.load(), 1);
  LocalApiDeps deps = services_->localApiDeps;
  EXPECT_EQ(deps.token(), "local-api/token");
  EXPECT_TRUE(deps.canPublish());
  ASSERT_TRUE(deps.publish("speed", 5));
  EXPECT_THAT(services_->published, ElementsAre("speed"));
  engine_->Tags().Update(EngineReading("t1", 4.0));
  EXPECT_EQ(deps.get("t1")->value, tags::AnyValue(4.0));
  EXPECT_EQ(deps.project->name, "plant");
  engine_->Stop();
  EXPECT_EQ(services_->localApiOpen.load(), 0);
  // A request the server was still answering when it closed may publish after the stop: it
  // reaches the stopped run's inbox, never freed memory.
  EXPECT_TRUE(deps.canPublish());
  ASSERT_TRUE(deps.publish("late", 1));
  EXPECT_THAT(services_->published, ElementsAre("speed", "late"));

  p.localApi->http.listen = "bad";
  ASSERT_TRUE(engine_->Start(p, 2));
  EXPECT_THAT(LinesWith("local API"),
              ElementsAre("local API is not open: cannot listen on bad: no port"));
}

TEST_F(EngineTest, ClockCheckRunsWithTheRunOnly) {
  base::FakeClock clock;
  std::atomic<int> checks{0};
  Deps deps;
  deps.startClockCheck = [&](diag::LogFn logf) {
    checks++;
    timesync::SyncerDeps sd;
    sd.ask = [](const base::Context&,
                const std::vector<std::string>&) -> base::Result<timesync::Sample> {
      return base::Fail("no server answers");
    };
    sd.clock = &clock;
    return timesync::Start(timesync::Config{.servers = {"127.0.0.1:1"}}, std::move(logf), sd);
  };
  Engine engine(dir_.Path(), log_, nullptr, std::move(deps));
  ASSERT_TRUE(engine.Start(Basic(), 1));
  EXPECT_EQ(engine.ClockStatus().state, "off");  // SyncClock is off
  engine.SetSyncClock(true);
  ASSERT_TRUE(engine.Start(Basic(), 2));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_NE(engine.ClockStatus().state, "off");
  engine.Stop();
  EXPECT_EQ(engine.ClockStatus().state, "off");

  // A failed start stops the check it started.
  project::Project p = Basic();
  p.devices.push_back(EngineDevice("d2", "no-such-protocol"));
  ASSERT_FALSE(engine.Start(p, 3));
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(engine.ClockStatus().state, "off");
}

TEST_F(EngineTest, WatchdogOfTheRunMarksStaleValuesOnTheEnginesClock) {
  base::FakeClock clock;
  Deps deps;
  deps.clock = &clock;
  Engine engine(dir_.Path(), log_, nullptr, std::move(deps));
  sources::TestEntry pushed(FakeFactory(drivers_), sources::Addressing::kText, {"fake-pushed"},
                            true);
  project::Project p = Basic();
  p.tags[0].pollIntervalMs = 500;
  p.devices.push_back(EngineDevice("d2", "fake-pushed"));
  p.tags.push_back(EngineTag("pushed", "d2"));
  ASSERT_TRUE(engine.Start(p, 1));
  // Both values ten seconds old; the clock moves on until the watchdog has looked.
  for (const char* id : {"t1", "pushed"}) {
    tags::Value v = EngineReading(id, 1.0);
    v.gatewayTimestamp = clock.Now().Add(-std::chrono::seconds(10));
    engine.Tags().Update(v);
  }
  EXPECT_TRUE(testing::WaitUntil([&] {
    clock.Advance(std::chrono::seconds(1));
    return engine.Tags().Get("t1")->quality == tags::kStale;
  }));
  // At least ten seconds: the age is measured on the engine's clock, which a loaded machine may
  // have moved on further before the watchdog looked.
  EXPECT_THAT(engine.Tags().Get("t1")->error,
              ::testing::MatchesRegex("no update for ([1-9][0-9]+s|[0-9]+m.*)"));
  EXPECT_EQ(engine.Tags().Get("pushed")->quality.Text(), "GOOD");  // event-driven: not watched
  engine.Stop();
}

// ---- stop and failed starts --------------------------------------------------------------------

TEST_F(EngineTest, StopMarksEveryTagDisconnected) {
  engine_->Stop();  // idle: nothing happens
  EXPECT_TRUE(Lines().empty());

  project::Project p = Basic();
  p.tags.push_back(EngineTag("off", "d1", false));
  ASSERT_TRUE(engine_->Start(p, 1));
  drivers_->LastEmit()(EngineReading("t1", 1.0));
  ASSERT_TRUE(drivers_->LastDeps().discover(EngineTag("found", "d1")));
  engine_->Stop();
  for (const char* id : {"t1", "off", "found"}) {
    SCOPED_TRACE(id);
    auto v = engine_->Tags().Get(id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->quality.Text(), "DISCONNECTED");
    EXPECT_EQ(v->error, "runtime stopped");
  }
  EXPECT_EQ(engine_->Tags().Get("t1")->value, tags::AnyValue(1.0));
  EXPECT_EQ(Lines().back(), "runtime stopped");
  EXPECT_EQ(drivers_->live.load(), 0);
  EXPECT_FALSE(engine_->Project());
}

TEST_F(EngineTest, RestartStopsTheOldRunFirst) {
  ASSERT_TRUE(engine_->Start(Basic("first"), 1));
  std::vector<std::string> seen;
  std::mutex mu;
  base::Remover remove = engine_->Tags().Subscribe([&](const tags::Value& v) {
    std::lock_guard lock(mu);
    seen.push_back(v.tagId + " " + v.quality.Text() + " " + v.error);
  });
  ASSERT_TRUE(engine_->Start(Basic("second"), 2));
  remove();
  EXPECT_THAT(seen, ElementsAre("t1 DISCONNECTED runtime stopped"));
  EXPECT_THAT(LinesWith("runtime"),
              ElementsAre(HasSubstr("\"first\""), "runtime stopped", HasSubstr("\"second\"")));
  EXPECT_EQ(drivers_->live.load(), 1);
}

// Threads of this process.
std::size_t Threads() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// Open descriptors of this process on files under `dir`.
int OpenFilesUnder(const std::filesystem::path& dir) {
  int n = 0;
  std::string prefix = std::filesystem::weakly_canonical(dir).string();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(prefix)) n++;
  }
  return n;
}

TEST_F(EngineTest, FailedStartUndoesEverythingItBuilt) {
  sources::TestEntry broken(
      [](const project::Project&, const std::vector<project::Device>&,
         const sources::Deps&) -> base::Result<std::unique_ptr<sources::Driver>> {
        return base::Fail("broken: cannot be built");
      },
      sources::Addressing::kText, {"broken"});
  project::Project p = Basic();
  project::Tag calc = EngineTag("double", "");
  calc.expression = "tag_t1 * 2";
  p.tags[0].name = "tag_t1";
  p.tags.push_back(calc);
  p.destinations.push_back(MakeDestination("o1", "sink"));
  (*p.destinations.back().config)["fail"] = true;
  p.destinations.back().storeForward.enabled = true;
  p.routes.push_back(RouteAll("r1", "o1"));
  project::Converter c;
  c.name = "line";
  c.enabled = true;
  c.serialPort = "/dev/ttyS9";
  p.converters.push_back(c);

  // A run of the same project first leaves a message in the disk buffer (its destination fails),
  // so the failed start opens a buffer with a record in it; it also starts the threads a library
  // starts on first use (the sanitizers' own).
  ASSERT_TRUE(engine_->Start(p, 0));
  drivers_->LastEmit()(EngineReading("t1", 2.0));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return engine_->CurrentRun()->deliveries.at("o1")->Stats().failed > 0; }));
  engine_->Stop();
  ASSERT_GT(engine_->Tags().Size(), 0U);
  std::size_t threadsBefore = Threads();
  engine_->Tags().Retain({});

  p.devices.push_back(EngineDevice("d2", "broken"));
  auto st = engine_->Start(p, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "broken: cannot be built");
  EXPECT_FALSE(engine_->Project());
  EXPECT_FALSE(engine_->CurrentRun());
  // The fake driver built before the broken one was closed again.
  EXPECT_EQ(drivers_->made.load(), 2);
  EXPECT_EQ(drivers_->live.load(), 0);
  // No converter listens, the destination is closed, its disk buffer is not open, and no task of
  // the run (delivery worker, router, alarm loop) is left.
  EXPECT_EQ(services_->convertersLive.load(), 0);
  EXPECT_EQ(dests_->live.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "buffer" / "o1"));
  EXPECT_EQ(OpenFilesUnder(dir_.Path() / "buffer"), 0);
  EXPECT_EQ(Threads(), threadsBefore);
  // No listener of the run acts on later values: the calculated tag is not computed.
  engine_->Tags().Update(EngineReading("t1", 2.0));
  EXPECT_FALSE(engine_->Tags().Get("double"));
  // Nothing of a run that never started is logged as stopped.
  EXPECT_EQ(LinesWith("runtime stopped").size(), 1U);

  // The engine starts the next project as usual.
  ASSERT_TRUE(engine_->Start(Basic(), 2));
  EXPECT_EQ(drivers_->live.load(), 1);
}

TEST_F(EngineTest, UnknownProtocolFailsTheStart) {
  project::Project p = Basic();
  p.devices.push_back(EngineDevice("d2", "no-such-protocol"));
  auto st = engine_->Start(p, 1);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(),
              HasSubstr("no driver for protocol \"no-such-protocol\"; this runtime polls "));
  EXPECT_FALSE(engine_->Project());
}

TEST_F(EngineTest, ConcurrentStartsLeaveOneRun) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([this, i] { ASSERT_TRUE(engine_->Start(Basic(std::to_string(i)), i)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(drivers_->live.load(), 1);
  EXPECT_EQ(LinesWith("runtime started").size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(LinesWith("runtime stopped").size(), static_cast<std::size_t>(kThreads - 1));
  // The last line says which run is current.
  ASSERT_TRUE(engine_->Project());
  EXPECT_THAT(LinesWith("runtime started").back(),
              HasSubstr(base::Quote(engine_->Project()->name)));
}

TEST_F(EngineTest, StartAndStopRaceWithValues) {
  ASSERT_TRUE(engine_->Start(Basic(), 1));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    project::Tag t = EngineTag("t1", "d1");
    for (int i = 0; !done; i++) engine_->Ingest(t, EngineReading("t1", static_cast<double>(i)));
  });
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(engine_->Start(Basic(), i));
    engine_->Stop();
  }
  done = true;
  feeder.join();
  EXPECT_EQ(drivers_->live.load(), 0);
}

// A driver whose own task emits each of its tags by handle until it is closed.
class FlowingDriver : public sources::Driver {
 public:
  explicit FlowingDriver(std::vector<std::pair<std::string, sources::TagHandle>> tags)
      : tags_(std::move(tags)) {}
  ~FlowingDriver() override { Close(); }
  void Start(const base::Context&, sources::Emit emit) override {
    task_ = std::thread([this, emit = std::move(emit)] {
      for (int i = 0; !stop_; ++i) {
        for (const auto& [id, handle] : tags_) emit(handle, EngineReading(id, i));
      }
    });
  }
  void Close() override {
    stop_ = true;
    if (task_.joinable()) task_.join();
  }
  std::vector<device::Status> Status() override { return {}; }

 private:
  const std::vector<std::pair<std::string, sources::TagHandle>> tags_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// Projects are deployed one after another while values flow by handle: each start prunes the
// tags only the last project had and moves the others to new positions, and every value still
// lands on its own tag.
TEST_F(EngineTest, RedeploysWhileValuesFlowByHandle) {
  sources::TestEntry flowing(
      [](const project::Project& project, const std::vector<project::Device>&,
         const sources::Deps& deps) -> base::Result<std::unique_ptr<sources::Driver>> {
        std::vector<std::pair<std::string, sources::TagHandle>> tags;
        for (const project::Tag& t : project.tags) {
          tags.emplace_back(t.tagId, sources::Resolve(deps, t.tagId));
        }
        return std::make_unique<FlowingDriver>(std::move(tags));
      },
      sources::Addressing::kText, {"flowing"});
  auto projectOf = [](const std::vector<std::string>& ids) {
    project::Project p = project::New("flow");
    p.devices.push_back(EngineDevice("d1", "flowing"));
    for (const std::string& id : ids) p.tags.push_back(EngineTag(id, "d1"));
    return p;
  };
  const project::Project a = projectOf({"t1", "t2"});
  const project::Project b = projectOf({"t3", "t2", "t4"});
  for (int i = 0; i < 12; ++i) {
    const bool first = i % 2 == 0;
    ASSERT_TRUE(engine_->Start(first ? a : b, i));
    // Values of this run's tag only (the last run left it DISCONNECTED or pruned it).
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto v = engine_->Tags().Get(first ? "t1" : "t4");
      return v && v->quality == tags::kGood;
    }));
  }
  engine_->Stop();
  for (const char* id : {"t2", "t3", "t4"}) {
    ASSERT_TRUE(engine_->Tags().Get(id)) << id;
    EXPECT_EQ(engine_->Tags().Get(id)->tagId, id);
  }
  EXPECT_FALSE(engine_->Tags().Get("t1"));
}

// Values of tags found at run time flow while more are found: each is ingested with its own tag
// (scaled by 3), however many were taken in beside it.
TEST_F(EngineTest, DiscoveryRacesWithValuesOfDiscoveredTags) {
  project::Project p = Basic();
  p.destinations.push_back(MakeDestination("o1", "sink"));
  p.routes.push_back(RouteAll("r1", "o1"));
  ASSERT_TRUE(engine_->Start(p, 1));
  const sources::Emit emit = drivers_->LastEmit();
  const sources::Deps deps = drivers_->LastDeps();
  constexpr int kFound = 300;
  auto foundId = [](int i) { return "found-" + std::to_string(i); };
  std::atomic<int> taken{0};
  std::atomic<int> fullPasses{0};
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done) {
      const int n = taken.load();
      for (int i = 0; i < n; i++) emit(EngineReading(foundId(i), 2.0));
      emit(EngineReading("t1", 1.0));
      if (n == kFound) fullPasses.fetch_add(1);
    }
  });
  for (int i = 0; i < kFound; i++) {
    project::Tag t = EngineTag(foundId(i), "d1");
    t.scale = 3;
    EXPECT_TRUE(deps.discover(t));
    taken.store(i + 1);
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return fullPasses.load() > 0; }));
  done = true;
  feeder.join();
  for (int i = 0; i < kFound; i++) {
    auto v = engine_->Tags().Get(foundId(i));
    ASSERT_TRUE(v) << foundId(i);
    EXPECT_EQ(v->value, tags::AnyValue(6.0)) << foundId(i);
  }
  EXPECT_EQ(engine_->CurrentRun()->router->Stats().at("r1").tags, kFound + 1);
}

}  // namespace
}  // namespace tarveloquin::engine

// The Modbus source against a device in memory, on a fake clock: one round at a time.
#include "protocols/modbus/source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "adapter/registry.hpp"
#include "protocols/modbus/fake_device.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDevice;
using ::testing::HasSubstr;
using testing::Request;
using ::testing::UnorderedElementsAre;

project::Device Plc(std::string id = "d1", std::string name = "PLC") {
  return testing::MemoryDevice(std::move(id), std::move(name));
}

project::Tag Tag(std::string id, std::string space, std::int64_t address, std::int64_t quantity = 1,
                 std::string dataType = "uint16", std::string device = "d1") {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = std::move(device);
  t.source.registerType = std::move(space);
  t.source.address = address;
  t.source.quantity = quantity;
  t.dataType = std::move(dataType);
  t.byteOrder = "ABCD";
  t.pollIntervalMs = 1000;
  return t;
}

Error Err(ErrorKind kind, std::string msg) { return Error{kind, 0, std::move(msg)}; }

class SourceTest : public ::testing::Test {
 protected:
  SourceTest() : manager_(clock_, device_.Links()) {
    device_.holding = {{0, 10}, {1, 11}, {2, 12}, {3, 13}, {5, 15}};
    project_.devices.push_back(Plc());
  }
  ~SourceTest() override {
    if (source_) source_->Close();
  }

  void Build() {
    source_ = NewSource(
        manager_, project_,
        [this](std::string_view level, std::string_view msg) {
          std::lock_guard lock(mu_);
          logs_.push_back(std::string(level) + " " + std::string(msg));
        },
        clock_);
  }

  void Start() {
    if (!source_) Build();
    source_->Start(ctx_, [this](tags::Value v) {
      if (throwFor_ == v.tagId) throw std::runtime_error("boom");
      std::lock_guard lock(mu_);
      values_.push_back(std::move(v));
    });
  }

  std::uint64_t Cycles(std::size_t device = 0) { return source_->Status().at(device).cycles; }

  // Waits until the poller of `device` finished `cycles` rounds and sleeps again.
  void WaitRounds(std::uint64_t cycles, std::size_t device = 0) {
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
      return Cycles(device) >= cycles && clock_.Sleepers() >= 1;
    })) << "cycles "
        << Cycles(device);
  }

  // Moves the fake time on and waits for the next round.
  void NextRound(base::Duration by = 1s) {
    const std::uint64_t before = Cycles();
    clock_.Advance(by);
    WaitRounds(before + 1);
  }

  tags::Value Last(const std::string& tagId) {
    std::lock_guard lock(mu_);
    for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
      if (it->tagId == tagId) return *it;
    }
    return {};
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  int LogsWith(const std::string& text) {
    int n = 0;
    for (const auto& line : Logs()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  base::FakeClock clock_;
  FakeDevice device_{&clock_};
  Manager manager_;
  project::Project project_;
  base::Context ctx_;
  std::unique_ptr<Source> source_;
  std::string throwFor_;

  std::mutex mu_;
  std::vector<tags::Value> values_;
  std::vector<std::string> logs_;
};

TEST_F(SourceTest, StatusListsEveryModbusDeviceInDesignOrder) {
  project_.devices.clear();
  auto off = Plc("off", "Off");
  off.enabled = false;
  auto empty = Plc("empty", "Empty");
  auto other = Plc("s7", "S7");
  other.protocol = "s7";
  auto rtu1 = Plc("rtu1", "Line A");
  rtu1.protocol = "modbus-rtu";
  rtu1.serialPort = "/dev/ttyFake0";
  rtu1.baud = 9600;
  auto rtu2 = rtu1;
  rtu2.id = "rtu2";
  rtu2.name = "Line B";
  rtu2.baud = 19200;
  project_.devices = {off, empty, other, rtu1, rtu2};
  project_.tags = {Tag("t-off", "holding", 0, 1, "uint16", "off"),
                   Tag("t-disabled", "holding", 0, 1, "uint16", "empty"),
                   Tag("t-calc", "holding", 0, 1, "uint16", "empty"),
                   Tag("t-rtu1", "holding", 0, 1, "uint16", "rtu1"),
                   Tag("t-rtu2", "holding", 0, 1, "uint16", "rtu2")};
  project_.tags[1].enabled = false;
  project_.tags[2].expression = "1 + 1";
  Build();

  auto st = source_->Status();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].deviceId, "off");
  EXPECT_EQ(st[0].state, "disabled");
  EXPECT_EQ(st[0].tags, 0);
  EXPECT_EQ(st[1].deviceId, "empty");
  EXPECT_EQ(st[1].state, "disconnected");
  EXPECT_EQ(st[1].tags, 0);
  EXPECT_EQ(st[1].link, "plc:502");
  EXPECT_EQ(st[2].deviceId, "rtu1");
  EXPECT_EQ(st[2].state, "disconnected");
  EXPECT_EQ(st[2].tags, 1);
  EXPECT_EQ(st[2].link, "/dev/ttyFake0 9600/N/8/1");
  // The second device on the port asks for other line settings: no bus, no task, no writes.
  EXPECT_EQ(st[3].state, "error");
  EXPECT_THAT(st[3].lastError, HasSubstr("serial port /dev/ttyFake0 is already in use with"));
  EXPECT_EQ(LogsWith("error device Line B: serial port /dev/ttyFake0 is already in use"), 1);
  sources::WriteRequest w{.tag = project_.tags[4], .words = {1}};
  auto written = source_->Write(ctx_, w);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "device \"rtu2\" is not polled");
  EXPECT_EQ(manager_.Buses().size(), 1u);
  source_->Close();
  EXPECT_TRUE(manager_.Buses().empty());
}

struct PlanCase {
  std::string name;
  std::vector<project::Tag> tags;
  std::int64_t maxGap = 0;
  std::int64_t maxBlockSize = 100;
  std::vector<std::tuple<int, int, int>> reads;  // function, address, quantity
};

TEST_F(SourceTest, MergesDueTagsIntoBlockReads) {
  for (int a = 0; a < 300; ++a) {
    device_.holding[a] = static_cast<std::uint16_t>(a);
    device_.coils[a] = static_cast<std::uint16_t>(a % 2);
  }
  const std::vector<PlanCase> cases = {
      {"gap bridged", {Tag("a", "holding", 0, 2), Tag("b", "holding", 5)}, 3, 100, {{3, 0, 6}}},
      {"gap too wide",
       {Tag("a", "holding", 0, 2), Tag("b", "holding", 5)},
       2,
       100,
       {{3, 0, 2}, {3, 5, 1}}},
      {"registers capped at 125",
       {Tag("a", "holding", 0), Tag("b", "holding", 124), Tag("c", "holding", 250)},
       200,
       200,
       {{3, 0, 125}, {3, 250, 1}}},
      {"coils up to the block size",
       {Tag("a", "coil", 0), Tag("b", "coil", 199), Tag("c", "coil", 200)},
       200,
       200,
       {{1, 0, 200}, {1, 200, 1}}},
      {"block size 0 reads each tag alone",
       {Tag("a", "holding", 0, 2), Tag("b", "holding", 2, 2)},
       10,
       0,
       {{3, 0, 2}, {3, 2, 2}}},
      {"spaces apart, coils first",
       {Tag("h", "holding", 1), Tag("c", "coil", 1), Tag("i", "input", 1)},
       0,
       100,
       {{1, 1, 1}, {3, 1, 1}}},
  };
  device_.input.clear();  // the input read is refused, which does not matter here
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    project_.devices[0].limits.maxGap = c.maxGap;
    project_.devices[0].limits.maxBlockSize = c.maxBlockSize;
    project_.tags.assign(c.tags.begin(), c.tags.end());
    device_.ClearRequests();
    Build();
    Start();
    WaitRounds(1);
    source_->Close();
    std::vector<std::tuple<int, int, int>> reads;
    for (const Request& r : device_.Requests()) {
      if (r.function != 4) reads.emplace_back(r.function, r.address, r.quantity);
    }
    EXPECT_EQ(reads, c.reads);
  }
}

// The poller resolves its tags once, when it is built, and emits each reading with its tag's
// handle; a tag the resolver does not know goes by name.
TEST_F(SourceTest, EmitsReadingsByTheHandlesResolvedAtBuild) {
  project_.tags = {Tag("a", "holding", 0), Tag("b", "holding", 1), Tag("c", "holding", 2)};
  std::map<std::string, sources::TagHandle, std::less<>> handles = {{"a", sources::TagHandle(7)},
                                                                    {"b", sources::TagHandle(3)}};
  int resolved = 0;
  sources::Deps deps;
  deps.clock = &clock_;
  deps.services.Put(&manager_);
  deps.resolve = [&](std::string_view id) {
    ++resolved;
    auto it = handles.find(id);
    return it == handles.end() ? sources::TagHandle() : it->second;
  };
  auto driver = NewDriver(project_, {}, deps);
  ASSERT_TRUE(driver);
  EXPECT_EQ(resolved, 3);
  std::vector<std::pair<sources::TagHandle, std::string>> byHandle;
  std::vector<std::string> byName;
  (*driver)->Start(ctx_, sources::Emit(
                             [&](tags::Value v) {
                               std::lock_guard lock(mu_);
                               byName.push_back(v.tagId);
                             },
                             [&](sources::TagHandle h, tags::Value v) {
                               std::lock_guard lock(mu_);
                               byHandle.emplace_back(h, v.tagId);
                             }));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(mu_);
    return byName.size() + byHandle.size() >= 3;
  }));
  (*driver)->Close();
  EXPECT_EQ(resolved, 3);  // nothing is resolved on the value path
  for (const auto& [h, id] : byHandle) EXPECT_EQ(h, handles.at(id)) << id;
  for (const std::string& id : byName) EXPECT_EQ(id, "c");
  EXPECT_FALSE(byName.empty());
  EXPECT_FALSE(byHandle.empty());
}

// The engine copies a value handed over by handle and leaves the object whole, so the poller
// fills one object for every tag of an answer: nothing of one tag (value, error, raw words) may
// stay on the next, whichever way decoding went.
TEST_F(SourceTest, ValuesByHandleCarryNothingOfTheTagBefore) {
  device_.holding[4] = 14;
  project_.tags = {Tag("wide", "holding", 0, 2, "int32"), Tag("bad", "holding", 2, 1, "nonsense"),
                   Tag("after", "holding", 3, 1, "uint16"), Tag("last", "holding", 4, 1, "int16")};
  sources::Deps deps;
  deps.clock = &clock_;
  deps.services.Put(&manager_);
  deps.resolve = [&](std::string_view id) {
    for (std::size_t i = 0; i < project_.tags.size(); ++i) {
      if (project_.tags[i].tagId == id) return sources::TagHandle(static_cast<std::uint32_t>(i));
    }
    return sources::TagHandle();
  };
  auto driver = NewDriver(project_, {}, deps);
  ASSERT_TRUE(driver);
  std::map<std::string, tags::Value> got;
  (*driver)->Start(ctx_, sources::Emit([&](tags::Value) { ADD_FAILURE() << "emitted by name"; },
                                       [&](sources::TagHandle, tags::Value&& v) {
                                         std::lock_guard lock(mu_);
                                         got[v.tagId] = v;  // a copy, as the engine takes it
                                         // What a taker may leave on the object it was lent.
                                         v.tagIndex = 7;
                                         v.value = tags::AnyValue(-1.0);
                                         v.raw.push_back(99);
                                         v.quality = tags::kUncertain;
                                         v.error = "left behind";
                                         v.gatewayTimestamp = {};
                                       }));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(mu_);
    return got.size() == 4;
  }));
  (*driver)->Close();
  std::lock_guard lock(mu_);
  EXPECT_EQ(got["wide"].value, tags::AnyValue(double{10 * 65536 + 11}));
  EXPECT_EQ(got["wide"].raw, (std::vector<std::uint16_t>{10, 11}));
  for (const auto& [id, v] : got) EXPECT_EQ(v.gatewayTimestamp, v.sourceTimestamp) << id;
  const tags::Value& bad = got["bad"];
  EXPECT_EQ(bad.quality, tags::kConfigError);
  EXPECT_TRUE(bad.value.IsNull());
  EXPECT_EQ(bad.raw, (std::vector<std::uint16_t>{12}));
  for (const char* id : {"after", "last"}) {
    const tags::Value& v = got[id];
    EXPECT_EQ(v.quality, tags::kGood) << id;
    EXPECT_EQ(v.error, "") << id;
    EXPECT_EQ(v.raw.size(), 1u) << id;
    EXPECT_EQ(v.tagIndex, 0u) << id;
  }
  EXPECT_EQ(got["after"].value, tags::AnyValue(double{13}));
  EXPECT_EQ(got["last"].value, tags::AnyValue(double{14}));
}

TEST_F(SourceTest, EachTagOnItsOwnInterval) {
  device_.holding[4] = 14;
  project::PollGroup fast{.id = "fast", .name = "Fast", .intervalMs = 500};
  project_.pollGroups = {fast};
  project_.tags = {Tag("quarter", "holding", 0), Tag("group", "holding", 2),
                   Tag("unknown", "holding", 4)};
  project_.tags[0].pollIntervalMs = 250;
  project_.tags[1].pollIntervalMs = 0;
  project_.tags[1].pollGroupId = "fast";
  project_.tags[2].pollIntervalMs = 0;
  project_.tags[2].pollGroupId = "nope";
  Start();
  WaitRounds(1);
  for (int i = 0; i < 4; ++i) NextRound(250ms);
  std::map<int, int> reads;
  for (const Request& r : device_.Requests()) ++reads[r.address];
  EXPECT_EQ(reads, (std::map<int, int>{{0, 5}, {2, 3}, {4, 2}}));
  EXPECT_EQ(source_->Status().at(0).cycles, 5u);
}

// Tag ids whose byte order is not their address order ("t10" before "t9"), with tags of another
// device among them: every tag of the device is read once a round, in address order, and gives
// one value with its own register's words; none is lost or read twice.
TEST_F(SourceTest, EveryDueTagIsReadOnceARoundInAddressOrder) {
  constexpr int kTags = 250;
  project_.devices.front().limits.maxBlockSize = 1;
  project_.tags.clear();
  for (int a = kTags - 1; a >= 0; --a) {
    device_.holding[a] = static_cast<std::uint16_t>(1000 + a);
    project_.tags.push_back(Tag("t" + std::to_string(a), "holding", a));
    if (a % 50 == 0)
      project_.tags.push_back(Tag("x" + std::to_string(a), "holding", a, 1, "uint16", "elsewhere"));
  }
  Start();
  WaitRounds(1);
  NextRound(1s);
  const std::vector<Request> requests = device_.Requests();
  ASSERT_EQ(requests.size(), 2u * kTags);
  for (int i = 0; i < 2 * kTags; ++i) {
    EXPECT_EQ(requests[i].address, i % kTags) << "request " << i;
    EXPECT_EQ(requests[i].quantity, 1);
  }
  std::map<std::string, std::vector<std::uint16_t>> seen;
  {
    std::lock_guard lock(mu_);
    for (const tags::Value& v : values_) {
      ASSERT_EQ(v.quality, tags::kGood) << v.tagId;
      ASSERT_EQ(v.raw.size(), 1u) << v.tagId;
      seen[v.tagId].push_back(v.raw[0]);
    }
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kTags));
  for (int a = 0; a < kTags; ++a) {
    const auto want = static_cast<std::uint16_t>(1000 + a);
    EXPECT_EQ(seen["t" + std::to_string(a)], (std::vector<std::uint16_t>{want, want})) << a;
  }
  EXPECT_EQ(source_->Status().at(0).tags, kTags);
}

TEST_F(SourceTest, RefusedBlockIsReadTagByTagInTheSameRound) {
  // Register 4 does not exist: the block 0..5 is refused as a whole, and its tags are read
  // alone at once.
  project_.tags = {Tag("a", "holding", 0, 2, "uint32"), Tag("b", "holding", 3),
                   Tag("c", "holding", 4), Tag("d", "holding", 5)};
  project_.devices[0].limits.maxGap = 1;
  Start();
  WaitRounds(1);
  EXPECT_THAT(device_.Requests(),
              ElementsAre(Request{1, 3, 0, 6}, Request{1, 3, 0, 2}, Request{1, 3, 3, 1},
                          Request{1, 3, 4, 1}, Request{1, 3, 5, 1}));
  auto st = source_->Status().at(0);
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.lastError, "");
  auto c = Last("c");
  EXPECT_EQ(c.quality, tags::kBad);
  EXPECT_EQ(c.error, "modbus exception 02 Illegal Data Address");
  EXPECT_TRUE(c.raw.empty());
  auto a = Last("a");
  EXPECT_EQ(a.quality, tags::kGood);
  EXPECT_EQ(a.value, tags::AnyValue(double{10 * 65536 + 11}));
  EXPECT_EQ(a.raw, (std::vector<std::uint16_t>{10, 11}));
  EXPECT_EQ(Last("b").quality, tags::kGood);
  EXPECT_EQ(Last("c").quality, tags::kBad);
  EXPECT_EQ(Last("d").value, tags::AnyValue(double{15}));
  st = source_->Status().at(0);
  EXPECT_EQ(st.requests, 5u);
  EXPECT_EQ(st.success, 3u);
  EXPECT_EQ(st.exceptions, 2u);
  EXPECT_EQ(st.cycles, 1u);

  // Refused alone a second time while the others answer, c is read apart: the others' block
  // keeps clear of its register.
  NextRound();
  device_.ClearRequests();
  NextRound();
  EXPECT_THAT(device_.Requests(), ElementsAre(Request{1, 3, 0, 4}, Request{1, 3, 5, 1}));
  EXPECT_EQ(Last("d").quality, tags::kGood);
}

// A failing tag is logged by its name once, again when its error changes, and once when it reads
// again, in the words of every polled driver; a lost link is the device's line, and a tag still
// failing after the link is back is logged afresh.
TEST_F(SourceTest, LogsEachTagsFailureOnceAndWhenItReadsAgain) {
  project_.tags = {Tag("a", "holding", 3), Tag("c", "holding", 4),
                   Tag("t", "holding", 5, 1, "nonsense")};
  project_.tags[0].name = "Flow";
  project_.tags[1].name = "Level";
  project_.tags[2].name = "Mode";
  project_.devices[0].limits.maxGap = 1;
  auto tagLines = [this] {
    std::vector<std::string> out;
    for (const std::string& line : Logs()) {
      if (line.find("modbus PLC: tag ") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  const std::string refused = "modbus exception 02 Illegal Data Address";
  Start();
  // The block 3..5 is refused as a whole; each alone then: Flow reads, Level is refused, Mode
  // does not decode. The block's refusal is no tag's own: each is logged for its own read.
  WaitRounds(1);
  NextRound();
  EXPECT_THAT(tagLines(),
              ElementsAre("warning modbus PLC: tag Level: " + refused,
                          "warning modbus PLC: tag Mode: unsupported data type \"nonsense\"",
                          "info modbus PLC: tag Level is answered with an error when read alone; "
                          "it is read apart"));
  EXPECT_EQ(Last("t").quality, tags::kConfigError);

  device_.holding[4] = 14;
  NextRound(2s);  // read apart at the reconnect interval's pace
  EXPECT_EQ(Last("c").quality, tags::kGood);
  EXPECT_EQ(tagLines().size(), 5u);
  EXPECT_EQ(tagLines().back(), "info modbus PLC: tag Level reads again");

  device_.FailAll(Err(ErrorKind::kClosed, "connection closed by the device"));
  NextRound();
  EXPECT_EQ(LogsWith("warning device PLC: link down: connection closed by the device"), 1);
  device_.FailAll(std::nullopt);
  NextRound(5s);
  EXPECT_EQ(Last("a").quality, tags::kGood);
  EXPECT_EQ(tagLines().size(), 6u);
  EXPECT_EQ(tagLines().back(), "warning modbus PLC: tag Mode: unsupported data type \"nonsense\"");
}

TEST_F(SourceTest, SilentDeviceTimesOutAndIsWarnedAboutOnce) {
  project_.tags = {Tag("a", "holding", 0), Tag("b", "holding", 1)};
  device_.FailAll(Err(ErrorKind::kTimeout, "no response within 1000 ms"));
  Start();
  WaitRounds(1);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(Last(id).quality, tags::kTimeout);
    EXPECT_EQ(Last(id).error, "no response within 1000 ms");
  }
  auto st = source_->Status().at(0);
  EXPECT_EQ(st.state, "error");
  EXPECT_EQ(st.lastError, "device is not responding: no response within 1000 ms");
  // The block and its first tag alone timed out: the rest of the round is skipped, and the
  // device is backed off.
  EXPECT_EQ(st.timeouts, 2u);
  EXPECT_EQ(device_.Requests().size(), 2u);
  NextRound(2s);
  EXPECT_EQ(source_->Status().at(0).timeouts, 3u);
  EXPECT_EQ(LogsWith("warning device PLC: not responding (no response within 1000 ms)"), 1);

  device_.FailAll(std::nullopt);
  NextRound(4s);  // the back-off doubled
  EXPECT_EQ(Last("a").quality, tags::kGood);
  st = source_->Status().at(0);
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.lastError, "");
  EXPECT_EQ(LogsWith("info device PLC: connected (plc:502, unit 1)"), 1);
  EXPECT_EQ(st.lastOkAt, Last("a").sourceTimestamp);
  EXPECT_GT(st.lastRttMs, 0);
}

TEST_F(SourceTest, RefusedLinkGivesDisconnectedAndWaitsForTheBackoff) {
  project_.devices[0].limits.reconnectIntervalMs = 1000;
  project_.tags = {Tag("h", "holding", 0), Tag("c", "coil", 0)};
  device_.coils[0] = 1;
  const std::string refused = "connection refused: nothing is listening on that port";
  device_.FailOpens({Err(ErrorKind::kRefused, refused)});
  Start();
  WaitRounds(1);
  // The coil block tried the link; the holding block found it in back-off.
  EXPECT_EQ(Last("c").quality, tags::kDisconnected);
  EXPECT_EQ(Last("c").error, refused);
  EXPECT_EQ(Last("h").quality, tags::kDisconnected);
  EXPECT_EQ(Last("h").error, "link is down, next connection attempt in 1.0 s: " + refused);
  auto st = source_->Status().at(0);
  EXPECT_EQ(st.state, "disconnected");
  EXPECT_EQ(st.retryInMs, 1000);
  EXPECT_EQ(LogsWith("warning device PLC: link down: "), 1);
  EXPECT_EQ(device_.Opens(), 1);

  // Not before the back-off has run out.
  clock_.Advance(900ms);
  EXPECT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Cycles(), 1u);
  NextRound(100ms);
  EXPECT_EQ(device_.Opens(), 2);
  EXPECT_EQ(Last("c").quality, tags::kGood);
  EXPECT_EQ(Last("c").value, tags::AnyValue(true));
  EXPECT_EQ(source_->Status().at(0).state, "connected");
  EXPECT_EQ(LogsWith("link down"), 1);
}

// A device switched off behind a router drops the connection attempt: the dial times out. That is
// the link down as a refused dial is, never the silence of the tags the round meant to read.
TEST_F(SourceTest, ADialThatTimesOutIsTheLinkDownNotTheTagsSilence) {
  project_.devices[0].limits.reconnectIntervalMs = 1000;
  project_.tags = {Tag("c", "coil", 0), Tag("a", "holding", 0), Tag("b", "holding", 1)};
  device_.coils[0] = 1;
  device_.FailOpens({Err(ErrorKind::kTimeout, "connection timed out")});
  Start();
  WaitRounds(1);
  for (const char* id : {"c", "a", "b"}) {
    EXPECT_EQ(Last(id).quality, tags::kDisconnected) << id << ": " << Last(id).error;
  }
  EXPECT_EQ(source_->Status().at(0).state, "disconnected");
  EXPECT_EQ(LogsWith("not responding"), 0);
  EXPECT_EQ(LogsWith("warning device PLC: link down: connection timed out"), 1);

  // The next dial waits for the back-off; the link it makes reads the block whole.
  clock_.Advance(900ms);
  EXPECT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(Cycles(), 1u);
  device_.ClearRequests();
  NextRound(100ms);
  EXPECT_EQ(device_.Opens(), 2);
  for (const char* id : {"c", "a", "b"}) EXPECT_EQ(Last(id).quality, tags::kGood) << id;
  EXPECT_THAT(device_.Requests(),
              UnorderedElementsAre(Request{1, 1, 0, 1, {}}, Request{1, 3, 0, 2, {}}));
}

TEST_F(SourceTest, DecodesEachTagOfABlockOnItsOwn) {
  device_.coils = {{0, 1}, {1, 0}};
  project_.tags = {Tag("num", "holding", 0, 2, "int32"), Tag("bad", "holding", 2, 1, "nonsense"),
                   Tag("coil", "coil", 0, 1, "float32"), Tag("off", "coil", 1, 1, "int16")};
  project_.devices[0].limits.maxGap = 5;
  Start();
  WaitRounds(1);
  auto num = Last("num");
  EXPECT_EQ(num.quality, tags::kGood);
  EXPECT_EQ(num.value, tags::AnyValue(double{10 * 65536 + 11}));
  EXPECT_EQ(num.sourceTimestamp, num.gatewayTimestamp);
  EXPECT_EQ(num.responseMs, 1.0);
  auto bad = Last("bad");
  EXPECT_EQ(bad.quality, tags::kConfigError);
  EXPECT_EQ(bad.error, "unsupported data type \"nonsense\"");
  EXPECT_EQ(bad.raw, (std::vector<std::uint16_t>{12}));
  EXPECT_TRUE(bad.value.IsNull());
  // Coils are booleans whatever type the tag names.
  EXPECT_EQ(Last("coil").value, tags::AnyValue(true));
  EXPECT_EQ(Last("off").value, tags::AnyValue(false));
  EXPECT_EQ(device_.Requests().size(), 2u);
}

// The poller keeps its tags' identifiers in one text, sorted: each value still carries its whole
// identifier (short, long, a prefix of another), and a tag listed twice reads its last
// entry's register. A silent device's qualities carry the same identifiers.
TEST_F(SourceTest, EveryValueCarriesItsTagsWholeIdentifier) {
  const std::string longId = "plant/area-7/line-3/" + std::string(60, 'x');
  project_.tags = {Tag(longId, "holding", 0), Tag("b2", "holding", 1), Tag("b", "holding", 2),
                   Tag("a", "holding", 3), Tag("b", "holding", 5)};
  Start();
  WaitRounds(1);
  std::map<std::string, tags::AnyValue> got;
  {
    std::lock_guard lock(mu_);
    for (const tags::Value& v : values_) got[v.tagId] = v.value;
  }
  EXPECT_EQ(got, (std::map<std::string, tags::AnyValue>{
                     {"a", 13.0}, {"b", 15.0}, {"b2", 11.0}, {longId, 10.0}}));

  device_.FailAll(Err(ErrorKind::kTimeout, "no response within 1000 ms"));
  std::size_t before = 0;
  {
    std::lock_guard lock(mu_);
    before = values_.size();
  }
  NextRound();
  std::set<std::string> timedOut;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = before; i < values_.size(); ++i) {
      if (values_[i].quality == tags::kTimeout) timedOut.insert(values_[i].tagId);
    }
  }
  EXPECT_EQ(timedOut, (std::set<std::string>{"a", "b", "b2", longId}));
}

TEST_F(SourceTest, WritesCoilsAndHoldingRegisters) {
  device_.coils = {{7, 0}};
  project_.tags = {Tag("a", "holding", 0)};
  Build();
  project::Tag holding = Tag("w", "holding", 1);
  project::Tag coil = Tag("c", "coil", 7);

  auto early = source_->Write(ctx_, {.tag = holding, .words = {1}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "device PLC is not connected (disconnected)");
  Start();
  WaitRounds(1);
  device_.ClearRequests();

  struct Case {
    project::Tag tag;
    std::vector<std::uint16_t> words;
    Request sent;
  };
  const std::vector<Case> cases = {
      {holding, {4242}, {1, 6, 1, 1, {4242}}}, {holding, {1, 2}, {1, 16, 1, 2, {1, 2}}},
      {coil, {5}, {1, 5, 7, 1, {1}}},          {coil, {0}, {1, 5, 7, 1, {0}}},
      {coil, {}, {1, 5, 7, 1, {0}}},
  };
  for (const auto& c : cases) {
    device_.ClearRequests();
    auto st = source_->Write(ctx_, {.tag = c.tag, .words = c.words});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_THAT(device_.Requests(), ElementsAre(c.sent));
  }
  EXPECT_EQ(device_.holding.at(1), 1);
  EXPECT_EQ(device_.holding.at(2), 2);

  for (const char* space : {"input", "discrete"}) {
    auto st = source_->Write(ctx_, {.tag = Tag("r", space, 0), .words = {1}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), sources::kReadOnly));
    EXPECT_EQ(st.error().Message(),
              std::string("read-only: ") + space + " registers are read-only on Modbus");
  }
  auto odd = source_->Write(ctx_, {.tag = Tag("x", "bits", 0), .words = {1}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "unknown register type \"bits\"");
  auto elsewhere = source_->Write(ctx_, {.tag = Tag("y", "holding", 0, 1, "uint16", "nope")});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(), "device \"nope\" is not polled");

  // A refused write is returned as the device said it and counted, and leaves the device up.
  device_.holding.erase(1);
  auto refused = source_->Write(ctx_, {.tag = holding, .words = {9}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(FromError(refused.error()).exception, 2);
  auto st = source_->Status().at(0);
  EXPECT_EQ(st.state, "connected");
  EXPECT_EQ(st.requests, 1u + 5u + 1u);
  EXPECT_EQ(st.success, 1u + 5u);
  EXPECT_EQ(st.exceptions, 1u);

  // A write that times out is a time-out for the engine too.
  device_.Script({Err(ErrorKind::kTimeout, "no response within 1000 ms")});
  auto late = source_->Write(ctx_, {.tag = coil, .words = {1}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::IsTimeout(late.error()));
  EXPECT_EQ(source_->Status().at(0).state, "error");

  // Once closed, the source has given its buses back and writes nothing.
  source_->Close();
  auto closed = source_->Write(ctx_, {.tag = holding, .words = {1}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "device \"d1\" is not polled");
}

TEST_F(SourceTest, CrashInOnePollerLeavesTheOthersRunning) {
  auto second = Plc("d2", "Second");
  second.host = "plc2";
  project_.devices.push_back(second);
  project_.tags = {Tag("a", "holding", 0), Tag("b", "holding", 1, 1, "uint16", "d2")};
  throwFor_ = "a";
  Start();
  WaitRounds(1, 1);
  ASSERT_TRUE(
      tarveloquin::testing::WaitUntil([&] { return source_->Status().at(0).state == "error"; }));
  EXPECT_EQ(source_->Status().at(0).lastError, "boom");
  EXPECT_EQ(LogsWith("error device PLC: poller crashed: boom"), 1);
  EXPECT_EQ(Last("b").quality, tags::kGood);
  const std::uint64_t before = Cycles(1);
  clock_.Advance(1s);
  WaitRounds(before + 1, 1);
  EXPECT_EQ(Cycles(0), 0u);
}

TEST(SourceDriver, FactoryUsesTheSharedManager) {
  base::FakeClock clock;
  FakeDevice device(&clock);
  Manager manager(clock, device.Links());
  project::Project project;
  project.devices.push_back(Plc());
  project.tags.push_back(Tag("a", "holding", 0));
  sources::Deps deps;
  deps.clock = &clock;
  deps.services.Put(&manager);
  auto driver = NewDriver(project, {}, deps);
  ASSERT_TRUE(driver);
  EXPECT_EQ(manager.Buses().size(), 1u);
  (*driver)->Close();
  EXPECT_TRUE(manager.Buses().empty());

  // Without one the source makes its own.
  auto alone = NewDriver(project, {}, sources::Deps{.clock = &clock});
  ASSERT_TRUE(alone);
  EXPECT_EQ((*alone)->Status().at(0).tags, 1);
  EXPECT_TRUE(manager.Buses().empty());
}

TEST(SourceDriver, RegisteredWithItsForms) {
  for (const char* id : {"modbus-tcp", "modbus-rtu", "modbus-ascii"}) {
    EXPECT_EQ(sources::AddressingOf(id), sources::Addressing::kRegister) << id;
  }
  auto keys = [](const adapter::Descriptor& d) {
    std::vector<std::string> out;
    for (const auto& f : d.configSchema) out.push_back(f.key);
    return out;
  };
  const std::vector<std::string> shared = {"unitId",
                                           "limits.timeoutMs",
                                           "limits.retries",
                                           "limits.minRequestIntervalMs",
                                           "limits.maxRequestsPerSecond",
                                           "limits.reconnectIntervalMs",
                                           "limits.maxBackoffMs",
                                           "limits.maxBlockSize",
                                           "limits.maxGap"};

  auto tcp = adapter::Lookup("modbus-tcp");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->kind, "source");
  EXPECT_EQ(tcp->version, "1.0.0");
  EXPECT_EQ(
      tcp->capabilities,
      (adapter::Capabilities{.connect = true, .discover = true, .read = true, .write = true}));
  std::vector<std::string> want = {"host", "port"};
  want.insert(want.end(), shared.begin(), shared.end());
  EXPECT_EQ(keys(*tcp), want);
  EXPECT_EQ(adapter::ToJson(tcp->configSchema[1]).dump(),
            R"({"key":"port","label":"Port","type":"number","required":true,"default":502})");
  EXPECT_EQ(adapter::ToJson(tcp->configSchema.back()).dump(),
            "{\"key\":\"limits.maxGap\",\"label\":\"Bridge gaps up to (registers)\","
            "\"type\":\"number\",\"default\":0,\"group\":\"Read optimization\"}");

  auto ascii = adapter::Lookup("modbus-ascii");
  ASSERT_TRUE(ascii);
  want = {"serialPort", "baud", "dataBits", "stopBits", "parity"};
  want.insert(want.end(), shared.begin(), shared.end());
  EXPECT_EQ(keys(*ascii), want);
  EXPECT_EQ(adapter::ToJson(ascii->configSchema[2]).dump(),
            R"({"key":"dataBits","label":"Data bits","type":"select","default":7,)"
            R"("options":["7","8"]})");
  EXPECT_EQ(adapter::ToJson(ascii->configSchema[4]).dump(),
            R"({"key":"parity","label":"Parity","type":"select","default":"even",)"
            R"("options":["even","odd","none"]})");
  auto rtu = adapter::Lookup("modbus-rtu");
  ASSERT_TRUE(rtu);
  EXPECT_EQ(rtu->configSchema.size(), 14u);
  EXPECT_EQ(rtu->configSchema[4].defaultValue, base::Json("none"));
  EXPECT_EQ(rtu->description,
            "Polls Modbus RTU slaves with FC01-FC04. Slaves on one serial port share one bus. "
            "Writes coils (FC05) and holding registers (FC06 / FC16) of tags marked writable.");
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus

// The main road end to end: a Modbus TCP device polled by the real gateway program, its values
// published to a mosquitto broker and read back by an independent subscriber. Then the broker
// goes away while the values change, and comes back; then the gateway is killed while the broker
// is away and started again.
//
// The outage lasts TV_MAINROAD_OUTAGE_S seconds (default 5; set 20 for the full-length run). The
// load run changes 300 values a second for TV_MAINROAD_LOAD_S seconds (default 15; set 60 for
// the full-length run). Store-and-forward runs with its default settings.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "mainroad/peers.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::mainroad {
namespace {

constexpr int kTags = 100;
constexpr int kPollMs = 100;
// The registers hold 1000 + address at the start; the values of the changes are 2000 and up, so
// they sort after every first value.
constexpr int kFirstValue = 1000;
constexpr int kChangeBase = 2000;
// A change step changes the registers of one group of tags at once.
constexpr int kGroup = 10;

std::chrono::seconds SecondsFromEnv(const char* name, int fallback) {
  const char* v = std::getenv(name);
  int s = v != nullptr ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : fallback);
}

std::chrono::seconds OutageLength() { return SecondsFromEnv("TV_MAINROAD_OUTAGE_S", 5); }
std::chrono::seconds LoadLength() { return SecondsFromEnv("TV_MAINROAD_LOAD_S", 15); }

constexpr const char* kStoreForwardOn = R"({"enabled":true})";
constexpr const char* kStoreForwardOff = R"({"enabled":false})";

std::string TagName(int a) { return fmt::format("Tag{:03}", a); }

std::string Project(int devicePort, int brokerPort, std::string_view storeForward,
                    int tagCount = kTags) {
  std::string tags;
  for (int a = 0; a < tagCount; ++a) {
    if (a > 0) tags += ",";
    tags += fmt::format(
        R"({{"tagId":"t{0}","name":"{1}","enabled":true,"dataType":"uint16","byteOrder":"ABCD",
        "pollIntervalMs":{2},
        "source":{{"deviceId":"d1","registerType":"holding","address":{0},"quantity":1}}}})",
        a, TagName(a), kPollMs);
  }
  return fmt::format(
      R"({{"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{{"id":"d1","name":"Press","enabled":true,"protocol":"modbus-tcp",
    "host":"127.0.0.1","port":{},"unitId":1,"limits":{{"maxBlockSize":100,"timeoutMs":1000}}}}],
  "tags":[{}],
  "destinations":[{{"id":"o1","name":"Broker","type":"mqtt","enabled":true,
    "config":{{"brokerUrl":"mqtt://127.0.0.1:{}","clientId":"mainroad-gateway","qos":1}},
    "storeForward":{}}}],
  "routes":[{{"id":"r1","name":"Press out","enabled":true,"destinationId":"o1",
    "publishMode":"on-change","payloadMode":"individual",
    "topic":"plant/{{device}}/{{tag}}","selector":{{"all":true}}}}]}})",
      devicePort, tags, brokerPort, storeForward);
}

// One message as the subscriber saw it, read from its JSON payload.
struct Reading {
  std::string topic;
  std::string device;
  std::string tag;
  std::string quality;
  std::int64_t value = -1;
  std::int64_t timeMs = 0;  // the payload's time stamp
  bool parsed = false;
};

Reading Parse(const Received& r) {
  Reading out;
  out.topic = r.topic;
  auto j = base::ParseJson(r.payload);
  if (!j || !j->is_object()) return out;
  auto text = [&](const char* key) {
    return j->contains(key) && (*j)[key].is_string() ? (*j)[key].get<std::string>() : "";
  };
  out.device = text("device");
  out.tag = text("tag");
  out.quality = text("quality");
  if (j->contains("value") && (*j)["value"].is_number_integer()) {
    out.value = (*j)["value"].get<std::int64_t>();
  }
  auto t = base::ParseRfc3339(text("timestamp"));
  if (t) out.timeMs = t->UnixMilli();
  out.parsed = t.has_value() && !out.tag.empty();
  return out;
}

std::vector<Reading> ParseAll(const std::vector<Received>& got) {
  std::vector<Reading> out;
  out.reserve(got.size());
  for (const Received& r : got) out.push_back(Parse(r));
  return out;
}

std::int64_t NowMs() { return base::SystemClock().Now().UnixMilli(); }

// The values each tag received, in arrival order, with repeats of a value the tag already had
// left out (delivery is at least once: a message whose acknowledgement was lost comes again).
std::map<std::string, std::vector<std::int64_t>> FirstArrivals(const std::vector<Reading>& rs) {
  std::map<std::string, std::vector<std::int64_t>> out;
  std::map<std::string, std::set<std::int64_t>> seen;
  for (const Reading& r : rs) {
    if (seen[r.tag].insert(r.value).second) out[r.tag].push_back(r.value);
  }
  return out;
}

// The change values tag `a` gets from steps 1..`steps`, in order.
std::vector<std::int64_t> Changes(int a, int steps) {
  std::vector<std::int64_t> out;
  for (int s = 1; s <= steps; ++s) {
    if ((s - 1) % (kTags / kGroup) == a / kGroup) out.push_back(kChangeBase + s);
  }
  return out;
}

// The change values of each tag that arrived, first arrivals only, in arrival order.
std::map<std::string, std::vector<std::int64_t>> ArrivedChanges(const std::vector<Reading>& rs) {
  std::map<std::string, std::vector<std::int64_t>> out;
  for (auto& [tag, values] : FirstArrivals(rs)) {
    std::ranges::copy_if(values, std::back_inserter(out[tag]),
                         [](std::int64_t v) { return v > kChangeBase; });
  }
  return out;
}

// Whether every tag got exactly its changes of steps 1..`steps`, in order.
bool AllChangesInOrder(const std::vector<Reading>& rs, int steps) {
  auto arrived = ArrivedChanges(rs);
  for (int a = 0; a < kTags; ++a) {
    if (arrived[TagName(a)] != Changes(a, steps)) return false;
  }
  return true;
}

// Records the disk buffer of destination "o1" holds in `dataDir`, as tag name and value.
std::set<std::pair<std::string, std::int64_t>> BufferedReadings(const std::string& dataDir) {
  std::set<std::pair<std::string, std::int64_t>> out;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(dataDir) / "buffer/o1", ec)) {
    if (entry.path().extension() != ".q") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 0;
    while (at + 12 <= bytes.size()) {
      std::uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[at + i]);
      if (at + 12 + len > bytes.size()) break;
      auto j = base::ParseJson(std::string_view(bytes).substr(at + 12, len));
      at += 12 + len;
      if (!j || !j->contains("payload")) continue;
      const base::Json& p = (*j)["payload"];
      if (p.is_object() && p.contains("tag") && p.contains("value") &&
          p["value"].is_number_integer()) {
        out.emplace(p["tag"].get<std::string>(), p["value"].get<std::int64_t>());
      }
    }
  }
  return out;
}

class MainRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devices_.Started());
    for (int a = 0; a < kTags; ++a) devices_.Set(0, a, static_cast<std::uint16_t>(kFirstValue + a));
    ASSERT_TRUE(broker_.Start()) << broker_.Log();
    sub_ = std::make_unique<Subscriber>(broker_.Port(), "plant/#", "mainroad-check");
    ASSERT_TRUE(sub_->Connect());
    project_ = (dir_ / "project.json").string();
    WriteProject(kStoreForwardOn);
  }
  void WriteProject(std::string_view storeForward) {
    ASSERT_TRUE(
        base::WriteFileAtomic(project_, Project(devices_.Port(0), broker_.Port(), storeForward)));
  }

  // A gateway with an output file of its own.
  std::unique_ptr<Gateway> StartGateway() {
    ++starts_;
    return std::make_unique<Gateway>(
        GatewayProgram(), dir_ / fmt::format("gateway-{}.out", starts_), project_, DataDir());
  }
  std::string DataDir() const { return (dir_ / "data").string(); }

  // Waits until every tag has had a message (since message `from`).
  bool AllTagsArrived(std::size_t from = 0,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return testing::WaitUntil(
        [&] {
          std::set<std::string> tags;
          for (const Reading& r : ParseAll(sub_->Since(from))) tags.insert(r.tag);
          return tags.size() == kTags;
        },
        timeout);
  }
  void CheckValuesQualitiesAndTimestamps();

  // Step `step` sets the 10 registers of group (step - 1) % 10 to kChangeBase + step, and waits
  // until the gateway has read the device twice since, so the poll after the change is made.
  void ChangeAndWaitForPoll(int step) {
    const int group = (step - 1) % (kTags / kGroup);
    for (int a = group * kGroup; a < (group + 1) * kGroup; ++a) {
      devices_.Set(0, a, static_cast<std::uint16_t>(kChangeBase + step));
    }
    const std::uint64_t reads = devices_.Reads();
    ASSERT_TRUE(testing::WaitUntil([&] { return devices_.Reads() >= reads + 2; }));
  }

  testing::TempDir dir_;
  SimDevices devices_{1, kTags};
  Broker broker_{dir_ / "broker"};
  std::unique_ptr<Subscriber> sub_;
  std::string project_;
  int starts_ = 0;
};

// The simulated device reads requests itself: several in one read and one in many pieces are
// each answered once, in order, a write included; only the reads are counted.
TEST(SimDevicesTest, AnswersRequestsJoinedAndInPieces) {
  SimDevices devices(1, 10);
  ASSERT_TRUE(devices.Started());
  devices.Set(0, 0, 0x1234);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(devices.Port(0)));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto sendAll = [fd](const std::vector<std::uint8_t>& b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  };
  // Read 0, write 0x0099 to 1, read 0..1 in one write; then read 1 a byte at a time.
  ASSERT_TRUE(
      sendAll(testing::BytesFromHex("000100000006010300000001"
                                    "000200000006010600010099"
                                    "000300000006010300000002")));
  for (std::uint8_t b : testing::BytesFromHex("000400000006010300010001")) {
    ASSERT_TRUE(sendAll({b}));
  }
  const std::vector<std::uint8_t> want = testing::BytesFromHex(
      "0001000000050103021234"
      "000200000006010600010099"
      "00030000000701030412340099"
      "0004000000050103020099");
  std::vector<std::uint8_t> got(want.size());
  EXPECT_EQ(::recv(fd, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(want.size()));
  EXPECT_EQ(got, want);
  // A read is counted once its answer is on its way, so the count may trail the answer a little.
  EXPECT_TRUE(testing::WaitUntil([&] { return devices.Reads() >= 3; }));
  EXPECT_EQ(devices.Reads(), 3u);
  ::close(fd);
}

// With and without store-and-forward: the first value of every tag arrives, although the
// gateway polls before its broker connection is up.
TEST_F(MainRoadTest, ValuesQualitiesAndTimestampsReachTheBroker) {
  for (const char* storeForward : {kStoreForwardOn, kStoreForwardOff}) {
    SCOPED_TRACE(storeForward);
    WriteProject(storeForward);
    CheckValuesQualitiesAndTimestamps();
    if (HasFatalFailure()) return;
  }
}

void MainRoadTest::CheckValuesQualitiesAndTimestamps() {
  for (int a = 0; a < kTags; ++a) devices_.Set(0, a, static_cast<std::uint16_t>(kFirstValue + a));
  const std::size_t first = sub_->Count();
  const std::int64_t startMs = NowMs();
  auto gw = StartGateway();
  ASSERT_TRUE(AllTagsArrived(first)) << gw->Output();
  const std::int64_t arrivedMs = NowMs();

  // Every tag once, under its own topic, with the register's value, good, stamped with the poll.
  std::set<std::string> checked;
  for (const Reading& r : ParseAll(sub_->Since(first))) {
    ASSERT_TRUE(r.parsed) << r.topic;
    if (!checked.insert(r.tag).second) continue;
    const int a = std::stoi(r.tag.substr(3));
    SCOPED_TRACE(r.topic);
    EXPECT_EQ(r.topic, "plant/Press/" + r.tag);
    EXPECT_EQ(r.device, "Press");
    EXPECT_EQ(r.value, kFirstValue + a);
    EXPECT_EQ(r.quality, "GOOD");
    EXPECT_GE(r.timeMs, startMs);
    EXPECT_LE(r.timeMs, arrivedMs);
  }

  // A change of one register reaches its tag's topic within a few poll intervals, stamped after
  // the change was made; the other tags stay quiet.
  const std::size_t before = sub_->Count();
  const std::int64_t changedMs = NowMs();
  devices_.Set(0, 42, 4242);
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const Reading& r : ParseAll(sub_->Since(before))) {
      if (r.tag == TagName(42) && r.value == 4242) return true;
    }
    return false;
  })) << gw->Output();
  for (const Reading& r : ParseAll(sub_->Since(before))) {
    EXPECT_EQ(r.tag, TagName(42)) << "unchanged tag published again: " << r.topic;
    EXPECT_EQ(r.quality, "GOOD");
    EXPECT_GE(r.timeMs, changedMs);
    EXPECT_LE(r.timeMs, NowMs());
  }
  // The values polled before the broker connection was up waited for it: no send failed.
  EXPECT_EQ(gw->Output().find("delivery failed"), std::string::npos) << gw->Output();
  EXPECT_EQ(gw->Terminate(), 0) << gw->Output();
}

// A large design without a disk buffer: its start-up snapshot, the first value of each of 20,000
// tags polled at once, reaches the broker whole, and nothing is dropped or logged as dropped.
TEST_F(MainRoadTest, LargeDesignsFirstValuesAllArrive) {
  constexpr int kLarge = 20000;
  SimDevices large(1, kLarge);
  ASSERT_TRUE(large.Started());
  large.SetAll(0, 7);
  ASSERT_TRUE(base::WriteFileAtomic(
      project_, Project(large.Port(0), broker_.Port(), kStoreForwardOff, kLarge)));
  const std::size_t first = sub_->Count();
  auto gw = StartGateway();
  ASSERT_TRUE(
      testing::WaitUntil([&] { return sub_->Count() >= first + kLarge; }, std::chrono::seconds(90)))
      << sub_->Count() - first << " arrived\n"
      << gw->Output();
  std::set<std::string> tags;
  for (const Reading& r : ParseAll(sub_->Since(first))) {
    if (r.quality == "GOOD" && r.value == 7) tags.insert(r.tag);
  }
  EXPECT_EQ(tags.size(), static_cast<std::size_t>(kLarge));
  EXPECT_EQ(gw->Output().find("dropped"), std::string::npos) << gw->Output();
  EXPECT_EQ(gw->Terminate(), 0) << gw->Output();
}

// 64-bit integers keep every digit from the device's registers to the broker: the payload carries
// the integer as written, never the nearest double (18446744073709552000).
TEST_F(MainRoadTest, SixtyFourBitIntegersReachTheBrokerWithEveryDigit) {
  const struct {
    const char* name;
    const char* dataType;
    std::uint16_t words[4];
    const char* want;  // the payload's value as written
  } cases[] = {
      {"Max", "uint64", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, "18446744073709551615"},
      {"Min", "int64", {0x8000, 0, 0, 0}, "-9223372036854775808"},
      {"Odd", "uint64", {0x0020, 0, 0, 0x0001}, "9007199254740993"},  // 2^53 + 1
  };
  std::string tags;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const int address = static_cast<int>(i) * 4;
    for (int w = 0; w < 4; ++w) devices_.Set(0, address + w, cases[i].words[w]);
    if (i > 0) tags += ",";
    tags += fmt::format(
        R"({{"tagId":"w{0}","name":"{1}","enabled":true,"dataType":"{2}","byteOrder":"ABCD",
        "pollIntervalMs":{3},
        "source":{{"deviceId":"d1","registerType":"holding","address":{4},"quantity":4}}}})",
        i, cases[i].name, cases[i].dataType, kPollMs, address);
  }
  ASSERT_TRUE(base::WriteFileAtomic(
      project_, fmt::format(
                    R"({{"format":"tarveloquin-gateway-project","version":1,"name":"Wide",
  "devices":[{{"id":"d1","name":"Counter","enabled":true,"protocol":"modbus-tcp",
    "host":"127.0.0.1","port":{},"unitId":1,"limits":{{"timeoutMs":1000}}}}],
  "tags":[{}],
  "destinations":[{{"id":"o1","name":"Broker","type":"mqtt","enabled":true,
    "config":{{"brokerUrl":"mqtt://127.0.0.1:{}","clientId":"mainroad-wide","qos":1}}}}],
  "routes":[{{"id":"r1","name":"Counter out","enabled":true,"destinationId":"o1",
    "publishMode":"on-change","payloadMode":"individual",
    "topic":"plant/{{device}}/{{tag}}","selector":{{"all":true}}}}]}})",
                    devices_.Port(0), tags, broker_.Port())));
  auto gw = StartGateway();
  auto payloadOf = [&](const std::string& tag) -> std::optional<std::string> {
    for (const Received& r : sub_->Messages()) {
      if (r.topic == "plant/Counter/" + tag) return r.payload;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testing::WaitUntil([&] {
    return std::ranges::all_of(cases, [&](const auto& c) { return payloadOf(c.name).has_value(); });
  })) << gw->Output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = *payloadOf(c.name);
    EXPECT_NE(payload.find(std::string("\"value\":") + c.want + "}"), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"quality\":\"GOOD\""), std::string::npos) << payload;
  }
  EXPECT_EQ(gw->Terminate(), 0) << gw->Output();
}

TEST_F(MainRoadTest, BrokerOutageIsBridgedByTheDiskBufferInOrder) {
  auto gw = StartGateway();
  ASSERT_TRUE(AllTagsArrived()) << gw->Output();
  ASSERT_TRUE(testing::WaitUntil([&] { return devices_.Reads() >= 2; }));
  const std::size_t before = sub_->Count();

  broker_.Stop();
  const auto outageStart = std::chrono::steady_clock::now();
  // Groups of registers change at once, poll after poll, for the whole outage: bursts of
  // messages that must come out in the order they were made.
  int steps = 0;
  while (std::chrono::steady_clock::now() - outageStart < OutageLength()) {
    ChangeAndWaitForPoll(++steps);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(testing::WaitUntil([&] {
    return gw->Output().find("MQTT Broker: cannot reach the broker") != std::string::npos;
  })) << gw->Output();
  const std::int64_t returnMs = NowMs();
  ASSERT_TRUE(broker_.Start()) << broker_.Log();

  // Every change of every tag arrives, per tag in the order of the changes. The replay is paced
  // (and slow on a loaded machine), so the wait grows with the number of messages.
  const auto wait = std::chrono::seconds(60 + steps * kGroup / 10);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return AllChangesInOrder(ParseAll(sub_->Since(before)), steps); }, wait))
      << steps << " steps; got " << sub_->Count() - before << " messages\n"
      << gw->Output();
  const std::vector<Reading> after = ParseAll(sub_->Since(before));
  auto arrived = ArrivedChanges(after);
  for (int a = 0; a < kTags; ++a) EXPECT_EQ(arrived[TagName(a)], Changes(a, steps)) << a;

  // Across the tags no message of a step arrives after one of a later step either, and each
  // carries the time of its poll, not of its replay.
  std::int64_t highest = 0;
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const Reading& r : after) {
    if (r.value <= kChangeBase || !seen.emplace(r.tag, r.value).second) continue;
    EXPECT_GE(r.value, highest) << r.tag << " arrived after a later step";
    highest = std::max(highest, r.value);
    EXPECT_LT(r.timeMs, returnMs) << r.tag << " " << r.value;
    EXPECT_EQ(r.quality, "GOOD");
  }

  // The log tells the outage and the return.
  const std::string out = gw->Output();
  const std::size_t lost = out.find("MQTT Broker: cannot reach the broker");
  EXPECT_NE(out.find("destination Broker: delivery failed"), std::string::npos) << out;
  EXPECT_NE(out.find("MQTT Broker: connected to", lost), std::string::npos) << out;
  EXPECT_EQ(gw->Terminate(), 0) << out;
}

TEST_F(MainRoadTest, KilledDuringAnOutageLosesNothingTheBufferAccepted) {
  auto gw = StartGateway();
  ASSERT_TRUE(AllTagsArrived()) << gw->Output();
  ASSERT_TRUE(testing::WaitUntil([&] { return devices_.Reads() >= 2; }));
  const std::size_t before = sub_->Count();

  broker_.Stop();
  constexpr int kSteps = 5;
  for (int s = 1; s <= kSteps; ++s) {
    ChangeAndWaitForPoll(s);
    if (HasFatalFailure()) return;
  }
  // The last step is on disk for its whole group before the kill.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto held = BufferedReadings(DataDir());
    const int group = (kSteps - 1) % (kTags / kGroup);
    return std::ranges::all_of(std::views::iota(group * kGroup, (group + 1) * kGroup), [&](int a) {
      return held.contains({TagName(a), kChangeBase + kSteps});
    });
  })) << gw->Output();
  gw->Kill();
  const auto accepted = BufferedReadings(DataDir());

  gw = StartGateway();
  ASSERT_TRUE(testing::WaitUntil([&] {
    return gw->Output().find("MQTT Broker: cannot reach the broker") != std::string::npos;
  })) << gw->Output();
  ASSERT_TRUE(broker_.Start()) << broker_.Log();

  auto missing = [&] {
    std::set<std::pair<std::string, std::int64_t>> got;
    for (const Reading& r : ParseAll(sub_->Messages())) got.emplace(r.tag, r.value);
    std::vector<std::pair<std::string, std::int64_t>> out;
    std::ranges::set_difference(accepted, got, std::back_inserter(out));
    return out;
  };
  // The message reports the last look: readings go on arriving while it is written.
  std::vector<std::pair<std::string, std::int64_t>> lost;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        lost = missing();
        return lost.empty();
      },
      std::chrono::seconds(60)))
      << lost.size() << " of " << accepted.size() << " buffered readings lost, first "
      << lost.front().first << "=" << lost.front().second << "\n"
      << gw->Output();
  // Per tag still in the order of the changes.
  auto arrived = ArrivedChanges(ParseAll(sub_->Since(before)));
  for (int a = 0; a < kTags; ++a) EXPECT_EQ(arrived[TagName(a)], Changes(a, kSteps)) << a;
  EXPECT_EQ(gw->Terminate(), 0) << gw->Output();
}

// Sustained load through the whole road, store-and-forward on with its defaults: 300 changes a
// second (as many registers as keep that rate change after every second poll); every change
// arrives, in order per tag, and the median delay from the poll to the subscriber stays under one
// poll interval. Nothing fails on the way (the broker connection is waited for at start).
TEST_F(MainRoadTest, SustainedLoadArrivesInOrderWithinAPollInterval) {
  auto gw = StartGateway();
  ASSERT_TRUE(AllTagsArrived()) << gw->Output();
  const std::size_t before = sub_->Count();

  // Each step changes as many registers as keep the rate at 300 a second (at most all of them),
  // then waits for the second poll after, so every change is read before its register changes
  // again.
  constexpr double kRate = 300;
  std::map<std::string, std::vector<std::int64_t>> expected;
  const auto start = std::chrono::steady_clock::now();
  int steps = 0;
  int changes = 0;
  int nextTag = 0;
  while (std::chrono::steady_clock::now() - start < LoadLength()) {
    ++steps;
    const double due =
        kRate * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int count = std::clamp(static_cast<int>(due) - changes, 1, kTags);
    for (int k = 0; k < count; ++k) {
      devices_.Set(0, nextTag, static_cast<std::uint16_t>(kChangeBase + steps));
      expected[TagName(nextTag)].push_back(kChangeBase + steps);
      nextTag = (nextTag + 1) % kTags;
    }
    changes += count;
    const std::uint64_t reads = devices_.Reads();
    ASSERT_TRUE(testing::WaitUntil([&] { return devices_.Reads() >= reads + 2; }));
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_TRUE(
      testing::WaitUntil([&] { return ArrivedChanges(ParseAll(sub_->Since(before))) == expected; },
                         std::chrono::seconds(60)))
      << changes << " changes; got " << sub_->Count() - before << " messages\n"
      << gw->Output();
  auto arrived = ArrivedChanges(ParseAll(sub_->Since(before)));
  for (int a = 0; a < kTags; ++a) {
    EXPECT_EQ(arrived[TagName(a)], expected[TagName(a)]) << TagName(a);
  }

  // The delay of each change: from its poll (the payload's time) to its first arrival.
  const auto steadyNow = std::chrono::steady_clock::now();
  const std::int64_t wallNow = NowMs();
  std::vector<std::int64_t> delays;
  std::set<std::pair<std::string, std::int64_t>> seen;
  for (const Received& got : sub_->Since(before)) {
    const Reading r = Parse(got);
    if (r.value <= kChangeBase || !seen.emplace(r.tag, r.value).second) continue;
    const std::int64_t arrivedMs =
        wallNow - std::chrono::duration_cast<std::chrono::milliseconds>(steadyNow - got.at).count();
    delays.push_back(arrivedMs - r.timeMs);
  }
  ASSERT_FALSE(delays.empty());
  std::ranges::sort(delays);
  const std::int64_t median = delays[delays.size() / 2];
  std::printf("load: %d changes in %.1f s (%.0f a second), median delay %lld ms, 99th %lld ms\n",
              changes, took, changes / took, static_cast<long long>(median),
              static_cast<long long>(delays[delays.size() * 99 / 100]));
  EXPECT_LT(median, kPollMs);
  const std::string out = gw->Output();
  EXPECT_EQ(out.find("delivery failed"), std::string::npos) << out;
  EXPECT_EQ(gw->Terminate(), 0) << out;
}

}  // namespace
}  // namespace tarveloquin::mainroad

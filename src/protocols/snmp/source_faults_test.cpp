// What a faulty agent costs the "snmp" kind, against Debian's pysnmp playing the fault: a
// variable it never answers, Gets refused as too big, an agent that answers nothing. The rounds
// run on a fake clock (the device's marks and sizes last minutes), the agent's waits in real time;
// each test reads what the agent was asked and what the tags and the device show.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/snmp/pysnmp_peer.hpp"
#include "protocols/snmp/source.hpp"
#include "sources/polled_rounds.hpp"
#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;
using Gets = std::vector<std::size_t>;

constexpr const char* kLocation = "1.3.6.1.2.1.1.6.0";  // sysLocation.0: the variable played with

// The last value of each tag, and how many GOOD values each got.
struct Emitted {
  std::mutex mu;
  std::map<std::string, tags::Value> last;
  std::map<std::string, int> good;

  sources::Emit Fn() {
    return [this](tags::Value v) {
      std::lock_guard lock(mu);
      if (v.quality == tags::kGood) ++good[v.tagId];
      last[v.tagId] = std::move(v);
    };
  }
  tags::Value Of(const std::string& tag) {
    std::lock_guard lock(mu);
    return last[tag];
  }
  int Good(const std::string& tag) {
    std::lock_guard lock(mu);
    return good[tag];
  }
};

project::Tag OidTag(const std::string& id, const std::string& oid) {
  project::Tag t;
  t.tagId = id;
  t.name = id;
  t.enabled = true;
  t.source.deviceId = "d1";
  t.source.path = oid;
  t.dataType = "float64";
  t.pollIntervalMs = 1000;
  return t;
}

// Five tags, read in this order; "c" names sysLocation.0.
std::vector<project::Tag> FiveTags() {
  return {OidTag("a", "1.3.6.1.2.1.1.1.0"), OidTag("b", "1.3.6.1.2.1.1.5.0"),
          OidTag("c", kLocation), OidTag("d", "1.3.6.1.2.1.1.3.0"),
          OidTag("e", "1.3.6.1.2.1.1.4.0")};
}

class SnmpFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Started()) << agent_.Stderr(); }

  project::Device Device() const {
    project::Device d;
    d.port = port_ != 0 ? port_ : agent_.Port();
    d.id = "d1";
    d.name = "Agent";
    d.enabled = true;
    d.protocol = "snmp";
    d.host = "127.0.0.1";
    d.version = "2c";
    d.limits.timeoutMs = 1000;
    d.limits.retries = 1;  // two attempts: each silence costs 2 s
    return d;
  }
  std::string Address() const { return fmt::format("127.0.0.1:{}", agent_.Port()); }
  std::string NoReply() const { return fmt::format("snmp: no reply from {} within 1s", Address()); }

  // The device's rounds, run here on the fake clock.
  void Build(std::vector<project::Tag> tags) {
    project::Project project;
    const project::Device d = Device();
    project.devices = project::List<project::Device>({d});
    project.tags = project::List<project::Tag>(std::move(tags));
    sources::Deps deps;
    deps.clock = &clock_;
    deps.logf = log_.Fn();
    auto spec = PolledSpecFor(&clock_, log_.Fn());
    auto bound = sources::detail::BindDevices(
        spec, {sources::Configured<DeviceConfig>{d, ConfigOf(d).value()}});
    auto rounds = sources::detail::NewPolledRounds(sources::detail::Erase(spec), project,
                                                   std::move(bound[0]), deps);
    ASSERT_TRUE(rounds) << rounds.error().Message();
    rounds_ = std::move(*rounds);
  }

  // Runs rounds, moving the clock on by each one's wait, until one asks the agent something:
  // the Gets it asked. `waited` is that round's wait.
  Gets Round(base::Duration* waited = nullptr) {
    for (int i = 0; i < 100; ++i) {
      const auto wait = rounds_->Round(base::Context(), emit_);
      if (!wait) return {};
      clock_.Advance(std::max<base::Duration>(*wait, 0ms));
      Gets gets = agent_.Gets();
      if (!gets.empty()) {
        if (waited != nullptr) *waited = *wait;
        return gets;
      }
    }
    ADD_FAILURE() << "no round asked the agent anything";
    return {};
  }

  std::string Log() { return fmt::format("{}", fmt::join(log_.Lines(), "\n")); }

  testing::TempDir dir_;
  PysnmpAgent agent_{dir_};
  base::FakeClock clock_;
  testing::LogLines log_;
  Emitted seen_;
  sources::Emit emit_ = seen_.Fn();
  std::unique_ptr<sources::detail::PolledRounds> rounds_;
  std::uint16_t port_ = 0;  // the device's port when not the agent's (a relay in front of it)
};

// A variable the agent never answers: the first round's Get of every tag gets no answer, the
// round reads them one per Get and finds that one; from the second round the others are one Get
// that answers, and the variable is read apart, alone after them, at its own slowing pace. Its
// mark ends after its time: it is tried with the others again (and found again in that round while
// the fault lasts), and once it answers it stays with them.
TEST_F(SnmpFaultsTest, AVariableNeverAnsweredIsReadApartFromTheSecondRound) {
  Build(FiveTags());
  ASSERT_TRUE(agent_.Play(fmt::format("hang {}", kLocation)));

  EXPECT_EQ(Round(), (Gets{5, 5, 1, 1, 1, 1, 1, 1})) << Log();
  EXPECT_EQ(seen_.Of("c").quality, tags::kBad);
  EXPECT_EQ(seen_.Of("c").error, NoReply());
  EXPECT_EQ(log_.Count("info snmp Agent: tag c does not answer when read alone; it is read apart"),
            1u)
      << Log();
  EXPECT_EQ(rounds_->Status().state, "connected");

  // Sixteen rounds of a second: the others every round in one Get; the variable alone after them
  // now and then, each time waiting out its two attempts.
  int apart = 0;
  for (int round = 0; round < 16; ++round) {
    const int before = seen_.Good("a");
    const Gets gets = Round();
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.front(), 4u) << round;
    if (gets.size() > 1) {
      EXPECT_EQ(gets, (Gets{4, 1, 1})) << round;
      ++apart;
    }
    EXPECT_EQ(seen_.Good("a"), before + 1) << round;
  }
  for (const char* tag : {"a", "b", "d", "e"}) EXPECT_EQ(seen_.Of(tag).quality, tags::kGood) << tag;
  EXPECT_GE(apart, 2);
  EXPECT_LE(apart, 4) << "its own wait doubles";

  // The mark ends after its time; the fault lasts: found again in the round that tries it.
  clock_.Advance(sources::kMarkFor);
  EXPECT_EQ(Round(), (Gets{5, 5, 1, 1, 1, 1, 1, 1})) << Log();
  EXPECT_EQ(log_.Count("tag c is read with the others again"), 1u) << Log();
  EXPECT_EQ(log_.Count("tag c does not answer when read alone; it is read apart"), 2u) << Log();
  EXPECT_EQ(Round().front(), 4u);

  // The fault ends: the variable answers when read apart and is read with the others again.
  ASSERT_TRUE(agent_.Play(fmt::format("answer {}", kLocation)));
  for (int round = 0; round < 20 && seen_.Of("c").quality != tags::kGood; ++round) Round();
  EXPECT_EQ(seen_.Of("c").quality, tags::kGood) << seen_.Of("c").error;
  EXPECT_EQ(log_.Count("tag c answers when read apart; it is read with the others again"), 1u)
      << Log();
  EXPECT_EQ(Round(), (Gets{5}));
}

// An agent whose answers of several variables do not read (Debian's pysnmp as a relay spoils
// them): the request fails, not its variables. The round reads them one per Get, every value
// stays GOOD, and after a few such rounds the device is read one variable per Get.
TEST_F(SnmpFaultsTest, AnAnswerOfSeveralThatDoesNotReadFailsTheRequestNotItsVariables) {
  testing::PeerProcess relay(
      {"/usr/bin/python3",
       (testing::SourceDir() / "src/protocols/snmp/testdata/pysnmp_relay.py").string(), "127.0.0.1",
       std::to_string(agent_.Port()), "spoil"});
  const std::optional<std::string> line = relay.ReadLine();
  ASSERT_TRUE(line && line->starts_with("port ")) << relay.Stderr();
  port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  Build(FiveTags());
  EXPECT_EQ(Round(), (Gets{5, 1, 1, 1, 1, 1})) << Log();
  for (int round = 0; round < 6; ++round) {
    const int before = seen_.Good("a");
    ASSERT_FALSE(Round().empty());
    EXPECT_EQ(seen_.Good("a"), before + 1) << round;
  }
  for (const char* tag : {"a", "b", "c", "d", "e"}) {
    EXPECT_EQ(seen_.Of(tag).quality, tags::kGood) << tag << ": " << seen_.Of(tag).error;
  }
  // Given up after a few rounds: one variable per Get.
  EXPECT_EQ(Round(), (Gets{1, 1, 1, 1, 1})) << Log();
  EXPECT_EQ(rounds_->Status().state, "connected");
}

// An agent that refuses Gets of more than three variables as too big: the size is learnt from
// its refusals (each size logged once) and kept round after round; after a while the double is
// tried again, refused without a word while the agent still refuses, and kept once it is taken,
// up to every tag in one Get. Every value arrives in every round.
TEST_F(SnmpFaultsTest, ASizeRefusedAsTooBigIsLearntAndGrowsBack) {
  std::vector<project::Tag> tags;
  for (int i = 0; i < 8; ++i) tags.push_back(OidTag(fmt::format("t{}", i), "1.3.6.1.2.1.1.3.0"));
  Build(tags);
  ASSERT_TRUE(agent_.Play("most 3"));
  auto allGood = [&] {
    for (const project::Tag& t : tags) {
      if (seen_.Of(t.tagId).quality != tags::kGood) return false;
    }
    return true;
  };

  struct Step {
    std::string play;        // a fault line for the agent first, when not empty
    base::Duration advance;  // then the clock moves on by this
    Gets want;               // the round's Gets
    std::size_t logged;      // size lines logged so far
  };
  const Step steps[] = {
      {"", 0s, {8, 4, 2, 2, 2, 2}, 2},                     // learnt: 4, then 2
      {"", 0s, {2, 2, 2, 2}, 2},                           // kept
      {"", sources::kSizeAgainAfter, {4, 2, 2, 2, 2}, 2},  // 4 again: still refused, not logged
      {"", 0s, {2, 2, 2, 2}, 2},
      {"most 0", sources::kSizeAgainAfter, {4, 4}, 2},  // the agent takes more: 4 holds
      {"", 0s, {8}, 2},  // and each Get that answers doubles the next, up to every tag
      {"", sources::kSizeAgainAfter, {8}, 2},  // and in time every tag in one Get
      {"", 0s, {8}, 2},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    if (!s.play.empty()) {
      ASSERT_TRUE(agent_.Play(s.play));
    }
    clock_.Advance(s.advance);
    EXPECT_EQ(Round(), s.want) << Log();
    EXPECT_TRUE(allGood());
    EXPECT_EQ(log_.Count("the agent refuses a Get of"), s.logged) << Log();
  }
  EXPECT_EQ(log_.Count("info snmp Agent: the agent refuses a Get of 8 variables as too big; asking "
                       "at most 4 a Get, and more again after 10m0s"),
            1u)
      << Log();
  EXPECT_EQ(rounds_->Status().state, "connected");
}

// An agent that answers nothing: a round costs the Get of every tag and one Get of one tag, each
// with its retry (one Get for a device of one tag), and the device is backed off, its wait
// doubling, whatever its number of tags; it shows "error" with the silence, every tag BAD. Once it
// answers again, the next round reads everything.
TEST_F(SnmpFaultsTest, ASilentAgentCostsOneRoundOfTimeOutsAndIsBackedOff) {
  const std::vector<project::Tag> five = FiveTags();
  const struct {
    std::vector<project::Tag> tags;
    Gets read, silent;
  } cases[] = {
      {five, {5}, {5, 5, 1, 1}},
      {{five[0]}, {1}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} tags", c.tags.size()));
    ASSERT_TRUE(agent_.Play("speak"));
    Build(c.tags);
    EXPECT_EQ(Round(), c.read);
    ASSERT_TRUE(agent_.Play("silent"));
    std::vector<base::Duration> waits;
    for (int round = 0; round < 3; ++round) {
      base::Duration wait{};
      EXPECT_EQ(Round(&wait), c.silent) << round;
      waits.push_back(wait);
      const device::Status status = rounds_->Status();
      EXPECT_EQ(status.state, "error") << round;
      EXPECT_EQ(status.lastError, NoReply()) << round;
      for (const project::Tag& t : c.tags) {
        EXPECT_EQ(seen_.Of(t.tagId).quality, tags::kBad) << t.tagId;
        EXPECT_TRUE(seen_.Of(t.tagId).error.ends_with(NoReply())) << t.tagId;
      }
    }
    EXPECT_EQ(waits, (std::vector<base::Duration>{2s, 4s, 8s}));

    ASSERT_TRUE(agent_.Play("speak"));
    EXPECT_EQ(Round(), c.read);
    EXPECT_EQ(rounds_->Status().state, "connected");
    for (const project::Tag& t : c.tags) {
      EXPECT_EQ(seen_.Of(t.tagId).quality, tags::kGood)
          << t.tagId << " " << seen_.Of(t.tagId).error;
    }
  }
}

// The figure in real time, the driver polling every second: one variable never answered costs the
// first round its time-outs; from then on the others read every second, but for the rounds that
// read the variable apart (each waits out its two attempts, at a slowing pace). SNMP_FIGURES=1
// prints the others' rate.
TEST_F(SnmpFaultsTest, OthersKeepTheirRateBesideAVariableNeverAnswered) {
  project::Project project;
  const project::Device d = Device();
  project.devices = project::List<project::Device>({d});
  project.tags = project::List<project::Tag>(FiveTags());
  ASSERT_TRUE(agent_.Play(fmt::format("hang {}", kLocation)));
  sources::Deps deps;
  deps.logf = log_.Fn();
  auto driver =
      NewDriver(project, {sources::Configured<DeviceConfig>{d, ConfigOf(d).value()}}, deps);
  ASSERT_TRUE(driver) << driver.error().Message();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;  // every GOOD value of "a"
  (*driver)->Start(base::Context(), [&](tags::Value v) {
    if (v.tagId != "a" || v.quality != tags::kGood) return;
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Count("it is read apart") == 1; }, 20s))
      << Log();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(15s);
  (*driver)->Close();
  std::vector<std::chrono::steady_clock::time_point> values;
  {
    std::lock_guard lock(mu);
    for (auto t : at) {
      if (t >= from) values.push_back(t);
    }
  }
  ASSERT_FALSE(values.empty());
  base::Duration gap = values.front() - from;
  for (std::size_t i = 1; i < values.size(); ++i) gap = std::max(gap, values[i] - values[i - 1]);
  // A round that reads the variable apart lasts its two attempts (2 s) after the others' second.
  EXPECT_LT(gap, 3500ms) << "a round lasts the time-outs of a search";
  EXPECT_GE(values.size(), 8u);
  if (std::getenv("SNMP_FIGURES") != nullptr) {
    std::printf("others: %zu values in 15 s at a 1 s poll; longest gap %.1f s\n", values.size(),
                std::chrono::duration<double>(gap).count());
  }
}

// A connection test of a tag whose variable the agent never answers says that the agent answers
// and which variable it does not; of a silent agent, the silence. A test with less time than the
// attempts need says how long it waited.
TEST_F(SnmpFaultsTest, AConnectionTestTellsAVariableNeverAnsweredFromASilentAgent) {
  project::Project project;
  const project::Device d = Device();
  project.devices = project::List<project::Device>({d});
  project.tags = project::List<project::Tag>(FiveTags());
  auto driver = NewDriver(project, {sources::Configured<DeviceConfig>{d, ConfigOf(d).value()}}, {});
  ASSERT_TRUE(driver) << driver.error().Message();
  auto* tester = dynamic_cast<sources::Tester*>(driver->get());
  ASSERT_NE(tester, nullptr);
  ASSERT_TRUE(agent_.Play(fmt::format("hang {}", kLocation)));
  const std::string answers =
      "; the agent answers other requests (a Get of sysUpTime.0), but not a Get of "
      ".1.3.6.1.2.1.1.6.0";
  struct Case {
    std::string name;
    std::string play;
    base::Duration time;  // the test's
    std::string_view quality;
    std::string errorStart;  // the error begins so
    std::string errorEnd;    // and ends so
  };
  const Case cases[] = {
      {"never answered", "", 10s, tags::kBad, NoReply(), answers},
      {"never answered, short test", "", 1500ms, tags::kBad,
       fmt::format("snmp: no reply from {} within ", Address()),
       "(the time allowed ran out)" + answers},
      {"silent agent", "silent", 10s, tags::kBad, NoReply(), NoReply()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.play.empty()) {
      ASSERT_TRUE(agent_.Play(c.play));
    }
    const auto got =
        tester->TestRead(base::Context().WithTimeout(c.time), "d1", {FiveTags()[2]}).at(0);
    EXPECT_EQ(got.quality, c.quality) << got.error;
    EXPECT_TRUE(got.error.starts_with(c.errorStart)) << got.error;
    EXPECT_TRUE(got.error.ends_with(c.errorEnd)) << got.error;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp

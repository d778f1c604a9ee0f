// The "ethercat" driver on the generic poller against the simulated ring: CoE and register tags,
// writes, two devices on one master, a broken link and a ring without the slave.
#include "protocols/ethercat/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "project/catalogue.hpp"
#include "support/emitted.hpp"
#include "support/ethercat_ring.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::Emitted;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::SimRing;
using tarveloquin::testing::SimSlave;
using tarveloquin::testing::WaitUntil;

project::Device SlaveDevice(std::string id, std::string iface, std::int64_t position) {
  // A time-out no loaded test machine reaches for a frame round an in-memory ring.
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
  d.id = id;
  d.name = std::move(id);
  d.interface = std::move(iface);
  d.unitId = position;
  return d;
}

project::Tag TagOf(std::string id, std::string device, std::string path, std::string type) {
  project::Tag t = PolledTag(std::move(id), std::move(path), std::move(type));
  t.source.deviceId = std::move(device);
  return t;
}

std::vector<SimSlave> DriverSlaves() {
  std::vector<SimSlave> slaves = {SimSlave::Make(0x0002, 0x11, 128, 128, true),
                                  SimSlave::Make(0x0002, 0x22, 128, 128, true)};
  slaves[0].SetObject(0x6000, 1, {0x34, 0x12});
  slaves[0].SetObject(0x6040, 0, {0, 0});
  slaves[0].SetObject(0x1018, 1, {0x02, 0, 0, 0});
  slaves[1].SetObject(0x6000, 1, {0xFE, 0xFF});
  std::fill_n(slaves[1].regs.begin() + 0x0F00, 0x20, 0xFF);
  return slaves;
}

class EthercatDriver : public ::testing::Test {
 protected:
  EthercatDriver()
      : name_(std::string("ecatdrv-") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        segment_(name_),
        ring_(segment_.Switch(), DriverSlaves()) {}

  base::Result<std::unique_ptr<sources::Driver>> Build(const std::vector<project::Device>& devs) {
    const auto kind = PolledEthercat();
    std::vector<sources::Configured<Config>> devices;
    for (const project::Device& d : devs) devices.push_back({d, ConfigOf(d).value()});
    return sources::NewPolled(kind.spec, project_, std::move(devices), sources::Deps{});
  }

  base::Status WriteTag(sources::Driver& driver, const project::Tag& tag, base::Json value) {
    auto* writer = dynamic_cast<sources::Writer*>(&driver);
    if (writer == nullptr) return base::Fail("not a writer");
    sources::WriteRequest request{.tag = tag, .value = std::move(value), .words = {}};
    return writer->Write(base::Context().WithTimeout(5s), request);
  }

  const project::Tag& Tag(std::string_view id) const {
    for (const project::Tag& t : project_.tags) {
      if (t.tagId == id) return t;
    }
    throw std::out_of_range(std::string(id));
  }

  std::string name_;
  rawlink::TestSegment segment_;
  SimRing ring_;
  project::Project project_;
};

TEST_F(EthercatDriver, ReadsWritesAndSharesOneMasterPerInterface) {
  project_.tags = {
      TagOf("a-coe", "a", "0x6000/1", "int16"),
      TagOf("a-id", "a", "0x1018/1", "uint32"),
      TagOf("a-gone", "a", "0x5000/0", "int16"),
      TagOf("b-coe", "b", "0x6000:1", "int16"),
      TagOf("b-reg", "b", "register 0x0000 length 2", "uint16"),
      TagOf("b-short", "b", "register 0x0130 length 2", "uint32"),
      TagOf("b-bit", "b", "reg 0x0004", "bool"),
  };
  auto driver = Build({SlaveDevice("a", name_, 0), SlaveDevice("b", " " + name_ + " ", 1)});
  ASSERT_TRUE(driver) << driver.error().Message();
  EXPECT_EQ((*driver)->Status().at(1).link, name_ + " slave 1");
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(WaitUntil([&] {
    for (const char* id : {"a-coe", "a-id", "b-coe", "b-reg", "b-bit"}) {
      auto v = emitted.Last(id);
      if (!v || v->quality != tags::kGood) return false;
    }
    for (const char* id : {"a-gone", "b-short"}) {
      auto v = emitted.Last(id);
      if (!v || v->quality != tags::kBad) return false;
    }
    return true;
  }));
  EXPECT_EQ(emitted.Last("a-coe")->value, tags::AnyValue(std::int64_t{0x1234}));
  EXPECT_EQ(emitted.Last("a-id")->value, tags::AnyValue(std::int64_t{2}));
  EXPECT_EQ(emitted.Last("b-coe")->value, tags::AnyValue(std::int64_t{-2}));
  EXPECT_EQ(emitted.Last("b-reg")->value, tags::AnyValue(std::int64_t{0x0211}));
  EXPECT_EQ(emitted.Last("b-bit")->value, tags::AnyValue(true));
  EXPECT_EQ(emitted.Last("a-gone")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("a-gone")->error,
            "ethercat: slave refused 0x5000/0: the object does not exist in the object dictionary");
  EXPECT_EQ(emitted.Last("b-short")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("b-short")->error, "ethercat: the object holds 2 bytes, a uint32 needs 4");
  // The first CoE read brought both slaves to PRE-OPERATIONAL.
  EXPECT_EQ(ring_.Slaves()[0].Reg16(0x0130), 2);
  EXPECT_EQ(ring_.Slaves()[1].Reg16(0x0130), 2);

  // Writes: a CoE object, a register range padded to its length; refusals send nothing.
  project_.tags.push_back(TagOf("a-ctl", "a", "0x6040/0", "uint16"));
  project_.tags.push_back(TagOf("b-w", "b", "register 0x0F00 length 4", "uint16"));
  project_.tags.push_back(TagOf("b-wide", "b", "register 0x0F10 length 1", "int32"));
  project_.tags.push_back(TagOf("b-text", "b", "register 0x0F18 length 2", "string"));
  ASSERT_TRUE(WriteTag(**driver, Tag("a-ctl"), 15.0));
  EXPECT_EQ(*ring_.Slaves()[0].Object(0x6040, 0), (Bytes{0x0F, 0x00}));
  ASSERT_TRUE(WriteTag(**driver, Tag("b-w"), 7.0));
  const struct {
    const char* tag;
    base::Json value;
    const char* want;
  } refusals[] = {
      {"b-wide", 1.0, "ethercat: a int32 needs 4 bytes; register 0x0F10 holds 1"},
      {"b-text", "abc", "ethercat: a string needs 3 bytes; register 0x0F18 holds 2"},
      {"a-ctl", 70000.0, "ethercat: 70000 does not fit a uint16"},
      {"a-ctl", -1.0, "ethercat: -1 does not fit a uint16"},
  };
  const auto before = ring_.Log().size();
  for (const auto& r : refusals) {
    auto w = WriteTag(**driver, Tag(r.tag), r.value);
    ASSERT_FALSE(w) << r.tag;
    EXPECT_EQ(w.error().Message(), r.want);
  }
  const auto log = ring_.Log();
  for (std::size_t i = before; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].cmd == kAPWR && log[i].ado >= 0x0F00) << "a refused write reached the ring";
  }
  const auto regs = ring_.Slaves()[1].regs;
  EXPECT_EQ(Bytes(regs.begin() + 0x0F00, regs.begin() + 0x0F06),
            (Bytes{0x07, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(regs[0x0F10], 0xFF);

  // Both devices hold the one master of the interface; stopping the driver closes it.
  std::weak_ptr<Master> shared;
  {
    auto m = MasterFor(name_, 200ms);
    ASSERT_TRUE(m);
    shared = *m;
    (*m)->Release();
    EXPECT_EQ(segment_.Switch().Opened().size(), 1u);
  }
  (*driver)->Close();
  EXPECT_TRUE(shared.expired());
}

TEST_F(EthercatDriver, ABrokenLinkGivesDisconnectedThenValuesAfterTheNewDial) {
  project_.tags = {TagOf("coe", "a", "0x6000/1", "int16"),
                   TagOf("reg", "b", "register 0x0000 length 2", "uint16")};
  auto driver = Build({SlaveDevice("a", name_, 0), SlaveDevice("b", name_, 1)});
  ASSERT_TRUE(driver) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  auto good = [&](const char* id) {
    auto v = emitted.Last(id);
    return v && v->quality == tags::kGood;
  };
  ASSERT_TRUE(WaitUntil([&] { return good("coe") && good("reg"); }));
  const std::size_t before = emitted.Count();
  ASSERT_TRUE(segment_.Switch().Opened().at(0)->Close());  // the interface goes away
  // The next dial opens the interface again at once: the disconnected value may already be
  // followed by good ones.
  ASSERT_TRUE(emitted.WaitForQualitySeen("coe", tags::kDisconnected, before));
  ASSERT_TRUE(WaitUntil([&] { return good("coe") && good("reg"); }));
  EXPECT_EQ(emitted.Last("coe")->value, tags::AnyValue(std::int64_t{0x1234}));
  (*driver)->Close();
}

// The cable behind the first slave is pulled, then put back: the second slave's device waits
// for it with its back-off (the ring is one slave short), and once it is back without its
// station address the ring is scanned again and its values come back. The first slave reads on.
TEST_F(EthercatDriver, ASlaveOffTheRingIsWaitedForAndScannedAgainWhenBack) {
  project_.tags = {TagOf("a", "a", "0x6000/1", "int16"), TagOf("b", "b", "0x6000/1", "int16")};
  project::Device a = SlaveDevice("a", name_, 0);
  project::Device b = SlaveDevice("b", name_, 1);
  b.limits.maxBackoffMs = 200;
  auto driver = Build({a, b});
  ASSERT_TRUE(driver) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  auto reads = [&](const char* id, std::int64_t want, std::size_t from) {
    std::scoped_lock lock(emitted.mu);
    for (std::size_t i = from; i < emitted.values.size(); ++i) {
      const tags::Value& v = emitted.values[i];
      if (v.tagId == id && v.quality == tags::kGood && v.value == tags::AnyValue(want)) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] { return reads("a", 0x1234, 0) && reads("b", -2, 0); }));

  ring_.SetSlaves({ring_.Slaves()[0]});
  const std::string missing =
      "ethercat: the ring on " + name_ + " has 1 slaves; there is no position 1";
  ASSERT_TRUE(WaitUntil([&] { return emitted.Last("b")->error == missing; }))
      << emitted.Last("b")->error;
  EXPECT_EQ(emitted.Last("b")->quality, tags::kDisconnected);
  const std::size_t off = emitted.Count();
  EXPECT_TRUE(WaitUntil([&] { return reads("a", 0x1234, off); }));

  ring_.SetSlaves({ring_.Slaves()[0], DriverSlaves()[1]});
  const std::size_t back = emitted.Count();
  EXPECT_TRUE(WaitUntil([&] { return reads("b", -2, back); }))
      << emitted.Last("b")->quality.Text() << ": " << emitted.Last("b")->error;
  const std::size_t both = emitted.Count();
  EXPECT_TRUE(WaitUntil([&] { return reads("a", 0x1234, both); }));
  (*driver)->Close();
}

// The kind table: each fault of the ring and of a slave's SDO server, through the master and the
// driver, with what the fault rules are told and what the tag shows.
TEST_F(EthercatDriver, EachFaultTellsItsKind) {
  const project::Tag coe = TagOf("coe", "a", "0x6000/1", "int16");
  const project::Tag gone = TagOf("gone", "a", "0x5000/0", "int16");
  project_.tags = {coe, gone};
  project::Device a = SlaveDevice("a", name_, 0);
  a.limits.timeoutMs = 300;
  auto driver = Build({a});
  ASSERT_TRUE(driver) << driver.error().Message();
  using sources::Heard;
  const std::vector<SimSlave> slaves = DriverSlaves();
  tarveloquin::testing::CheckKinds(
      **driver, a.id, coe,
      {
          {"answered", {}, Heard::kAnswered, tags::kGood},
          // Frames that come late, and an earlier transfer's answer left in the mailbox, are
          // passed over: the read gets its own answer.
          {"a late frame before each answer", [&] { ring_.SendLateCopies(true); }, Heard::kAnswered,
           tags::kGood},
          {"a stale answer in the mailbox",
           [&] {
             ring_.SendLateCopies(false);
             ring_.LeaveReply(0, tarveloquin::testing::BytesFromHex("0030 60 0060 01 00000000"));
           },
           Heard::kAnswered, tags::kGood},
          {"ring open", [&] { ring_.SetSilent(true); }, Heard::kSilent, tags::kTimeout},
          {"ring closed again", [&] { ring_.SetSilent(false); }, Heard::kAnswered, tags::kGood},
          {"mailbox silent", [&] { ring_.Edit(0, [](SimSlave& s) { s.replyDelay = 1000000; }); },
           Heard::kSilent, tags::kTimeout},
          {"mailbox answers again", [&] { ring_.Edit(0, [](SimSlave& s) { s.replyDelay = 0; }); },
           Heard::kAnswered, tags::kGood},
          {"slave off the ring", [&] { ring_.SetSlaves({}); }, Heard::kLinkDown,
           tags::kDisconnected},
          {"slave back", [&] { ring_.SetSlaves(slaves); }, Heard::kAnswered, tags::kGood},
      },
      3s);
  tarveloquin::testing::CheckKinds(**driver, a.id, gone,
                                   {{"no such object", {}, Heard::kAnswered, tags::kBad}}, 3s);
  (*driver)->Close();
}

TEST_F(EthercatDriver, DialAndConnectRefusals) {
  project_.tags = {TagOf("far", "far", "0x6000/1", "int16"),
                   TagOf("neg", "neg", "0x6000/1", "int16"),
                   TagOf("empty", "empty", "0x6000/1", "int16")};
  rawlink::TestSegment empty(name_ + "-empty");
  auto driver = Build({SlaveDevice("far", name_, 5), SlaveDevice("neg", name_, -1),
                       SlaveDevice("empty", name_ + "-empty", 0)});
  ASSERT_TRUE(driver) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  auto errorOf = [&](const char* id) {
    auto v = emitted.Last(id);
    return v ? v->error : std::string();
  };
  EXPECT_TRUE(WaitUntil([&] {
    return !errorOf("far").empty() && !errorOf("neg").empty() && !errorOf("empty").empty();
  }));
  EXPECT_EQ(errorOf("far"),
            "ethercat: the ring on " + name_ + " has 2 slaves; there is no position 5");
  EXPECT_EQ(errorOf("neg"), "ethercat: slave position -1 is not 0-65535");
  EXPECT_EQ(errorOf("empty"),
            "ethercat: the frame did not come back around the ring (no slaves, or the ring is "
            "open)");
  EXPECT_EQ(emitted.Last("far")->quality, tags::kDisconnected);
  (*driver)->Close();
}

TEST_F(EthercatDriver, APollAndAWriteOnOneSlaveAtOnceNeverSwapReplies) {
  project_.tags = {TagOf("coe", "a", "0x6000/1", "int16"), TagOf("id", "a", "0x1018/1", "uint32"),
                   TagOf("ctl", "a", "0x6040/0", "uint16")};
  project_.tags[0].pollIntervalMs = 1;
  project_.tags[1].pollIntervalMs = 1;
  project_.tags[2].enabled = false;  // written only
  auto driver = Build({SlaveDevice("a", name_, 0)});
  ASSERT_TRUE(driver) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  auto goodReads = [&] {
    std::scoped_lock lock(emitted.mu);
    return std::count_if(emitted.values.begin(), emitted.values.end(),
                         [](const tags::Value& v) { return v.quality == tags::kGood; });
  };
  ASSERT_TRUE(WaitUntil([&] { return goodReads() > 0; }));
  // Writes to the slave while its tags are polled, until enough reads came between them.
  const auto until = std::chrono::steady_clock::now() + 20s;
  int writes = 0;
  while (goodReads() < 40 && std::chrono::steady_clock::now() < until) {
    auto w = WriteTag(**driver, project_.tags[2], static_cast<double>(writes++ % 1000));
    ASSERT_TRUE(w) << w.error().Message();
  }
  (*driver)->Close();
  EXPECT_GE(goodReads(), 40);
  EXPECT_GT(writes, 0);
  std::scoped_lock lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    // A read may time out on a loaded machine, but never carries another transfer's value.
    if (v.quality != tags::kGood) continue;
    const std::int64_t want = v.tagId == "coe" ? 0x1234 : 2;
    EXPECT_EQ(v.value, tags::AnyValue(want)) << v.tagId;
  }
}

TEST(EthercatDriverSetup, DescriptorConfigAndLink) {
  project::Device d;
  d.interface = " eth2 ";
  EXPECT_EQ(LinkOf(d), "eth2 slave 0");
  auto c = ConfigOf(d);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->iface, "eth2");
  EXPECT_EQ(c->timeout, base::Duration(2s));
  d.interface = "";
  d.unitId = 3;
  d.limits.timeoutMs = 150;
  EXPECT_EQ(LinkOf(d), "eth1 slave 3");
  c = ConfigOf(d);
  EXPECT_EQ(c->iface, "eth1");
  EXPECT_EQ(c->timeout, base::Duration(150ms));

  auto desc = adapter::Lookup("ethercat");
  ASSERT_TRUE(desc);
  EXPECT_EQ(desc->title, "EtherCAT (CoE + registers)");
  EXPECT_TRUE(desc->capabilities.write);
  ASSERT_EQ(desc->configSchema.size(), 3u);
  EXPECT_EQ(desc->configSchema[0].defaultValue, base::Json("eth1"));
  EXPECT_EQ(desc->configSchema[1].help, "0 is the first slave after the master.");
  EXPECT_EQ(desc->configSchema[2].group, "Rate limiting");

  // Designs: the address check is ParseRef's; devices on one interface share a link key.
  auto described = project::FindProtocol("ethercat");
  ASSERT_TRUE(described);
  project::Tag bad = PolledTag("t", "0x6000 1", "int16");
  auto check = described->checkAddress(bad);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "ethercat: \"0x6000 1\" is not index/subindex (0x6000/1)");
  d.interface = " eth2 ";
  EXPECT_EQ(described->linkKey(d), "ethercat:eth2");
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat

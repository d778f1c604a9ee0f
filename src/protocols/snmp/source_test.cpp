// The "snmp" kind end to end: its driver polls Debian's snmpd through the generic poller (tag
// values, exception and error-status texts, a version 3 user whose pass phrases come from the
// credential store), and a device with a trap port takes snmptrap's notifications as samples.
#include "protocols/snmp/source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/snmp/snmpd_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::map<std::string, tags::Value> last;             // by tag id
  std::map<std::string, std::vector<double>> numbers;  // every good number each tag got, in order

  sources::Emit Fn() {
    return [this](tags::Value v) {
      std::lock_guard lock(mu);
      if (v.quality == tags::kGood && v.value.Double()) {
        numbers[v.tagId].push_back(*v.value.Double());
      }
      last[v.tagId] = std::move(v);
    };
  }
  std::optional<tags::Value> Of(const std::string& tag) {
    std::lock_guard lock(mu);
    auto it = last.find(tag);
    if (it == last.end()) return std::nullopt;
    return it->second;
  }
};

project::Tag Tag(std::string id, std::string device, std::string oid) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = std::move(device);
  t.source.path = std::move(oid);
  t.dataType = "float64";
  t.pollIntervalMs = 200;
  return t;
}

project::Device Device(std::string id, const std::string& address, std::string version) {
  project::Device d;
  d.id = std::move(id);
  d.name = d.id;
  d.enabled = true;
  d.protocol = "snmp";
  d.host = "127.0.0.1";
  d.port = std::stoi(address.substr(address.rfind(':') + 1));
  d.version = std::move(version);
  d.limits.timeoutMs = 1000;
  return d;
}

// A variable the agent does not have: its tags' polls give bad values, so every number they get
// came by trap.
constexpr const char* kTrapOid = ".1.3.6.1.4.1.99999.1.0";

std::vector<sources::Configured<DeviceConfig>> Configure(
    const std::vector<project::Device>& devices) {
  std::vector<sources::Configured<DeviceConfig>> out;
  for (const auto& d : devices) out.push_back({d, ConfigOf(d).value()});
  return out;
}

class SnmpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kSnmpd)) << kSnmpd << " is missing (scripts/setup.sh)";
    ASSERT_TRUE(agent_.Started());
  }
  void TearDown() override {
    if (driver_) driver_->Close();
  }

  void Start(const std::vector<project::Device>& devices, std::vector<project::Tag> tags) {
    project_.devices = project::List<project::Device>(devices);
    project_.tags = project::List<project::Tag>(std::move(tags));
    sources::Deps deps;
    deps.secret = [](std::string_view owner, std::string_view field) -> std::string {
      if (owner != "d3") return "";
      if (field == kAuthPasswordField) return "maplesyrup";
      if (field == kPrivPasswordField) return "privacy phrase";
      return "";
    };
    auto d = NewDriver(project_, Configure(devices), deps);
    ASSERT_TRUE(d) << d.error().Message();
    driver_ = std::move(*d);
    driver_->Start(base::Context(), seen_.Fn());
  }

  // Waits until `tag` got the number `want` as a good value, sending (`send`) before each look: a
  // receiver may still be binding. The next poll may already have replaced it.
  bool AwaitNumber(const std::string& tag, double want, const std::function<void()>& send) {
    return testing::WaitUntil(
        [&] {
          if (send) send();
          return NumbersEqual(tag, want) > 0;
        },
        15s);
  }
  int NumbersEqual(const std::string& tag, double value) {
    std::lock_guard lock(seen_.mu);
    const auto& got = seen_.numbers[tag];
    return static_cast<int>(std::count(got.begin(), got.end(), value));
  }

  // Waits for a GOOD value of `tag`, or for one with the error `error`.
  std::optional<tags::Value> Await(const std::string& tag, std::string_view error = "") {
    std::optional<tags::Value> v;
    testing::WaitUntil(
        [&] {
          v = seen_.Of(tag);
          return v && (error.empty() ? v->quality == tags::kGood : v->error == error);
        },
        15s);
    return v;
  }

  testing::TempDir dir_;
  SnmpdPeer agent_{dir_};
  project::Project project_;
  Seen seen_;
  std::unique_ptr<sources::Driver> driver_;
};

TEST_F(SnmpSourceTest, PollsValuesAndErrorsOfEveryVersion) {
  project::Device v3 = Device("d3", agent_.Address(), "3");
  v3.username = "aesuser";
  v3.securityLevel = "authPriv";
  v3.authProtocol = "SHA";
  v3.privProtocol = "AES";
  Start({Device("d1", agent_.Address(), "1"), Device("d2", agent_.Address(), "2c"), v3},
        {
            Tag("up1", "d1", "1.3.6.1.2.1.1.3.0"),
            Tag("missing1", "d1", "1.3.6.1.2.1.1.99.0"),
            Tag("up2", "d2", ".1.3.6.1.2.1.1.3.0"),
            Tag("descr2", "d2", "1.3.6.1.2.1.1.1.0"),
            Tag("missing2", "d2", "1.3.6.1.2.1.1.99.0"),
            Tag("up3", "d3", "1.3.6.1.2.1.1.3.0"),
        });
  for (const char* tag : {"up1", "up2", "up3"}) {
    auto v = Await(tag);
    ASSERT_TRUE(v) << tag;
    EXPECT_EQ(v->quality, tags::kGood) << tag << " " << v->error;
    EXPECT_TRUE(v->value.Double()) << tag;
  }
  auto descr = Await("descr2");
  ASSERT_TRUE(descr && descr->value.Text());
  EXPECT_FALSE(descr->value.Text()->empty());
  auto v1 = Await("missing1", "snmp: agent returned noSuchName at index 1 (.1.3.6.1.2.1.1.99.0)");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->quality, tags::kBad) << v1->error;
  auto v2 = Await("missing2", "snmp: noSuchObject");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->quality, tags::kBad) << v2->error;
  for (const device::Status& s : driver_->Status()) {
    EXPECT_EQ(s.link, agent_.Address()) << s.deviceId;
  }
}

TEST_F(SnmpSourceTest, TrapsUpdateTheDevicesTagsBesidePolling) {
  const std::string trapPort = std::to_string(testing::FreePort());
  project::Device d = Device("d1", agent_.Address(), "2c");
  d.trapPort = std::stoi(trapPort);
  d.trapCommunity = "traps";
  project::Device quiet = Device("d2", agent_.Address(), "2c");  // no trap port: no socket
  Start({d, quiet}, {Tag("up", "d1", "1.3.6.1.2.1.1.3.0"), Tag("trapped", "d1", kTrapOid + 1),
                     Tag("trappedDot", "d1", kTrapOid)});
  ASSERT_TRUE(Await("up"));

  auto send = [&](std::string community, std::string value) {
    EXPECT_EQ(SnmpTool(dir_, {"snmptrap", "-v", "2c", "-c", community, "127.0.0.1:" + trapPort, "",
                              ".1.3.6.1.6.3.1.1.5.3", kTrapOid, "i", value})
                  .status,
              0);
  };
  ASSERT_TRUE(AwaitNumber("trappedDot", 42, [&] { send("traps", "42"); }));
  EXPECT_TRUE(AwaitNumber("trapped", 42, {})) << "both spellings take it";

  // Another community updates nothing.
  send("public", "41");
  send("traps", "47");
  ASSERT_TRUE(AwaitNumber("trapped", 47, {}));
  EXPECT_EQ(NumbersEqual("trapped", 41), 0) << "the trap with community public was taken";
}

// A version 3 device's receiver takes its user (pass phrases from the credential store) and
// answers nobody else.
TEST_F(SnmpSourceTest, VersionThreeDevicesTakeTrapsOfTheirUser) {
  const std::string trapPort = std::to_string(testing::FreePort());
  project::Device d = Device("d3", agent_.Address(), "3");
  d.username = "aesuser";
  d.securityLevel = "authPriv";
  d.authProtocol = "SHA";
  d.privProtocol = "AES";
  d.trapPort = std::stoi(trapPort);
  Start({d}, {Tag("trapped", "d3", kTrapOid)});
  auto send = [&](std::string privPhrase, std::string value) {
    EXPECT_EQ(SnmpTool(dir_, {"snmptrap",
                              "-v",
                              "3",
                              "-u",
                              "aesuser",
                              "-l",
                              "authPriv",
                              "-a",
                              "SHA",
                              "-A",
                              "maplesyrup",
                              "-x",
                              "AES",
                              "-X",
                              privPhrase,
                              "-e",
                              "0x80001F8880C0FFEE02",
                              "127.0.0.1:" + trapPort,
                              "",
                              ".1.3.6.1.6.3.1.1.5.3",
                              kTrapOid,
                              "i",
                              value})
                  .status,
              0);
  };
  ASSERT_TRUE(AwaitNumber("trapped", 42, [&] { send("privacy phrase", "42"); }));
  // A wrong privacy pass phrase does not decrypt: nothing changes.
  send("wrong privacy phrase", "45");
  send("privacy phrase", "46");
  ASSERT_TRUE(AwaitNumber("trapped", 46, {}));
  EXPECT_EQ(NumbersEqual("trapped", 45), 0) << "the trap that did not decrypt was taken";
}

TEST(SnmpSourceConfigTest, DeviceSettingsGiveTheClientsSettings) {
  struct Case {
    std::int64_t timeoutMs;
    std::int64_t retries;
    std::int64_t wantSec;
    std::int64_t wantRetries;  // after the client's defaults
  };
  for (const Case& c : {Case{2500, 1, 2, 1}, Case{999, 0, 3, 2}, Case{0, 3, 3, 3}}) {
    project::Device d;
    d.host = "10.0.0.1";
    d.limits.timeoutMs = c.timeoutMs;
    d.limits.retries = c.retries;
    auto cfg = ConfigOf(d);
    ASSERT_TRUE(cfg);
    const Config client = WithDefaults(cfg->client);
    EXPECT_EQ(client.timeoutSec, c.wantSec) << c.timeoutMs;
    EXPECT_EQ(client.retries, c.wantRetries) << c.retries;
    EXPECT_EQ(client.port, 161);
    EXPECT_EQ(client.community, "public");
    EXPECT_EQ(ParseVersion(client.version).value(), Version::kV2c);
  }
  project::Device bad;
  bad.version = "4";
  EXPECT_EQ(ConfigOf(bad).error().Message(), "snmp: unknown version \"4\" (use v1, v2c, v3)");

  // The value a tag gets from each type of binding.
  struct Value {
    VarBind vb;
    std::string want;
  };
  const Value values[] = {
      {{.tag = kTagCounter32, .uintValue = 4294967295u}, "4294967295"},
      {{.tag = kTagInteger, .intValue = -5}, "-5"},
      {{.tag = kTagOctetString, .str = "UPS 3000"}, "UPS 3000"},
      {{.tag = kTagIpAddress, .bytes = {10, 1, 2, 3}, .str = "10.1.2.3"}, "10.1.2.3"},
      {{.tag = kTagNull}, "null"},
      {{.tag = kTagNoSuchInstance}, "error: snmp: noSuchInstance"},
  };
  for (const Value& v : values) {
    VarBind vb = v.vb;
    vb.type = ValueTypeName(vb.tag);
    auto got = ValueOf(vb);
    std::string text = !got            ? "error: " + got.error().Message()
                       : got->Double() ? fmt::format("{:.0f}", *got->Double())
                       : got->Text()   ? *got->Text()
                                       : "?";
    EXPECT_EQ(text, v.want);
  }
  // A path that is no OID fails the build of the driver.
  project::Project p;
  project::Device d;
  d.id = "d1";
  d.host = "127.0.0.1";
  d.enabled = true;
  p.tags = project::List<project::Tag>({Tag("t", "d1", "not.an.oid")});
  auto driver = NewDriver(p, Configure({d}), {});
  ASSERT_FALSE(driver);
  EXPECT_NE(driver.error().Message().find("not.an.oid"), std::string::npos);
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp

#include "sources/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/registry.hpp"

namespace tarveloquin::sources {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A driver that records when it is closed.
class FakeDriver : public Driver {
 public:
  FakeDriver(std::string name, std::vector<std::string>* closed)
      : name_(std::move(name)), closed_(closed) {}
  void Close() override { closed_->push_back(name_); }
  void Start(const base::Context&, Emit) override {}
  std::vector<device::Status> Status() override { return {}; }

 private:
  std::string name_;
  std::vector<std::string>* closed_;
};

// Remembers each factory call as the names of the devices it was given.
struct Calls {
  std::vector<std::vector<std::string>> devices;
  std::vector<std::string> closed;

  Factory Make(std::string name, bool fail = false) {
    return [this, name, fail](const project::Project&, const std::vector<project::Device>& ds,
                              const Deps&) -> base::Result<std::unique_ptr<Driver>> {
      std::vector<std::string> names;
      for (const project::Device& d : ds) names.push_back(d.name);
      devices.push_back(names);
      if (fail) return base::Fail(base::Error(name + ": tag \"x\" has no address", &kOwn));
      return std::make_unique<FakeDriver>(name, &closed);
    };
  }
  static constexpr base::ErrorKind kOwn{"factory's own"};
};

project::Device Dev(std::string name, std::string protocol, bool enabled = true) {
  project::Device d;
  d.id = name;
  d.name = std::move(name);
  d.protocol = std::move(protocol);
  d.enabled = enabled;
  return d;
}

project::Project With(std::vector<project::Device> devices) {
  project::Project p;
  for (auto& d : devices) p.devices.push_back(std::move(d));
  return p;
}

TEST(DriverRegistryTest, OneEntryServingSeveralIdsGetsOneCallWithAllItsDevices) {
  Calls calls;
  TestEntry modbus(calls.Make("modbus"), Addressing::kRegister,
                   {"modbus-tcp", "modbus-rtu", "modbus-ascii"});
  TestEntry s7(calls.Make("s7"), Addressing::kText, {"siemens-s7"});

  auto built =
      BuildAll(With({Dev("a", "modbus-tcp"), Dev("p", "siemens-s7"), Dev("b", "modbus-rtu"),
                     Dev("c", "modbus-tcp"), Dev("off", "modbus-ascii", false)}),
               {});
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->size(), 2u);
  // Devices of one id stand together in project order.
  EXPECT_THAT(calls.devices, ElementsAre(ElementsAre("a", "c", "b"), ElementsAre("p")));
  EXPECT_THAT((*built)[0].protocols, ElementsAre("modbus-tcp", "modbus-rtu", "modbus-ascii"));
  EXPECT_THAT((*built)[1].protocols, ElementsAre("siemens-s7"));
}

TEST(DriverRegistryTest, DisabledDevicesAreSkippedWhateverTheirProtocol) {
  Calls calls;
  TestEntry modbus(calls.Make("modbus"), Addressing::kRegister, {"modbus-tcp"});
  auto built =
      BuildAll(With({Dev("a", "modbus-tcp", false), Dev("b", "no-such-protocol", false)}), {});
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_THAT(*built, IsEmpty());
  EXPECT_THAT(calls.devices, IsEmpty());
}

TEST(DriverRegistryTest, UnknownProtocolFailsBeforeAnyFactoryRuns) {
  Calls calls;
  TestEntry modbus(calls.Make("modbus"), Addressing::kRegister,
                   {"modbus-tcp", "modbus-rtu", "modbus-ascii"});
  TestEntry pccc(calls.Make("pccc"), Addressing::kText, {"ab-pccc"});
  TestEntry cip(calls.Make("cip"), Addressing::kText, {"allen-bradley-cip"});

  auto built = BuildAll(With({Dev("a", "modbus-tcp"), Dev("b", "bogus-proto")}), {});
  ASSERT_FALSE(built);
  // Only this test's entries are registered in this program.
  EXPECT_EQ(built.error().Message(),
            "no driver for protocol \"bogus-proto\"; this runtime polls [ab-pccc "
            "allen-bradley-cip modbus-ascii modbus-rtu modbus-tcp]");
  EXPECT_THAT(calls.devices, IsEmpty());
}

TEST(DriverRegistryTest, AFailingFactoryClosesWhatWasBuiltAndReturnsItsErrorUnchanged) {
  Calls calls;
  TestEntry one(calls.Make("one"), Addressing::kText, {"proto-one"});
  TestEntry two(calls.Make("two"), Addressing::kText, {"proto-two"});
  TestEntry three(calls.Make("three", /*fail=*/true), Addressing::kText, {"proto-three"});
  TestEntry four(calls.Make("four"), Addressing::kText, {"proto-four"});

  auto built = BuildAll(With({Dev("d4", "proto-four"), Dev("d3", "proto-three"),
                              Dev("d2", "proto-two"), Dev("d1", "proto-one")}),
                        {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Message(), "three: tag \"x\" has no address");
  EXPECT_TRUE(base::Is(built.error(), Calls::kOwn));
  EXPECT_THAT(calls.closed, ElementsAre("one", "two"));
  EXPECT_EQ(calls.devices.size(), 3u);  // the fourth factory never ran
}

TEST(DriverRegistryTest, Queries) {
  Calls calls;
  {
    TestEntry modbus(calls.Make("m"), Addressing::kRegister, {"modbus-tcp", "modbus-rtu"});
    TestEntry fins(calls.Make("f"), Addressing::kText, {"omron-fins"});
    TestEntry api(calls.Make("l"), Addressing::kText, {"local-api"}, /*eventDriven=*/true);

    EXPECT_THAT(Protocols(), ElementsAre("local-api", "modbus-rtu", "modbus-tcp", "omron-fins"));
    EXPECT_EQ(AddressingOf("omron-fins"), Addressing::kText);
    EXPECT_EQ(AddressingOf("modbus-rtu"), Addressing::kRegister);
    EXPECT_TRUE(Supported("modbus-rtu"));
    EXPECT_TRUE(EventDriven("local-api"));
    EXPECT_FALSE(EventDriven("omron-fins"));
  }
  // Unregistered ids answer register addressing, false and false; never an error.
  EXPECT_EQ(AddressingOf("omron-fins"), Addressing::kRegister);
  EXPECT_FALSE(Supported("omron-fins"));
  EXPECT_FALSE(EventDriven("local-api"));
  EXPECT_THAT(Protocols(), IsEmpty());
}

// Tests hide what the program registered and may serve the id themselves meanwhile; the program's
// entry is back, with its addressing, once the guards end.
TEST(DriverRegistryTest, HiddenIdsComeBackWhenTheGuardEnds) {
  Calls calls;
  TestEntry program(calls.Make("program"), Addressing::kRegister, {"hidden-a", "hidden-b"});
  {
    HiddenForTest hidden({"hidden-a", "never-registered"});
    EXPECT_FALSE(Supported("hidden-a"));
    EXPECT_TRUE(Supported("hidden-b"));
    EXPECT_FALSE(BuildAll(With({Dev("a", "hidden-a")}), {}));
    {
      TestEntry own(calls.Make("own"), Addressing::kText, {"hidden-a"});
      EXPECT_EQ(AddressingOf("hidden-a"), Addressing::kText);
    }
    EXPECT_FALSE(Supported("hidden-a"));
  }
  EXPECT_THAT(Protocols(), ElementsAre("hidden-a", "hidden-b"));
  EXPECT_EQ(AddressingOf("hidden-a"), Addressing::kRegister);
  ASSERT_TRUE(BuildAll(With({Dev("a", "hidden-a")}), {}));
  EXPECT_THAT(calls.devices, ElementsAre(ElementsAre("a")));
}

// A protocol's run service files a new object in the services of every run; an id nobody
// registered takes none.
TEST(DriverRegistryTest, RunServicesAreFiledAnewForEveryRun) {
  struct Shared {};
  Calls calls;
  TestEntry entry(calls.Make("shared"), Addressing::kText, {"with-shared"});
  ASSERT_TRUE(AddRunService("with-shared", [](Services& s) { s.Put(std::make_shared<Shared>()); }));
  EXPECT_FALSE(AddRunService("never-registered", [](Services&) {}));
  EXPECT_FALSE(AddRunService("with-shared", nullptr));

  Services first;
  Services second;
  FileRunServices(first);
  FileRunServices(second);
  ASSERT_NE(first.Get<Shared>(), nullptr);
  ASSERT_NE(second.Get<Shared>(), nullptr);
  EXPECT_NE(first.Get<Shared>(), second.Get<Shared>());
}

TEST(DriverRegistryTest, AnIdIsTakenOnce) {
  Calls calls;
  TestEntry held(calls.Make("x"), Addressing::kText, {"taken-a", "taken-b"});
  auto again = RegisterWith(calls.Make("y"), Addressing::kText, {"taken-b"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "protocol \"taken-b\" is registered twice");
  // A refused entry leaves none of its ids behind.
  EXPECT_FALSE(RegisterWith(calls.Make("z"), Addressing::kText, {"fresh-id", "taken-a"}));
  EXPECT_FALSE(Supported("fresh-id"));
  EXPECT_FALSE(RegisterWith(calls.Make("z"), Addressing::kText, {}));
  EXPECT_FALSE(RegisterWith(nullptr, Addressing::kText, {"fresh-id"}));
  EXPECT_FALSE(Supported("fresh-id"));

  // From a static initialiser the refusal stops the program before its entry runs.
  EXPECT_DEATH(base::MustRegister(RegisterWith(calls.Make("y"), Addressing::kText, {"taken-a"})),
               "start-up: protocol \"taken-a\" is registered twice");

  ASSERT_TRUE(MarkEventDriven({"taken-a"}));
  EXPECT_TRUE(EventDriven("taken-a"));
  EXPECT_FALSE(MarkEventDriven({"never-registered"}));  // a misspelt id shows at start-up
}

// A driver that reads each device's settings into its own record before it is made.
struct LinkConfig {
  std::string host;
  std::int64_t port = 0;
};

TEST(DriverRegistryTest, TypedKindReadsEachDeviceOnceBeforeTheDriverIsMade) {
  std::vector<std::string> made;
  std::vector<std::string> closed;
  TestEntry typed(
      TypedFactory(DriverKind<LinkConfig>{
          .parse = [](const project::Device& d) -> base::Result<LinkConfig> {
            if (d.host.empty()) return base::Fail("typed: host is required");
            return LinkConfig{d.host, d.port == 0 ? 4000 : d.port};
          },
          .make = [&](const project::Project&, std::vector<Configured<LinkConfig>> devices,
                      const Deps&) -> base::Result<std::unique_ptr<Driver>> {
            for (const auto& c : devices) {
              made.push_back(c.device.name + " " + c.config.host + ":" +
                             std::to_string(c.config.port));
            }
            return std::make_unique<FakeDriver>("typed", &closed);
          }}),
      Addressing::kText, {"typed-a", "typed-b"});

  // The ids are held by the entry above, so registering the kind for good is refused.
  EXPECT_FALSE(RegisterWith(DriverKind<LinkConfig>{
      .protocols = {"typed-a"},
      .parse = [](const project::Device&) -> base::Result<LinkConfig> { return LinkConfig{}; },
      .make = [](const project::Project&, std::vector<Configured<LinkConfig>>,
                 const Deps&) -> base::Result<std::unique_ptr<Driver>> { return nullptr; }}));

  // A kind that cannot read or make is refused at registration.
  EXPECT_FALSE(RegisterWith(DriverKind<LinkConfig>{
      .protocols = {"typed-no-make"},
      .parse = [](const project::Device&) -> base::Result<LinkConfig> { return LinkConfig{}; }}));
  EXPECT_FALSE(Supported("typed-no-make"));

  project::Device a = Dev("a", "typed-a");
  a.host = "10.0.0.1";
  project::Device b = Dev("b", "typed-b");
  b.host = "10.0.0.2";
  b.port = 9600;
  auto built = BuildAll(With({b, a}), {});
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_THAT(made, ElementsAre("a 10.0.0.1:4000", "b 10.0.0.2:9600"));

  made.clear();
  auto failed = BuildAll(With({a, Dev("Press \"7\"", "typed-b")}), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "device \"Press \\\"7\\\"\": typed: host is required");
  EXPECT_THAT(made, IsEmpty());
}

TEST(DriverRegistryTest, WritesNeedWriterAndCanWrite) {
  struct ReadOnly : FakeDriver, Writer {
    using FakeDriver::FakeDriver;
    base::Status Write(const base::Context&, const WriteRequest&) override { return {}; }
    bool CanWrite() const override { return false; }
  };
  struct Writing : FakeDriver, Writer {
    using FakeDriver::FakeDriver;
    base::Status Write(const base::Context&, const WriteRequest&) override { return {}; }
  };
  std::vector<std::string> closed;
  FakeDriver plain("p", &closed);
  ReadOnly ro("r", &closed);
  Writing w("w", &closed);
  EXPECT_FALSE(Writes(plain));
  EXPECT_FALSE(Writes(ro));
  EXPECT_TRUE(Writes(w));
}

TEST(DriverRegistryTest, ReadOnlyIsFoundByKindThroughTheWrap) {
  base::Error err =
      base::Error::Wrap("read-only: input registers are read-only on Modbus", ReadOnlyError());
  EXPECT_TRUE(base::Is(err, kReadOnly));
  EXPECT_FALSE(base::Is(base::Error("read-only"), kReadOnly));  // the text alone is not the kind
}

}  // namespace
}  // namespace tarveloquin::sources

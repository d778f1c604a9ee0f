#include "sources/polled.hpp"
#include "sources/polled_fixture.hpp"

namespace tarveloquin::sources {
namespace {

using namespace polled_fixture;  // NOLINT: the fixture's helpers

TEST_F(PolledTest, WritesGoToTheCurrentConnectionAndNeverConnect) {
  LineServer server;
  server.Answer("x", "OK 0001");
  project_.tags = {MakeTag("a", "x")};
  project::Tag disabled = MakeTag("z", "zz");
  proto_.port = server.Port();
  Build();
  auto* writer = dynamic_cast<Writer*>(driver_.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->CanWrite());

  WriteRequest req{project_.tags[0], base::Json(5), {5}};
  auto st = writer->Write(base::Context(), req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "device Dev1 is not connected");
  EXPECT_EQ(proto_.dials, 0);

  Start();
  RestAfter(1);
  ASSERT_TRUE(writer->Write(base::Context(), req));
  // A tag the poller does not read is parsed for the write.
  ASSERT_TRUE(writer->Write(base::Context(), WriteRequest{disabled, base::Json(1), {1}}));
  EXPECT_EQ(server.Writes(), (std::vector<std::string>{"W x 0005", "W zz 0001"}));
  EXPECT_EQ(Status().requests, 3u);
  EXPECT_EQ(Status().success, 3u);

  struct Case {
    std::string device, path, want;
  };
  for (const Case& c : {Case{"d9", "x", "device \"d9\" is not polled by this driver"},
                        Case{"d1", "bad", "no such area"}}) {
    auto r =
        writer->Write(base::Context(),
                      WriteRequest{MakeTag("q", c.path, "uint16", c.device), base::Json(1), {1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A test of a device goes over the connection the rounds hold, under their lock: no second dial,
// nothing emitted, one request per tag. A driver never started connects once for its test; a
// started one whose link is down answers that without dialling.
TEST_F(PolledTest, TestsUseTheRoundsConnectionAndEmitNothing) {
  LineServer server;
  server.Answer("x", "OK 0007");
  server.Answer("y", "ERR no such point");
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  Build();
  Tester* tester = TesterOf(*driver_);
  ASSERT_NE(tester, nullptr);
  EXPECT_TRUE(tester->Tests("d1"));
  EXPECT_FALSE(tester->Tests("d9"));

  auto check = [&](const std::vector<tags::Value>& got) {
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].quality, tags::kGood);
    EXPECT_EQ(got[0].value, tags::AnyValue(7.0));
    EXPECT_EQ(got[0].raw, std::vector<std::uint16_t>{7});
    EXPECT_EQ(got[1].quality, tags::kBad);
    EXPECT_EQ(got[1].error, "no such point");
    EXPECT_EQ(got[2].quality, tags::kConfigError);
    EXPECT_EQ(got[2].error, "device \"Dev1\" tag \"Tc\": no such area");
  };
  const std::vector<project::Tag> asked = {MakeTag("a", "x"), MakeTag("b", "y"),
                                           MakeTag("c", "bad")};
  // Not started: the test connects.
  check(tester->TestRead(base::Context(), "d1", asked));
  EXPECT_EQ(proto_.dials, 1);
  // Started: the rounds take the link the test made, and the test uses theirs.
  Start();
  RestAfter(1);
  const int reads = server.Requests("R");
  check(tester->TestRead(base::Context(), "d1", asked));
  EXPECT_EQ(server.Requests("R"), reads + 2);
  EXPECT_EQ(proto_.dials, 1);
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_TRUE(rec_.Of("b").empty());
  EXPECT_TRUE(rec_.Of("c").empty());
  auto wrong = tester->TestRead(base::Context(), "d9", {MakeTag("a", "x", "uint16", "d9")});
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].error, "device \"d9\" is not polled by this driver");

  // The link goes down: the next test says so and leaves the reconnecting to the rounds.
  driver_->Close();
  driver_.reset();
  proto_.port = ClosedPort();
  proto_.dials = 0;
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().state == device::kStateError; }));
  const int dials = proto_.dials;
  auto down = TesterOf(*driver_)->TestRead(base::Context(), "d1", {MakeTag("a", "x")});
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].quality, tags::kDisconnected);
  EXPECT_TRUE(down[0].error.starts_with("device \"Dev1\" is not connected: ")) << down[0].error;
  EXPECT_EQ(proto_.dials, dials);
  auto probed = TesterOf(*driver_)->Probe(base::Context(), "d1");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(base::IsLostConnection(probed.error())) << probed.error().Message();
}

// Without a tag a test makes the protocol's request that needs none, takes the link's own
// handshake where connecting is an exchange and the test made it, and otherwise says it cannot
// check the device: a link the run holds answered someone else, maybe long ago.
TEST_F(PolledTest, AProbeIsARequestOrTheHandshakeOrNothing) {
  LineServer server;
  server.Answer("S", "OK 0001");
  proto_.port = server.Port();
  struct Case {
    bool probes, connectAnswers, running;
    std::string what;  // "-": no check without a tag
    int requests;
  };
  for (const Case& c :
       {Case{true, false, false, "status of Dev1", 1}, Case{false, true, false, "", 0},
        Case{false, false, false, "-", 0}, Case{true, true, false, "", 0},
        Case{true, true, true, "status of Dev1", 1}, Case{false, true, true, "-", 0}}) {
    SCOPED_TRACE(fmt::format("{} running {}", c.what, c.running));
    proto_.probes = c.probes;
    proto_.connectAnswers = c.connectAnswers;
    const int before = server.Requests("R");
    Build();
    if (c.running) {
      Start();
      ASSERT_TRUE(WaitUntil([&] { return Status().state == device::kStateConnected; }));
    }
    auto probed = TesterOf(*driver_)->Probe(base::Context(), "d1");
    if (c.what == "-") {
      ASSERT_FALSE(probed);
      EXPECT_TRUE(base::Is(probed.error(), kNoProbe));
      EXPECT_EQ(probed.error().Message(),
                "line has no request that checks a device without one of its tags");
    } else {
      ASSERT_TRUE(probed) << probed.error().Message();
      EXPECT_EQ(probed->what, c.what);
    }
    EXPECT_EQ(server.Requests("R") - before, c.requests);
    driver_->Close();
  }
}

// A test behind a round that waits on a silent device says so, with how long the device has
// been silent, rather than a bare deadline of its own.
TEST_F(PolledTest, ATestBehindAWaitingRoundSaysTheDeviceIsBeingRead) {
  LineServer server;
  server.Answer("x", "HANG");
  server.Answer("S", "OK 0001");
  devices_[0].limits.timeoutMs = 60000;
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  proto_.probes = true;
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Requests("R") == 1; }));
  const base::Context within = base::Context().WithTimeout(milliseconds(1200));
  auto probed = TesterOf(*driver_)->Probe(within, "d1");
  ASSERT_FALSE(probed);
  EXPECT_TRUE(base::IsTimeout(probed.error()));
  EXPECT_EQ(probed.error().Message(), "the device is being read; it has not answered for 1 s");
  const base::Context again = base::Context().WithTimeout(milliseconds(300));
  auto read = TesterOf(*driver_)->TestRead(again, "d1", {MakeTag("a", "x")});
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].quality, tags::kTimeout);
  EXPECT_TRUE(read[0].error.starts_with("the device is being read; it has not answered for "))
      << read[0].error;
  driver_->Close();
}

// A protocol whose reads may answer from what its link keeps has a test read of its own, which
// asks the device; the rounds keep their read.
TEST_F(PolledTest, ATestReadAsksTheDeviceWhereTheProtocolSaysHow) {
  LineServer server;
  server.Answer("x", "OK 0005");
  server.Answer("fresh-x", "OK 0006");
  proto_.port = server.Port();
  project_.tags = {MakeTag("a", "x")};
  auto spec = proto_.Spec();
  spec.testRead = [](const base::Context& ctx, Conn& c,
                     const std::string& a) -> base::Result<Reading> {
    auto line = static_cast<LineConn&>(c).Exchange(ctx, "R fresh-" + a);
    if (!line) return std::unexpected(line.error());
    return WordsOf(*line);
  };
  Deps deps;
  auto built = NewPolled(spec, project_, ConfigureLine(devices_), deps);
  ASSERT_TRUE(built) << built.error().Message();
  driver_ = std::move(*built);
  auto got = TesterOf(*driver_)->TestRead(base::Context(), "d1", project_.tags);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, tags::AnyValue(6.0));
  driver_->Start(base::Context(), rec_.EmitFn());
  ASSERT_TRUE(WaitUntil([&] { return !rec_.Of("a").empty(); }));
  EXPECT_EQ(rec_.Of("a").front().value, tags::AnyValue(5.0));
  driver_->Close();
}

TEST_F(PolledTest, ReadOnlyProtocolRefusesWrites) {
  project_.tags = {MakeTag("a", "x")};
  Build(false);
  auto* writer = dynamic_cast<Writer*>(driver_.get());
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(Writes(*driver_));
  auto st = writer->Write(base::Context(), WriteRequest{project_.tags[0], base::Json(1), {1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "line is read-only in this runtime");
}

TEST_F(PolledTest, BuildKeepsPolledTagsAndFailsOnAnAddress) {
  project::Tag calc = MakeTag("calc", "x");
  calc.expression = "1+1";
  project::Tag off = MakeTag("off", "bad");
  off.enabled = false;
  project_.tags = {MakeTag("a", "x"), calc, off, MakeTag("o", "x", "uint16", "other")};
  devices_.push_back(MakeDevice("d2"));
  Build();
  auto s = driver_->Status();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].tags, 1);
  EXPECT_EQ(s[0].state, "disconnected");
  EXPECT_EQ(s[1].deviceId, "d2");
  EXPECT_EQ(s[1].tags, 0);

  project_.tags.push_back(MakeTag("t9", "bad"));
  Deps deps;
  auto r = NewPolled(proto_.Spec(), project_, ConfigureLine(devices_), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "device \"Dev1\" tag \"Tt9\": no such area");
}

TEST_F(PolledTest, CloseReturnsPromptlyWhileADeviceNeverAnswers) {
  LineServer server;
  server.Answer("x", "HANG");
  devices_[0].limits.timeoutMs = 60000;
  project_.tags = {MakeTag("a", "x")};
  proto_.port = server.Port();
  Build();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Status().requests == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  driver_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(1));
  EXPECT_EQ(rec_.Of("a").size(), 0u);  // a read cut short by the stop is not reported
  EXPECT_EQ(Status().errors, 0u);
}

// A connection with no lock of its own, as a protocol may write it: it notes every call and
// whether two calls were ever inside it at once. The first read holds on until a write has
// reached the protocol or 300 ms have passed, so a write that does not wait for the read lands
// inside it.
struct OverlapProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool reading = false;       // the first read is under way
  bool writeReached = false;  // the protocol's write was called
  std::vector<std::string> calls;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};

  void Enter(std::string call) {
    if (inside.fetch_add(1) > 0) ++overlaps;
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  void Leave() { inside.fetch_sub(1); }
};

class OverlapConn final : public Conn {
 public:
  explicit OverlapConn(OverlapProbe& probe) : probe_(probe) {}
  void Close() override {
    probe_.Enter("close");
    probe_.Leave();
  }
  base::Status Connect(const base::Context&) override { return {}; }
  bool Connected() override {
    probe_.Enter("connected");
    probe_.Leave();
    return true;
  }

 private:
  OverlapProbe& probe_;
};

TEST(PolledConnLockTest, AWriteWaitsForTheReadInProgress) {
  OverlapProbe probe;
  PolledSpec<int, std::string> spec;
  spec.name = "probe";
  spec.dial = [&](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<OverlapConn>(probe);
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [&](const base::Context&, Conn&, const std::string&) -> base::Result<Reading> {
    probe.Enter("read");
    {
      std::unique_lock lock(probe.mu);
      if (!probe.reading) {
        probe.reading = true;
        probe.cv.notify_all();
        probe.cv.wait_for(lock, milliseconds(300), [&] { return probe.writeReached; });
      }
    }
    probe.Leave();
    return 7;
  };
  spec.write = [&](const base::Context&, Conn&, const std::string&,
                   const WriteRequest&) -> base::Status {
    probe.Enter("write");
    {
      std::lock_guard lock(probe.mu);
      probe.writeReached = true;
      probe.cv.notify_all();
    }
    probe.Leave();
    return {};
  };

  base::FakeClock clock;
  project::Project project;
  project.tags = {MakeTag("a", "x")};
  Deps deps;
  deps.clock = &clock;
  auto made = NewPolled(spec, project, {Configured<int>{MakeDevice(), 0}}, deps);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Driver> driver = std::move(*made);
  driver->Start(base::Context(), [](tags::Value) {});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(probe.mu);
    return probe.reading;
  }));

  auto* writer = dynamic_cast<Writer*>(driver.get());
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->Write(base::Context(), WriteRequest{project.tags[0], base::Json(1), {1}}));
  driver->Close();

  EXPECT_EQ(probe.overlaps, 0);
  std::lock_guard lock(probe.mu);
  auto read = std::find(probe.calls.begin(), probe.calls.end(), "read");
  auto write = std::find(probe.calls.begin(), probe.calls.end(), "write");
  EXPECT_LT(read, write);
}

// A read that hangs on a dead device holds the connection until the poller stops. A write queued
// behind it gives up at its own deadline without reaching the protocol, and Close still returns.
TEST(PolledConnLockTest, AWriteBehindAHungReadEndsAtItsDeadline) {
  OverlapProbe probe;
  std::atomic<bool> reading{false};
  PolledSpec<int, std::string> spec;
  spec.name = "probe";
  spec.dial = [&](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<OverlapConn>(probe);
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [&](const base::Context& ctx, Conn&, const std::string&) -> base::Result<Reading> {
    reading = true;
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait(lock, ctx.Token(), [] { return false; });
    return base::Fail("no answer");
  };
  spec.write = [&](const base::Context&, Conn&, const std::string&,
                   const WriteRequest&) -> base::Status {
    probe.Enter("write");
    probe.Leave();
    return {};
  };

  base::FakeClock clock;
  project::Project project;
  project.tags = {MakeTag("a", "x")};
  Deps deps;
  deps.clock = &clock;
  auto made = NewPolled(spec, project, {Configured<int>{MakeDevice(), 0}}, deps);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Driver> driver = std::move(*made);
  driver->Start(base::Context(), [](tags::Value) {});
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));

  auto* writer = dynamic_cast<Writer*>(driver.get());
  ASSERT_NE(writer, nullptr);
  auto written = std::async(std::launch::async, [&] {
    return writer->Write(base::Context().WithTimeout(milliseconds(50)),
                         WriteRequest{project.tags[0], base::Json(1), {1}});
  });
  const bool ended = written.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  driver->Close();  // ends the read, and with it a write still waiting
  ASSERT_TRUE(ended) << "the write waited past its deadline";
  base::Status st = written.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
  std::lock_guard lock(probe.mu);
  EXPECT_EQ(std::count(probe.calls.begin(), probe.calls.end(), "write"), 0);
}

// Both forms of a reading: a finished value is used as it is, whatever the tag's data type, and
// carries no raw words; registers are decoded by the tag's data type and kept as raw words, and
// registers that do not decode give CONFIG_ERROR.
TEST(PolledReadingTest, ValuesAreKeptAndRegistersDecoded) {
  struct Case {
    std::string path;
    std::string dataType;
    Reading reading;
    std::string_view quality;
    tags::AnyValue value;
    std::vector<std::uint16_t> raw;
  };
  const std::vector<Case> cases = {
      {"number", "int16", Reading(21.5), tags::kGood, tags::AnyValue(21.5), {}},
      {"text", "float32", Reading(std::string("on")), tags::kGood, tags::AnyValue("on"), {}},
      {"huge",
       "uint16",
       Reading(std::uint64_t{18446744073709551615u}),
       tags::kGood,
       tags::AnyValue(std::uint64_t{18446744073709551615u}),
       {}},
      {"float",
       "float32",
       Reading(std::vector<std::uint16_t>{0x4148, 0x0000}),
       tags::kGood,
       tags::AnyValue(12.5),
       {0x4148, 0x0000}},
      {"short",
       "int32",
       Reading(std::vector<std::uint16_t>{0x0001}),
       tags::kConfigError,
       tags::AnyValue(),
       {0x0001}},
  };
  OverlapProbe probe;
  PolledSpec<int, std::string> spec;
  spec.name = "forms";
  spec.dial = [&](const Configured<int>&) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<OverlapConn>(probe);
  };
  spec.parse = [](const project::Tag& t) -> base::Result<std::string> { return t.source.path; };
  spec.read = [&](const base::Context&, Conn&, const std::string& path) -> base::Result<Reading> {
    for (const Case& c : cases) {
      if (c.path == path) return c.reading;
    }
    return base::Fail("no such path");
  };

  base::FakeClock clock;
  project::Project project;
  for (const Case& c : cases) project.tags.push_back(MakeTag(c.path, c.path, c.dataType));
  Deps deps;
  deps.clock = &clock;
  auto made = NewPolled(spec, project, {Configured<int>{MakeDevice(), 0}}, deps);
  ASSERT_TRUE(made) << made.error().Message();
  std::mutex mu;
  std::map<std::string, tags::Value> seen;
  (*made)->Start(base::Context(), [&](tags::Value v) {
    std::lock_guard lock(mu);
    seen.try_emplace(v.tagId, std::move(v));
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == cases.size();
  }));
  (*made)->Close();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const tags::Value& v = seen.at(c.path);
    EXPECT_EQ(v.quality, c.quality) << v.error;
    if (c.quality == tags::kGood) {
      EXPECT_EQ(v.value, c.value);
    }
    EXPECT_EQ(v.raw, c.raw);
  }
}

}  // namespace
}  // namespace tarveloquin::sources

// The register scanner against a device in memory in each mode, and one run against pymodbus.
#include "protocols/modbus/scanner.hpp"

#include <gtest/gtest.h>

#include "protocols/modbus/fake_device.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint16_t> Values(int from, int n) {
  std::vector<std::uint16_t> out;
  for (int a = from; a < from + n; ++a) out.push_back(static_cast<std::uint16_t>(1000 + a));
  return out;
}

ScanBlock Ok(int start, int count) { return {start, count, "ok", 0, Values(start, count)}; }
ScanBlock Refused(int start, int count, int code = 2) {
  return {start, count, "illegal-address", code, {}};
}

class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() : manager_(clock_, device_.Links()) {
    bus_ = *manager_.Acquire({.protocol = "modbus-tcp", .host = "plc", .port = 502});
  }
  ~ScannerTest() override { manager_.Release(bus_); }

  // Holding registers 0..n-1 hold 1000 + address; the rest answer exception 02.
  void Holding(int n) {
    device_.holding.clear();
    for (int a = 0; a < n; ++a) device_.holding[a] = static_cast<std::uint16_t>(1000 + a);
  }

  ScanResult Run(ScanConfig cfg, const base::Context& ctx = {}) {
    device_.ClearRequests();
    records_.clear();
    return Scan(ctx, *bus_, cfg, 0ms,
                [this](int start, int count, std::string_view status, int, const auto&,
                       const ScanProgress& p) {
                  records_.push_back({start, count, std::string(status), p});
                  if (onRecord_) onRecord_();
                });
  }

  struct Recorded {
    int start, count;
    std::string status;
    ScanProgress progress;
  };

  base::FakeClock clock_;
  testing::FakeDevice device_;
  Manager manager_;
  std::shared_ptr<Bus> bus_;
  std::vector<Recorded> records_;
  std::function<void()> onRecord_;
};

TEST_F(ScannerTest, WorkedExampleInEveryMode) {
  struct Case {
    std::string mode;
    int readable;  // holding registers 0..readable-1 exist
    std::vector<ScanBlock> blocks;
    std::int64_t requests;
  };
  const std::vector<Case> cases = {
      // 1 + 5 + 25 range reads, 23 probes of the first register of a refused range of 5, and
      // the border pass reads register 10 once more.
      {"balanced", 10, {Ok(0, 10), Refused(10, 115)}, 1 + 5 + 25 + 23 + 1},
      {"Deep", 10, {Ok(0, 10), Refused(10, 115)}, 55},
      {"", 10, {Ok(0, 10), Refused(10, 115)}, 55},
      // Every refused range of 5 is read register by register; no border pass.
      {"deep", 10, {Ok(0, 10), Refused(10, 115)}, 1 + 5 + 25 + 23 * 5},
      // Split once into ranges of 25; none is wholly readable, so no border to walk.
      {"quick", 10, {Refused(0, 125)}, 1 + 5},
      {"balanced", 30, {Ok(0, 30), Refused(30, 95)}, 1 + 5 + (5 + 4) + 3 * (5 + 5) + 1},
      {"deep", 30, {Ok(0, 30), Refused(30, 95)}, 1 + 5 + 5 + 4 * 5 + 15 + 15 * 5},
      // The border pass walks up from 25 (the first refused range of 25) one register at a
      // time until 30 refuses.
      {"quick", 30, {Ok(0, 30), Refused(30, 95)}, 1 + 5 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.readable));
    Holding(c.readable);
    ScanResult r = Run({.registerType = "holding",
                        .start = 0,
                        .end = 124,
                        .batchSize = 125,
                        .timeoutMs = 1000,
                        .mode = c.mode,
                        .unitId = 1});
    EXPECT_FALSE(r.error) << r.error->msg;
    EXPECT_EQ(r.blocks, c.blocks);
    EXPECT_EQ(r.progress, (ScanProgress{.total = 125,
                                        .done = 125,
                                        .valid = c.blocks.size() > 1 ? c.readable : 0,
                                        .requests = c.requests,
                                        .timeouts = 0}));
    EXPECT_EQ(static_cast<std::int64_t>(device_.Requests().size()), c.requests);
    for (const auto& rec : records_) EXPECT_LE(rec.progress.done, rec.progress.total);
  }
  // The balanced border pass reads register 10 once more, last.
  Holding(10);
  Run({.registerType = "holding", .end = 124, .batchSize = 125, .unitId = 1});
  EXPECT_EQ(device_.Requests().back(), (testing::Request{1, 3, 10, 1}));
}

TEST_F(ScannerTest, RefusedConfigurationsSendNothing) {
  struct Case {
    ScanConfig cfg;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{.registerType = "holding-register", .end = 5},
       "unknown register type \"holding-register\""},
      {{.registerType = "Holding", .end = 5}, "unknown register type \"Holding\""},
      {{.registerType = "coil", .start = -1, .end = 5}, "address range must be within 0-65535"},
      {{.registerType = "coil", .start = 0, .end = 65536}, "address range must be within 0-65535"},
      {{.registerType = "coil", .start = 6, .end = 5}, "address range must be within 0-65535"},
  };
  for (const auto& c : cases) {
    ScanResult r = Run(c.cfg);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ErrorKind::kInvalid);
    EXPECT_EQ(r.error->msg, c.message);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.progress, ScanProgress{});
  }
  EXPECT_TRUE(device_.Requests().empty());
}

TEST_F(ScannerTest, ClampsBatchAndRetries) {
  Holding(300);
  for (int a = 0; a < 5000; ++a) device_.coils[a] = static_cast<std::uint16_t>(a % 2);
  struct Case {
    ScanConfig cfg;
    std::vector<int> quantities;  // of the requests sent
  };
  const std::vector<Case> cases = {
      {{.registerType = "holding", .end = 2, .batchSize = 0}, {1, 1, 1}},
      {{.registerType = "holding", .end = 2, .batchSize = -4}, {1, 1, 1}},
      {{.registerType = "holding", .end = 249, .batchSize = 500}, {125, 125}},
      {{.registerType = "coil", .end = 4999, .batchSize = 5000}, {2000, 2000, 1000}},
  };
  for (const auto& c : cases) {
    ScanResult r = Run(c.cfg);
    ASSERT_FALSE(r.error) << r.error->msg;
    std::vector<int> quantities;
    for (const auto& req : device_.Requests()) quantities.push_back(req.quantity);
    EXPECT_EQ(quantities, c.quantities);
    EXPECT_EQ(r.blocks.size(), 1u);
  }
  // Retries reach the bus held to 0..5: a silent device gets 1 + retries attempts per request.
  device_.FailAll(Error{ErrorKind::kTimeout, 0, "no response within 50 ms"});
  for (auto [retries, attempts] : {std::pair{9, 6}, {-1, 1}, {2, 3}}) {
    ScanResult r = Run({.registerType = "holding", .end = 0, .retries = retries});
    EXPECT_EQ(static_cast<int>(device_.Requests().size()), attempts) << retries;
    EXPECT_EQ(r.blocks, (std::vector<ScanBlock>{{0, 1, "timeout", 0, {}}}));
    EXPECT_EQ(r.progress.requests, 1);
  }
}

TEST_F(ScannerTest, ExceptionsOtherThanRefusals) {
  Holding(10);
  auto answer = [this](std::uint8_t code) {
    device_.SetHook([code](const testing::Request&) -> std::optional<Result<std::uint8_t>> {
      return Result<std::uint8_t>(code);
    });
  };
  // 03 is a refusal like 02, with its own code.
  answer(0x03);
  ScanResult r = Run({.registerType = "holding", .end = 9, .batchSize = 10, .mode = "quick"});
  EXPECT_EQ(r.blocks, (std::vector<ScanBlock>{Refused(0, 10, 3)}));

  // 04 leaves a batch whole in balanced mode, and is split like a refusal in deep mode.
  answer(0x04);
  r = Run({.registerType = "holding", .end = 9, .batchSize = 10});
  EXPECT_EQ(r.blocks, (std::vector<ScanBlock>{{0, 10, "exception", 4, {}}}));
  EXPECT_EQ(r.progress.requests, 1);
  r = Run({.registerType = "holding", .end = 9, .batchSize = 10, .mode = "deep"});
  EXPECT_EQ(r.blocks, (std::vector<ScanBlock>{{0, 10, "exception", 4, {}}}));
  EXPECT_EQ(r.progress.requests, 1 + 2 + 10);

  // 01 ends the scan at once.
  answer(0x01);
  r = Run({.registerType = "holding", .end = 300, .batchSize = 125});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::kException);
  EXPECT_EQ(r.error->msg, "the device does not support FC03: exception 01 Illegal Function");
  EXPECT_TRUE(r.blocks.empty());
  EXPECT_EQ(r.progress.requests, 1);
}

TEST_F(ScannerTest, ThreeTimeoutsInARowEndTheScan) {
  Holding(10);
  const Error late{ErrorKind::kTimeout, 0, "no response within 50 ms"};
  const Error crc{ErrorKind::kCrc, 0, "CRC mismatch in response"};
  // Addresses 0 and 1 time out, 2 answers, then 3, 4 and 5 fail in a row.
  device_.SetHook([&](const testing::Request& r) -> std::optional<Result<std::uint8_t>> {
    if (r.address == 2 || r.address > 5) return std::nullopt;
    return Result<std::uint8_t>(std::unexpected(r.address == 4 ? crc : late));
  });
  ScanResult r = Run({.registerType = "holding", .end = 9, .batchSize = 1});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::kTimeout);
  EXPECT_EQ(r.error->msg, "scan stopped: the device did not answer 3 requests in a row");
  EXPECT_EQ(r.blocks,
            (std::vector<ScanBlock>{{0, 2, "timeout", 0, {}}, Ok(2, 1), {3, 3, "timeout", 0, {}}}));
  EXPECT_EQ(r.progress,
            (ScanProgress{.total = 10, .done = 6, .valid = 1, .requests = 6, .timeouts = 5}));
}

TEST_F(ScannerTest, CancelKeepsWhatWasLearned) {
  Holding(100);
  base::CancelSource cancel;
  onRecord_ = [&] {
    if (records_.size() == 2) cancel.Cancel();
  };
  ScanResult r = Run({.registerType = "holding", .end = 99, .batchSize = 10}, cancel.Get());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind, ErrorKind::kClosed);
  EXPECT_EQ(r.error->msg, "scan stopped");
  EXPECT_EQ(r.blocks, (std::vector<ScanBlock>{Ok(0, 20)}));
  EXPECT_EQ(r.progress.done, 20);
  EXPECT_EQ(device_.Requests().size(), 2u);
}

TEST(ScannerPeer, SparseMapOfPymodbus) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython,
       (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py")
           .string(),
       "tcp", "--sparse"});
  auto port = peer.ReadLine();
  ASSERT_TRUE(port) << peer.Stderr();
  Manager manager;
  auto bus =
      manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = std::stoi(*port)});
  ASSERT_TRUE(bus);
  ScanResult r =
      Scan({}, **bus,
           {.registerType = "holding", .end = 49, .batchSize = 50, .timeoutMs = 2000, .unitId = 1},
           0ms, nullptr);
  ASSERT_FALSE(r.error) << r.error->msg;
  EXPECT_EQ(r.blocks, (std::vector<ScanBlock>{Ok(0, 10), Refused(10, 10), Ok(20, 5),
                                              Refused(25, 15), Ok(40, 1), Refused(41, 9)}));
  EXPECT_EQ(r.progress.valid, 16);
  EXPECT_EQ(r.progress.done, 50);
  EXPECT_EQ(ToJson(r.blocks[4]).dump(), R"({"start":40,"count":1,"status":"ok","values":[1040]})");
  EXPECT_EQ(ToJson(r.blocks[5]).dump(),
            R"({"start":41,"count":9,"status":"illegal-address","exception":2})");
  manager.Release(*bus);
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus

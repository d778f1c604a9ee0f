// The client and the driver's reads and writes against a real S7 server (node-snap7, from
// tests/s7_peer) on a free port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocols/s7/client.hpp"
#include "protocols/s7/driver.hpp"
#include "sources/polled.hpp"
#include "support/emitted.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

using tarveloquin::testing::Emitted;
using tarveloquin::testing::PolledTag;
using namespace std::chrono_literals;

std::string HexOf(ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

class S7ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "s7_peer";
    if (!std::filesystem::exists(dir / "node_modules" / "node-snap7" / "build" / "Release" /
                                 "node_snap7.node")) {
      GTEST_SKIP() << "node-snap7 is not built (scripts/setup.sh builds it)";
    }
    port_ = tarveloquin::testing::FreePort();
    server_ = std::make_unique<tarveloquin::testing::PeerProcess>(
        std::vector<std::string>{"node", (dir / "peer.js").string(), std::to_string(port_)});
    auto ready = server_->ReadLine();
    ASSERT_EQ(ready, "ready") << server_->Stderr();
    client_ = std::make_unique<Client>(
        Config{.host = "127.0.0.1", .port = static_cast<std::uint16_t>(port_), .timeout = 3s});
  }

  // Bytes of the server's own memory.
  void Set(std::string_view area, int index, int offset, std::string_view hex) {
    ASSERT_TRUE(server_->WriteLine(fmt::format("set {} {} {} {}", area, index, offset, hex)));
    ASSERT_EQ(server_->ReadLine(), "ok");
  }
  std::string Get(std::string_view area, int index, int offset, int length) {
    server_->WriteLine(fmt::format("get {} {} {} {}", area, index, offset, length));
    return server_->ReadLine().value_or("(no answer)");
  }

  int port_ = 0;
  std::unique_ptr<tarveloquin::testing::PeerProcess> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(S7ServerTest, AreasInEveryWidth) {
  struct Case {
    std::string_view peerArea;
    std::string address;
  };
  const Case cases[] = {
      {"DB", "DB1.DBB4"}, {"DB", "DB1.DBW20"}, {"DB", "DB2.DBD8"}, {"MK", "MB10"},
      {"MK", "MW12"},     {"MK", "MD14"},      {"PE", "IB0"},      {"PE", "EW2"},
      {"PE", "ID4"},      {"PA", "QB2"},       {"PA", "AW4"},      {"PA", "QD8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const Addr a = ParseAddr(c.address).value();
    const std::string pattern = std::string("a51234c3").substr(0, 2 * a.size);
    Set(c.peerArea, a.db, a.byte, pattern);
    auto words = ReadTag({}, *client_, a);
    ASSERT_TRUE(words.has_value()) << words.error().Message();
    const std::vector<std::vector<std::uint16_t>> want = {{0x00A5}, {0xA512}, {}, {0xA512, 0x34C3}};
    EXPECT_EQ(*words, want[static_cast<std::size_t>(a.size) - 1]);
    // Written back inverted through the driver's write.
    sources::WriteRequest request;
    for (std::uint16_t w : *words)
      request.words.push_back(a.size == 1 ? 0x5A : static_cast<std::uint16_t>(~w));
    ASSERT_TRUE(WriteTag({}, *client_, a, request).has_value());
    const std::string inverted = std::string("5aedcb3c").substr(0, 2 * a.size);
    EXPECT_EQ(Get(c.peerArea, a.db, a.byte, a.size), inverted);
  }
}

TEST_F(S7ServerTest, BitsReadAndWriteAlone) {
  Set("MK", 0, 10, "f7");  // bit 3 clear, every other bit set
  const Addr m103 = ParseAddr("M10.3").value();
  EXPECT_EQ(ReadTag({}, *client_, m103).value(), std::vector<std::uint16_t>{0});
  sources::WriteRequest on{.value = true, .words = {1}};
  ASSERT_TRUE(WriteTag({}, *client_, m103, on).has_value());
  EXPECT_EQ(Get("MK", 0, 10, 1), "ff");
  EXPECT_EQ(ReadTag({}, *client_, m103).value(), std::vector<std::uint16_t>{1});
  const Addr dbx = ParseAddr("DB1.DBX0.3").value();
  ASSERT_TRUE(WriteTag({}, *client_, dbx, on).has_value());
  EXPECT_EQ(Get("DB", 1, 0, 1), "08");
}

TEST_F(S7ServerTest, TimersAndCounters) {
  ASSERT_TRUE(client_->WriteTC({}, kTimers, 5, {0x1234}).has_value());
  EXPECT_EQ(ReadTag({}, *client_, ParseAddr("T5").value()).value(),
            std::vector<std::uint16_t>{0x1234});
  sources::WriteRequest counter{.words = {0x0042}};
  ASSERT_TRUE(WriteTag({}, *client_, ParseAddr("C3").value(), counter).has_value());
  EXPECT_EQ(ReadTag({}, *client_, ParseAddr("Z3").value()).value(),
            std::vector<std::uint16_t>{0x0042});
  auto many = client_->ReadTC({}, kCounters, 0, 200);
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  // One request for 200 values; the server lays out a read of several counters its own way, so
  // only the count is checked here.
  EXPECT_EQ(many->size(), 200u);
}

TEST_F(S7ServerTest, TwoThousandBytesEachWay) {
  Bytes out(2000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(client_->WriteArea({}, kDataBlocks, 2, 100, out).has_value());
  EXPECT_EQ(Get("DB", 2, 100, 2000), HexOf(out));
  auto back = client_->ReadArea({}, kDataBlocks, 2, 100, 2000);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, out);
  EXPECT_GE(client_->PDUSize(), 240);
}

TEST_F(S7ServerTest, MissingBlockIsAnItemErrorAndStopDisconnects) {
  auto missing = client_->ReadArea({}, kDataBlocks, 3, 0, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "s7: item error 0x0A: object does not exist");
  EXPECT_TRUE(client_->Connected());
  ASSERT_TRUE(server_->WriteLine("stop"));
  ASSERT_EQ(server_->ReadLine(), "stopped");
  auto after = client_->ReadArea({}, kDataBlocks, 1, 0, 2);
  ASSERT_FALSE(after.has_value());
  EXPECT_FALSE(client_->Connected());
}

// The registered kind on the generic poller: values decoded by data type, a write through the
// driver, and DISCONNECTED once the server stops.
TEST_F(S7ServerTest, DriverPollsWritesAndReportsTheStop) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, port_, 1000);
  project::Project project;
  project.tags = {PolledTag("level", "DB1.DBD0", "float32"), PolledTag("run", "M10.3", "bool"),
                  PolledTag("count", "DB1.DBW20", "uint16")};
  const sources::PolledKind<Config, Addr> kind = PolledS7();
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d).value()}};
  sources::Deps deps;
  deps.resolve = [](std::string_view tagId) {
    return tagId == "level" ? sources::TagHandle(0) : sources::TagHandle();
  };
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto run = emitted.Last("run");
    return level && run && level->Number() == 10.0 && run->Number() == 1.0;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{} rack 0 slot 0", port_));
  {
    std::lock_guard lock(emitted.mu);
    EXPECT_GT(emitted.byHandle, 0);  // the resolved tag's readings go by its handle
  }

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[2], .value = 4660, .words = {0x1234}};
  ASSERT_TRUE(writer->Write(base::Context().WithTimeout(5s), request).has_value());
  EXPECT_EQ(Get("DB", 1, 20, 2), "1234");

  ASSERT_TRUE(server_->WriteLine("stop"));
  ASSERT_EQ(server_->ReadLine(), "stopped");
  EXPECT_TRUE(emitted.WaitForQuality("level", tags::kDisconnected));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::s7

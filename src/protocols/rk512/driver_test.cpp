#include "protocols/rk512/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "project/catalogue.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/rk512/test_partner.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;

TEST(Rk512Driver, DeviceSettings) {
  struct ParityCase {
    std::string parity, letter;
  };
  // Only the words "odd" and "none" leave even parity; the single letters do not.
  const ParityCase parities[] = {{"ODD", "O"}, {"None", "N"}, {"even", "E"}, {"", "E"},
                                 {"O", "E"},   {"N", "E"},    {"mark", "E"}};
  for (const ParityCase& c : parities) EXPECT_EQ(ParityLetter(c.parity), c.letter) << c.parity;

  project::Device d;
  d.serialPort = "/dev/ttyS1";
  d.host = "ignored";
  auto c = ConfigOf(d);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->mode, "serial");
  EXPECT_EQ(c->parity, "E");
  EXPECT_EQ(c->timeout, base::Duration(5s));
  const platform::SerialSettings line = SerialSettingsOf(*c);
  EXPECT_EQ(line.baud, 9600);
  EXPECT_EQ(line.dataBits, 8);
  EXPECT_EQ(line.stopBits, 1);
  EXPECT_EQ(LinkOf(d), "/dev/ttyS1");
  d.parity = "odd";
  d.stopBits = 2;
  d.baud = 19200;
  d.limits.timeoutMs = 250;
  c = ConfigOf(d);
  EXPECT_EQ(SerialSettingsOf(*c).parity, platform::Parity::kOdd);
  EXPECT_EQ(SerialSettingsOf(*c).stopBits, 2);
  EXPECT_EQ(SerialSettingsOf(*c).baud, 19200);
  EXPECT_EQ(c->timeout, base::Duration(250ms));
  // A stop bit count the line cannot run is refused, not run as another.
  d.stopBits = 3;
  EXPECT_EQ(ConfigOf(d).error().Message(), "stop bits must be 1 or 2");
  d.stopBits = 1;
  d.dataBits = 9;
  EXPECT_EQ(ConfigOf(d).error().Message(), "data bits must be 5-8");
  d.serialPort = "";
  EXPECT_EQ(ConfigOf(d).error().Message(), "a serial port is required; RK512 has no TCP form");
}

TEST(Rk512Driver, TagReadsAndWritesOnTheLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  project::Device d;
  d.serialPort = pty.Path();
  d.limits.timeoutMs = 1000;
  Client client(ConfigOf(d).value());
  const Item level = ItemOf(PolledTag("level", "DB1.DW10", "float32")).value();
  EXPECT_EQ(level.words, 2);
  std::thread partner([&] {
    TestPartner p(pty);
    // A float32 at DB1.DW10 fetches 2 words from word 10.
    EXPECT_EQ(p.TakeRequest(), EncodeBlock(BuildFetch(1, 1, 10, 2)));
    p.Respond(EncodeBlock(Bytes{0, 0, 0, 0x41, 0x20, 0x00, 0x00}));
    EXPECT_FALSE(p.TakeRequest().empty());
    p.Respond(EncodeBlock(Bytes{0, 0, 0, 0x7F}));
    // After a failed exchange the client waits out the partner's acknowledgement delay.
    EXPECT_FALSE(p.TakeRequest(5s).empty());
    p.Respond(EncodeBlock(Bytes{0, 0, 0}));
    const std::uint8_t data[] = {0x41, 0x20, 0x00, 0x00};
    EXPECT_EQ(p.TakeRequest(5s), EncodeBlock(BuildSend(1, 1, 10, 2, data)));
    p.Respond(EncodeBlock(Bytes{0, 0, 0}));
  });
  base::Context ctx;
  EXPECT_EQ(ReadTag(ctx, client, level).value(), (std::vector<std::uint16_t>{0x4120, 0x0000}));
  // Fewer data bytes than the words asked answer another request: never a value.
  for (std::size_t bytes : {1, 0}) {
    auto shorter = ReadTag(ctx, client, level);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(
        shorter.error().Message(),
        fmt::format("rk512: the response carries {} data bytes, the request asked for 4", bytes));
  }
  sources::WriteRequest ten{.value = 10.0, .words = {0x4120, 0x0000}};
  auto wrote = WriteTag(ctx, client, level, ten);
  EXPECT_TRUE(wrote.has_value()) << wrote.error().Message();
  partner.join();

  struct Case {
    std::vector<std::uint16_t> words;
    std::string error;
  };
  const Case refused[] = {
      {{0x4120},
       "the address is 2 data words wide but the tag's data type gives 1; set the data type to "
       "match"},
      {{1, 2, 3},
       "the address is 2 data words wide but the tag's data type gives 3; set the data type to "
       "match"},
      {{}, "no value to write"},
  };
  for (const Case& c : refused) {
    sources::WriteRequest request{.value = 1, .words = c.words};
    auto got = WriteTag(ctx, client, level, request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// A response block in this link's form, written here rather than by the client's encoder: the
// data with every DLE doubled, DLE ETX, then the XOR of the data (before doubling) XORed with ETX.
Bytes PartnerLineBlock(const Bytes& data) {
  Bytes out;
  std::uint8_t check = 0x03;
  for (std::uint8_t b : data) {
    out.push_back(b);
    if (b == 0x10) out.push_back(0x10);
    check ^= b;
  }
  out.insert(out.end(), {0x10, 0x03, check});
  return out;
}

// A partner of data block 1 answering FETCH and SEND telegrams, each `latency` after its block
// came, until it falls silent.
class Rk512Partner {
 public:
  explicit Rk512Partner(const linkstream::TestPty& pty,
                        std::chrono::milliseconds latency = std::chrono::milliseconds(0))
      : pty_(pty), latency_(latency) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Rk512Partner() {
    done_ = true;
    thread_.join();
  }
  void Set(int word, std::uint16_t value) {
    std::lock_guard lock(mu_);
    words_[word] = value;
  }
  std::uint16_t Get(int word) {
    std::lock_guard lock(mu_);
    return words_[word];
  }
  void FallSilent() { silent_ = true; }

 private:
  void Run() {
    TestPartner p(pty_);
    while (!done_) {
      auto stx = p.Byte(50ms);
      if (stx != kStx || silent_) continue;
      p.Put(kDle);
      Bytes line = p.LineBlock();
      if (line.size() < kTelegramHeader + 3) continue;
      p.Put(kDle);
      Bytes telegram;  // the line without doubling, DLE ETX and the check
      for (std::size_t i = 0; i + 3 < line.size(); ++i) {
        telegram.push_back(line[i]);
        if (line[i] == kDle) ++i;
      }
      const int start = (telegram[5] << 8) | telegram[6];
      const int count = (telegram[7] << 8) | telegram[8];
      Bytes response = {0, 0, 0};
      {
        std::lock_guard lock(mu_);
        for (int i = 0; i < count; ++i) {
          if (telegram[2] == 'S') {
            words_[start + i] =
                static_cast<std::uint16_t>((telegram[9 + 2 * i] << 8) | telegram[10 + 2 * i]);
          } else {
            response.push_back(static_cast<std::uint8_t>(words_[start + i] >> 8));
            response.push_back(static_cast<std::uint8_t>(words_[start + i]));
          }
        }
      }
      std::this_thread::sleep_for(latency_);
      p.Respond(PartnerLineBlock(response));
    }
  }

  const linkstream::TestPty& pty_;
  const std::chrono::milliseconds latency_;
  std::mutex mu_;
  std::map<int, std::uint16_t> words_;
  std::atomic<bool> done_{false}, silent_{false};
  std::thread thread_;
};

// The registered kind on the generic poller over a pseudo terminal: values decoded by data type,
// a write through the driver, and DISCONNECTED once the partner falls silent.
TEST(Rk512Driver, PollsAndWritesThroughThePoller) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Rk512Partner partner(pty);
  partner.Set(10, 0x4120);  // float32 10.0
  partner.Set(11, 0x0000);
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
  d.serialPort = pty.Path();
  project::Project project;
  project.tags = {PolledTag("level", "DB1.DW10", "float32"),
                  PolledTag("count", "DB1.DBW30", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewPolledDriver(PolledRk512(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    return level && level->Number() == 10.0;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path());

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[1], .value = 4660, .words = {0x1234}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(partner.Get(30), 0x1234);

  partner.FallSilent();
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(emitted.mu);
    return std::ranges::any_of(
        emitted.values, [](const tags::Value& v) { return v.quality == tags::kDisconnected; });
  }));
  (*driver)->Close();
}

// Two devices on one port, views of the one partner (3964R is point to point), built as a run
// builds them (the registered driver, the run's services): they take turns on the port's line, so
// neither loses its link and each tag reads its own words.
TEST(Rk512Driver, DevicesOnOnePortShareItsLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Rk512Partner partner(pty, 20ms);
  partner.Set(10, 0x1234);
  partner.Set(20, 0x5678);
  project::Device a = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
  a.serialPort = pty.Path();
  auto line = linkstream::TwoStationsOnOneLine(a, "plc2", 0);
  project::Project project;
  project.devices = project::List<project::Device>(line.devices);
  project.tags = {PolledTag("first", "DB1.DW10", "uint16"),
                  PolledTag("second", "DB1.DW20", "uint16")};
  project.tags[1].source.deviceId = "plc2";
  sources::Deps deps;
  sources::FileRunServices(deps.services);
  auto built = sources::BuildAll(project, deps);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  sources::Driver& driver = *built->front().driver;
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  driver.Start(base::Context(), emitted.Fn());
  auto count = [&](std::string_view id) {
    std::lock_guard lock(emitted.mu);
    return std::ranges::count_if(emitted.values,
                                 [&](const tags::Value& v) { return v.tagId == id; });
  };
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return count("first") >= 10 && count("second") >= 10; }));
  driver.Close();
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    ASSERT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
    EXPECT_EQ(v.Number(), v.tagId == "first" ? 0x1234 : 0x5678) << v.tagId;
  }
}

// The design check refuses the addresses the driver refuses, in the same words.
TEST(Rk512Driver, DescriptionChecksAddresses) {
  auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  ASSERT_TRUE(static_cast<bool>(description->checkAddress));
  EXPECT_TRUE(description->checkAddress(PolledTag("t", "DB1.DW0", "int16")).has_value());
  auto refused = description->checkAddress(PolledTag("t", "M10", "int16"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "rk512: \"M10\" is not a data block address; this driver reads DB only, e.g. DB1.DW0");
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512

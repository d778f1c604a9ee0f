// The driver's parts (settings, addresses, byte order) and the registered kind on the generic
// poller against a station played on a pseudo terminal.
#include "protocols/directnet/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "device/status.hpp"
#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_silent.hpp"
#include "sources/registry.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;

TEST(DirectNetDriver, DeviceSettings) {
  struct Case {
    std::string parity, letter;
  };
  const Case cases[] = {{"EVEN", "E"}, {"even", "E"}, {"NONE", "N"},
                        {"odd", "O"},  {"mark", "O"}, {"", "O"}};
  for (const Case& c : cases) EXPECT_EQ(ParityOf(c.parity), c.letter) << c.parity;

  project::Device d;
  d.serialPort = "COM3";
  d.unitId = 0;
  auto c = ConfigOf(d);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slave, 1);  // station 0 talks to station 1
  EXPECT_EQ(c->dataType, '1');
  EXPECT_EQ(c->timeout, base::Duration(3s));
  EXPECT_EQ(LinkOf(d), "COM3 station 0");
  d.limits.timeoutMs = 250;
  EXPECT_EQ(ConfigOf(d)->timeout, base::Duration(250ms));
}

TEST(DirectNetDriver, TagsCoverTheBytesOfTheirDataType) {
  struct Case {
    std::string path, type;
    int addr, bytes, elem;
  };
  const Case cases[] = {
      {"V2000", "float32", 0x0401, 4, 4},
      {"v1400", "int16", 0x0301, 2, 2},
      {"V0", "uint64", 1, 8, 8},
      {"2000", "bool", 0x0401, 2, 2},
      {"V2000", "no such type", 0x0401, 2, 2},
  };
  for (const Case& c : cases) {
    auto item = ItemOf(PolledTag("t", c.path, c.type));
    ASSERT_TRUE(item) << c.path << ": " << item.error().Message();
    EXPECT_EQ(item->addr, c.addr) << c.path;
    EXPECT_EQ(item->bytes, c.bytes) << c.type;
    EXPECT_EQ(item->elem, c.elem) << c.type;
  }
  auto bad = ItemOf(PolledTag("t", "V2000.5", "int16"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "directnet: \"V2000.5\" is not a valid octal V-memory address");
}

TEST(DirectNetDriver, WritesAreNeverCut) {
  Client client({.serialPort = "/nonexistent/tty"});
  base::Context ctx;
  struct Case {
    std::vector<std::uint16_t> words;
    std::string error;
  };
  const Case cases[] = {
      {{}, "no value to write"},
      {{1}, "the tag is 4 bytes wide but the value gives 2"},
      {{1, 2, 3}, "the tag is 4 bytes wide but the value gives 6"},
  };
  for (const Case& c : cases) {
    sources::WriteRequest request;
    request.words = c.words;
    auto st = WriteTag(ctx, client, {.addr = 0x0401, .bytes = 4, .elem = 4}, request);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_FALSE(client.Connected());
}

// A station 1 answering reads and writes of V-memory (kept as bytes, low byte first).
class DirectNetStation {
 public:
  explicit DirectNetStation(const linkstream::TestPty& pty) : pty_(pty) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DirectNetStation() {
    done_ = true;
    thread_.join();
  }
  void Set(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    for (std::uint8_t b : bytes) mem_[offset++] = b;
  }
  std::vector<std::uint8_t> Get(std::size_t offset, std::size_t n) {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(mem_[offset + i]);
    return out;
  }
  void FallSilent() { silent_ = true; }

 private:
  void Run() {
    const std::string ack(1, static_cast<char>(kAck)), eot(1, static_cast<char>(kEot));
    while (!done_) {
      const std::string enq = pty_.Read(1, 50ms);
      if (enq != "N" || silent_) continue;
      if (pty_.Read(2) != "!\x05") continue;
      pty_.Send(ack);
      const std::string header = pty_.Read(18);
      if (header.size() != 18) continue;
      pty_.Send(ack);
      const bool write = header[3] == '8';
      const int ref = std::stoi(header.substr(5, 4), nullptr, 16);
      const int chars = std::stoi(header.substr(9, 2), nullptr, 16) * 256 +
                        std::stoi(header.substr(11, 2), nullptr, 16);
      const std::size_t offset = static_cast<std::size_t>(ref - 1) * 2;
      const std::size_t n = static_cast<std::size_t>(chars) / 2;
      if (write) {
        const std::string block = pty_.Read(static_cast<std::size_t>(chars) + 4);
        auto parsed = ParseDataBlock(Bytes(block.begin(), block.end()));
        if (parsed) {
          std::lock_guard lock(mu_);
          for (std::size_t i = 0; i < parsed->data.size(); ++i) mem_[offset + i] = parsed->data[i];
        }
        pty_.Send(ack);
        pty_.Read(1);
      } else {
        const Bytes block = BuildDataBlock(EncodeData(Get(offset, n)), true);
        pty_.Send(std::string(block.begin(), block.end()));
        pty_.Read(1);
        pty_.Send(eot);
        pty_.Read(1);
      }
    }
  }

  const linkstream::TestPty& pty_;
  std::mutex mu_;
  std::map<std::size_t, std::uint8_t> mem_;
  std::atomic<bool> done_{false}, silent_{false};
  std::thread thread_;
};

TEST(DirectNetPoll, DriverPollsWritesAndReportsTheSilence) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  DirectNetStation station(pty);
  // V2000 = 0x0000, V2001 = 0x41A0: the float32 20.0; V2002 = 0x1234.
  station.Set(02000 * 2, {0x00, 0x00, 0xA0, 0x41, 0x34, 0x12});
  project::Project project;
  project.tags = {PolledTag("level", "V2000", "float32"), PolledTag("count", "V2002", "int16"),
                  PolledTag("total", "V2010", "int32")};
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
  d.serialPort = pty.Path();
  d.unitId = 1;
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewPolledDriver(PolledDirectNet(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto count = emitted.Last("count");
    return level && level->Number() == 20.0 && count && count->Number() == 0x1234;
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, pty.Path() + " station 1");

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  // 70000 is the words 0x0001, 0x1170 and goes to the station as 70 11 01 00.
  sources::WriteRequest request{.tag = project.tags[2], .value = 70000, .words = {0x0001, 0x1170}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(station.Get(02010 * 2, 4), (std::vector<std::uint8_t>{0x70, 0x11, 0x01, 0x00}));

  station.FallSilent();
  // A silent station ends its transaction with EOT and gives its hold on the line back, so its
  // poller backs it off like a lost link.
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    return level && level->quality != tags::kGood;
  }));
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return (*driver)->Status().at(0).state == device::kStateDisconnected; }));
  {
    std::lock_guard lock(emitted.mu);
    for (const tags::Value& v : emitted.values) {
      if (v.quality == tags::kGood) continue;
      EXPECT_EQ(v.quality.Text(), tags::kDisconnected) << v.tagId;
      EXPECT_EQ(v.error, "directnet: no acknowledge of the enquiry within 2s: i/o timeout");
    }
  }
  (*driver)->Close();
}

// Stations 1 and 2 of one multi-drop line, played from the manual's layout (the enquiry "N",
// station character, ENQ answered "N", station character, ACK; the 18-byte header; a data block
// STX, hex characters, ETX and their XOR in two hex characters), each answering after a few
// milliseconds as a real station does; a station outside `answering` is not there.
void PlayTwoStations(const linkstream::TestPty& pty, const std::atomic<bool>& stop,
                     std::set<int> answering = {1, 2}) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::string ack(1, static_cast<char>(kAck)), eot(1, static_cast<char>(kEot));
  while (!stop) {
    if (pty.Read(1, 50ms) != "N") continue;
    const std::string enq = pty.Read(2);
    if (enq.size() != 2 || enq[1] != '\x05') continue;
    const int station = enq[0] - 0x20;
    if (!answering.contains(station)) continue;
    std::this_thread::sleep_for(5ms);
    pty.Send("N" + enq.substr(0, 1) + ack);
    const std::string header = pty.Read(18);
    if (header.size() != 18 || header[0] != '\x01' || header[3] != '0') continue;
    pty.Send(ack);
    // Two bytes at any address: 0x1234 at station 1, 0x5678 at station 2, low byte first.
    const std::string chars = station == 1 ? "3412" : "7856";
    unsigned x = 0;
    for (char c : chars) x ^= static_cast<unsigned char>(c);
    std::this_thread::sleep_for(10ms);
    pty.Send("\x02" + chars + "\x03" + kDigits[(x >> 4) & 0xF] + kDigits[x & 0xF]);
    if (pty.Read(1) != ack) continue;
    pty.Send(eot);
    pty.Read(1);
  }
}

// Two stations on one port, built as a run builds them (the registered driver, the run's
// services): their transactions take turns on the one line, so neither ever times out or loses
// its link and each tag reads its own station's V2000, never the other's.
TEST(DirectNetPoll, StationsShareTheirLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::atomic<bool> stop{false};
  std::thread stations([&] { PlayTwoStations(pty, stop); });
  project::Device a = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
  a.serialPort = pty.Path();
  a.unitId = 1;
  auto line = linkstream::TwoStationsOnOneLine(a, "plc2", 2);
  project::Project project;
  project.devices = project::List<project::Device>(line.devices);
  project.tags = {PolledTag("first", "V2000", "uint16"), PolledTag("second", "V2000", "uint16")};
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
  stop = true;
  stations.join();
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    ASSERT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
    EXPECT_EQ(v.Number(), v.tagId == "first" ? 0x1234 : 0x5678) << v.tagId;
  }
}

// Station 2 of the line is not there: its enquiry goes unanswered, so it gives the line back and
// is backed off, and the line waits for its late acknowledge only before its own next enquiry
// (an acknowledge names its station). Station 1 keeps at least 0.9 of its readings alone.
TEST(DirectNetPoll, ASilentStationCostsTheLiveOneLittle) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 100);
  d.unitId = 1;
  linkstream::ExpectLiveKeepsItsRate(
      DirectNetKind(),
      {.live = d,
       .silentUnit = 2,
       .address = "V2000",
       .dataType = "uint16",
       .liveValue = 0x1234,
       .peer = [](const linkstream::TestPty& pty) -> std::shared_ptr<void> {
         struct Peer {
           std::atomic<bool> stop{false};
           std::thread thread;
           ~Peer() {
             stop = true;
             thread.join();
           }
         };
         auto peer = std::make_shared<Peer>();
         peer->thread = std::thread([&pty, p = peer.get()] { PlayTwoStations(pty, p->stop, {1}); });
         return peer;
       }});
}

}  // namespace
}  // namespace tarveloquin::protocols::directnet

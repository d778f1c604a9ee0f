// The client and the driver's reads and writes against a real S7 server (node-snap7, from
// tests/s7_peer) on a free port.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/s7/client.hpp"
#include "protocols/s7/driver.hpp"
#include "sources/polled.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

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

// The driver tests' "level" (DB1.DBD0, set to 10.0 as float32) and "run" (M10.3, set) read as
// the server holds them.
bool LevelAndRunRead(Emitted& emitted) {
  auto level = emitted.Last("level");
  auto run = emitted.Last("run");
  return level && run && level->Number() == 10.0 && run->Number() == 1.0;
}

class S7ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "s7_peer";
    if (!std::filesystem::exists(dir / "node_modules" / "node-snap7" / "build" / "Release" /
                                 "node_snap7.node")) {
      GTEST_SKIP() << "node-snap7 is not built (scripts/setup.sh builds it)";
    }
    StartPeer(0);
  }

  // A server of its own on a new port; `pdu` above 0 is the PDU size it grants.
  void StartPeer(int pdu) {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "s7_peer";
    port_ = tarveloquin::testing::FreePort();
    std::vector<std::string> argv{"node", (dir / "peer.js").string(), std::to_string(port_)};
    if (pdu > 0) argv.push_back(std::to_string(pdu));
    server_ = std::make_unique<tarveloquin::testing::PeerProcess>(argv);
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
  // The first `size` bytes of each area (and index) set to bytes that differ from their
  // neighbours.
  void Fill(std::initializer_list<std::pair<std::string_view, int>> areas, std::size_t size) {
    Bytes memory(size);
    for (std::size_t i = 0; i < memory.size(); ++i)
      memory[i] = static_cast<std::uint8_t>(i * 37 + 1);
    for (const auto& [area, index] : areas) Set(area, index, 0, HexOf(memory));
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

// Passes a connection through to the server and keeps every TPKT either side sent. S7 answers a
// request before the client sends the next, so one TPKT goes on and then its answer comes back.
class WireTap {
 public:
  // What answers a request in the server's place; nullopt passes it on, Drop() closes the
  // client's connection unanswered, Silent() leaves the request unanswered.
  using Intercept = std::function<std::optional<Bytes>(const Bytes& request)>;
  static Bytes Drop() { return {}; }
  static Bytes Silent() { return {0x00}; }

  explicit WireTap(int serverPort, Intercept intercept = {})
      : peer_([this, serverPort, intercept](tarveloquin::testing::PeerSession& client) {
          ++connections_;
          auto server = platform::TcpConn::Dial(base::Context(), "127.0.0.1",
                                                static_cast<std::uint16_t>(serverPort), 3s);
          if (!server) return;
          while (auto request = client.ReadTpkt()) {
            Keep(*request, true);
            if (auto answer = intercept ? intercept(*request) : std::nullopt) {
              if (answer->empty()) return;
              if (*answer == Silent()) continue;
              Keep(*answer, false);
              if (!client.Send(*answer)) return;
              continue;
            }
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            if (!server->Write(base::Context(), *request, deadline)) return;
            Bytes reply(4);
            if (!server->ReadFull(base::Context(), reply, deadline)) return;
            const std::size_t length = std::max<std::size_t>(4, (reply[2] << 8) | reply[3]);
            reply.resize(length);
            if (!server->ReadFull(base::Context(), std::span(reply).subspan(4), deadline)) return;
            Keep(reply, false);
            if (!client.Send(reply)) return;
            // A job answered (not the connection's setup): the link ends when told to.
            if (endAfterAnswer_ && request->size() > 17 && (*request)[5] == 0xF0 &&
                (*request)[7] == 0x32 && (*request)[17] != 0xF0) {
              return;
            }
          }
        }) {}

  std::uint16_t Port() const { return peer_.Port(); }
  // The client connections made through the tap.
  int Connections() const { return connections_; }
  // From now on every answer to a job ends its link.
  void EndAfterEveryAnswer(bool on) { endAfterAnswer_ = on; }
  std::vector<tarveloquin::testing::TsharkFrame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The S7 parameter of every Read Var (0x04) or Write Var (0x05) the client sent, from the
  // function code on.
  std::vector<Bytes> JobParameters(std::uint8_t function) {
    std::vector<Bytes> out;
    for (const auto& f : Frames()) {
      // TPKT (4), COTP data (3), the S7 header of a job (10), then the parameter.
      const auto& b = f.payload;
      if (!f.fromClient || b.size() < 18 || b[5] != 0xF0 || b[7] != 0x32 || b[8] != 0x01) continue;
      const std::size_t paramLength = (std::size_t{b[13]} << 8) | b[14];
      if (b[17] != function || b.size() < 17 + paramLength) continue;
      out.emplace_back(b.begin() + 17, b.begin() + 17 + static_cast<std::ptrdiff_t>(paramLength));
    }
    return out;
  }

 private:
  void Keep(const Bytes& bytes, bool fromClient) {
    std::lock_guard lock(mu_);
    frames_.push_back({bytes, fromClient});
  }

  std::mutex mu_;
  std::vector<tarveloquin::testing::TsharkFrame> frames_;
  std::atomic<int> connections_{0};
  std::atomic<bool> endAfterAnswer_{false};
  tarveloquin::testing::ScriptedPeer peer_;  // last: its thread goes before what it writes to
};

using TagResults = std::vector<base::Result<std::vector<std::uint16_t>>>;

// The tags read in one ReadTags call by a client of its own through `tap`, each result checked
// against a read of that tag alone by `alone`: the same words or the same error text. Empty when
// the call failed as a whole.
TagResults ReadLikeAlone(WireTap& tap, Client& alone, const std::vector<std::string>& texts) {
  std::vector<Addr> addrs;
  for (const auto& t : texts) addrs.push_back(ParseAddr(t).value());
  std::vector<const Addr*> pointers;
  for (const Addr& a : addrs) pointers.push_back(&a);
  Client client(Config{.host = "127.0.0.1", .port = tap.Port(), .timeout = 3s});
  auto many = ReadTags({}, client, pointers);
  client.Close();
  if (!many) {
    ADD_FAILURE() << many.error().Message();
    return {};
  }
  EXPECT_EQ(many->size(), addrs.size());
  for (std::size_t i = 0; i < std::min(addrs.size(), many->size()); ++i) {
    SCOPED_TRACE(texts[i]);
    auto single = ReadTag({}, alone, addrs[i]);
    const auto& got = (*many)[i];
    EXPECT_EQ(got.has_value(), single.has_value());
    if (got && single) {
      EXPECT_EQ(*got, *single);
    } else if (!got && !single) {
      EXPECT_EQ(got.error().Message(), single.error().Message());
    }
  }
  return std::move(*many);
}

// The server keeps timers and counters its own way, so reading back what was written cannot tell
// a wrong address from a right one: the requests on the wire must address T5 and C5 by their
// number, as the protocol lays out an item (transport size and area 0x1D for timers, 0x1C for
// counters, the number in the address field, not a byte or bit offset).
TEST_F(S7ServerTest, TimersAndCountersAreAddressedByNumberOnTheWire) {
  WireTap tap(port_);
  Client client(Config{.host = "127.0.0.1", .port = tap.Port(), .timeout = 3s});
  for (const char* address : {"T5", "C5", "Z5"}) {
    SCOPED_TRACE(address);
    auto read = ReadTag({}, client, ParseAddr(address).value());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
  }
  sources::WriteRequest word{.words = {0x0042}};
  ASSERT_TRUE(WriteTag({}, client, ParseAddr("T5").value(), word).has_value());
  ASSERT_TRUE(WriteTag({}, client, ParseAddr("C5").value(), word).has_value());
  client.Close();

  // One item each: the item marker 12h, length 10, S7ANY, transport size, count 1, DB 0,
  // area, and the number as the 24-bit address.
  const Bytes timer{0x12, 0x0A, 0x10, 0x1D, 0x00, 0x01, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x05};
  const Bytes counter{0x12, 0x0A, 0x10, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x05};
  auto item = [](std::uint8_t function, const Bytes& spec) {
    Bytes out{function, 0x01};
    out.insert(out.end(), spec.begin(), spec.end());
    return out;
  };
  EXPECT_EQ(tap.JobParameters(0x04),
            (std::vector<Bytes>{item(0x04, timer), item(0x04, counter), item(0x04, counter)}));
  EXPECT_EQ(tap.JobParameters(0x05), (std::vector<Bytes>{item(0x05, timer), item(0x05, counter)}));

  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(tap.Frames(), 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field : {"Item [1]: (T 5)", "Item [1]: (C 5)", "Transport size: TIMER (29)",
                            "Transport size: COUNTER (28)", "Area: S7 timers (T) (0x1d)",
                            "Area: S7 counters (C) (0x1c)", "Function: Write Var (0x05)"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
  for (const char* wrong : {"(T 40)", "(C 40)", "(T 0)", "(C 0)"}) {
    EXPECT_EQ(decoded.text.find(wrong), std::string::npos) << wrong;
  }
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

// Tags of every kind read in jobs of several items, against a server that grants 240 bytes and
// one that grants what is asked: each tag's words or error exactly as a read of its own gives
// them (a block that does not exist is that tag's item error), the jobs as full as the PDU and
// the CPUs' limit of 20 items allow, and every frame decoded by tshark without a note. The tags
// lie 24 bytes apart, too far for neighbours to be read as one item.
TEST_F(S7ServerTest, ManyTagsAreReadInJobsWithinThePdu) {
  struct Case {
    int pdu;
    std::vector<int> jobs;  // items per read job
  };
  for (const Case& c : {Case{240, {19, 19, 7}}, Case{0, {20, 20, 5}}}) {
    SCOPED_TRACE(c.pdu);
    StartPeer(c.pdu);
    Fill({{"DB", 1}, {"MK", 0}, {"PE", 0}}, 512);
    ASSERT_TRUE(client_->WriteTC({}, kTimers, 3, {0x0123}).has_value());
    ASSERT_TRUE(client_->WriteTC({}, kCounters, 4, {0x0042}).has_value());
    std::vector<std::string> texts;
    for (int i = 0; i < 9; ++i) {
      texts.push_back(fmt::format("DB1.DBW{}", 24 * i));
      texts.push_back(fmt::format("DB1.DBD{}", 240 + 24 * i));
      texts.push_back(fmt::format("M{}.{}", 24 * i, i % 8));
      texts.push_back(fmt::format("MB{}", 240 + 24 * i));
      texts.push_back(fmt::format("IW{}", 24 * i));
    }
    texts[7] = "DB3.DBW0";  // no such block
    texts[21] = "T3";
    texts[33] = "C4";
    texts[44] = "DB3.DBX100.2";

    WireTap tap(port_);
    auto many = ReadLikeAlone(tap, *client_, texts);
    ASSERT_EQ(many.size(), texts.size());
    EXPECT_EQ(many[7].error().Message(), "s7: item error 0x0A: object does not exist");
    EXPECT_EQ(many[21].value(), std::vector<std::uint16_t>{0x0123});
    std::vector<int> jobs;
    for (const Bytes& p : tap.JobParameters(0x04)) jobs.push_back(p.at(1));
    EXPECT_EQ(jobs, c.jobs);

    tarveloquin::testing::TempDir dir;
    auto decoded = tarveloquin::testing::DecodeWithTshark(tap.Frames(), 102, dir.Path());
    if (!decoded.available) continue;
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    EXPECT_EQ(decoded.expert, "") << decoded.text;
    EXPECT_NE(decoded.text.find(fmt::format("Item count: {}", c.jobs[0])), std::string::npos)
        << decoded.text;
  }
}

// The items of every read job the tap saw, one text each: "DB1 0 200" (area or block, first byte,
// bytes) or "T3".
std::vector<std::vector<std::string>> ItemsOnWire(WireTap& tap) {
  std::vector<std::vector<std::string>> jobs;
  for (const Bytes& p : tap.JobParameters(0x04)) {
    std::vector<std::string> items;
    for (std::size_t at = 2; at + 12 <= p.size(); at += 12) {
      const int count = (p[at + 4] << 8) | p[at + 5];
      const int db = (p[at + 6] << 8) | p[at + 7];
      const std::uint8_t area = p[at + 8];
      const int address = (p[at + 9] << 16) | (p[at + 10] << 8) | p[at + 11];
      if (IsTimerCounter(area)) {
        items.push_back(fmt::format("{}{}", area == kTimers ? "T" : "C", address));
      } else {
        const std::string where = area == kDataBlocks ? fmt::format("DB{}", db)
                                  : area == kFlags    ? "M"
                                                      : fmt::format("0x{:02X}", area);
        items.push_back(fmt::format("{} {} {}", where, address / 8, count));
      }
    }
    jobs.push_back(std::move(items));
  }
  return jobs;
}

// Tags close together in one area and block are read as one item of the bytes that cover them
// (bits through their byte), no longer than a reply of one item holds in the PDU; timers and
// counters stay items of their own. Each tag's words are what a read of it alone gives, and
// tshark decodes every frame without a note.
TEST_F(S7ServerTest, NeighbouringTagsAreReadAsOneItem) {
  std::vector<std::string> words;
  for (int i = 0; i < 100; ++i) words.push_back(fmt::format("DB1.DBW{}", 2 * i));
  std::vector<std::string> longer;
  for (int i = 0; i < 150; ++i) longer.push_back(fmt::format("DB1.DBW{}", 2 * i));
  struct Case {
    std::string name;
    int pdu;
    std::vector<std::string> tags;
    std::vector<std::vector<std::string>> jobs;  // the items of each read job
  };
  const Case cases[] = {
      {"100 neighbouring words", 0, words, {{"DB1 0 200"}}},
      // Overlaps, a gap of 16 bytes (merged) and one of 26 (not), another block, the flags, a
      // timer in between; items in the order of their first tag.
      {"mixed",
       0,
       {"DB1.DBX0.1", "DB1.DBB3", "DB1.DBW2", "DB1.DBD10", "T3", "DB1.DBW30", "DB1.DBW60",
        "DB2.DBW0", "MW0", "M1.7", "DB1.DBW62", "DB1.DBX33.0"},
       {{"DB1 0 34", "T3", "DB1 60 4", "DB2 0 2", "M 0 2"}}},
      // 300 bytes: a reply of one item holds 222 of them in 240, and the rest goes in a job of
      // its own.
      {"longer than the PDU", 240, longer, {{"DB1 0 222"}, {"DB1 222 78"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPeer(c.pdu);
    Fill({{"DB", 1}, {"DB", 2}, {"MK", 0}}, 300);
    ASSERT_TRUE(client_->WriteTC({}, kTimers, 3, {0x0123}).has_value());

    WireTap tap(port_);
    auto many = ReadLikeAlone(tap, *client_, c.tags);
    ASSERT_EQ(many.size(), c.tags.size());
    for (std::size_t i = 0; i < many.size(); ++i)
      EXPECT_TRUE(many[i].has_value()) << c.tags[i] << ": " << many[i].error().Message();
    EXPECT_EQ(ItemsOnWire(tap), c.jobs);

    tarveloquin::testing::TempDir dir;
    auto decoded = tarveloquin::testing::DecodeWithTshark(tap.Frames(), 102, dir.Path());
    if (!decoded.available) continue;
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    EXPECT_EQ(decoded.expert, "") << decoded.text;
  }
}

// Neighbours whose covering bytes run past the end of the block (4096 bytes here) come back as an
// item error for the whole item; they are read again each as its own item, so the tags inside
// the block keep their values and those past its end get the error a read of them alone gives.
TEST_F(S7ServerTest, AMergedItemPastTheBlockEndIsReadAgainTagByTag) {
  Set("DB", 1, 4088, "0102030405060708");
  const std::vector<std::string> texts{"DB1.DBW4090", "DB1.DBD4094", "DB1.DBX4095.1",
                                       "DB1.DBW4096", "DB1.DBB4093", "DB2.DBW0"};
  WireTap tap(port_);
  auto many = ReadLikeAlone(tap, *client_, texts);
  ASSERT_EQ(many.size(), texts.size());
  EXPECT_EQ(many[0].value(), std::vector<std::uint16_t>{0x0304});
  EXPECT_EQ(many[2].value(), std::vector<std::uint16_t>{0});
  EXPECT_EQ(many[4].value(), std::vector<std::uint16_t>{0x0006});
  EXPECT_FALSE(many[1].has_value());
  EXPECT_FALSE(many[3].has_value());
  EXPECT_EQ(ItemsOnWire(tap),
            (std::vector<std::vector<std::string>>{
                {"DB1 4090 8", "DB2 0 2"},
                {"DB1 4090 2", "DB1 4094 4", "DB1 4095 1", "DB1 4096 2", "DB1 4093 1"}}));

  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(tap.Frames(), 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
}

// A CPU (here a proxy in front of the server) that answers a job of several items with an
// error: the poller logs it once and reads one tag per request from that round on, and every
// tag's value arrives.
TEST_F(S7ServerTest, ADeviceThatRefusesSeveralItemsIsReadOneTagPerRequest) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  int refused = 0;
  std::mutex mu;
  WireTap tap(port_, [&](const Bytes& request) -> std::optional<Bytes> {
    // TPKT (4) and COTP data (3), then the job: function at 17, item count at 18.
    if (request.size() < 19 || request[8] != 0x01 || request[17] != 0x04 || request[18] < 2) {
      return std::nullopt;
    }
    std::lock_guard lock(mu);
    ++refused;
    // Ack-data with no parameters or data and error class 0x81, code 0x04 (context not
    // supported), under the job's own reference.
    return Bytes{0x03, 0x00,        0x00,        0x13, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00,
                 0x00, request[11], request[12], 0x00, 0x00, 0x00, 0x00, 0x81, 0x04};
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, tap.Port(), 1000);
  project::Project project;
  project.tags = {PolledTag("level", "DB1.DBD0", "float32"), PolledTag("run", "M10.3", "bool"),
                  PolledTag("missing", "DB3.DBW0", "uint16")};
  tarveloquin::testing::LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  const sources::PolledKind<Config, Addr> kind = PolledS7();
  auto driver = sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return LevelAndRunRead(emitted) && (*driver)->Status().at(0).cycles >= 2; }));
  (*driver)->Close();
  EXPECT_EQ(emitted.Last("missing")->error, "s7: item error 0x0A: object does not exist");
  EXPECT_EQ(
      log.Count(fmt::format("warning s7 {}: the device refuses reads of several tags (s7: PDU "
                            "error class=0x81 code=0x04); reading one tag per request",
                            d.name)),
      1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  std::lock_guard lock(mu);
  EXPECT_EQ(refused, 1);
  // The refused job was the only one of several items.
  EXPECT_EQ(
      std::ranges::count_if(tap.JobParameters(0x04), [](const Bytes& p) { return p.at(1) > 1; }),
      1);
}

// The items of a read job (0 for any other request), and whether one of them is of data block
// `db`.
int ReadItemsOf(const Bytes& request) {
  // TPKT (4) and COTP data (3), then the job: function at 17, item count at 18, items of 12
  // octets from 19 (the data block number at 6 and 7 of each).
  if (request.size() < 19 || request[8] != 0x01 || request[17] != 0x04) return 0;
  return request[18];
}
bool ReadsDb(const Bytes& request, int db) {
  for (int i = 0; i < ReadItemsOf(request); ++i) {
    const std::size_t at = 19 + 12 * static_cast<std::size_t>(i);
    if (request.size() >= at + 12 && ((request[at + 6] << 8) | request[at + 7]) == db) return true;
  }
  return false;
}

// A poll of "level" (DB1.DBD0, 10.0), "run" (M10.3, set), "far" (DB1.DBW200), "flags" (MW100)
// and "killer" (DB2.DBW0) through `tap` until `done` holds (or 20 s passed).
void PollThrough(WireTap& tap, Emitted& emitted, tarveloquin::testing::LogLines& log,
                 const std::function<bool()>& done) {
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, tap.Port(), 1000);
  project::Project project;
  project.tags = {PolledTag("level", "DB1.DBD0", "float32"), PolledTag("run", "M10.3", "bool"),
                  PolledTag("far", "DB1.DBW200", "uint16"), PolledTag("flags", "MW100", "uint16"),
                  PolledTag("killer", "DB2.DBW0", "uint16")};
  sources::Deps deps;
  deps.logf = log.Fn();
  const sources::PolledKind<Config, Addr> kind = PolledS7();
  auto driver = sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(done, 20s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*driver)->Close();
}

// The values of `tagId` from the `from`th value emitted on.
std::vector<tags::Value> ValuesSince(Emitted& emitted, std::string_view tagId, std::size_t from) {
  std::lock_guard lock(emitted.mu);
  std::vector<tags::Value> out;
  for (std::size_t i = from; i < emitted.values.size(); ++i) {
    if (emitted.values[i].tagId == tagId) out.push_back(emitted.values[i]);
  }
  return out;
}

// A CPU that drops the link whenever data block 2 is read: the round after the many-tag read
// that lost the link reads tag by tag, which finds that tag; from then on it is read apart and
// every other tag reads GOOD each round, in jobs of several items.
TEST_F(S7ServerTest, ATagThatDropsTheLinkCostsTheOthersNothing) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  WireTap tap(port_, [](const Bytes& request) -> std::optional<Bytes> {
    if (ReadsDb(request, 2)) return WireTap::Drop();
    return std::nullopt;
  });
  Emitted emitted;
  tarveloquin::testing::LogLines log;
  std::size_t flagged = 0;  // the values emitted when the tag was found
  PollThrough(tap, emitted, log, [&] {
    if (flagged == 0 && log.Count("tag killer dropped the link when read alone") == 1) {
      flagged = emitted.Count();
    }
    return flagged > 0 && ValuesSince(emitted, "level", flagged).size() >= 6;
  });
  for (const char* id : {"level", "run", "far", "flags"}) {
    const auto values = ValuesSince(emitted, id, flagged);
    // The first may still be the DISCONNECTED of the round that found the tag.
    for (std::size_t i = 1; i < values.size(); ++i) {
      EXPECT_EQ(values[i].quality, tags::kGood) << id << " " << i << ": " << values[i].error;
    }
  }
  EXPECT_EQ(log.Count("failed 3 times"), 0u);
  EXPECT_GE(
      std::ranges::count_if(tap.JobParameters(0x04), [](const Bytes& p) { return p.at(1) > 1; }),
      4);
}

// The refusal of a job: ack-data with no parameters or data and error class 0x81, code 0x04
// (context not supported), under the job's own reference.
Bytes Refusal(const Bytes& request) {
  return Bytes{0x03, 0x00,        0x00,        0x13, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00,
               0x00, request[11], request[12], 0x00, 0x00, 0x00, 0x00, 0x81, 0x04};
}

// Whether a read job names "flags" (MW100: flags area 0x83, bit address 800).
bool ReadsFlagsWord(const Bytes& request) {
  for (int i = 0; i < ReadItemsOf(request); ++i) {
    const std::size_t at = 19 + 12 * static_cast<std::size_t>(i);
    if (request.size() >= at + 12 && request[at + 8] == 0x83 &&
        ((request[at + 9] << 16) | (request[at + 10] << 8) | request[at + 11]) == 800) {
      return true;
    }
  }
  return false;
}

// The share of GOOD values among each of `ids`' values from the `from`th value emitted on, the
// first of each left out (the DISCONNECTED of the round that found a tag may still be among
// them).
double GoodShare(Emitted& emitted, std::initializer_list<const char*> ids, std::size_t from) {
  std::size_t good = 0, all = 0;
  for (const char* id : ids) {
    const auto values = ValuesSince(emitted, id, from);
    for (std::size_t i = 1; i < values.size(); ++i) {
      ++all;
      good += values[i].quality == tags::kGood ? 1 : 0;
    }
  }
  return all == 0 ? 0.0 : static_cast<double>(good) / static_cast<double>(all);
}

// A CPU read one tag per request (it refuses jobs of several items) with a tag that drops the
// link: found on its second loss, it is read apart at its own pace, and the other tags keep their
// rate.
TEST_F(S7ServerTest, ATagThatDropsTheLinkCostsTheOthersNothingOneTagPerRequest) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  WireTap tap(port_, [](const Bytes& request) -> std::optional<Bytes> {
    if (ReadItemsOf(request) >= 2) return Refusal(request);
    if (ReadsDb(request, 2)) return WireTap::Drop();
    return std::nullopt;
  });
  Emitted emitted;
  tarveloquin::testing::LogLines log;
  std::size_t flagged = 0;
  PollThrough(tap, emitted, log, [&] {
    if (flagged == 0 && log.Count("tag killer dropped the link when read alone") == 1) {
      flagged = emitted.Count();
    }
    return flagged > 0 && ValuesSince(emitted, "level", flagged).size() >= 20;
  });
  EXPECT_GE(GoodShare(emitted, {"level", "run", "far", "flags"}, flagged), 0.9)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  // The tag's own wait doubles: far fewer connections than rounds.
  EXPECT_LE(tap.Connections(), 12);
}

// Two tags that drop the link are each found and read apart; the others read GOOD each round.
TEST_F(S7ServerTest, TwoTagsThatDropTheLinkAreBothReadApart) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  WireTap tap(port_, [](const Bytes& request) -> std::optional<Bytes> {
    if (ReadsDb(request, 2) || ReadsFlagsWord(request)) return WireTap::Drop();
    return std::nullopt;
  });
  Emitted emitted;
  tarveloquin::testing::LogLines log;
  std::size_t flagged = 0;
  PollThrough(tap, emitted, log, [&] {
    if (flagged == 0 && log.Count("dropped the link when read alone") == 2) {
      flagged = emitted.Count();
    }
    return flagged > 0 && ValuesSince(emitted, "level", flagged).size() >= 10;
  });
  EXPECT_EQ(log.Count("tag killer dropped the link when read alone"), 1u);
  EXPECT_EQ(log.Count("tag flags dropped the link when read alone"), 1u);
  EXPECT_GE(GoodShare(emitted, {"level", "run", "far"}, flagged), 0.9)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// A CPU that ends the link after every answer, whatever was read, is dialled on the back-off's
// pace, not every round: with a reconnect interval of 100 ms and rounds every 100 ms, a few
// connections a second while the tags that seemed to drop it are found, then a handful in the
// next 8 s (one a round would be 80).
TEST_F(S7ServerTest, ACpuThatEndsTheLinkAfterEveryAnswerIsBackedOff) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  WireTap tap(port_);
  tap.EndAfterEveryAnswer(true);
  Emitted emitted;
  tarveloquin::testing::LogLines log;
  const auto start = std::chrono::steady_clock::now();
  int early = -1;
  PollThrough(tap, emitted, log, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (early < 0 && now >= start + 8s) early = tap.Connections();
    return now >= start + 16s;
  });
  EXPECT_GE(early, 3);
  EXPECT_LE(early, 20) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_LE(tap.Connections() - early, 5) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// A CPU silent to jobs of two items or more still gets every value, read one by one after each
// such job, until the form is given up after three of them.
TEST_F(S7ServerTest, ACpuSilentToJobsOfSeveralItemsStillReads) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  WireTap tap(port_, [](const Bytes& request) -> std::optional<Bytes> {
    if (ReadItemsOf(request) >= 2) return WireTap::Silent();
    return std::nullopt;
  });
  Emitted emitted;
  tarveloquin::testing::LogLines log;
  PollThrough(tap, emitted, log, [&] {
    return LevelAndRunRead(emitted) &&
           log.Count(
               "reads of several tags failed 3 times in a row while single reads "
               "answered") == 1;
  });
  EXPECT_EQ(emitted.Last("killer")->quality, tags::kGood);
  // The client closes a link out of step after each such time-out: the round goes on tag by tag
  // on a new link, so no round is lost to it.
  for (const tags::Value& v : ValuesSince(emitted, "level", 0)) {
    EXPECT_EQ(v.quality, tags::kGood) << v.error;
  }
}

// A passing error of a job of several items (error class 0x85) fails that round's job only: its
// tags are read one by one at once, each with what a read alone gives, and the form is kept.
TEST_F(S7ServerTest, APassingErrorOfAJobKeepsTheForm) {
  Set("DB", 1, 0, "41200000");
  Set("MK", 0, 10, "08");
  std::mutex mu;
  int errors = 0;
  WireTap tap(port_, [&](const Bytes& request) -> std::optional<Bytes> {
    std::lock_guard lock(mu);
    if (ReadItemsOf(request) < 2 || errors++ > 0) return std::nullopt;
    return Bytes{0x03, 0x00,        0x00,        0x13, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00,
                 0x00, request[11], request[12], 0x00, 0x00, 0x00, 0x00, 0x85, 0x00};
  });
  Emitted emitted;
  tarveloquin::testing::LogLines log;
  PollThrough(tap, emitted, log, [&] {
    return ValuesSince(emitted, "level", 0).size() >= 3 && LevelAndRunRead(emitted);
  });
  for (const tags::Value& v : ValuesSince(emitted, "level", 0)) {
    EXPECT_EQ(v.quality, tags::kGood) << v.error;
  }
  EXPECT_EQ(log.Count("one tag per request"), 0u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  // The failed job, its tags one by one, then jobs of several items again.
  const auto jobs = tap.JobParameters(0x04);
  ASSERT_GE(jobs.size(), 7u);
  EXPECT_GT(jobs[0].at(1), 1);
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_EQ(jobs[i].at(1), 1) << i;
  EXPECT_GT(jobs[6].at(1), 1);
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
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return LevelAndRunRead(emitted); }));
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

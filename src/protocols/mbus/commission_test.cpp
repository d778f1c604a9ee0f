// Address change and bus scan against scripted meters on a pseudo terminal.
#include "protocols/mbus/commission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "protocols/mbus/client.hpp"
#include "protocols/mbus/test_meter.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

using namespace std::chrono_literals;

Bytes CommHex(std::string_view hex) { return tarveloquin::testing::BytesFromHex(hex); }

// Meters on one line, answering by the address of each frame; what they answer with is set per
// address (nothing: silent). Every frame the master sent is kept. A frame that arrives while a
// meter is still composing its answer is counted as an interleaved exchange.
class MeterBus {
 public:
  MeterBus(const linkstream::TestPty& pty, std::map<std::uint8_t, std::string> answers,
           base::Duration answerDelay = {})
      : pty_(pty), answers_(std::move(answers)), delay_(answerDelay) {
    thread_ = std::thread([this] { Run(); });
  }
  ~MeterBus() {
    stop_ = true;
    thread_.join();
  }
  void Answer(std::uint8_t address, std::string reply) {
    std::lock_guard lock(mu_);
    answers_[address] = std::move(reply);
  }
  std::vector<Bytes> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The addresses of the frames seen, in order.
  std::vector<int> Addresses() {
    std::vector<int> out;
    for (const Bytes& f : Seen()) out.push_back(f.size() == 5 ? f[2] : f.size() > 5 ? f[5] : -1);
    return out;
  }
  int Interleaved() const { return interleaved_; }

 private:
  void Run() {
    while (!stop_) {
      auto f = testmeter::ReadFrom(pty_, 50ms);
      if (!f) continue;
      std::string reply;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(*f);
        const int a = f->size() == 5 ? (*f)[2] : f->size() > 5 ? (*f)[5] : -1;
        auto it = answers_.find(static_cast<std::uint8_t>(a));
        if (a < 0 || it == answers_.end()) continue;
        reply = it->second;
      }
      if (delay_ > base::Duration::zero()) {
        // Nothing else may come on the line while this meter is answering.
        if (!pty_.Read(1, std::chrono::duration_cast<std::chrono::milliseconds>(delay_)).empty()) {
          ++interleaved_;
        }
      }
      pty_.Send(reply);
    }
  }

  const linkstream::TestPty& pty_;
  std::mutex mu_;
  std::map<std::uint8_t, std::string> answers_;
  std::vector<Bytes> seen_;
  base::Duration delay_;
  std::atomic<bool> stop_{false};
  std::atomic<int> interleaved_{0};
  std::thread thread_;
};

Config LineOf(const linkstream::TestPty& pty, std::uint8_t address,
              std::shared_ptr<linkstream::Lines> lines = nullptr) {
  return {.serialPort = pty.Path(), .address = address, .timeout = 200ms, .lines = lines};
}

std::map<std::uint8_t, std::string> ScanMeters() {
  return {{0, testmeter::ValueReply(0, 100)},
          {2, testmeter::ValueReply(2, 200)},
          {7, testmeter::Reply(7, CommHex("01 02 03 04 05 06 07 08 09 0A 0B 0C"), kCiFixed)}};
}

TEST(MbusScan, ProbesEachAddressAtItsOwnAddress) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  MeterBus bus(pty, ScanMeters());
  Client c(LineOf(pty, 9));
  const base::Context ctx;

  std::vector<std::pair<int, std::uint32_t>> reported;
  auto found = c.Scan(
      ctx, 0, 2,
      [&](std::uint8_t a, const Telegram& t) {
        reported.emplace_back(a, static_cast<std::uint32_t>(t.records.at(0).value));
      },
      100ms);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(reported, (std::vector<std::pair<int, std::uint32_t>>{{0, 100}, {2, 200}}));
  // Each probe is a REQ_UD2 with the frame count bit, no SND_NKE; a silent address is tried
  // three times.
  const std::vector<Bytes> want = {CommHex("10 7B 00 7B 16"), CommHex("10 7B 01 7C 16"),
                                   CommHex("10 7B 01 7C 16"), CommHex("10 7B 01 7C 16"),
                                   CommHex("10 7B 02 7D 16")};
  EXPECT_EQ(bus.Seen(), want);

  // A meter with the fixed data structure counts as absent.
  found = c.Scan(ctx, 6, 7, {}, 100ms);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->empty());

  // Nothing above 250 is probed.
  const std::size_t before = bus.Seen().size();
  found = c.Scan(ctx, 248, 255, {}, 50ms);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->empty());
  const auto addrs = bus.Addresses();
  EXPECT_EQ(std::vector<int>(addrs.begin() + static_cast<std::ptrdiff_t>(before), addrs.end()),
            (std::vector<int>{248, 248, 248, 249, 249, 249, 250, 250, 250}));

  // A reversed range sends nothing.
  const std::size_t sent = bus.Seen().size();
  auto reversed = c.Scan(ctx, 5, 3);
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().Message(), "mbus: scan range 5-3 is reversed");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bus.Seen().size(), sent);
}

// A port that does not open is an error of the scan, not a line without meters.
TEST(MbusScan, PortThatDoesNotOpen) {
  Client c(Config{.serialPort = "/nonexistent/tty-mbus", .address = 1});
  auto found = c.Scan(base::Context(), 0, 250, {}, 10ms);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().Message().starts_with("mbus: opening serial port: "))
      << found.error().Message();
}

// A scan and a client polling a meter on the same line take the line in turns: no exchange of
// one comes between the request and the reply of the other.
TEST(MbusScan, ScanBesideAPollerOnTheSameLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  MeterBus bus(pty, ScanMeters(), 20ms);
  auto lines = std::make_shared<linkstream::Lines>();
  Client poller(LineOf(pty, 2, lines));
  Client scanner(LineOf(pty, 1, lines));
  std::atomic<int> reads{0}, failures{0};
  std::atomic<bool> done{false};
  std::thread poll([&] {
    while (!done) {
      auto t = poller.ReadData(base::Context());
      if (t && t->records.at(0).value == 200) {
        ++reads;
      } else {
        ++failures;
      }
    }
  });
  auto found = scanner.Scan(base::Context(), 0, 4, {}, 100ms);
  done = true;
  poll.join();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bus.Interleaved(), 0);
}

TEST(MbusAddressChange, SetPrimaryAddress) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client c(LineOf(pty, 5));
  const base::Context ctx;
  // Out of range: refused before the line is touched.
  for (int bad : {0, 251, 255}) {
    auto st = c.SetPrimaryAddress(ctx, static_cast<std::uint8_t>(bad));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              fmt::format("mbus: primary address must be 1-250, got {}", bad));
  }
  EXPECT_TRUE(pty.Read(1, 100ms).empty());

  // Meter 5 answers the change with a short frame: not an acknowledgement, the address stays.
  MeterBus bus(pty, {{5, std::string("\x10\x08\x05\x0D\x16", 5)}});
  auto st = c.SetPrimaryAddress(ctx, 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "mbus: the meter did not acknowledge the address change");
  EXPECT_EQ(c.Address(), 5);

  // Acknowledged: the client follows the meter to its new address.
  bus.Answer(5, testmeter::kAckByte);
  bus.Answer(10, testmeter::ValueReply(10, 42));
  ASSERT_TRUE(c.SetPrimaryAddress(ctx, 10));
  EXPECT_EQ(c.Address(), 10);
  EXPECT_EQ(c.Settings().address, 5);  // the settings stay as configured
  auto t = c.ReadData(ctx);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->records.at(0).value, 42);

  const std::vector<Bytes> seen = bus.Seen();
  ASSERT_EQ(seen.size(), 3u);
  const Bytes change = CommHex("68 06 06 68 53 05 51 01 7A 0A 2E 16");
  EXPECT_EQ(seen[0], change);
  EXPECT_EQ(seen[1], change);
  EXPECT_EQ(seen[2], CommHex("10 7B 0A 85 16"));
}

TEST(MbusAddressChange, AcknowledgementReader) {
  struct Case {
    const char* name;
    std::string hex;
    std::string want;  // empty: acknowledged; else how the error starts
  };
  const Case cases[] = {
      {"E5h", "E5", ""},
      {"short frame", "10 08 05 0D 16", "mbus: the meter did not acknowledge the address change"},
      {"long frame", "68 03 03 68 08 05 72 7F 16",
       "mbus: the meter did not acknowledge the address change"},
      {"a broken frame", "10 08 05 0E 16", "mbus: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = AddressChangeAcknowledged(CommHex(c.hex));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mbus

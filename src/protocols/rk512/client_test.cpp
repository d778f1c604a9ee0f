// The client over a pseudo terminal against a scripted partner: the 3964R handshakes, DLE
// doubling both ways, every way the partner can refuse or garble a block, and what each does to
// the port.
#include "protocols/rk512/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "protocols/linkstream/lines.hpp"
#include "protocols/rk512/test_partner.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

using namespace std::chrono_literals;
using linkstream::TestPty;

Client RkClientOn(const TestPty& pty, base::Duration timeout = 1s) {
  return Client({.serialPort = pty.Path(), .timeout = timeout});
}

// A block in this link's form, written here rather than by the client's encoder: the data with
// every DLE doubled, DLE ETX, then the XOR of the data (before doubling) XORed with ETX.
Bytes PartnerBlock(const Bytes& data) {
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

TEST(Rk512Client, FetchAndSendWithDoubledDles) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = RkClientOn(pty);
  std::thread partner([&] {
    TestPartner p(pty);
    // DB16 goes on the line as a doubled DLE; the response carries one as well.
    EXPECT_EQ(p.TakeRequest(), (Bytes{0x00, 0x00, 0x46, 0x01, 0x10, 0x10, 0x00, 0x00, 0x00, 0x01,
                                      0x10, 0x03, 0x55}));
    EXPECT_EQ(p.Respond(EncodeBlock(Bytes{0x00, 0x00, 0x00, 0x10, 0x03})), kDle);
    EXPECT_EQ(p.TakeRequest(),
              EncodeBlock(Bytes{0x00, 0x00, 0x53, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34}));
    EXPECT_EQ(p.Respond(EncodeBlock(Bytes{0x00, 0x00, 0x00})), kDle);
  });
  base::Context ctx;
  auto got = client.Fetch(ctx, 1, 16, 0, 1);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Bytes{0x10, 0x03}));
  const std::uint8_t word[] = {0x12, 0x34};
  auto sent = client.Send(ctx, 1, 1, 0, 1, word);
  EXPECT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_TRUE(client.Connected());
  partner.join();
}

// A 3964R partner of low priority that answers after the client's time-out opens a send job of
// its own: its STX waits up to the acknowledgement delay (2 s) for a DLE. An STX of the client
// meanwhile wins (the partner has low priority): the partner acknowledges it, takes the new FETCH
// and sends its pending answer first. So the old answer would come back for the next request;
// a response whose data is not two bytes a word asked (a late answer to a longer FETCH) is never
// taken either.
TEST(Rk512Client, ALatePartnerOfLowPriorityNeverAnswersTheNextRequest) {
  constexpr auto kTimeout = 500ms;
  struct Case {
    std::string name;
    Bytes late;                       // the partner's answer to the first FETCH
    std::chrono::milliseconds after;  // how long after the request's acknowledge it comes
  };
  const Case cases[] = {
      {"after the time-out", {0x00, 0x00, 0x00, 0x77, 0x77}, 800ms},
      {"longer than asked, after the time-out", {0x00, 0x00, 0x00, 0x77, 0x77, 0x77, 0x77}, 800ms},
      {"longer than asked, in time", {0x00, 0x00, 0x00, 0x77, 0x77, 0x77, 0x77}, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client = RkClientOn(pty, kTimeout);
    std::thread partner([&] {
      TestPartner p(pty);
      if (p.TakeRequest().empty()) return;
      std::this_thread::sleep_for(c.after);  // the partner's own lateness
      // Its own send job: STX, then up to 2 s for the DLE.
      p.Put(kStx);
      std::optional<std::uint8_t> reply = p.Byte(2s);
      if (reply == kStx) {
        // The client's next STX: the partner yields, takes the request, and answers with what
        // it had pending.
        p.Put(kDle);
        if (p.LineBlock().empty()) return;
        p.Put(kDle);
        (void)p.Respond(PartnerBlock(c.late));
      } else if (reply == kDle) {
        p.Put(PartnerBlock(c.late));
        (void)p.Byte();
      } else {
        return;
      }
      // From here on the partner answers every request with its own data.
      for (int i = 0; i < 2; ++i) {
        if (p.TakeRequest(5s).empty()) return;
        (void)p.Respond(PartnerBlock({0x00, 0x00, 0x00, 0x16, 0x16}));
      }
    });
    auto first = client.Fetch({}, 1, 7, 0, 1);
    EXPECT_FALSE(first) << "DB7.DW0 took an answer of " << first->size() << " bytes";
    // The next request gets its own answer or none, never the old one; once the late answer is
    // gone, they are answered.
    int good = 0;
    for (int i = 0; i < 2; ++i) {
      auto next = client.Fetch({}, 1, 16, 0, 1);
      if (!next) continue;
      ++good;
      EXPECT_EQ(*next, (Bytes{0x16, 0x16}));
    }
    EXPECT_GE(good, 1);
    partner.join();
  }
}

// A partner that keeps chattering after a failed exchange (noise, never quiet for the
// acknowledgement delay) holds the line no longer than the settle time and one wait: the next
// request goes out and fails on its own, and the line's other devices get their turn.
TEST(Rk512Client, AChatteringPartnerHoldsTheLineForABoundedTime) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = RkClientOn(pty, 300ms);
  std::atomic<bool> stop = false;
  std::thread partner([&] {
    TestPartner p(pty);
    if (p.TakeRequest().empty()) return;
    // No answer; noise from here on, a byte every few milliseconds.
    while (!stop) {
      p.Put(std::uint8_t{0x00});
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_FALSE(client.Fetch({}, 1, 7, 0, 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Fetch({}, 1, 16, 0, 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  stop = true;
  partner.join();
}

// Every failure of the link closes the port and is not repeated; a refusal in the response
// telegram keeps it.
TEST(Rk512Client, LinkFailuresCloseThePortRefusalsKeepIt) {
  struct Case {
    std::string name;
    std::function<void(const TestPartner&)> play;
    std::string error;
    bool keeps;
  };
  const Case cases[] = {
      {"NAK to STX",
       [](const TestPartner& p) {
         if (p.Byte() == kStx) p.Put(kNak);
       },
       "rk512: partner rejected connection (NAK)", false},
      {"STX against STX",
       [](const TestPartner& p) {
         if (p.Byte() == kStx) p.Put(kStx);
       },
       "rk512: unexpected STX ack 0x02", false},
      {"NAK to the block",
       [](const TestPartner& p) {
         if (p.Byte() != kStx) return;
         p.Put(kDle);
         if (!p.LineBlock().empty()) p.Put(kNak);
       },
       "rk512: partner reported a block error (NAK)", false},
      {"no STX for the response",
       [](const TestPartner& p) {
         if (!p.TakeRequest().empty()) p.Put(0x06);
       },
       "rk512: expected STX, got 0x06", false},
      {"bad block check answered with NAK",
       [](const TestPartner& p) {
         if (p.TakeRequest().empty()) return;
         Bytes line = EncodeBlock(Bytes{0x00, 0x00, 0x00, 0x12, 0x34});
         line.back() ^= 0xFF;
         EXPECT_EQ(p.Respond(line), kNak);
       },
       "rk512: BCC mismatch", false},
      {"bad DLE sequence",
       [](const TestPartner& p) {
         if (p.TakeRequest().empty()) return;
         p.Push(Bytes{0x00, 0x10, 0x41});
       },
       "rk512: bad DLE sequence 0x41", false},
      {"oversized block",
       [](const TestPartner& p) {
         if (p.TakeRequest().empty()) return;
         p.Push(Bytes(3 + 2 + kBlockSlack + 1, 0x20));
       },
       "rk512: reading block: more than the 21 bytes a response may hold", false},
      {"PLC error",
       [](const TestPartner& p) {
         if (!p.TakeRequest().empty()) p.Respond(EncodeBlock(Bytes{0x00, 0x00, 0x02}));
       },
       "rk512: PLC error 0x02: address/length out of range", true},
      {"short response",
       [](const TestPartner& p) {
         if (!p.TakeRequest().empty()) p.Respond(EncodeBlock(Bytes{0x00, 0x00}));
       },
       "rk512: response telegram too short (2 bytes)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client = RkClientOn(pty, 500ms);
    std::thread partner([&] { c.play(TestPartner(pty)); });
    auto got = client.Fetch({}, 1, 1, 0, 1);
    partner.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(client.Connected(), c.keeps);
    EXPECT_EQ(base::Is(got.error(), linkstream::kTooLong), c.name == "oversized block");
  }
}

// A PLC error keeps the port: the next request goes over it, and what the partner left on the
// line meanwhile is dropped before the STX.
TEST(Rk512Client, RefusalKeepsTheLinkAndStaleInputIsDropped) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = RkClientOn(pty);
  TestPartner p(pty);
  std::thread first([&] {
    if (!p.TakeRequest().empty()) p.Respond(EncodeBlock(Bytes{0x00, 0x00, 0x01}));
  });
  auto refused = client.Fetch({}, 1, 1, 0, 1);
  first.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "rk512: PLC error 0x01: data block does not exist");
  ASSERT_TRUE(client.Connected());
  p.Put(Bytes{0x15, 0x10, 0x15});  // stale: would read as a NAK to the STX
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return pty.Pending() == 3; }));
  std::thread second([&] {
    if (!p.TakeRequest().empty()) p.Respond(EncodeBlock(Bytes{0x00, 0x00, 0x00, 0x7F, 0x01}));
  });
  auto got = client.Fetch({}, 1, 1, 0, 1);
  second.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (Bytes{0x7F, 0x01}));
}

// The partner's response to a request comes only after the time-out, or after a burst of noise
// that already failed it; as 3964R has it, the partner tries its STX once more when no DLE
// comes, then drops the response. The next request must get its own response: neither fail on
// the old response's STX nor take the old response.
TEST(Rk512Client, ALateResponseNeverAnswersTheNextRequest) {
  constexpr auto kTimeout = 1s;
  struct Case {
    std::string name;
    std::function<void(const TestPartner&)> before;  // what comes ahead of the late STX
  };
  const Case cases[] = {
      {"after the time-out",
       [&](const TestPartner&) {
         std::this_thread::sleep_until(std::chrono::steady_clock::now() + kTimeout + 50ms);
       }},
      {"after noise",
       [](const TestPartner& p) {
         p.Put(Bytes{'z', 'z', 0x7F});
         std::this_thread::sleep_for(50ms);
       }},
  };
  const Bytes word1 = PartnerBlock({0x00, 0x00, 0x46, 0x01, 0x01, 0x00, 0x01, 0x00, 0x01});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client = RkClientOn(pty, kTimeout);
    std::thread partner([&] {
      TestPartner p(pty);
      if (p.TakeRequest().empty()) return;
      c.before(p);
      for (int attempt = 0; attempt < 2; ++attempt) {
        p.Put(kStx);
        if (p.Byte(100ms) == kDle) {
          p.Put(PartnerBlock({0x00, 0x00, 0x00, 0x11, 0x11}));
          (void)p.Byte();
          break;
        }
      }
      EXPECT_EQ(p.TakeRequest(5s), word1);
      EXPECT_EQ(p.Respond(PartnerBlock({0x00, 0x00, 0x00, 0x22, 0x22})), kDle);
    });
    auto word0 = client.Fetch({}, 1, 1, 0, 1);
    if (word0) {
      EXPECT_EQ(*word0, (Bytes{0x11, 0x11}));  // a stalled machine took it in time
    }
    auto got = client.Fetch({}, 1, 1, 1, 1);
    partner.join();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, (Bytes{0x22, 0x22}));
  }
}

// Devices on one port take its line from the run's table and take turns on it; one with other
// line settings is refused by name instead of opening the port under the others.
TEST(Rk512Client, DevicesOnOnePortShareItsLine) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  auto lines = std::make_shared<linkstream::Lines>();
  Client first({.serialPort = pty.Path(), .timeout = 1s, .lines = lines});
  Client second({.serialPort = pty.Path(), .timeout = 1s, .lines = lines});
  Client other({.serialPort = pty.Path(), .baud = 19200, .timeout = 1s, .lines = lines});
  std::thread partner([&] {
    TestPartner p(pty);
    for (std::uint8_t word : {0x11, 0x22}) {
      if (p.TakeRequest().empty()) return;
      p.Respond(PartnerBlock({0x00, 0x00, 0x00, word, word}));
    }
  });
  auto one = first.Fetch({}, 1, 1, 0, 1);
  auto two = second.Fetch({}, 1, 1, 1, 1);
  partner.join();
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(*one, (Bytes{0x11, 0x11}));
  EXPECT_EQ(*two, (Bytes{0x22, 0x22}));
  EXPECT_TRUE(first.Connected() && second.Connected());
  EXPECT_EQ(lines->Size(), 1u);
  auto refused = other.Fetch({}, 1, 1, 0, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "rk512: connecting: rk512: opening serial port " + pty.Path() + ": serial port " +
                pty.Path() +
                " is already in use with 9600 8E1; all devices on one port must use the same line "
                "settings (this device has 19200 8E1)");
  EXPECT_FALSE(other.Connected());
}

// A silent partner ends the request after one time-out, not one per step or a repeat.
TEST(Rk512Client, ASilentPartnerEndsInOneTimeOut) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  // The error names the first wait and the line holds one STX, whatever the load; the time
  // tells one wait from two with a whole time-out to spare for a stalled machine (a run of
  // eight copies at once has seen the process held up by more than 400 ms).
  constexpr auto kWait = 1s;
  Client client = RkClientOn(pty, kWait);
  const auto start = std::chrono::steady_clock::now();
  auto got = client.Fetch({}, 1, 1, 0, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("rk512: awaiting STX ack: ", 0), 0u)
      << got.error().Message();
  EXPECT_GE(took, kWait);
  EXPECT_LT(took, 2 * kWait);  // a second wait would take it there
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(pty.Read(2, 100ms), std::string(1, static_cast<char>(kStx)));  // one STX, no repeat
}

TEST(Rk512Client, ArgumentsSettingsAndOpeningThePort) {
  Client client({.serialPort = "/nonexistent/ttyRK", .timeout = 200ms});
  const std::uint8_t data[] = {1, 2};
  struct Case {
    std::string name;
    base::Status got;
    std::string error;
  };
  auto status = [](base::Result<Bytes> r) -> base::Status {
    return r ? base::Status{} : base::Fail(std::move(r.error()));
  };
  const Case cases[] = {
      {"no words", status(client.Fetch({}, 1, 1, 0, 0)), "rk512: length must be positive"},
      {"DB256", status(client.Fetch({}, 1, 256, 0, 1)), "rk512: data block 256 is outside 0-255"},
      {"start past the field", status(client.Fetch({}, 1, 1, 65536, 1)),
       "rk512: start word 65536 is outside 0-65535"},
      {"no data", client.Send({}, 1, 1, 0, 1, {}), "rk512: nothing to write"},
      {"send no words", client.Send({}, 1, 1, 0, 0, data), "rk512: nothing to write"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.error) << c.name;
  }
  auto open = client.Fetch({}, 1, 1, 0, 1);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Message().rfind(
                "rk512: connecting: rk512: opening serial port /nonexistent/ttyRK: ", 0),
            0u)
      << open.error().Message();
  EXPECT_FALSE(client.Connected());

  const platform::SerialSettings defaults = SerialSettingsOf({});
  EXPECT_EQ(defaults.baud, 9600);
  EXPECT_EQ(defaults.dataBits, 8);
  EXPECT_EQ(defaults.parity, platform::Parity::kEven);
  EXPECT_EQ(defaults.stopBits, 1);
  const platform::SerialSettings odd =
      SerialSettingsOf({.baud = 19200, .dataBits = 7, .parity = "o", .stopBits = 2});
  EXPECT_EQ(odd.baud, 19200);
  EXPECT_EQ(odd.dataBits, 7);
  EXPECT_EQ(odd.parity, platform::Parity::kOdd);
  EXPECT_EQ(odd.stopBits, 2);
  EXPECT_EQ(SerialSettingsOf({.parity = "N"}).parity, platform::Parity::kNone);
  EXPECT_EQ(SerialSettingsOf({.stopBits = 3}).stopBits, 1);
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512

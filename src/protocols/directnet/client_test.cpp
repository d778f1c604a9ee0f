// The master against a station played on a pseudo terminal: each test's thread reads what the
// client sent and answers as a DirectLOGIC station does, or as a faulty one.
#include "protocols/directnet/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

using namespace std::chrono_literals;
using linkstream::TestPty;

std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }
const std::string kAckText(1, static_cast<char>(kAck));
const std::string kNakText(1, static_cast<char>(kNak));
const std::string kEotText(1, static_cast<char>(kEot));

// A block of `data` as the station sends it; `badCheck` spoils its check characters.
std::string StationBlock(const Bytes& data, bool last, bool badCheck = false) {
  std::string b = Str(BuildDataBlock(EncodeData(data), last));
  if (badCheck) b[b.size() - 1] = b[b.size() - 1] == '0' ? '1' : '0';
  return b;
}

// Reads the enquiry and the header of a transaction and acknowledges both.
void AcceptRequest(const TestPty& pty, const Bytes& header) {
  EXPECT_EQ(pty.Read(3), Str(Enquiry(1)));
  pty.Send(kAckText);
  EXPECT_EQ(pty.Read(header.size()), Str(header));
  pty.Send(kAckText);
}

Client DirectNetClient(const TestPty& pty, base::Duration timeout = 1s) {
  return Client({.serialPort = pty.Path(), .timeout = timeout});
}

// A data block as the DirectNET manual lays it out, written here rather than by the client's
// encoder: STX, the hex characters, ETX (the last block), then the XOR of the characters as two
// upper-case hex characters.
std::string ManualBlock(std::string_view chars) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned x = 0;
  for (char c : chars) x ^= static_cast<unsigned char>(c);
  std::string out = "\x02" + std::string(chars) + "\x03";
  out += kDigits[(x >> 4) & 0xF];
  out += kDigits[x & 0xF];
  return out;
}

// The station side of the start of a transaction: skips what comes before the enquiry "N",
// station character, ENQ, acknowledges it and the 18-byte header, and gives the header's
// reference address (characters 5 to 8); -1 when none came.
int TakeEnquiryAndHeader(const TestPty& pty) {
  for (;;) {
    const std::string b = pty.Read(1);
    if (b.empty()) return -1;
    if (b == "N") break;
  }
  if (pty.Read(2).size() != 2) return -1;
  pty.Send(kAckText);
  const std::string header = pty.Read(18);
  if (header.size() != 18 || header[0] != '\x01') return -1;
  pty.Send(kAckText);
  return std::stoi(header.substr(5, 4), nullptr, 16);
}

TEST(DirectNetClient, ReadsWithAndWithoutTheStationInTheAcknowledge) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty);
  std::thread station([&] {
    // ACK naming the station.
    EXPECT_EQ(pty.Read(3), "N!\x05");
    pty.Send("N!" + kAckText);
    EXPECT_EQ(pty.Read(18), Str(BuildHeader(1, false, '1', 0x0401, 2, 0)));
    pty.Send(kAckText);
    pty.Send(StationBlock({0x34, 0x12}, true));
    EXPECT_EQ(pty.Read(1), kAckText);
    pty.Send(kEotText);
    EXPECT_EQ(pty.Read(1), kEotText);
    // A bare ACK.
    AcceptRequest(pty, BuildHeader(1, false, '1', 0x0401, 4, 0));
    pty.Send(StationBlock({0, 0, 0xA0, 0x41}, true));
    EXPECT_EQ(pty.Read(1), kAckText);
    pty.Send(kEotText);
    EXPECT_EQ(pty.Read(1), kEotText);
  });
  base::Context ctx;
  auto first = client.ReadBytes(ctx, 0x0401, 2);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, (Bytes{0x34, 0x12}));
  auto second = client.ReadBytes(ctx, 0x0401, 4);
  station.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, (Bytes{0, 0, 0xA0, 0x41}));
  EXPECT_TRUE(client.Connected());
  // Rule C: an empty parity letter is odd (the terminal keeps the odd flag and the stop bits).
  EXPECT_TRUE(pty.Settings().c_cflag & PARODD);
  EXPECT_FALSE(pty.Settings().c_cflag & CSTOPB);
}

TEST(DirectNetClient, LongReadsSpanBlocksAndARetriedCheck) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty);
  Bytes big(200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  std::thread station([&] {
    // 128 bytes: exactly 256 characters in one block.
    AcceptRequest(pty, BuildHeader(1, false, '1', 0x0401, 128, 0));
    pty.Send(StationBlock(Bytes(128, 0x11), true));
    EXPECT_EQ(pty.Read(1), kAckText);
    pty.Send(kEotText);
    EXPECT_EQ(pty.Read(1), kEotText);
    // 200 bytes: two blocks, the first sent with a bad check twice.
    AcceptRequest(pty, BuildHeader(1, false, '1', 0x0401, 200, 0));
    const Bytes front(big.begin(), big.begin() + 128), back(big.begin() + 128, big.end());
    for (int i = 0; i < 2; ++i) {
      pty.Send(StationBlock(front, false, true));
      EXPECT_EQ(pty.Read(1), kNakText);
    }
    pty.Send(StationBlock(front, false));
    EXPECT_EQ(pty.Read(1), kAckText);
    pty.Send(StationBlock(back, true));
    EXPECT_EQ(pty.Read(1), kAckText);
    pty.Send(kEotText);
    EXPECT_EQ(pty.Read(1), kEotText);
  });
  base::Context ctx;
  auto exact = client.ReadBytes(ctx, 0x0401, 128);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(*exact, Bytes(128, 0x11));
  auto two = client.ReadBytes(ctx, 0x0401, 200);
  station.join();
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(*two, big);
}

TEST(DirectNetClient, WritesTwoBlocksAndResendsANakedBlock) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty);
  const Bytes data(200, 0x5A);
  const auto blocks = DataBlocks(data);
  std::thread station([&] {
    AcceptRequest(pty, BuildHeader(1, true, '1', 0x0401, 200, 0));
    EXPECT_EQ(pty.Read(blocks[0].size()), Str(blocks[0]));
    pty.Send(kNakText);
    EXPECT_EQ(pty.Read(blocks[0].size()), Str(blocks[0]));
    pty.Send(kAckText);
    EXPECT_EQ(pty.Read(blocks[1].size()), Str(blocks[1]));
    pty.Send(kAckText);
    EXPECT_EQ(pty.Read(1), kEotText);
  });
  auto st = client.WriteBytes(base::Context(), 0x0401, data);
  station.join();
  EXPECT_TRUE(st) << st.error().Message();
}

// Every failure but a failed send ends the transaction with EOT and a drain, and the port stays
// open for the next one, but after a silence or another station's acknowledge, which give the
// station's hold on the line back.
TEST(DirectNetClient, FailedTransactionsEndWithEotAndOnlyASilentStationGivesItsHoldBack) {
  struct Case {
    std::string name;
    int count;
    std::function<void(const TestPty&)> station;
    std::string error;
    bool timeout = false;    // the station did not answer: it gives its hold on the line back
    bool givesBack = false;  // another station answered: as silence, but no time-out
    bool unread = false;     // well framed, but not the answer asked for: no more than silence
  };
  const Bytes header2 = BuildHeader(1, false, '1', 0x0401, 2, 0);
  const Bytes header4 = BuildHeader(1, false, '1', 0x0401, 4, 0);
  const Case cases[] = {
      {"station mismatch", 2,
       [](const TestPty& pty) {
         pty.Read(3);
         pty.Send("N\"" + kAckText);
       },
       "directnet: the acknowledge of the enquiry names station 2, not 1", false, true},
      {"header NAKed three times", 2,
       [&](const TestPty& pty) {
         pty.Read(3);
         pty.Send(kAckText);
         for (int i = 0; i < 3; ++i) {
           EXPECT_EQ(pty.Read(header2.size()), Str(header2));
           pty.Send(kNakText);
         }
       },
       "directnet: the slave answered the header with NAK: NAK"},
      {"check wrong three times", 2,
       [&](const TestPty& pty) {
         AcceptRequest(pty, header2);
         for (int i = 0; i < 3; ++i) {
           pty.Send(StationBlock({0x34, 0x12}, true, true));
           if (i < 2) {
             EXPECT_EQ(pty.Read(1), kNakText);
           }
         }
       },
       "directnet: data block LRC does not match: the block carries \"00\", the characters "
       "between STX and ETX XOR to \"04\"",
       false, false, true},
      {"257th character", 2,
       [&](const TestPty& pty) {
         AcceptRequest(pty, header2);
         pty.Send("\x02" + std::string(257, '0'));
       },
       "directnet: data block longer than 256 characters without ETB or ETX"},
      {"short reply", 4,
       [&](const TestPty& pty) {
         AcceptRequest(pty, header4);
         pty.Send(StationBlock({0x34, 0x12}, true));
         EXPECT_EQ(pty.Read(1), kAckText);
         pty.Send(kEotText);
         EXPECT_EQ(pty.Read(1), kEotText);
       },
       "directnet: asked for 4 bytes, the slave sent 2", false, false, true},
      {"endless empty blocks", 2,
       [&](const TestPty& pty) {
         AcceptRequest(pty, header2);
         pty.Send(StationBlock({}, false));
         EXPECT_EQ(pty.Read(1), kAckText);
         pty.Send(StationBlock({}, false));
       },
       "directnet: the slave sent more than 1 blocks for 2 bytes", false, false, true},
      {"more bytes than asked", 2,
       [&](const TestPty& pty) {
         AcceptRequest(pty, header2);
         pty.Send(StationBlock({1, 2, 3}, true));
       },
       "directnet: asked for 2 bytes, the slave sent more", false, false, true},
      {"refused", 2,
       [&](const TestPty& pty) {
         AcceptRequest(pty, header2);
         pty.Send(kNakText);
       },
       "directnet: the slave refused the request (NAK), e.g. an address it does not have"},
      {"silent", 2, [](const TestPty& pty) { pty.Read(3); },
       "directnet: no acknowledge of the enquiry within 200ms: i/o timeout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPty pty;
    ASSERT_TRUE(pty.Ready());
    Client client = DirectNetClient(pty, 200ms);
    std::string eot;
    std::thread station([&] {
      c.station(pty);
      eot = pty.Read(1);
    });
    auto got = client.ReadBytes(base::Context(), 0x0401, c.count);
    station.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(base::IsTimeout(got.error()), c.timeout);
    EXPECT_EQ(base::Is(got.error(), sources::kUnreadAnswer), c.unread);
    EXPECT_EQ(eot, kEotText);
    EXPECT_EQ(client.Connected(), !c.timeout && !c.givesBack);
  }
}

// A line that keeps trickling noise after a failure never falls quiet: the next transaction
// settles the line for its quiet time and one response window (the time-out) at most, rather
// than for 4096 of those bytes, and then sends its enquiry.
TEST(DirectNetClient, TheDrainOfANoisyLineEndsWithTheTimeout) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty, 200ms);
  std::atomic<bool> done{false};
  std::thread station([&] {
    EXPECT_EQ(pty.Read(3), Str(Enquiry(1)));
    pty.Send("X");
    // One byte every 20 ms, well inside the settle's 100 ms of quiet, for at most 3 s.
    for (int i = 0; i < 150 && !done; ++i) {
      pty.Send("X");
      std::this_thread::sleep_for(20ms);
    }
  });
  auto got = client.ReadBytes(base::Context(), 0x0401, 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "directnet: the slave answered the enquiry with 0x58, not ACK (06) or NAK (15)");
  const auto start = std::chrono::steady_clock::now();
  auto next = client.ReadBytes(base::Context(), 0x0401, 2);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  station.join();
  ASSERT_FALSE(next);  // the noise is all the next enquiry hears too
  EXPECT_EQ(next.error().Message(),
            "directnet: the slave answered the enquiry with 0x58, not ACK (06) or NAK (15)");
  // The station waited for its own late answer (twice the time-out), then the line was read for
  // its quiet time and one response window at most before the enquiry.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_TRUE(client.Connected());
}

// The block of a read comes just after the time-out, while the next read of the same size waits
// for its own: the line is quiet before the next enquiry, so V2001 reads its own bytes, never
// V2000's.
TEST(DirectNetClient, ALateBlockNeverAnswersTheNextRead) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  constexpr auto kTimeout = 1s;
  Client client = DirectNetClient(pty, kTimeout);
  std::thread late;
  std::thread station([&] {
    EXPECT_EQ(TakeEnquiryAndHeader(pty), 0x0401);
    const auto at = std::chrono::steady_clock::now() + kTimeout + 150ms;
    late = std::thread([&pty, at] {
      std::this_thread::sleep_until(at);
      pty.Send(ManualBlock("1111"));
    });
    // The next read's station answers its enquiry and header at once and its block in 300 ms.
    EXPECT_EQ(TakeEnquiryAndHeader(pty), 0x0402);
    std::this_thread::sleep_for(300ms);
    pty.Send(ManualBlock("2222"));
    if (pty.Read(1) != kAckText) return;
    pty.Send(kEotText);
    EXPECT_EQ(pty.Read(1), kEotText);
  });
  base::Context ctx;
  auto v2000 = client.ReadBytes(ctx, 0x0401, 2);
  // A machine stalled past the time-out may still take the block in time: then it is V2000's.
  if (v2000) {
    EXPECT_EQ(*v2000, (Bytes{0x11, 0x11}));
  } else {
    EXPECT_TRUE(base::IsTimeout(v2000.error())) << v2000.error().Message();
  }
  auto v2001 = client.ReadBytes(ctx, 0x0402, 2);
  station.join();
  late.join();
  ASSERT_TRUE(v2001) << v2001.error().Message();
  EXPECT_EQ(*v2001, (Bytes{0x22, 0x22}));
  EXPECT_TRUE(client.Connected());
}

// Bursts of noise just ahead of the data blocks: a read gives its own bytes or an error, never
// another read's. V2000 and V2001 are read in turn.
TEST(DirectNetClient, NoiseBeforeBlocksNeverGivesAWrongValue) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty, 600ms);
  std::mt19937 rng(20240611);
  std::string random(48, '\0');
  for (char& c : random) c = static_cast<char>(rng() & 0xFF);
  const std::string bursts[] = {
      "zz\x15",                               // no STX
      std::string("\x02") + "12\x03" + "00",  // a block cut short, its check wrong
      std::string("\x02") + "11",             // the start of a block, then the real one
      random,
  };
  constexpr int kRounds = 1;
  const int reads = static_cast<int>(std::size(bursts)) * 2 * kRounds + 2;
  std::thread station([&] {
    for (int i = 0; i < reads; ++i) {
      const int ref = TakeEnquiryAndHeader(pty);
      if (ref < 0) return;
      const std::size_t n = static_cast<std::size_t>(i / 2);
      if (n < std::size(bursts) * kRounds) {
        pty.Send(bursts[n % std::size(bursts)]);
        std::this_thread::sleep_for(50ms);  // the block follows the noise
      }
      pty.Send(ManualBlock(ref == 0x0401 ? "3412" : "7856"));
      // The master's NAK of a noise block comes before its ACK of the real one.
      for (int tries = 0; tries < 3; ++tries) {
        const std::string answer = pty.Read(1);
        if (answer == kNakText) continue;
        if (answer == kAckText) pty.Send(kEotText);
        break;
      }
    }
  });
  base::Context ctx;
  std::vector<bool> good;
  for (int i = 0; i < reads; ++i) {
    const bool first = i % 2 == 0;
    auto got = client.ReadBytes(ctx, first ? 0x0401 : 0x0402, 2);
    good.push_back(got.has_value());
    if (got) {
      EXPECT_EQ(*got, first ? (Bytes{0x34, 0x12}) : (Bytes{0x78, 0x56})) << "read " << i;
    }
  }
  station.join();
  // The last two blocks came without noise.
  EXPECT_TRUE(good[good.size() - 2] && good.back());
}

// Each wait is armed with the time-out but never outlasts the caller's deadline.
TEST(DirectNetClient, TheCallersDeadlineEndsTheWait) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty, 5s);
  const auto start = std::chrono::steady_clock::now();
  auto got = client.ReadBytes(base::Context().WithTimeout(150ms), 0x0401, 2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(pty.Read(3), Str(Enquiry(1)));
  EXPECT_TRUE(client.Connected());
}

TEST(DirectNetClient, ArgumentsAreCheckedBeforeAnythingIsSent) {
  TestPty pty;
  ASSERT_TRUE(pty.Ready());
  Client client = DirectNetClient(pty);
  base::Context ctx;
  struct Case {
    base::Error got;
    std::string error;
  };
  const Case cases[] = {
      {client.ReadBytes(ctx, 1, 0).error(), "directnet: byte count must be positive"},
      {client.WriteBytes(ctx, 1, Bytes{}).error(), "directnet: nothing to write"},
      {client.ReadBytes(ctx, 1, 32768).error(),
       "directnet: 32768 bytes are more than the 32767 a transaction can describe"},
      {client.ReadBytes(ctx, 0x10000, 2).error(),
       "directnet: reference address 65536 is outside 0-65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.Message(), c.error);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(pty.Read(1, 50ms), "");
}

TEST(DirectNetClient, APortThatCannotOpenIsAConnectFailure) {
  Client client({.serialPort = "/nonexistent/tty"});
  auto st = client.Connect(base::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("directnet: opening serial port: "))
      << st.error().Message();
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::directnet

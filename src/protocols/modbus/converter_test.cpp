// The converter: its framing rules alone, its handling over an in-memory device, and the whole
// path from a TCP or UDP master through a pymodbus slave on a socat pseudo-terminal pair.
#include "protocols/modbus/converter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/tcp.hpp"
#include "platform/udp.hpp"
#include "protocols/modbus/fake_device.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;

// --- Framing and the tables -------------------------------------------------------------------

TEST(ConverterFrames, ParseMBAP) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;  // empty when it parses
  };
  const std::vector<Case> cases = {
      {"read", {0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}, ""},
      {"trailing bytes ignored", {0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2, 9, 9}, ""},
      {"short", {0, 1, 0, 0, 0, 2, 1}, "short frame: 7 bytes"},
      {"protocol 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 2}, "protocol id 1 is not Modbus"},
      {"length 1", {0, 1, 0, 0, 0, 1, 1, 3, 0, 0, 0, 2}, "length field 1 is out of range"},
      {"length 255", {0, 1, 0, 0, 0, 255, 1, 3, 0, 0, 0, 2}, "length field 255 is out of range"},
      {"claims more", {0, 1, 0, 0, 0, 10, 1, 3, 0, 0, 0, 2}, "frame says 16 bytes, 12 arrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseMBAP(c.datagram);
    if (*c.error == '\0') {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_EQ(req->transaction, 0x1234);
      EXPECT_EQ(req->unit, 1);
      EXPECT_EQ(req->pdu, (Bytes{3, 0, 0, 0, 2}));
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), c.error);
    }
  }
}

TEST(ConverterFrames, ReadMBAPStopsAtABadHeaderOrAShortBody) {
  auto reader = [](Bytes stream) {
    return [stream, pos = std::size_t{0}](std::span<std::uint8_t> buf) mutable -> base::Status {
      if (stream.size() - pos < buf.size()) return base::Fail("end of stream");
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), buf.size(), buf.begin());
      pos += buf.size();
      return {};
    };
  };
  auto ok = ReadMBAP(reader({0, 7, 0, 0, 0, 3, 9, 0x2B, 0x0E}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transaction, 7);
  EXPECT_EQ(ok->unit, 9);
  EXPECT_EQ(ok->pdu, (Bytes{0x2B, 0x0E}));
  EXPECT_EQ(ReadMBAP(reader({0, 7, 0, 1, 0, 3, 9, 3, 0})).error().Message(),
            "protocol id 1 is not Modbus");
  EXPECT_FALSE(ReadMBAP(reader({0, 7, 0, 0, 0, 6, 9, 3, 0})));
}

TEST(ConverterFrames, GatewayExceptionByKind) {
  struct Case {
    Error err;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {{ErrorKind::kException, 2, ""}, 0x02}, {{ErrorKind::kException, 0, ""}, 0x0B},
      {{ErrorKind::kPort, 0, ""}, 0x0A},      {{ErrorKind::kClosed, 0, ""}, 0x0A},
      {{ErrorKind::kRefused, 0, ""}, 0x0A},   {{ErrorKind::kUnreachable, 0, ""}, 0x0A},
      {{ErrorKind::kTimeout, 0, ""}, 0x0B},   {{ErrorKind::kCrc, 0, ""}, 0x0B},
      {{ErrorKind::kInvalid, 0, ""}, 0x0B},   {{ErrorKind::kUnknown, 0, ""}, 0x0B},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GatewayException(c.err), c.code) << KindName(c.err.kind);
  }
}

TEST(ConverterFrames, ReadOnlyForwardsOnlyTheListedFunctions) {
  // Function 8 only with sub-function 0000 (return query data): the line check many masters
  // send. Its other sub-functions restart, clear or switch the slave's state.
  const std::vector<Bytes> forwarded = {{1},      {2},  {3},  {4},  {7},      {11},
                                        {12},     {17}, {20}, {24}, {43, 14}, {8, 0, 0, 0x12, 0x34},
                                        {8, 0, 0}};
  const std::vector<Bytes> refused = {{5},
                                      {6},
                                      {8},
                                      {8, 0},
                                      {8, 0, 1, 0, 0},
                                      {8, 0, 0x0A, 0, 0},
                                      {8, 1, 0, 0, 0},
                                      {15},
                                      {16},
                                      {21},
                                      {22},
                                      {23},
                                      {43},
                                      {43, 13},
                                      {0x64},
                                      {}};
  for (const Bytes& pdu : forwarded) EXPECT_TRUE(ForwardedWhenReadOnly(pdu)) << int(pdu[0]);
  for (const Bytes& pdu : refused) {
    EXPECT_FALSE(ForwardedWhenReadOnly(pdu)) << (pdu.empty() ? -1 : int(pdu[0]));
  }
}

// --- Handling over an in-memory device ----------------------------------------------------------

project::Converter Settings(std::string port) {
  project::Converter c;
  c.name = "line1";
  c.enabled = true;
  c.transport = "tcp";
  c.listenPort = 502;
  c.framing = "modbus-rtu";
  c.serialPort = std::move(port);
  c.baud = 9600;
  c.timeoutMs = 200;
  return c;
}

struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  diag::LogFn Fn() {
    return [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.push_back(std::string(level) + " " + std::string(msg));
    };
  }
  bool Has(std::string_view line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

class ConverterHandle : public ::testing::Test {
 protected:
  std::unique_ptr<Converter> Make(const project::Converter& cfg) {
    auto conv = Converter::New(manager_, log_.Fn(), cfg);
    EXPECT_TRUE(conv) << conv.error().Message();
    return conv ? std::move(*conv) : nullptr;
  }

  base::FakeClock clock_;
  testing::FakeDevice device_{&clock_};
  Manager manager_{clock_, device_.Links()};
  Logged log_;
  base::Context ctx_;
};

TEST_F(ConverterHandle, WritesOffRefusesWithoutTouchingTheLine) {
  device_.holding = {{0, 11}, {1, 12}};
  auto conv = Make(Settings("/dev/ttyFAKE0"));
  for (std::uint8_t fc : {5, 6, 8, 15, 16, 21, 22, 23}) {  // 08 0001 restarts communications
    EXPECT_EQ(conv->Handle(ctx_, 1, Bytes{fc, 0, 1, 0, 1}),
              (Bytes{static_cast<std::uint8_t>(fc | 0x80), 0x01}));
  }
  EXPECT_TRUE(device_.Requests().empty());
  EXPECT_TRUE(log_.Has(
      "warning converter line1: refused function 06 from a master; forwarding writes is off"));
  EXPECT_EQ(conv->Handle(ctx_, 1, Bytes{3, 0, 0, 0, 2}), (Bytes{3, 4, 0, 11, 0, 12}));

  auto cfg = Settings("/dev/ttyFAKE1");
  cfg.allowWrites = true;
  auto writer = Make(cfg);
  EXPECT_EQ(writer->Handle(ctx_, 1, Bytes{6, 0, 1, 0, 99}), (Bytes{6, 0, 1, 0, 99}));
  EXPECT_EQ(device_.holding[1], 99);
}

TEST_F(ConverterHandle, UnitMap) {
  device_.holding = {{0, 5}};
  auto cfg = Settings("/dev/ttyFAKE0");
  cfg.unitMap = {{.from = 1, .to = 17}};
  auto conv = Make(cfg);
  EXPECT_EQ(conv->Handle(ctx_, 1, Bytes{3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 5}));
  EXPECT_EQ(conv->Handle(ctx_, 2, Bytes{3, 0, 0, 0, 1}), (Bytes{0x83, 0x0B}));
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].unit, 17);
}

TEST_F(ConverterHandle, EmptyMapPassesUnit255AndBroadcastsUnit0WithoutAnAnswer) {
  device_.holding = {{0, 5}};
  auto conv = Make(Settings("/dev/ttyFAKE0"));
  EXPECT_EQ(conv->Handle(ctx_, 255, Bytes{3, 0, 0, 0, 1}), (Bytes{3, 2, 0, 5}));
  EXPECT_EQ(conv->Handle(ctx_, 0, Bytes{3, 0, 0, 0, 1}), std::nullopt);
  auto reqs = device_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].unit, 255);
  EXPECT_EQ(reqs[1].unit, 0);
}

// A line that keeps the wait each exchange was given and answers with `answer`, or never.
class LineLink : public Link {
 public:
  LineLink(std::vector<base::Duration>& waits, std::optional<Bytes> answer)
      : waits_(waits), answer_(std::move(answer)) {}
  void Close() override { open_ = false; }
  Result<Bytes> Exchange(const base::Context&, std::uint8_t, ByteView, base::Duration timeout,
                         const FrameFn&) override {
    waits_.push_back(timeout);
    if (answer_) return *answer_;
    return std::unexpected(Error{ErrorKind::kTimeout, 0, "no response"});
  }
  bool IsOpen() const override { return open_; }
  Status Open(const base::Context&) override {
    open_ = true;
    return {};
  }

 private:
  std::vector<base::Duration>& waits_;
  std::optional<Bytes> answer_;
  bool open_ = false;
};

TEST(ConverterBroadcast, WaitsOutTheFrameOnTheWireOnce) {
  // The link's writes return once the bytes are queued, so a broadcast's wait is all that keeps
  // the next request from running into it on the line; the frame alone takes this long to send.
  struct Case {
    const char* framing;
    std::int64_t baud;
    std::int64_t dataBits;
    const char* parity;
    base::Duration frameTime;
  };
  const std::vector<Case> cases = {
      // 8 characters of 10 bits: address, FC 6 with four bytes, CRC.
      {"modbus-rtu", 9600, 8, "none", 8'333us},
      // 17 characters of 10 bits: ':', two hex digits for each of 7 bytes with the LRC, CR LF.
      {"modbus-ascii", 1200, 7, "even", 141'666us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    std::vector<base::Duration> waits;
    Manager manager(base::SystemClock(), [&](const LinkConfig&) {
      return std::make_unique<LineLink>(waits, std::nullopt);
    });
    auto cfg = Settings("/dev/ttyFAKE0");
    cfg.framing = c.framing;
    cfg.baud = c.baud;
    cfg.dataBits = c.dataBits;
    cfg.parity = c.parity;
    cfg.allowWrites = true;
    cfg.retries = 2;
    auto conv = Converter::New(manager, {}, cfg);
    ASSERT_TRUE(conv) << conv.error().Message();
    base::Context ctx;
    EXPECT_EQ((*conv)->Handle(ctx, 0, Bytes{6, 0, 1, 0, 7}), std::nullopt);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GT(waits[0], c.frameTime);
  }
}

TEST(ConverterReply, AnAnswerTooLongForModbusIsNotPassedOn) {
  // An ASCII frame has no length limit, so a faulty slave can send more than a Modbus PDU holds
  // (or nothing but its address); framed for the master it would carry a length field outside
  // 2..254, or one that wraps.
  struct Case {
    std::size_t size;
    std::optional<Bytes> answer;  // what the master gets; the slave's PDU when empty
  };
  const std::vector<Case> cases = {
      {253, std::nullopt},
      {0, Bytes{0x83, 0x0B}},
      {254, Bytes{0x83, 0x0B}},
      {65536, Bytes{0x83, 0x0B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes slave(c.size, 0);
    if (!slave.empty()) slave[0] = 3;
    std::vector<base::Duration> waits;
    Manager manager(base::SystemClock(),
                    [&](const LinkConfig&) { return std::make_unique<LineLink>(waits, slave); });
    auto cfg = Settings("/dev/ttyFAKE0");
    cfg.framing = "modbus-ascii";
    auto conv = Converter::New(manager, {}, cfg);
    ASSERT_TRUE(conv) << conv.error().Message();
    base::Context ctx;
    EXPECT_EQ((*conv)->Handle(ctx, 1, Bytes{3, 0, 0, 0, 1}), c.answer.value_or(slave));
  }
}

TEST_F(ConverterHandle, FailuresBecomeGatewayExceptionsAndNegativeRetriesCountAsNone) {
  auto cfg = Settings("/dev/ttyFAKE0");
  cfg.retries = -3;
  auto conv = Make(cfg);
  device_.Script({{ErrorKind::kTimeout, 0, "timed out"}});
  EXPECT_EQ(conv->Handle(ctx_, 1, Bytes{3, 0, 0, 0, 1}), (Bytes{0x83, 0x0B}));
  EXPECT_EQ(device_.Requests().size(), 1u);
  device_.Script({{ErrorKind::kException, 2, "modbus exception 2"}});
  EXPECT_EQ(conv->Handle(ctx_, 1, Bytes{3, 0, 0, 0, 1}), (Bytes{0x83, 0x02}));

  cfg.serialPort = "/dev/ttyFAKE1";
  cfg.retries = 2;
  auto retrying = Make(cfg);
  device_.ClearRequests();
  device_.FailAll(Error{ErrorKind::kTimeout, 0, "timed out"});
  EXPECT_EQ(retrying->Handle(ctx_, 1, Bytes{3, 0, 0, 0, 1}), (Bytes{0x83, 0x0B}));
  EXPECT_EQ(device_.Requests().size(), 3u);
}

TEST_F(ConverterHandle, NewRefusesBadSettingsAndSecondLineSettings) {
  auto bad = Settings("");
  EXPECT_EQ(Converter::New(manager_, {}, bad).error().Message(),
            "line1: no serial port, so there is nothing to convert");
  auto first = Make(Settings("/dev/ttyFAKE0"));
  auto other = Settings("/dev/ttyFAKE0");
  other.baud = 19200;
  auto second = Converter::New(manager_, {}, other);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("serial link /dev/ttyFAKE0: "))
      << second.error().Message();
}

TEST_F(ConverterHandle, AnIdleMasterIsDisconnectedAfterFiveMinutesOnTheClock) {
  device_.holding = {{0, 5}};
  auto conv = Converter::New(manager_, log_.Fn(), Settings("/dev/ttyFAKE0"),
                             {.clock = &clock_, .listenAddress = "127.0.0.1:0"});
  ASSERT_TRUE(conv);
  ASSERT_TRUE((*conv)->Start(ctx_));
  auto hp = platform::SplitHostPort((*conv)->LocalAddress());
  auto c = platform::TcpConn::Dial(ctx_, hp->first,
                                   static_cast<std::uint16_t>(std::stoi(hp->second)), 3s);
  ASSERT_TRUE(c);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return (*conv)->Clients() == 1; }));
  clock_.Advance(299s);
  std::array<std::uint8_t, 1> b{};
  auto n = c->Read(ctx_, b, base::SteadyTime::clock::now() + 600ms);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::IsTimeout(n.error())) << n.error().Message();  // still open
  clock_.Advance(2s);
  n = c->Read(ctx_, b, base::SteadyTime::clock::now() + 5s);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), platform::kConnectionClosed)) << n.error().Message();
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return (*conv)->Clients() == 0; }));
}

TEST_F(ConverterHandle, AnAddressInUseFailsStartAndStopStillReleasesTheBus) {
  auto first = Converter::New(manager_, {}, Settings("/dev/ttyFAKE0"),
                              {.clock = &clock_, .listenAddress = "127.0.0.1:0"});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Start(ctx_));
  const std::string taken = (*first)->LocalAddress();
  auto second = Converter::New(manager_, {}, Settings("/dev/ttyFAKE1"),
                               {.clock = &clock_, .listenAddress = taken});
  ASSERT_TRUE(second);
  auto st = (*second)->Start(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("listen tcp " + taken + ": "))
      << st.error().Message();
  (*second)->Stop();
  (*first)->Stop();
  EXPECT_TRUE(manager_.Buses().empty());
}

// --- Masters on sockets, a pymodbus slave on the line --------------------------------------------

std::pair<std::string, std::uint16_t> HostPort(const std::string& address) {
  auto hp = platform::SplitHostPort(address);
  return {hp->first, static_cast<std::uint16_t>(std::stoi(hp->second))};
}

// A Modbus TCP master on raw frames.
class Master {
 public:
  explicit Master(const std::string& address) {
    auto [host, port] = HostPort(address);
    auto c = platform::TcpConn::Dial(ctx_, host, port, 3s);
    if (c) conn_ = std::move(*c);
  }
  bool Connected() const { return conn_.IsOpen(); }
  // The answer's transaction, unit and PDU; nothing when the connection ended.
  std::optional<MbapRequest> Ask(std::uint16_t transaction, std::uint8_t unit, Bytes pdu) {
    if (!conn_.Write(ctx_, EncodeMBAP(transaction, unit, pdu), Deadline())) return std::nullopt;
    return Answer();
  }
  std::optional<MbapRequest> Answer() {
    auto req = ReadMBAP(
        [this](std::span<std::uint8_t> buf) { return conn_.ReadFull(ctx_, buf, Deadline()); });
    if (!req) return std::nullopt;
    return *req;
  }
  // Whether the gateway closed the connection (rather than leaving it silent).
  bool Closed() {
    std::array<std::uint8_t, 1> b{};
    auto n = conn_.Read(ctx_, b, Deadline());
    return !n && base::Is(n.error(), platform::kConnectionClosed);
  }
  platform::TcpConn& Conn() { return conn_; }

 private:
  static base::SteadyTime Deadline() { return base::SteadyTime::clock::now() + 5s; }
  base::Context ctx_;
  platform::TcpConn conn_;
};

class ConverterPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_.emplace(dir_.Path());
    ASSERT_TRUE(pty_->Ready());
    peer_.emplace(std::vector<std::string>{tarveloquin::testing::kPython, testing::PeerScript(),
                                           "rtu", pty_->B(), "--units", "1,17"});
    ASSERT_EQ(peer_->ReadLine(), "ready") << peer_->Stderr();
    manager_.SetTraffic([this](const TrafficEvent&) { ++lineEvents_; });
  }

  std::unique_ptr<Converter> Start(project::Converter cfg) {
    auto conv = Converter::New(manager_, log_.Fn(), cfg, {.listenAddress = "127.0.0.1:0"});
    EXPECT_TRUE(conv) << conv.error().Message();
    if (!conv) return nullptr;
    auto st = (*conv)->Start(ctx_);
    EXPECT_TRUE(st) << st.error().Message();
    return std::move(*conv);
  }
  project::Converter Cfg() {
    auto c = Settings(pty_->A());
    c.timeoutMs = 300;
    return c;
  }

  tarveloquin::testing::TempDir dir_;
  std::optional<tarveloquin::testing::PtyPair> pty_;
  std::optional<tarveloquin::testing::PeerProcess> peer_;
  Manager manager_;
  std::atomic<int> lineEvents_{0};
  Logged log_;
  base::Context ctx_;
};

TEST_F(ConverterPeer, TcpMasterReachesTheSerialSlave) {
  auto cfg = Cfg();
  cfg.unitMap = {{.from = 1, .to = 1}, {.from = 9, .to = 17}, {.from = 5, .to = 5}};
  auto conv = Start(cfg);
  ASSERT_TRUE(conv);
  EXPECT_TRUE(log_.Has("info converter line1: tcp on 127.0.0.1:0 -> modbus-rtu " + pty_->A() +
                       " (read-only)"));
  Master m(conv->LocalAddress());
  ASSERT_TRUE(m.Connected());

  auto a = m.Ask(0x1234, 9, {3, 0, 10, 0, 2});  // unit 9 is slave 17
  ASSERT_TRUE(a);
  EXPECT_EQ(a->transaction, 0x1234);
  EXPECT_EQ(a->unit, 9);
  EXPECT_EQ(a->pdu, (Bytes{3, 4, 0x03, 0xF2, 0x03, 0xF3}));  // 1010, 1011

  a = m.Ask(2, 1, {3, 0, 200, 0, 1});  // beyond the slave's table
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pdu, (Bytes{0x83, 0x02}));

  a = m.Ask(3, 7, {3, 0, 0, 0, 1});  // not in the map
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pdu, (Bytes{0x83, 0x0B}));

  // Writes are off: refused without a frame on the line, and the connection stays usable.
  const int before = lineEvents_;
  for (Bytes pdu : {Bytes{6, 0, 1, 0, 7}, Bytes{8, 0, 1, 0, 0}, Bytes{21, 0}}) {
    a = m.Ask(4, 1, pdu);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->pdu, (Bytes{static_cast<std::uint8_t>(pdu[0] | 0x80), 0x01}));
  }
  EXPECT_EQ(lineEvents_, before);
  // A line check (diagnostics, return query data) reaches the slave, which echoes it.
  a = m.Ask(7, 1, {8, 0, 0, 0x12, 0x34});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pdu, (Bytes{8, 0, 0, 0x12, 0x34}));

  // Unit 5 maps to an address nobody answers on the line.
  a = m.Ask(5, 5, {4, 0, 0, 0, 1});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pdu, (Bytes{0x84, 0x0B}));
  a = m.Ask(6, 1, {4, 0, 0, 0, 1});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pdu, (Bytes{4, 2, 0x07, 0xD0}));  // 2000
}

TEST_F(ConverterPeer, MbpollReadsThroughTheMapAndIsRefusedAWrite) {
  auto cfg = Cfg();
  cfg.unitMap = {{.from = 9, .to = 17}};
  auto conv = Start(cfg);
  ASSERT_TRUE(conv);
  const std::string port = platform::SplitHostPort(conv->LocalAddress())->second;
  const std::vector<std::string> base = {"mbpoll", "-m", "tcp", "-a", "9", "-0",
                                         "-1",     "-o", "2",   "-p", port};
  auto args = base;
  args.insert(args.end(), {"-r", "10", "-c", "2", "127.0.0.1"});
  auto read = tarveloquin::testing::RunProcess(args);
  EXPECT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("[10]: \t1010"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("[11]: \t1011"), std::string::npos) << read.out;

  const int before = lineEvents_;
  args = base;
  args.insert(args.end(), {"-r", "1", "127.0.0.1", "7"});
  auto write = tarveloquin::testing::RunProcess(args);
  EXPECT_NE(write.status, 0);
  EXPECT_NE((write.out + write.err).find("Illegal function"), std::string::npos)
      << write.out << write.err;
  EXPECT_EQ(lineEvents_, before);
}

TEST_F(ConverterPeer, UdpMasterIsAnsweredAndBadDatagramsAreDropped) {
  auto cfg = Cfg();
  cfg.transport = "udp";
  auto conv = Start(cfg);
  ASSERT_TRUE(conv);
  auto sock = platform::UdpSocket::Dial(ctx_, conv->LocalAddress());
  ASSERT_TRUE(sock);
  auto ask = [&](const Bytes& datagram) -> std::optional<MbapRequest> {
    if (!sock->Send(datagram)) return std::nullopt;
    std::array<std::uint8_t, 260> buf{};
    auto n = sock->Receive(ctx_, buf, base::SteadyTime::clock::now() + 1500ms);
    if (!n) return std::nullopt;
    auto r = ParseMBAP(ByteView(buf.data(), *n));
    if (!r) return std::nullopt;
    return *r;
  };
  EXPECT_FALSE(ask({0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}));               // protocol id 1: dropped
  EXPECT_FALSE(ask({0, 1, 0, 0, 0, 10, 1, 3, 0, 0, 0, 1}));              // claims 16 bytes
  auto a = ask({0xAB, 0xCD, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 0xFF, 0xFF});  // trailing bytes
  ASSERT_TRUE(a);
  EXPECT_EQ(a->transaction, 0xABCD);
  EXPECT_EQ(a->pdu, (Bytes{3, 2, 0x03, 0xE8}));
}

TEST_F(ConverterPeer, MasterLimitAndAMalformedHeader) {
  auto cfg = Cfg();
  cfg.maxClients = 0;  // the default of 8
  auto conv = Start(cfg);
  ASSERT_TRUE(conv);
  std::vector<std::unique_ptr<Master>> masters;
  for (int i = 0; i < 8; ++i) {
    masters.push_back(std::make_unique<Master>(conv->LocalAddress()));
    ASSERT_TRUE(masters.back()->Connected());
  }
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return conv->Clients() == 8; }));
  Master ninth(conv->LocalAddress());
  ASSERT_TRUE(ninth.Connected());  // the kernel accepts; the converter closes it at once
  EXPECT_TRUE(ninth.Closed());
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return log_.Has("warning converter line1: refused a master, 8 already connected"); }));

  // A bad header ends that master's connection without an answer, which frees a place.
  ASSERT_TRUE(masters[0]->Conn().Write(base::Context(), Bytes{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1},
                                       base::SteadyTime::clock::now() + 5s));
  EXPECT_TRUE(masters[0]->Closed());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return conv->Clients() == 7; }));
  Master late(conv->LocalAddress());
  auto a = late.Ask(1, 1, {1, 0, 0, 0, 4});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->pdu, (Bytes{1, 1, 0x09}));  // coils 0 and 3
}

TEST_F(ConverterPeer, StopReturnsAtOnceWithAnIdleMasterAndClosesIt) {
  auto conv = Start(Cfg());
  ASSERT_TRUE(conv);
  Master idle(conv->LocalAddress());
  ASSERT_TRUE(idle.Connected());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return conv->Clients() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  conv->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(idle.Closed());
  conv->Stop();  // twice is harmless
  EXPECT_TRUE(manager_.Buses().empty());
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus

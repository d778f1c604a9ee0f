// The serving side against real masters: mbpoll over TCP and RTU, pymodbus over ASCII, and
// hand-made frames on a pseudo terminal pair for the framing cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/serial.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"
#include "protocols/modbussrv/destination.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbussrv {
namespace {

using namespace std::chrono_literals;

// mbpoll's wait for an answer, in seconds. ThreadSanitizer slows the server several times over,
// and on a busy machine one second is sometimes not enough for its first answer.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kMbpollAnswerWait = "5";
#else
constexpr const char* kMbpollAnswerWait = "1";
#endif

using tarveloquin::testing::BytesFromHex;
using tarveloquin::testing::RunProcess;
using tarveloquin::testing::WaitUntil;
using ::testing::HasSubstr;

base::SteadyTime In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The pymodbus master that reads holding registers over TCP or ASCII.
std::string ReadScript() {
  return (tarveloquin::testing::SourceDir() / "src/protocols/modbussrv/testdata/read_registers.py")
      .string();
}

adapter::TagInfo Number(std::string id) {
  return {.id = id, .name = id, .device = "Dev", .dataType = "number"};
}
adapter::TagInfo Boolean(std::string id) {
  return {.id = id, .name = id, .device = "Dev", .dataType = "bool"};
}

class Serving : public ::testing::Test {
 protected:
  // A configured, filled and started destination.
  Destination& Start(const std::string& config, const std::vector<adapter::TagInfo>& tags,
                     const std::vector<std::pair<std::string, base::Json>>& values,
                     base::Clock* clock = nullptr) {
    auto cfg = Parse(base::Json::parse(config));
    EXPECT_TRUE(cfg) << cfg.error().Message();
    adapter::Deps deps{.logf =
                           [this](std::string_view level, std::string_view msg) {
                             std::lock_guard lock(mu_);
                             log_.push_back(std::string(level) + " " + std::string(msg));
                           },
                       .name = "MB",
                       .clock = clock};
    dests_.push_back(std::make_unique<Destination>(*cfg, deps));
    Destination& d = *dests_.back();
    d.Configure(tags);
    for (const auto& [id, v] : values) d.Update({.tagId = id, .value = v, .quality = "GOOD"});
    d.Start(base::Context());
    return d;
  }

  static std::string Port(Destination& d) {
    EXPECT_TRUE(WaitUntil([&] { return !d.LocalAddress().empty(); }));
    return platform::SplitHostPort(d.LocalAddress())->second;
  }

  static tarveloquin::testing::ProcessResult Mbpoll(const std::string& port,
                                                    std::vector<std::string> args) {
    std::vector<std::string> argv = {"mbpoll",         "-m", "tcp", "-p", port, "-0", "-1", "-o",
                                     kMbpollAnswerWait};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  tarveloquin::testing::TempDir dir_;
  base::FakeClock clock_;  // outlives the destinations
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<std::unique_ptr<Destination>> dests_;
};

TEST_F(Serving, MbpollReadsFloat32InEachByteOrderOverTcp) {
  const struct {
    const char* order;
    const char* first;
    const char* second;
  } cases[] = {{"ABCD", "0x3F80", "0x0000"},
               {"BADC", "0x803F", "0x0000"},
               {"CDAB", "0x0000", "0x3F80"},
               {"DCBA", "0x0000", "0x803F"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    Destination& d = Start(fmt::format(R"({{"listen":"127.0.0.1:0","byteOrder":"{}"}})", c.order),
                           {Number("F")}, {{"F", base::Json(1.0)}});
    auto r = Mbpoll(Port(d), {"-t", "4:hex", "-r", "0", "-c", "2", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("[0]: \t{}", c.first)));
    EXPECT_THAT(r.out, HasSubstr(fmt::format("[1]: \t{}", c.second)));
  }
}

TEST_F(Serving, MbpollSeesClampsCoilsExceptionsAndUnitsOverTcp) {
  Destination& d = Start(
      R"({"listen":"127.0.0.1:0","numberType":"int16",
          "map":[{"tag":"Hi","space":"holding","address":0},{"tag":"Lo","space":"holding","address":1},
                 {"tag":"C0","space":"coil","address":0},{"tag":"C2","space":"coil","address":2},
                 {"tag":"C9","space":"coil","address":9},{"tag":"N","space":"holding","address":10}]})",
      {Number("Hi"), Number("Lo"), Boolean("C0"), Boolean("C2"), Boolean("C9"), Number("N")},
      {{"Hi", base::Json(40000)},
       {"Lo", base::Json(-40000)},
       {"C0", base::Json(true)},
       {"C2", base::Json(true)},
       {"C9", base::Json(true)}});
  const std::string port = Port(d);

  auto clamp = Mbpoll(port, {"-t", "4:hex", "-r", "0", "-c", "2", "127.0.0.1"});
  EXPECT_THAT(clamp.out, HasSubstr("[0]: \t0x7FFF"));
  EXPECT_THAT(clamp.out, HasSubstr("[1]: \t0x8000"));

  auto coils = Mbpoll(port, {"-t", "0", "-r", "0", "-c", "10", "127.0.0.1"});
  EXPECT_EQ(coils.status, 0) << coils.out << coils.err;
  for (int a : {0, 2, 9}) EXPECT_THAT(coils.out, HasSubstr(fmt::format("[{}]: \t1", a)));
  for (int a : {1, 3, 8}) EXPECT_THAT(coils.out, HasSubstr(fmt::format("[{}]: \t0", a)));

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } refusals[] = {
      {"01: a write", {"-r", "0", "127.0.0.1", "7"}, "Illegal function"},
      {"02: nothing placed", {"-r", "100", "-c", "2", "127.0.0.1"}, "Illegal data address"},
      {"04: never read", {"-r", "10", "127.0.0.1"}, "Slave device or server failure"},
      {"unit 2 hears nothing", {"-a", "2", "-r", "0", "127.0.0.1"}, "timed out"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = Mbpoll(port, c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says));
  }
  // mbpoll refuses to ask for more than 125 registers itself; pymodbus asks.
  auto tooMany = RunProcess({"/usr/bin/python3", ReadScript(), "tcp", port, "1", "0", "126"});
  EXPECT_EQ(tooMany.out, "exception 3\n") << tooMany.err;

  for (const char* unit : {"0", "255"}) {
    auto r = Mbpoll(port, {"-a", unit, "-t", "4:hex", "-r", "0", "127.0.0.1"});
    EXPECT_EQ(r.status, 0) << unit << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("[0]: \t0x7FFF"));
  }
}

TEST_F(Serving, MastersBeyondTheLimitIdleMastersAndClose) {
  base::FakeClock& clock = clock_;
  Destination& d = Start(R"({"listen":"127.0.0.1:0","maxClients":2})", {Number("F")},
                         {{"F", base::Json(1.0)}}, &clock);
  const auto port = static_cast<std::uint16_t>(std::stoi(Port(d)));
  std::vector<platform::TcpConn> masters;
  for (int i = 0; i < 2; i++) {
    auto c = platform::TcpConn::Dial(base::Context(), "127.0.0.1", port, 2s);
    ASSERT_TRUE(c);
    masters.push_back(std::move(*c));
  }
  ASSERT_TRUE(WaitUntil([&] { return d.Clients() == 2; }));
  // The third is disconnected at once.
  auto third = platform::TcpConn::Dial(base::Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(third);
  std::array<std::uint8_t, 1> one{};
  auto got = third->Read(base::Context(), one, In(5s));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), platform::kConnectionClosed)) << got.error().Message();

  // An admitted master is answered, and its leaving frees its place.
  const Bytes request = BytesFromHex("00 07 00 00 00 06 01 03 00 00 00 02");
  ASSERT_TRUE(masters[0].Write(base::Context(), request, In(2s)));
  std::array<std::uint8_t, 13> answer{};
  ASSERT_TRUE(masters[0].ReadFull(base::Context(), answer, In(5s)));
  EXPECT_EQ(base::HexSpaced(answer), "00 07 00 00 00 07 01 03 04 3F 80 00 00");
  masters[0].Close();
  ASSERT_TRUE(WaitUntil([&] { return d.Clients() == 1; }));

  // A master silent for 300 s on the clock since its admission is let go.
  clock.Advance(kIdleLimit - 1s);
  auto early = masters[1].Read(base::Context(), one, In(500ms));
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), base::kTimeout)) << early.error().Message();  // still open
  EXPECT_EQ(d.Clients(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return d.Clients() == 0; }));

  // A bad header ends that connection only.
  auto bad = platform::TcpConn::Dial(base::Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(
      bad->Write(base::Context(), BytesFromHex("00 01 00 05 00 06 01 03 00 00 00 01"), In(2s)));
  EXPECT_FALSE(bad->Read(base::Context(), one, In(5s)));

  // Close returns at once with an idle master connected.
  auto idle = platform::TcpConn::Dial(base::Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(WaitUntil([&] { return d.Clients() == 1; }));
  const auto began = std::chrono::steady_clock::now();
  d.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(d.Status().state, "disconnected");
  EXPECT_EQ(d.LocalAddress(), "");
}

TEST_F(Serving, FailedAttemptIsRetriedAfterFiveSecondsAndFreesItsAddress) {
  base::FakeClock& clock = clock_;
  auto holder = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(holder);
  const std::string address = holder->LocalAddress();
  Destination& d = Start(fmt::format(R"({{"listen":"{}"}})", address), {Number("F")}, {}, &clock);
  ASSERT_TRUE(WaitUntil([&] { return d.Status().state == "error"; }));
  EXPECT_THAT(d.Status().lastError, HasSubstr("in use"));
  EXPECT_FALSE(d.Test(base::Context()).ok);
  EXPECT_EQ(d.Test(base::Context()).message,
            "tcp " + address +
                " is already in use - by the running deployment of this gateway, or by another "
                "program.");

  holder->Close();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kRetryWait - 1s);
  EXPECT_EQ(d.Status().state, "error");
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return d.Status().state == "connected"; }));
  EXPECT_EQ(d.LocalAddress(), address);
  d.Close();
  // The address is free again once the destination is closed.
  EXPECT_TRUE(platform::TcpListener::Listen(address));
  EXPECT_THAT(Log(),
              ::testing::Contains(fmt::format(
                  "info destination MB: Modbus tcp server on {}, unit 1, read-only", address)));

  Destination& serial =
      Start(R"({"transport":"rtu","serialPort":"/nonexistent/tty"})", {}, {}, &clock);
  ASSERT_TRUE(WaitUntil([&] { return serial.Status().state == "error"; }));
  EXPECT_THAT(serial.Status().lastError, HasSubstr("serial /nonexistent/tty: "));
  EXPECT_EQ(serial.Test(base::Context()).message,
            "serial /nonexistent/tty is opened when the server starts");
}

// --- serial lines -------------------------------------------------------------------------------

class SerialServing : public Serving {
 protected:
  void SetUp() override {
    pty_.emplace(dir_.Path());
    if (!pty_->Ready()) GTEST_SKIP() << "socat is not available";
  }

  Destination& StartOn(const char* transport) {
    return Start(fmt::format(R"({{"transport":"{}","serialPort":"{}",
                                  "map":[{{"tag":"C0","space":"coil","address":0}},
                                         {{"tag":"C2","space":"coil","address":2}}]}})",
                             transport, pty_->A()),
                 {Number("F"), Boolean("C0"), Boolean("C2")},
                 {{"F", base::Json(1.0)}, {"C0", base::Json(true)}, {"C2", base::Json(true)}});
  }

  // The master's end of the line, opened once the server has its end.
  platform::SerialPort& Line(Destination& d) {
    EXPECT_TRUE(WaitUntil([&] { return d.Status().state == "connected"; }));
    if (!line_.IsOpen()) {
      auto p = platform::SerialPort::Open(pty_->B(), {});
      EXPECT_TRUE(p) << p.error().Message();
      line_ = std::move(*p);
    }
    return line_;
  }

  // What the line brings: the first bytes within `wait`, the rest until 100 ms of silence.
  std::string Hear(platform::SerialPort& line, std::chrono::milliseconds wait = 2s) {
    line.SetReadTimeout(wait);
    Bytes got;
    std::array<std::uint8_t, 256> buf{};
    for (;;) {
      auto n = line.Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      line.SetReadTimeout(100ms);
    }
    return base::HexSpaced(got);
  }

  static Bytes Rtu(std::uint8_t unit, std::string_view pdu) {
    return modbus::EncodeRTU(unit, BytesFromHex(pdu));
  }

  std::optional<tarveloquin::testing::PtyPair> pty_;
  platform::SerialPort line_;
};

TEST_F(SerialServing, MbpollReadsOverRtu) {
  Destination& d = StartOn("rtu");
  Line(d);  // only to wait for the server
  line_.Close();
  const std::vector<std::string> base = {"mbpoll", "-m", "rtu", "-b", "9600",           "-P",
                                         "none",   "-0", "-1",  "-o", kMbpollAnswerWait};
  auto args = base;
  args.insert(args.end(), {"-t", "4:hex", "-r", "0", "-c", "2", pty_->B()});
  auto regs = RunProcess(args);
  EXPECT_EQ(regs.status, 0) << regs.out << regs.err;
  EXPECT_THAT(regs.out, HasSubstr("[0]: \t0x3F80"));
  EXPECT_THAT(regs.out, HasSubstr("[1]: \t0x0000"));

  args = base;
  args.insert(args.end(), {"-t", "0", "-r", "0", "-c", "3", pty_->B()});
  auto coils = RunProcess(args);
  EXPECT_EQ(coils.status, 0) << coils.out << coils.err;
  EXPECT_THAT(coils.out, HasSubstr("[2]: \t1"));

  args = base;
  args.insert(args.end(), {"-a", "2", "-r", "0", pty_->B()});
  auto other = RunProcess(args);
  EXPECT_NE(other.status, 0);
  EXPECT_THAT(other.out + other.err, HasSubstr("timed out"));
}

TEST_F(SerialServing, RtuFraming) {
  Destination& d = StartOn("rtu");
  platform::SerialPort& line = Line(d);
  const Bytes read = Rtu(1, "03 00 00 00 02");
  const std::string answer = base::HexSpaced(Rtu(1, "03 04 3F 80 00 00"));
  auto send = [&](ByteView bytes) { ASSERT_TRUE(line.Write(bytes)); };

  // Split over two writes, a little apart: answered once complete.
  send(ByteView(read).first(3));
  std::this_thread::sleep_for(20ms);  // a pause on the line, shorter than the silence
  send(ByteView(read).subspan(3));
  EXPECT_EQ(Hear(line), answer);

  // 200 ms of silence in the middle discards the start; the next whole frame is answered alone.
  send(ByteView(read).first(3));
  std::this_thread::sleep_for(400ms);  // the silence itself is what is tested
  send(ByteView(read).subspan(3));
  send(read);
  EXPECT_EQ(Hear(line), answer);

  // A bad CRC is dropped and the frame right behind it still answered.
  Bytes bad = read;
  bad[6] ^= 0xFF;
  bad.insert(bad.end(), read.begin(), read.end());
  send(bad);
  EXPECT_EQ(Hear(line), answer);

  // Write multiple registers whose first part holds 4 bytes: refused with 01 once complete.
  const Bytes write = Rtu(1, "10 00 00 00 01 02 00 07");
  send(ByteView(write).first(4));
  std::this_thread::sleep_for(20ms);
  send(ByteView(write).subspan(4));
  EXPECT_EQ(Hear(line), base::HexSpaced(Rtu(1, "90 01")));

  // Unit 255 is answered on a serial line too; unit 2 is not. A broadcast (unit 0) is carried
  // out but never answered: every slave of a multi-drop line would answer at once.
  send(Rtu(0, "03 00 64 00 02"));
  EXPECT_EQ(Hear(line, 600ms), "");
  EXPECT_TRUE(WaitUntil([&] {
    return std::ranges::count_if(Log(), [](const std::string& l) {
             return l.find("read of holding 100..101 refused") != std::string::npos;
           }) == 1;
  }));
  send(Rtu(255, "01 00 00 00 03"));
  EXPECT_EQ(Hear(line), base::HexSpaced(Rtu(255, "01 01 05")));
  send(Rtu(2, "03 00 00 00 02"));
  EXPECT_EQ(Hear(line, 600ms), "");

  const auto began = std::chrono::steady_clock::now();
  d.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST_F(SerialServing, PymodbusOverRtuIsAnsweredRightAfterADamagedFrameButNotForABroadcast) {
  Destination& d = StartOn("rtu");
  Line(d);  // only to wait for the server
  line_.Close();
  auto read = [&](const char* unit, std::string noise = "") {
    std::vector<std::string> argv = {
        "/usr/bin/python3", ReadScript(), "rtu", pty_->B(), unit, "0", "2"};
    if (!noise.empty()) argv.push_back(noise);
    return RunProcess(argv);
  };
  // A write of one register whose byte count was hit on the line claims 264 bytes, and nothing
  // follows it but the master's next request: that request is answered all the same.
  Bytes hitCount = Rtu(1, "10 00 00 00 01 02 00 07");
  hitCount[6] = 0xFF;
  auto r = read("1", base::HexSpaced(hitCount));
  EXPECT_EQ(r.out, "3F80 0000\n") << r.err;
  // One byte in, a function 23 claims 253 bytes.
  r = read("1", "11 01 17 00 00 00 00 00 00 00 00 F0");
  EXPECT_EQ(r.out, "3F80 0000\n") << r.err;

  r = read("0");
  EXPECT_THAT(r.out, ::testing::StartsWith("error")) << r.err;
  r = read("1");
  EXPECT_EQ(r.out, "3F80 0000\n") << r.err;
}

TEST_F(SerialServing, AsciiReadByPymodbusNoiseAndBadLrc) {
  Destination& d = StartOn("ascii");
  platform::SerialPort& line = Line(d);

  // Noise before the colon is skipped; a wrong LRC gets no answer.
  Bytes noisy = BytesFromHex("00 FF 41");
  const Bytes frame = modbus::EncodeASCII(1, BytesFromHex("03 00 00 00 02"));
  noisy.insert(noisy.end(), frame.begin(), frame.end());
  ASSERT_TRUE(line.Write(noisy));
  const Bytes reply = modbus::EncodeASCII(1, BytesFromHex("03 04 3F 80 00 00"));
  EXPECT_EQ(Hear(line), base::HexSpaced(reply));
  const std::string wrongLrc = ":010300000002FB\r\n";  // the sum says FA
  ASSERT_TRUE(line.Write(
      ByteView(reinterpret_cast<const std::uint8_t*>(wrongLrc.data()), wrongLrc.size())));
  EXPECT_EQ(Hear(line, 600ms), "");
  line.Close();

  auto r = RunProcess({"/usr/bin/python3", ReadScript(), "ascii", pty_->B(), "1", "0", "2"});
  EXPECT_EQ(r.out, "3F80 0000\n") << r.err;
  auto refused =
      RunProcess({"/usr/bin/python3", ReadScript(), "ascii", pty_->B(), "1", "100", "2"});
  EXPECT_EQ(refused.out, "exception 2\n") << refused.err;
  auto broadcast =
      RunProcess({"/usr/bin/python3", ReadScript(), "ascii", pty_->B(), "0", "0", "2"});
  EXPECT_THAT(broadcast.out, ::testing::StartsWith("error")) << broadcast.err;
}

}  // namespace
}  // namespace tarveloquin::protocols::modbussrv

// Every way a Modbus RTU or ASCII station can fail a read, through the real bus, serial link and
// poller, against a station on a pseudo terminal whose frames the test writes from the serial-line
// standard: the kind of the error, which the poller and the engine's fault rules read, and what
// the tag shows. A failure whose error carries none of the kinds the rules read fails here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_station.hpp"
#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "protocols/modbus/test_standard_frames.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {
namespace serial_kinds {  // the test build joins files: names of their own

using namespace std::chrono_literals;
using linkstream::PtyStation;
using linkstream::TestPty;
using standard::Byte;
using standard::Frame;
using standard::Mode;

// A read request's unit, address and count, from its bytes on the line.
struct Asked {
  int unit = 0;
  int address = 0;
  int count = 0;
};

std::optional<Asked> Decode(Mode mode, std::string_view request) {
  std::string bytes;
  if (mode == Mode::kRtu) {
    bytes = std::string(request.substr(0, 6));
  } else {
    for (std::size_t i = 1; i + 1 < request.size() && request[i] != '\r'; i += 2) {
      bytes += static_cast<char>(std::stoi(std::string(request.substr(i, 2)), nullptr, 16));
    }
  }
  if (bytes.size() < 6 || bytes[1] != 0x03) return std::nullopt;
  const auto at = [&](std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]) << 8 | static_cast<std::uint8_t>(bytes[i + 1]);
  };
  return Asked{static_cast<std::uint8_t>(bytes[0]), at(2), at(4)};
}

std::optional<std::size_t> Cut(Mode mode, std::string_view pending) {
  if (mode == Mode::kRtu) return pending.size() < 8 ? 0 : 8;
  if (pending[0] != ':') return std::nullopt;
  const std::size_t lf = pending.find('\n');
  return lf == std::string_view::npos ? 0 : lf + 1;
}

std::string Registers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += Byte(0x12) + Byte(0x34);
  return out;
}

struct Row {
  const char* name;
  // The station's bytes for a read (none: it says nothing); null: the port goes away instead.
  std::function<std::string(Mode, const Asked&)> answer;
  ErrorKind kind;
  const char* rule;
  std::string_view quality;
  // The bus's error, where it names what came; null: not checked.
  const char* message = nullptr;
  // The station says nothing: only this row waits out the time-out.
  bool silent = false;
};

TEST(ModbusSerialKinds, EveryFailureHasAKindAndATagQuality) {
  const Row rows[] = {
      {"never answers", [](Mode, const Asked&) { return std::string(); }, ErrorKind::kTimeout,
       "time-out", tags::kTimeout, nullptr, true},
      {"refuses the register",
       [](Mode m, const Asked& a) { return Frame(m, a.unit, Byte(0x83) + Byte(0x02)); },
       ErrorKind::kException, "refused", tags::kBad},
      {"answers with a check that fails",
       [](Mode m, const Asked& a) {
         std::string f = Frame(m, a.unit, Byte(0x03) + Byte(2 * a.count) + Registers(a.count));
         const std::size_t at = m == Mode::kRtu ? f.size() - 1 : f.size() - 3;
         f[at] = m == Mode::kRtu ? static_cast<char>(f[at] ^ 0x5A) : (f[at] == '0' ? '1' : '0');
         return f;
       },
       ErrorKind::kCrc, "spoiled", tags::kBad},
      // Ended as soon as the frame is whole, not at the time-out.
      {"another station answers",
       [](Mode m, const Asked& a) {
         return Frame(m, a.unit + 1, Byte(0x03) + Byte(2 * a.count) + Registers(a.count));
       },
       ErrorKind::kTimeout, "time-out", tags::kTimeout,
       "unit 7 did not answer: the reply names unit 8"},
      {"answers with the wrong byte count",
       [](Mode m, const Asked& a) {
         return Frame(m, a.unit, Byte(0x03) + Byte(2 * a.count + 2) + Registers(a.count + 1));
       },
       ErrorKind::kCrc, "spoiled", tags::kBad},
      {"answers with another function",
       [](Mode m, const Asked& a) {
         return Frame(m, a.unit, Byte(0x04) + Byte(2 * a.count) + Registers(a.count));
       },
       ErrorKind::kCrc, "spoiled", tags::kBad},
      {"the port goes away at the request", nullptr, ErrorKind::kPort, "link lost",
       tags::kDisconnected},
  };
  const struct {
    const char* name;
    Mode mode;
    const char* protocol;
  } framings[] = {{"RTU", Mode::kRtu, kProtocolRTU}, {"ASCII", Mode::kAscii, kProtocolASCII}};
  // Every row's terminals stay open to the end, so no row meets a line an earlier row's station
  // left owing a late answer.
  std::vector<std::unique_ptr<TestPty>> lines;
  const auto line = [&lines]() -> TestPty& {
    return *lines.emplace_back(std::make_unique<TestPty>());
  };
  for (const auto& framing : framings) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(framing.name) + ": " + row.name);
      // A station that answers does so within 5 ms: a wide margin for a loaded machine, which
      // costs nothing unless the link waits for nothing, as only the silent station's row does.
      const auto timeout = row.silent ? 150ms : 600ms;
      const auto station = [&](TestPty& pty) {
        return std::make_unique<PtyStation>(
            pty, [&](std::string_view p) { return Cut(framing.mode, p); },
            [&](std::string_view request, int) -> PtyStation::Answer {
              const auto asked = Decode(framing.mode, request);
              if (!asked) return {};
              if (!row.answer) {
                pty.Hang();  // on the station's own task, which reads the terminal
                return {};
              }
              return {.bytes = row.answer(framing.mode, *asked), .delay = 5ms};
            });
      };
      // The bus's own read: the error's kind and what the rules make of it.
      {
        TestPty& pty = line();
        ASSERT_TRUE(pty.Ready());
        const auto peer = station(pty);
        Manager manager;
        auto bus = manager.Acquire({.protocol = framing.protocol, .serialPort = pty.Path()});
        ASSERT_TRUE(bus);
        const ReadReply r = (*bus)->Read({}, 7, 3, 0, 1, {.timeout = timeout});
        ASSERT_FALSE(r.Ok());
        EXPECT_EQ(r.error->kind, row.kind) << r.error->msg;
        EXPECT_EQ(testing::RuleKind(ToError(*r.error)), row.rule) << r.error->msg;
        if (row.message != nullptr) {
          EXPECT_EQ(r.error->msg, row.message);
        }
        manager.Release(*bus);
      }
      // The poller's first value of the tag, from a station that fails the same way.
      TestPty& pty = line();
      ASSERT_TRUE(pty.Ready());
      const auto peer = station(pty);
      project::Device d = testing::TcpDevice("d", 0, 7);
      d.protocol = framing.protocol;
      d.host.clear();
      d.serialPort = pty.Path();
      d.limits.timeoutMs = timeout.count();
      const tags::Value first = testing::FirstValue(d);
      EXPECT_EQ(first.quality, row.quality) << first.error;
      EXPECT_FALSE(first.error.empty());
    }
  }
}

}  // namespace serial_kinds
}  // namespace
}  // namespace tarveloquin::protocols::modbus

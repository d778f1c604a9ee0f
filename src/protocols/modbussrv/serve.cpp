// The serving side of the Modbus server destination: the serving task with its attempts, the TCP
// masters, and the RTU and ASCII loops of a serial line.
#include <algorithm>
#include <array>
#include <optional>

#include "base/text.hpp"
#include "diag/log_fn.hpp"
#include "protocols/modbussrv/destination.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::modbussrv {

namespace {

using namespace std::chrono_literals;

constexpr auto kSerialTimeout = 200ms;  // one empty read of this length is a silence
constexpr std::size_t kSerialChunk = 256;
constexpr std::size_t kAsciiLine = 4096;
constexpr std::uint8_t kBroadcastUnit = 0;

platform::SerialSettings LineSettings(const Config& cfg) {
  platform::SerialSettings s;
  s.baud = static_cast<int>(cfg.baud);
  s.dataBits = static_cast<int>(cfg.dataBits);
  const std::string parity = base::AsciiLower(cfg.parity);
  s.parity = parity == "odd"    ? platform::Parity::kOdd
             : parity == "even" ? platform::Parity::kEven
                                : platform::Parity::kNone;
  s.stopBits = cfg.stopBits == 2 ? 2 : 1;
  return s;
}

}  // namespace

void Destination::Serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Status attempt = cfg_.transport == "tcp" ? ServeTCP(ctx) : ServeSerial(ctx);
    if (!attempt && !ctx.Done()) {
      SetStatus(adapter::kStateError, attempt.error().Message());
    }
    clock_.Sleep(ctx, kRetryWait);
  }
  SetStatus(adapter::kStateDisconnected, "");
}

base::Status Destination::ServeTCP(const base::Context& ctx) {
  auto listener = platform::TcpListener::Listen(cfg_.listen);
  if (!listener) return base::Fail(listener.error());
  {
    std::lock_guard lock(mu_);
    local_ = listener->LocalAddress();
  }
  SetStatus(adapter::kStateConnected, "");
  base::Status result = tcp_.Serve(ctx, *listener);
  // The listener goes at once, so the next attempt can take the address again, and so do the
  // attempt's masters.
  listener->Close();
  {
    std::lock_guard lock(mu_);
    local_.clear();
  }
  tcp_.EndMasters();
  return result;
}

base::Status Destination::ServeSerial(const base::Context& ctx) {
  auto port = platform::SerialPort::Open(cfg_.serialPort, LineSettings(cfg_));
  if (!port) return base::Fail(base::Wrapf(port.error(), "serial {}", cfg_.serialPort));
  port->SetReadTimeout(kSerialTimeout);
  SetStatus(adapter::kStateConnected, "");
  // The loops look at the context after every read, so the port is closed here, by the task
  // that uses it, at most one time-out after the stop.
  base::Status result = cfg_.transport == "ascii" ? ServeASCII(ctx, *port) : ServeRTU(ctx, *port);
  port->Close();
  return result;
}

base::Status Destination::ServeRTU(const base::Context& ctx, platform::SerialPort& port) {
  const platform::SerialSettings line = LineSettings(cfg_);
  const auto interFrame =
      serialframe::SilentInterval(line.baud, line.dataBits, line.stopBits, cfg_.parity);
  RtuRequestFramer framer;
  // When the line last brought bytes, if it has since the last silence. A time and a flag, not an
  // optional: g++ 12 wrongly warns at -O1 that an optional time here may be read uninitialised.
  base::SteadyTime lastBytes{};
  bool haveLastBytes = false;
  std::array<std::uint8_t, kSerialChunk> buf{};
  while (!ctx.Done()) {
    auto n = port.Read(buf);
    if (!n) {
      if (ctx.Done()) return {};
      return base::Fail(n.error());
    }
    if (*n == 0) {
      framer.Clear();  // a silence ends whatever came before it
      haveLastBytes = false;
      continue;
    }
    // Line timing, not a wait: measured on the real clock, like the read's own time-out.
    const base::SteadyTime now = base::SteadyTime::clock::now();
    framer.Add(ByteView(buf.data(), *n), haveLastBytes && now - lastBytes >= interFrame);
    lastBytes = now;
    haveLastBytes = true;
    while (auto frame = framer.Next()) {
      const std::uint8_t unit = (*frame)[0];
      auto answer = Handle(unit, ByteView(*frame).subspan(1, frame->size() - 3));
      // A broadcast is carried out but never answered: on a multi-drop line every slave would.
      if (!answer || unit == kBroadcastUnit) continue;
      if (auto st = port.Write(serialframe::EncodeRTU(unit, *answer)); !st) return st;
    }
  }
  return {};
}

base::Status Destination::ServeASCII(const base::Context& ctx, platform::SerialPort& port) {
  Bytes line;
  std::array<std::uint8_t, kSerialChunk> buf{};
  while (!ctx.Done()) {
    auto n = port.Read(buf);
    if (!n) {
      if (ctx.Done()) return {};
      return base::Fail(n.error());
    }
    for (std::size_t i = 0; i < *n; i++) {
      line.push_back(buf[i]);
      if (buf[i] != '\n') {
        // A line longer than any frame is noise: it is dropped and the next one begins afresh.
        if (line.size() >= kAsciiLine) line.clear();
        continue;
      }
      auto colon = std::find(line.begin(), line.end(), ':');
      auto frame = colon == line.end()
                       ? std::nullopt
                       : std::optional(serialframe::DecodeASCII(
                             ByteView(&*colon, static_cast<std::size_t>(line.end() - colon))));
      line.clear();
      if (!frame || !*frame) continue;  // no frame, or one that does not decode: no answer
      const std::uint8_t unit = (*frame)->first;
      auto answer = Handle(unit, (*frame)->second);
      if (!answer || unit == kBroadcastUnit) continue;  // as on RTU
      if (auto st = port.Write(serialframe::EncodeASCII(unit, *answer)); !st) return st;
    }
  }
  return {};
}

}  // namespace tarveloquin::protocols::modbussrv

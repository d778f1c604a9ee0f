// The link to a controller reached over a byte stream, either a TCP connection (to the controller
// or to a serial-to-Ethernet gateway) or a serial line, shared by the controller clients that
// speak over either.
//
// One exchange starts with Begin, which fixes how long it may take: on TCP everything up to the
// end of the reply must finish by now + time-out (or the caller's deadline when earlier); on a
// serial line each read waits up to the time-out for its first byte, so a reply that keeps
// arriving is never cut, but a line that stays silent that long ends the exchange with a time-out
// error. Begin on a serial line also discards what is still pending from an earlier exchange. A
// stop of the caller's context wakes a waiting read on either.
//
// A late reply must never answer the next request: after an exchange failed (Failed), the next
// Begin on a serial line reads and discards until the line has been quiet for the settle time
// (QuietAfterFailure) before the next frame goes out; a line that never goes quiet is drained for
// one response window at most. A client also compares each reply with its request wherever the
// frame allows (station, function, count, echoed fields).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/serial.hpp"

namespace tarveloquin::platform {
class TcpConn;
}  // namespace tarveloquin::platform

namespace tarveloquin::protocols::linkstream {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A reply longer than the client's bound; the link is out of step and is dropped.
inline constexpr base::ErrorKind kTooLong{"reply too long"};

// How a client's one-letter parity setting becomes the line's parity (the letter is compared
// exactly; a value that is not one character long counts as any other letter):
//   A: "E"/"e" even, "O"/"o" odd, anything else none;
//   B: "N"/"n" none, "O"/"o" odd, anything else even;
//   C: "E"/"e" even, "N"/"n" none, anything else odd.
enum class ParityRule : std::uint8_t { kA, kB, kC };
platform::Parity ParityOf(std::string_view letter, ParityRule rule);

// The silence that ends a frame on a line with these settings: 3.5 characters, at least 1.75 ms
// (the Modbus rule, which holds for the other serial framings as well).
base::Duration InterFrameGap(const platform::SerialSettings& settings);
// How long a line must have been quiet after a failed exchange whose response time-out was
// `timeout` before the next frame goes out: half that time-out (a station that answers late
// answers within it) but no more than a second, and at least one inter-frame gap.
base::Duration QuietAfterFailure(const platform::SerialSettings& settings, base::Duration timeout);

class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Close() = 0;
  virtual bool IsSerial() const = 0;
  // The line settings a serial stream was opened with; none for TCP.
  virtual const platform::SerialSettings* Settings() const { return nullptr; }
  // Starts one exchange that may take `timeout` (see above).
  virtual void Begin(const base::Context& ctx, base::Duration timeout) = 0;
  // Writes all of `data`.
  virtual base::Status Write(const base::Context& ctx, ByteView data) = 0;
  // Reads what has arrived, at least one byte. A passed deadline or a silent read span is an
  // error of kind base::kTimeout; a stop gives the context's error.
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) = 0;

  // The exchange under way failed (a time-out, a frame that did not check, a reply to another
  // request), so its reply may still be on its way: on a serial line the next Begin settles the
  // line first (above). TCP ignores it: a client closes a TCP stream that is out of step.
  virtual void Failed() {}
  // The quiet time the next Begin still owes the line; zero when it is settled.
  virtual base::Duration Unsettled() const { return base::Duration::zero(); }
  // Makes the next Begin settle the line for `quiet` (a port opened again after it was closed
  // unsettled: the late reply may arrive now).
  virtual void Owe(base::Duration quiet) { (void)quiet; }
  // The port itself failed (a read or write error of the system, not a silent or garbled peer):
  // it must be closed and opened again.
  virtual bool Broken() const { return false; }
};

// TCP to host:port; the connect ends by `timeout` (and the context's deadline).
base::Result<std::unique_ptr<Stream>> DialTcp(const base::Context& ctx, std::string_view host,
                                              std::uint16_t port, base::Duration timeout);

// A stream over a TCP connection the client dialled itself, for a client that needs the
// connection's own details before the first exchange (its local address).
std::unique_ptr<Stream> AdoptTcp(platform::TcpConn conn);

// A serial line: DTR and RTS on as the open leaves them, no flow control.
base::Result<std::unique_ptr<Stream>> OpenSerial(std::string_view port,
                                                 const platform::SerialSettings& settings);

// Where a serial-or-TCP client's link goes: mode "tcp" dials host:port within the time-out, mode
// "serial" opens the line with `serial`.
struct LinkTarget {
  std::string_view mode;
  std::string_view serialPort;
  std::string_view host;
  std::uint16_t port = 0;
  platform::SerialSettings serial;
  base::Duration timeout{};
};

// Opens the link. Failures read "<prefix>: connecting: ...", "<prefix>: opening serial port: ..."
// and "<prefix>: unknown mode \"x\"".
base::Result<std::unique_ptr<Stream>> OpenLink(const base::Context& ctx, const LinkTarget& target,
                                               std::string_view prefix);

// A buffered reader of 4096 bytes over a stream, made on every connect and dropped with the
// stream, so nothing read on a closed stream survives it.
class Reader {
 public:
  static constexpr std::size_t kSize = 4096;
  explicit Reader(Stream& stream) : stream_(stream) {}

  // The bytes up to and including the first `delim`. More than `max` bytes without it is an
  // error of kind kTooLong.
  base::Result<Bytes> ReadUntil(const base::Context& ctx, std::uint8_t delim, std::size_t max);
  // Exactly buf.size() bytes.
  base::Status ReadFull(const base::Context& ctx, std::span<std::uint8_t> buf);
  // Bytes read ahead and not yet taken.
  std::size_t Buffered() const { return end_ - start_; }
  // Drops the bytes read ahead (what an earlier exchange left behind).
  void Discard() { start_ = end_ = 0; }

 private:
  base::Status Fill(const base::Context& ctx);

  Stream& stream_;
  std::array<std::uint8_t, kSize> buf_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tarveloquin::protocols::linkstream

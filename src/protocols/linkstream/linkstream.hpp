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
// A late reply must never answer the next request. The line itself keeps track: a frame written
// on a serial line leaves it out of step until the client says a reply answered it (Answered; a
// refusal is an answer too), so a time-out, a frame that did not check or a reply to another
// request all leave it so without the client saying anything. The next Begin then reads and
// discards until the line has been quiet for the settle time (QuietAfterFailure) before the next
// frame goes out; a line that never goes quiet is drained for that time and one response window at
// most. Every Begin also keeps the 3.5-character silence (InterFrameGap) since the line's last
// byte. A client also compares each reply with its request wherever the frame allows (station,
// function, count, echoed fields).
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
// A reply to another request than the one sent; the client drops the link, now out of step.
inline constexpr base::ErrorKind kOutOfStep{"reply out of step"};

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
// `timeout` before the next frame goes out: twice that time-out (a station that answers late, up
// to three time-outs after the request, answers while the line settles), and at least one
// inter-frame gap. No cap: a shorter wait lets a late answer reach the next request.
base::Duration QuietAfterFailure(const platform::SerialSettings& settings, base::Duration timeout);
// When the station that failed is known to be the only one whose late answer may be taken (its
// replies name it: see Line::Do), the line's other stations wait only for the line to be quiet
// for a quarter of the settle time `owed` (half the time-out: an answer just after the time-out),
// no more than a second, and at least one inter-frame gap; a later answer of that station meets
// their exchanges as a frame that does not check, never as a value.
base::Duration QuietForOthers(const platform::SerialSettings& settings, base::Duration owed);

class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Close() = 0;
  virtual bool IsSerial() const = 0;
  // The line settings a serial stream was opened with; none for TCP.
  virtual const platform::SerialSettings* Settings() const { return nullptr; }
  // Starts one exchange that may take `timeout` (see above).
  virtual void Begin(const base::Context& ctx, base::Duration timeout) = 0;
  // Sets how long the reads of the exchange under way may wait from now on (the silent span on
  // a serial line, the deadline now + span on TCP), without starting a new exchange.
  virtual void SetSpan(const base::Context& ctx, base::Duration span) {
    (void)ctx;
    (void)span;
  }
  // Writes all of `data`.
  virtual base::Status Write(const base::Context& ctx, ByteView data) = 0;
  // Reads what has arrived, at least one byte. A passed deadline or a silent read span is an
  // error of kind base::kTimeout; a stop gives the context's error.
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf) = 0;

  // A TCP stream whose peer ended it while it sat between exchanges, some time after its last
  // data (platform::PeerEnd::kWhileIdle): its client makes it again before the next request.
  virtual bool EndedWhileIdle() const { return false; }

  // A reply answered the frame written last (it checked, or it was a refusal): the line is in
  // step again. TCP ignores it.
  virtual void Answered() {}
  // The exchange under way failed, whatever was answered (above): on a serial line the next Begin
  // settles the line first. TCP ignores it: a client closes a TCP stream that is out of step.
  virtual void Failed() {}
  // The quiet time the next Begin still owes the line (a frame left unanswered included); zero
  // when it is settled.
  virtual base::Duration Unsettled() const { return base::Duration::zero(); }
  // Makes the next Begin settle the line for `quiet` (a port opened again after it was closed
  // unsettled: the late reply may arrive now).
  virtual void Owe(base::Duration quiet) { (void)quiet; }
  // Replaces what the next Begin owes with `quiet` and forgets the unanswered frame: the line's
  // table waits for that station's late answer in its stead (Line::Do).
  virtual void Excuse(base::Duration quiet) { (void)quiet; }
  // The port itself failed (a read or write error of the system, not a silent or garbled peer):
  // it must be closed and opened again.
  virtual bool Broken() const { return false; }
  // The exchange under way (since Begin) waited for the reply to a frame it wrote for its
  // time-out (not cut short by the caller's deadline), with not one byte heard after the frame,
  // and nothing answered it since: the device did not answer.
  // TCP never says so (its client closes a stream that is out of step).
  virtual bool NotAnswered() const { return false; }
  // Since Begin, a byte came after a frame written (a reply, garbled or whole, a refusal, or
  // noise): the device cannot be told silent.
  virtual bool Heard() const { return false; }
  // Since Begin, a reply answered a frame written (Answered): the device was heard. Bytes that
  // never made an answer (a garbled reply, noise, another station's late reply) are not.
  virtual bool Replied() const { return false; }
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

// What a serial stream needs of an open port: the platform's port, or a test's.
class Port {
 public:
  virtual ~Port() = default;
  virtual void Close() = 0;
  // What has arrived, waiting on the port until a byte is there (returned at once), `deadline`
  // passes (0) or ctx stops (an error; the port stays usable). Nothing polls in slices.
  virtual base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                         base::SteadyTime deadline) = 0;
  virtual base::Status ResetInputBuffer() = 0;
  virtual base::Status Write(ByteView data) = 0;
};

// The serial stream over an open `port` named `name` (in texts) with the line settings it was
// opened with: what OpenSerial gives over the platform's port.
std::unique_ptr<Stream> SerialStreamOver(std::unique_ptr<Port> port, std::string name,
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
  // How many bytes came in so far: a client compares it across an exchange to tell a silent
  // peer from one whose answer stopped part way.
  std::uint64_t Received() const { return received_; }

 private:
  base::Status Fill(const base::Context& ctx);

  Stream& stream_;
  std::array<std::uint8_t, kSize> buf_{};
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace tarveloquin::protocols::linkstream

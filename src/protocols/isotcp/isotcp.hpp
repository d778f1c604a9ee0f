// ISO transport over TCP: a TPKT header (version 3, length) in front of every packet, one COTP
// connection request answered by a confirm, and every message sent and received whole in one
// data TPDU. The layer keeps no state besides the TCP connection; each client words the failures
// with its own prefix (a Variant) and keeps its connection in a Link (link.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/tcp.hpp"

namespace tarveloquin::protocols::isotcp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kTpktHeaderSize = 4;
inline constexpr std::size_t kDataHeaderSize = 3;  // 02 F0 80
// The largest body a TPKT length can announce.
inline constexpr std::size_t kMaxBody = 65535 - kTpktHeaderSize;
inline constexpr std::uint16_t kDefaultPort = 102;

// How one client words the transport's failures.
struct Variant {
  std::string_view prefix;    // "s7"
  std::string_view crFailed;  // the CR write failure, before ": <cause>"
  std::string_view refused;   // the reply to the CR is not a confirm
};

inline constexpr Variant kS7{"s7", "sending COTP CR",
                             "COTP connection refused (check rack/slot/TSAP)"};
inline constexpr Variant kS7Plus{"s7plus", "sending COTP CR",
                                 "COTP connection refused (check rack/slot)"};
inline constexpr Variant kFetchWrite{"fetchwrite", "COTP connect",
                                     "COTP connection refused (check TSAPs)"};

// Where and how a client connects.
struct Endpoint {
  std::string host;
  std::uint16_t port = kDefaultPort;
  base::Duration timeout{};
  std::uint16_t localTsap = 0x0100;
  std::uint16_t remoteTsap = 0;
};

// The 22-byte connection request packet.
Bytes ConnectRequest(std::uint16_t localTsap, std::uint16_t remoteTsap);
// The message in one data TPDU behind its TPKT header; `message` is at most 65528 bytes.
Bytes DataPacket(std::span<const std::uint8_t> message);

// The body length a TPKT header announces, refused when the version is not 3, when the length is
// below 4 or when the body would exceed `maxBody` (the most the caller's request can be answered
// with), so a peer's length never sizes a buffer beyond what was asked. The last is worded as
// the other encapsulations word it, both lengths counting the header: "s7: TPKT length 125 is
// more than the reply can hold (120)".
base::Result<std::size_t> BodyLength(const Variant& v, std::span<const std::uint8_t> header,
                                     std::size_t maxBody);
// Whether a TPKT body is a connection confirm.
bool IsConfirm(std::span<const std::uint8_t> body);
// The message a data TPDU carries: the body from its fourth byte on.
base::Result<std::span<const std::uint8_t>> DataOf(const Variant& v,
                                                   std::span<const std::uint8_t> body);

// Dials the endpoint and stands the transport connection on it (CR, then CC), all before the
// time-out and the context's deadline. Every failure closes the TCP connection first.
base::Result<platform::TcpConn> Connect(const base::Context& ctx, const Variant& v,
                                        const Endpoint& endpoint);
// Sends `message` in one data packet with one write; the error is the write's own.
base::Status Send(const base::Context& ctx, platform::TcpConn& conn,
                  std::span<const std::uint8_t> message, base::SteadyTime deadline);
// Reads one TPKT and returns its body. `quiet`, when given, tells whether the read timed out
// before one byte of it came: the stream is then still in step.
base::Result<Bytes> RecvTPKT(const base::Context& ctx, platform::TcpConn& conn, const Variant& v,
                             base::SteadyTime deadline, std::size_t maxBody = kMaxBody,
                             bool* quiet = nullptr);
// Reads one data TPDU and returns the message it carries; `quiet` as above.
base::Result<Bytes> RecvData(const base::Context& ctx, platform::TcpConn& conn, const Variant& v,
                             base::SteadyTime deadline, std::size_t maxBody = kMaxBody,
                             bool* quiet = nullptr);

// The MMS flavour of the transport: transport selectors of any length, messages cut into data
// TPDUs of at most 1021 bytes (a TPDU size of 1024) and joined on receipt until the end of the
// TSDU, and failures worded by the layer that refuses ("tpkt: ", "cotp: ").
inline constexpr std::size_t kMmsSegment = 1021;

// The connection request with TPDU size 1024 and both selectors; selectors too long for the
// length indicator are refused.
base::Result<Bytes> SelectorConnectRequest(std::span<const std::uint8_t> calling,
                                           std::span<const std::uint8_t> called);
// `message` as TPKT packets of data TPDUs, 80 (end of TSDU) in the last; empty gives one.
std::vector<Bytes> SegmentPackets(std::span<const std::uint8_t> message);
// Sends each packet with a write of its own; the first failure stops and is returned.
base::Status SendSegmented(const base::Context& ctx, platform::TcpConn& conn,
                           std::span<const std::uint8_t> message, base::SteadyTime deadline);
// A 4096-byte buffer in front of one connection: every byte of it is read through here, a
// socket read at a time, so a TPKT costs one read where it fits. Made with the connection and
// dropped with it (what it holds belongs to that connection only).
class BufferedReader {
 public:
  explicit BufferedReader(platform::TcpConn& conn) : conn_(&conn) {}
  // Exactly out.size() bytes, before the deadline.
  base::Status ReadFull(const base::Context& ctx, std::span<std::uint8_t> out,
                        base::SteadyTime deadline);
  // Forgets what was read ahead.
  void Reset() { start_ = end_ = 0; }
  // How many bytes came in so far: a client compares it across an exchange to tell a silent
  // peer from one whose answer stopped part way.
  std::uint64_t Received() const { return received_; }

 private:
  platform::TcpConn* conn_;
  std::uint8_t buf_[4096];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
};

// One TPKT's payload: "tpkt: version %d", "tpkt: length %d"; a short read is the read's error.
base::Result<Bytes> ReadTpktPayload(const base::Context& ctx, BufferedReader& rd,
                                    base::SteadyTime deadline);

// Joins the user data of data TPDUs into one message; a message longer than `maxMessage` is
// refused as soon as it grows past it.
class TsduJoiner {
 public:
  explicit TsduJoiner(std::size_t maxMessage) : max_(maxMessage) {}
  // Adds one TPKT payload; true once the end of the TSDU arrived.
  base::Result<bool> Add(std::span<const std::uint8_t> payload);
  Bytes Take() { return std::move(message_); }

 private:
  std::size_t max_;
  Bytes message_;
};

// Reads TPKTs until a TSDU is whole and returns its user data.
base::Result<Bytes> RecvTsdu(const base::Context& ctx, BufferedReader& rd,
                             base::SteadyTime deadline, std::size_t maxMessage);

}  // namespace tarveloquin::protocols::isotcp

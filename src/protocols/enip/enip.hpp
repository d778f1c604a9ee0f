// EtherNet/IP encapsulation over one TCP connection: a registered session, one request at a time
// framed as SendRRData with the common packet format (a null address item and an unconnected data
// item), and the session unregistered on close. Unconnected messaging only. The layer keeps no
// lock of its own: each client calls it under its own and words the failures with its own prefix
// (a Variant). Integers on the wire are little-endian.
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

namespace tarveloquin::protocols::enip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kDefaultPort = 44818;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kRRDataSize = 16;  // interface handle to the data item's length
inline constexpr std::uint16_t kRegisterSession = 0x0065;
inline constexpr std::uint16_t kUnRegisterSession = 0x0066;
inline constexpr std::uint16_t kSendRRData = 0x006F;
inline constexpr std::uint16_t kNullAddressItem = 0x0000;
inline constexpr std::uint16_t kUnconnectedDataItem = 0x00B2;

// How one client words the layer's failures and which checks it makes.
struct Variant {
  std::string_view prefix;        // "controllogix"
  bool namesDialledAddress;       // a dial failure names host:port, else the host alone
  std::string_view registerSend;  // the RegisterSession write failure, before ": <cause>"
  std::string_view noDataItem;    // no unconnected data item in a reply
  bool countsContext;             // the sender context counts the requests, else 0
  bool checksItemCount;           // a SendRRData reply must hold exactly 2 items
};

inline constexpr Variant kLogix{
    "controllogix", true, "RegisterSession send", "no unconnected data item in reply", true, true};
inline constexpr Variant kPccc{"pccc", false, "RegisterSession", "no data item in reply",
                               false,  false};

struct Header {
  std::uint16_t command = 0;
  std::uint16_t length = 0;
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::uint64_t context = 0;
  std::uint32_t options = 0;
};

struct Message {
  Header header;
  Bytes body;
};

// Where a client connects and how long each exchange may take.
struct Endpoint {
  std::string host;
  std::uint16_t port = kDefaultPort;
  base::Duration timeout{};
};

// The connection state a client keeps (under its own lock).
struct Session {
  platform::TcpConn conn;
  std::uint32_t handle = 0;   // 0: none registered
  std::uint64_t context = 0;  // SendRRData requests sent, never reset
};

Bytes EncodeHeader(const Header& h);
// The 24 header bytes read back; `bytes` holds at least 24.
Header DecodeHeader(ByteView bytes);
// The 28-byte RegisterSession request (protocol version 1, no options).
Bytes RegisterSessionRequest();
// The 24-byte UnRegisterSession request.
Bytes UnRegisterSessionRequest(std::uint32_t session);
// The whole SendRRData frame carrying `cip` as the unconnected data item.
Bytes SendRRDataFrame(std::uint32_t session, std::uint64_t context, ByteView cip);
// The CIP payload of a SendRRData reply body: the data of its unconnected data item (the second's
// when both items are data items). The view points into `body`.
base::Result<ByteView> UnwrapSendRRData(const Variant& v, ByteView body);

// Reads one message: the header, then exactly the body its length announces. A body longer than
// `maxBody` (the most the request can be answered with) is refused unread.
base::Result<Message> RecvEncap(const base::Context& ctx, platform::TcpConn& conn, const Variant& v,
                                base::SteadyTime deadline, std::size_t maxBody);

// Dials and registers a session unless a connection is held. Every failure leaves the session as
// a fresh one (no connection, handle 0).
base::Status Connect(const base::Context& ctx, const Variant& v, const Endpoint& endpoint,
                     Session& s);
// One SendRRData round trip: connects when needed, sends `cip` and returns the CIP reply. A
// failure on the stream, or a reply that is not this request's (another command, session or
// sender context), closes the connection; a refused or malformed reply keeps it.
base::Result<Bytes> Exchange(const base::Context& ctx, const Variant& v, const Endpoint& endpoint,
                             Session& s, ByteView cip, std::size_t maxReplyBody);
// Unregisters the session when one is held (the write's outcome ignored, no reply read) and
// closes the connection.
void Close(const Endpoint& endpoint, Session& s);

}  // namespace tarveloquin::protocols::enip

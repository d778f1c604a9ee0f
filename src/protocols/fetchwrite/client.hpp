// The Fetch/Write client of one CP: an ISO-on-TCP connection (TSAPs 0x0100 and 0x0200, nothing
// exchanged after the confirm), then FETCH and WRITE requests, one at a time, each answered by an
// acknowledgement. A transport or header failure drops the connection; a PLC error or an
// unexpected op code keeps it. The lock wait and every exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/fetchwrite/frames.hpp"
#include "protocols/isotcp/link.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::fetchwrite {

struct Config {
  std::string host;
  std::uint16_t port = 0;  // 102 when 0
  std::string mode = "iso";
  base::Duration timeout{};           // 5 s when 0
  std::uint16_t localTsap = 0x0100;   // calling
  std::uint16_t remoteTsap = 0x0200;  // called
};

// Bytes a FETCH reply may carry beyond what was asked before the link is taken as out of step.
inline constexpr std::size_t kReplySlack = 16;

class Client final : public sources::Conn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override;
  void Close() override { link_.Close(); }
  bool Connected() override { return link_.Connected(); }

  // `length` words of a data block, or bytes of another area; the data as the CP sends it,
  // however many bytes that is.
  base::Result<Bytes> Fetch(const base::Context& ctx, std::uint8_t area, int db, int start,
                            int length);
  base::Status Write(const base::Context& ctx, std::uint8_t area, int db, int start, int length,
                     ByteView data);

 private:
  // Sends one request and reads its acknowledgement; `maxReply` bounds the reply PDU.
  base::Result<Bytes> ExchangeLocked(const base::Context& ctx, const Bytes& request,
                                     std::string_view what, std::size_t maxReply, Ack& ack);

  const Config cfg_;
  isotcp::Link link_;
};

}  // namespace tarveloquin::protocols::fetchwrite

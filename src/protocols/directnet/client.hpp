// The DirectNET master of one DirectLOGIC station on a serial line: byte reads and writes of one
// memory type from a reference address. A transaction is enquiry, header, data blocks and EOT,
// each step acknowledged; a header or block answered with NAK is sent again, a received block
// whose check fails is asked for again (three tries each). Every acknowledge and every block must
// arrive whole within the time-out of the start of its wait (and by the caller's deadline). The
// port is a line of the run's table, so the stations of one multi-drop line share it, each
// transaction holding it. A failed transaction ends on the line with EOT and keeps the port open;
// the line is then settled (read until quiet) before its next enquiry, so a late answer of this
// station never answers another transaction; only a failed send closes it. One lock serialises
// every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/directnet/address.hpp"
#include "protocols/directnet/frames.hpp"
#include "protocols/linkstream/lines.hpp"
#include "protocols/linkstream/linkstream.hpp"
#include "protocols/linkstream/stream_or_line.hpp"

namespace tarveloquin::protocols::directnet {

// The slave answered a header or data block with NAK.
inline constexpr base::ErrorKind kNakError{"NAK"};
// An acknowledge that names another station.
inline constexpr base::ErrorKind kOtherStation{"another station's acknowledge"};

struct Config {
  std::string serialPort;
  int baud = 0;               // 9600 when 0
  std::string parity;         // one letter: "E"/"e" even, "N"/"n" none, anything else odd
  int slave = 0;              // the station; 1 when 0
  int masterId = 0;           // sent in the header
  std::uint8_t dataType = 0;  // the memory type character; '1' (V-memory) when 0
  base::Duration timeout{};   // one acknowledge or one block; 3 s when 0
  // The table whose line the client takes; a table of its own when null.
  std::shared_ptr<linkstream::Lines> lines;
};

Config WithDefaults(Config c);

// "3s", "500ms": a time-out as the error texts write it.
std::string DurationText(base::Duration d);

class Client final : public linkstream::StreamOrLine {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  // Exactly `count` bytes from `address`, in the order the station sends them.
  base::Result<Bytes> ReadBytes(const base::Context& ctx, int address, int count);
  base::Status WriteBytes(const base::Context& ctx, int address, ByteView data);

 private:
  struct Defaulted {};
  Client(Defaulted /*unused*/, Config config);

  // The caller's context bounded by now + d: one wait for an acknowledge or a block.
  static base::Context Arm(const base::Context& ctx, base::Duration d);
  // Each step below runs on the line held for the transaction; a failed send sets `hold.drop`.
  base::Result<std::uint8_t> ReadByte(linkstream::LineHold& hold, const base::Context& armed,
                                      std::string_view what);
  base::Status Send(linkstream::LineHold& hold, const base::Context& ctx, ByteView frame,
                    std::string_view what);
  base::Status BeginLocked(linkstream::LineHold& hold, const base::Context& ctx, bool write,
                           int address, int count);
  base::Status ReadAck(linkstream::LineHold& hold, const base::Context& ctx, std::string_view name);
  base::Result<Block> ReadBlock(linkstream::LineHold& hold, const base::Context& ctx);
  void Abort(linkstream::LineHold& hold, const base::Context& ctx);
  base::Result<Bytes> ReadLocked(linkstream::LineHold& hold, const base::Context& ctx, int address,
                                 int count);
  base::Status WriteLocked(linkstream::LineHold& hold, const base::Context& ctx, int address,
                           ByteView data);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::directnet

// The DirectNET master of one DirectLOGIC station on a serial line: byte reads and writes of one
// memory type from a reference address. A transaction is enquiry, header, data blocks and EOT,
// each step acknowledged; a header or block answered with NAK is sent again, a received block
// whose check fails is asked for again (three tries each). Every acknowledge and every block must
// arrive whole within the time-out of the start of its wait (and by the caller's deadline). A
// failed transaction ends on the line with EOT and a drain and keeps the port open; only a failed
// send closes it. One lock serialises every operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/directnet/address.hpp"
#include "protocols/directnet/frames.hpp"
#include "protocols/linkstream/link_conn.hpp"
#include "protocols/linkstream/linkstream.hpp"

namespace tarveloquin::protocols::directnet {

// The slave answered a header or data block with NAK.
inline constexpr base::ErrorKind kNakError{"NAK"};

struct Config {
  std::string serialPort;
  int baud = 0;               // 9600 when 0
  std::string parity;         // one letter: "E"/"e" even, "N"/"n" none, anything else odd
  int slave = 0;              // the station; 1 when 0
  int masterId = 0;           // sent in the header
  std::uint8_t dataType = 0;  // the memory type character; '1' (V-memory) when 0
  base::Duration timeout{};   // one acknowledge or one block; 3 s when 0
};

Config WithDefaults(Config c);

// "3s", "500ms": a time-out as the error texts write it.
std::string DurationText(base::Duration d);

class Client final : public linkstream::LinkConn {
 public:
  explicit Client(Config config) : LinkConn("directnet"), cfg_(WithDefaults(std::move(config))) {}
  ~Client() override { Close(); }

  // Exactly `count` bytes from `address`, in the order the station sends them.
  base::Result<Bytes> ReadBytes(const base::Context& ctx, int address, int count);
  base::Status WriteBytes(const base::Context& ctx, int address, ByteView data);

 private:
  base::Result<std::unique_ptr<linkstream::Stream>> Open(const base::Context& ctx) override;

  // The caller's context bounded by now + d: one wait for an acknowledge or a block.
  static base::Context Arm(const base::Context& ctx, base::Duration d);
  base::Result<std::uint8_t> ReadByte(const base::Context& armed, std::string_view what);
  base::Status Send(const base::Context& ctx, ByteView frame, std::string_view what);
  base::Status BeginLocked(const base::Context& ctx, bool write, int address, int count);
  base::Status ReadAck(const base::Context& ctx, std::string_view name);
  base::Result<Block> ReadBlock(const base::Context& ctx);
  void Abort(const base::Context& ctx);
  base::Result<Bytes> ReadLocked(const base::Context& ctx, int address, int count);
  base::Status WriteLocked(const base::Context& ctx, int address, ByteView data);

  const Config cfg_;
};

}  // namespace tarveloquin::protocols::directnet

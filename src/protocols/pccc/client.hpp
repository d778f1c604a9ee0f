// The PCCC client of one SLC 500 or PLC-5 controller (or its Ethernet module): an EtherNet/IP
// session, and typed logical reads and writes of data-table elements, each sent unconnected as
// Execute PCCC to the device itself. One lock serialises every operation; the lock wait and every
// exchange end by the caller's deadline.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/enip/link.hpp"
#include "protocols/pccc/frames.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::pccc {

struct Config {
  std::string host;
  std::uint16_t port = 0;    // 44818 when 0
  base::Duration timeout{};  // 3 s when 0
};

Config WithDefaults(Config c);

class Client final : public sources::Conn {
 public:
  explicit Client(Config config);
  ~Client() override { Close(); }

  base::Status Connect(const base::Context& ctx) override { return link_.Connect(ctx); }
  void Close() override { link_.Close(); }
  bool Connected() override { return link_.Connected(); }

  // `count` elements (or sub-elements) in the controller's little-endian layout.
  base::Result<Bytes> Read(const base::Context& ctx, const Address& a, int count);
  base::Status Write(const base::Context& ctx, const Address& a, ByteView data);
  // Reads the address's value and writes it back with bit `a.bit` of its low word set or cleared
  // (an F or L element goes back as its 4 bytes), both under one hold of the lock, so two writers
  // of bits of one word never undo each other.
  base::Status WriteBit(const base::Context& ctx, const Address& a, bool on);

 private:
  // One PCCC command round trip (connecting when needed): the reply's data. A reply that is not
  // the command's (another CMD or TNS) drops the link.
  base::Result<Bytes> RpcLocked(const base::Context& ctx, const Bytes& command);
  base::Result<Bytes> ReadLocked(const base::Context& ctx, const Address& a, int count);
  base::Status WriteLocked(const base::Context& ctx, const Address& a, ByteView data);

  const Config cfg_;
  enip::Link link_;
  std::uint16_t tns_ = 0;  // of the last command; never reset
};

}  // namespace tarveloquin::protocols::pccc
